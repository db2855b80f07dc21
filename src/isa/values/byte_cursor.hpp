#pragma once
// The byte input that the program-binary reader, the instruction decoder and
// the register-map image readers share: borrowed bytes and a read position.
// Every read starts at the position and advances it by the bytes it
// consumed; numbers are little-endian. A length that comes from the input is
// never trusted: nothing is allocated beyond the bytes actually present.

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <vector>

#include "util/report.hpp"

namespace npu {

// Contract: the cursor borrows its bytes; the owner keeps them alive and
// unchanged while the cursor is used. A position beyond the end is allowed
// and leaves nothing to read.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes, std::uint64_t position = 0)
      : bytes_(bytes), position_(position) {}

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::uint64_t position() const { return position_; }
  void set_position(std::uint64_t position) { position_ = position; }
  // The bytes from the position to the end (none when the position lies beyond it).
  std::span<const std::uint8_t> rest() const;
  std::uint64_t remaining() const { return rest().size(); }
  // Moves the position on by `count` bytes, which the caller has read from rest().
  void advance(std::uint64_t count);

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_;
};

// The next 32-bit word. Fewer than 4 bytes left fail with "failed to fill
// whole buffer" and leave the position where it was.
Result<std::uint32_t> read_u32(ByteCursor& cursor);

// The next `count` words, as `count` successive read_u32: on a short input
// the whole words before the end have been consumed and the read fails with
// "failed to fill whole buffer".
Result<std::vector<std::uint32_t>> read_u32_words(ByteCursor& cursor, std::uint64_t count);

// The failure of every read that runs past the end of its input.
std::unexpected<Report> short_input(std::source_location location = std::source_location::current());

// The next `count` bytes, or as many as are left; never an error. Callers
// that need exactly `count` bytes check the length.
std::vector<std::uint8_t> read_bytes(ByteCursor& cursor, std::uint64_t count);

}  // namespace npu
