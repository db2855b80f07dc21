#include "isa/values/byte_cursor.hpp"

#include <algorithm>

#include "util/checked.hpp"

namespace npu {

namespace {

constexpr std::uint64_t WORD_BYTES = 4;

std::uint32_t load_le_u32(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

}  // namespace

std::unexpected<Report> short_input(std::source_location location) {
  return fail("failed to fill whole buffer", location);
}

std::span<const std::uint8_t> ByteCursor::rest() const {
  if (position_ >= bytes_.size()) return {};
  return bytes_.subspan(static_cast<std::size_t>(position_));
}

void ByteCursor::advance(std::uint64_t count) {
  assert_that(count <= remaining(), "count <= remaining");
  position_ += count;
}

Result<std::uint32_t> read_u32(ByteCursor& cursor) {
  const std::span<const std::uint8_t> rest = cursor.rest();
  if (rest.size() < WORD_BYTES) return short_input();
  cursor.advance(WORD_BYTES);
  return load_le_u32(rest);
}

Result<std::vector<std::uint32_t>> read_u32_words(ByteCursor& cursor, std::uint64_t count) {
  const std::span<const std::uint8_t> rest = cursor.rest();
  const std::uint64_t whole_words = rest.size() / WORD_BYTES;
  if (count > whole_words) {
    // The words before the end are consumed as the reads one by one would.
    cursor.advance(whole_words * WORD_BYTES);
    return short_input();
  }
  std::vector<std::uint32_t> words;
  words.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) words.push_back(load_le_u32(rest.subspan(i * WORD_BYTES)));
  cursor.advance(count * WORD_BYTES);
  return words;
}

std::vector<std::uint8_t> read_bytes(ByteCursor& cursor, std::uint64_t count) {
  const std::span<const std::uint8_t> rest = cursor.rest();
  const std::span<const std::uint8_t> taken =
      rest.first(static_cast<std::size_t>(std::min<std::uint64_t>(count, rest.size())));
  cursor.advance(taken.size());
  return {taken.begin(), taken.end()};
}

}  // namespace npu
