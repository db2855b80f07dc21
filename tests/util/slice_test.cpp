/*
 * Checks the joining of equal pieces, one from each of several consecutive slices, into a single
 * buffer. A piece is total / count bytes long and starts at the same offset in its slice. The
 * fixture fills its slices with values that tell slice and position, and both helpers run on these
 * same slices.
 */
#include "util/slice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "util/fatal.hpp"

namespace {

// Slice 0 holds 4 bytes, slices 1 to 3 hold 8; byte j of slice s is 0xs0 + j.
class GatherFromSlices : public ::testing::Test {
 protected:
  GatherFromSlices() {
    for (std::uint8_t s = 0; s < 4; ++s) {
      std::vector<std::uint8_t> bytes(s == 0 ? 4 : 8);
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>(s * 0x10 + j);
      storage_.push_back(std::move(bytes));
    }
    // The spans point into the buffers of storage_, so they are made once it is filled, and it
    // must not change afterwards.
    for (const auto& bytes : storage_) slices_.emplace_back(bytes);
  }

  std::vector<std::uint8_t> gather(std::size_t first, std::size_t offset, std::size_t total, std::size_t count) {
    return npu::gather_from_slices(slices_, first, offset, total, count);
  }

  // Without an error it returns a marker, so the comparison fails and names the row.
  std::string fatal_message(std::size_t first, std::size_t offset, std::size_t total, std::size_t count) {
    try {
      gather(first, offset, total, count);
    } catch (const npu::FatalError& error) {
      return error.message();
    }
    return "<no fatal error>";
  }

 private:
  std::vector<std::vector<std::uint8_t>> storage_;
  std::vector<std::span<const std::uint8_t>> slices_;
};

TEST_F(GatherFromSlices, ConcatenatesEqualPiecesInSliceOrder) {
  // 12 / 3 is 4 bytes per piece, taken from offset 4 of slices 1, 2 and 3.
  EXPECT_EQ(gather(1, 4, 12, 3),
            (std::vector<std::uint8_t>{0x14, 0x15, 0x16, 0x17, 0x24, 0x25, 0x26, 0x27, 0x34, 0x35, 0x36, 0x37}));
  EXPECT_EQ(gather(0, 0, 4, 1), (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x03}));
  // Offset 8 equals the slice length, which is still valid for an empty piece.
  EXPECT_EQ(gather(1, 8, 0, 3), std::vector<std::uint8_t>{});
}

TEST_F(GatherFromSlices, BrokenCallerRulesAreFatal) {
  constexpr auto SIZE_MAX_ = std::numeric_limits<std::size_t>::max();
  // With offset 6 and pieces of 9 / 3 = 3 bytes the end is 9, past a slice of 8. Starting at slice
  // 2, three pieces would need slice 4, one beyond the last. A total of 0 skips none of these
  // checks.
  struct Case {
    const char* name;
    std::size_t first, offset, total, count;
    const char* message;
  } cases[] = {
      {"no slices", 1, 0, 12, 0, "attempt to calculate the remainder with a divisor of zero"},
      {"total not a multiple of count", 1, 0, 10, 3, "assertion failed: total % count == 0"},
      {"piece end overflows", 1, SIZE_MAX_, 3, 3, "attempt to add with overflow"},
      {"slice index beyond the list", 2, 0, 3, 3, "index out of bounds: the len is 4 but the index is 4"},
      {"piece past the end of a slice", 1, 6, 9, 3, "range end index 9 out of range for slice of length 8"},
      {"short slice among them", 0, 2, 9, 3, "range end index 5 out of range for slice of length 4"},
      {"empty piece still checks the offset", 0, 6, 0, 3, "range end index 6 out of range for slice of length 4"},
      {"empty piece still checks the index", 3, 0, 0, 3, "index out of bounds: the len is 4 but the index is 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(fatal_message(c.first, c.offset, c.total, c.count), c.message) << c.name;
}

}  // namespace
