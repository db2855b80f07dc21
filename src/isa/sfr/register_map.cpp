/*
 * Loads SFR images from a byte cursor, patches the images of all slices, and renders images and
 * bitmaps as text. The word and half-word writers hand a small function to update_word, which
 * reads, changes, stores and traces one word in each image; set_words copies a whole run of bytes
 * instead and traces it through word_range. The writers reach an image through bytes(), its view
 * as raw memory, so an offset must be tested before it is used there. The debug forms come from
 * including sfr_blocks.def under macros that turn its entries into calls.
 */
#include "isa/sfr/register_map.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "config/config.hpp"
#include "isa/values/byte_cursor.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* SFR_TRACE_TARGET = "npu_isa::sfr::dunmar::sfr_impl";
constexpr std::size_t WORD_BYTES = 4;

// Copies with memcpy because a byte span promises no alignment for a 32-bit read. Neither this nor
// store_word tests its offset: the four bytes from byte_offset on must lie within the span.
std::uint32_t load_word(std::span<const std::uint8_t> bytes, std::size_t byte_offset) {
  std::uint32_t word;
  std::memcpy(&word, bytes.data() + byte_offset, WORD_BYTES);
  return word;
}

void store_word(std::span<std::uint8_t> bytes, std::size_t byte_offset, std::uint32_t word) {
  std::memcpy(bytes.data() + byte_offset, &word, WORD_BYTES);
}

// Exactly sizeof(Image) bytes of the cursor as an image.
template <class Image>
Result<Image> image_from_bytes(ByteCursor& cursor) {
  // read_bytes can return fewer bytes than asked for, so the size is tested before the copy, which
  // would otherwise read past the vector.
  const std::vector<std::uint8_t> bytes = read_bytes(cursor, sizeof(Image));
  // The same report as a read_u32 that meets the end of the input.
  if (bytes.size() < sizeof(Image)) return short_input();
  Image image;
  std::memcpy(&image, bytes.data(), sizeof(Image));
  return image;
}

// Writes word `index` of every image as update(old word) gives it.
template <class Update>
void update_word(std::span<RegisterMap> maps, SfrIndex index, Update update) {
  const std::size_t word_index = index.into_raw();
  for (std::size_t slice = 0; slice < maps.size(); ++slice) {
    NPU_SPAN(span, trace::Level::Trace, "set sfr", {"slice_index", slice});
    if (word_index >= RegisterMap::WORDS) fatal_index_out_of_bounds(RegisterMap::WORDS, word_index);
    const std::span<std::uint8_t> bytes = maps[slice].bytes();
    // The old word is loaded even when update ignores it, as set_word's does; the half-word
    // writers need it to keep the other 16 bits.
    const std::uint32_t word = update(load_word(bytes, word_index * WORD_BYTES));
    store_word(bytes, word_index * WORD_BYTES, word);
    NPU_TRACE(SFR_TRACE_TARGET, "{}", sfr_word_trace_text(index, word));
  }
}

}  // namespace

bool SliceBitmap::is_set(std::size_t slice) const {
  assert_that(slice < MAX_NUM_OF_SLICES, "slice_idx < MAX_NUM_OF_SLICES");
  // Slice 37 is bit 5 of word 1, since 37 / 32 = 1 and 37 % 32 = 5.
  return ((words[slice / 32] >> (slice % 32)) & 1U) != 0;
}

std::optional<std::size_t> SliceBitmap::last_set() const {
  // Scanning down from the top meets the highest set slice first; a
  // num_slices beyond the bitmap fails on the first test.
  for (std::size_t slice = global_config().num_slices; slice-- > 0;) {
    if (is_set(slice)) return slice;
  }
  return std::nullopt;
}

bool SliceBitmap::is_zero() const {
  for (const std::uint32_t word : words) {
    if (word != 0) return false;
  }
  return true;
}

void debug_fmt(DebugOut& out, const SliceBitmap& bitmap) { out.write(display_string(bitmap)); }

void display_fmt(std::string& out, const SliceBitmap& bitmap) {
  out += "SliceBitmap [";
  const char* separator = "";
  const std::size_t num_slices = global_config().num_slices;
  // This scan goes upwards, so a num_slices above MAX_NUM_OF_SLICES turns fatal only on reaching
  // slice 256, unlike in last_set.
  for (std::size_t slice = 0; slice < num_slices; ++slice) {
    if (!bitmap.is_set(slice)) continue;
    fmt::format_to(std::back_inserter(out), "{}{}", separator, slice);
    separator = ", ";
  }
  out += "]";
}

// Each field entry becomes a .field call labelled with the field's own name, and the record macro
// strings these calls between debug_struct and finish. Type and offset play no part in the text.
#define NPU_SFR_FIELD(type, name, offset) .field(#name, record.name)
#define NPU_SFR_ARRAY(type, count, name, offset) .field(#name, record.name)
#define NPU_SFR_RECORD(Type, ...) \
  void debug_fmt(DebugOut& out, const Type& record) { out.debug_struct(#Type) __VA_ARGS__.finish(); }
#define NPU_SFR_BLOCK(Type, member, image_offset, size, ...) NPU_SFR_RECORD(Type, __VA_ARGS__)
#define NPU_SFR_IMAGE(Type, size, ...) NPU_SFR_RECORD(Type, __VA_ARGS__)
#include "isa/sfr/sfr_blocks.def"
#undef NPU_SFR_BLOCK
#undef NPU_SFR_IMAGE
#undef NPU_SFR_RECORD
#undef NPU_SFR_FIELD
#undef NPU_SFR_ARRAY

void debug_fmt(DebugOut& out, const RegisterMap& map) {
#define NPU_SFR_FIELD(type, name, offset)
#define NPU_SFR_ARRAY(type, count, name, offset)
// The include below sits in the middle of a statement, so the definitions may expand only to calls
// chained onto debug_struct. A block shrinks to one call on its member; separate images expand to
// nothing, as they are no part of the map.
#define NPU_SFR_BLOCK(Type, member, image_offset, size, ...) .field(#member, map.member)
#define NPU_SFR_IMAGE(Type, size, ...)
  out.debug_struct("RegisterMap")
#include "isa/sfr/sfr_blocks.def"
      .finish();
#undef NPU_SFR_BLOCK
#undef NPU_SFR_IMAGE
#undef NPU_SFR_FIELD
#undef NPU_SFR_ARRAY
}

std::uint32_t SfrWords::operator[](std::size_t i) const {
  if (i >= size()) fatal_index_out_of_bounds(size(), i);
  return load_word(bytes_, i * WORD_BYTES);
}

void SfrWords::set(std::size_t i, std::uint32_t value) {
  if (i >= size()) fatal_index_out_of_bounds(size(), i);
  store_word(bytes_, i * WORD_BYTES, value);
}

void debug_fmt(DebugOut& out, const SfrWords& words) {
  DebugList list = out.debug_list();
  for (std::size_t i = 0; i < words.size(); ++i) list.entry(words[i]);
  list.finish();
}

Result<RegisterMap> RegisterMap::from_bytes(ByteCursor& cursor) { return image_from_bytes<RegisterMap>(cursor); }

Result<TensorDMARegisterMap> TensorDMARegisterMap::from_bytes(ByteCursor& cursor) {
  return image_from_bytes<TensorDMARegisterMap>(cursor);
}

void RegisterMap::set_word(std::span<RegisterMap> maps, SfrIndex index, std::uint32_t value) {
  update_word(maps, index, [value](std::uint32_t) { return value; });
}

void RegisterMap::set_high_half(std::span<RegisterMap> maps, SfrIndex index, std::uint16_t value) {
  // Word 0x12345678 with value 0xABCD becomes 0xABCD5678.
  update_word(maps, index, [value](std::uint32_t old) { return (old & 0x0000FFFFU) | (std::uint32_t{value} << 16); });
}

void RegisterMap::set_low_half(std::span<RegisterMap> maps, SfrIndex index, std::uint16_t value) {
  // Word 0x12345678 with value 0xABCD becomes 0x1234ABCD.
  update_word(maps, index, [value](std::uint32_t old) { return (old & 0xFFFF0000U) | std::uint32_t{value}; });
}

void RegisterMap::set_words(std::span<RegisterMap> maps, SfrIndex offset, std::span<const std::uint8_t> bytes) {
  // The hardware counts the run in a 9-bit SFR index.
  const std::size_t count = bytes.size() / WORD_BYTES;
  if (!SfrIndex::try_from(count)) detail::fatal_convert_error(ConvertError{});
  // Both below 2^11, so neither sum nor product can overflow.
  const std::size_t begin_byte = std::size_t{offset.into_raw()} * WORD_BYTES;
  // Counted in bytes, not whole words, so that a tail of 1 to 3 bytes is range-checked too. Eight
  // bytes at offset 92 give begin_byte 368, end_byte 376 and end_word 94.
  const std::size_t end_byte = begin_byte + bytes.size();
  const std::size_t end_word = offset.into_raw() + count;
  for (std::size_t slice = 0; slice < maps.size(); ++slice) {
    NPU_SPAN(span, trace::Level::Trace, "set sfr", {"slice_index", slice});
    // Passing this test means end_word is at most 220, which the trace below relies on when it
    // dereferences the converted index untested. An empty run passes at offset 220 but is fatal at
    // 221, where end_byte is 884.
    if (end_byte > SIZE) fatal("range end index {} out of range for slice of length {}", end_byte, SIZE);
    RegisterMap& map = maps[slice];
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(map.bytes().data() + begin_byte, bytes.data(), bytes.size());
    NPU_TRACE(SFR_TRACE_TARGET, "{}",
              sfr_words_trace_text(offset, *SfrIndex::try_from(end_word),
                                   map.word_range(offset.into_raw(), static_cast<std::uint16_t>(end_word))));
  }
}

SfrWords RegisterMap::word_range(std::uint16_t begin, std::uint16_t end) {
  // Tested first so that end - begin below cannot wrap; the next test keeps the subspan inside the
  // image.
  if (begin > end) fatal("slice index starts at {} but ends at {}", begin, end);
  if (end > WORDS) fatal("range end index {} out of range for slice of length {}", end, WORDS);
  return SfrWords(bytes().subspan(std::size_t{begin} * WORD_BYTES, (std::size_t{end} - begin) * WORD_BYTES));
}

std::span<const std::uint8_t, RegisterMap::SIZE> RegisterMap::bytes() const {
  // Reading the struct through a byte pointer gives exactly the image because the header asserts
  // its size, its offsets and the absence of padding.
  return std::span<const std::uint8_t, SIZE>(reinterpret_cast<const std::uint8_t*>(this), SIZE);
}

std::span<std::uint8_t, RegisterMap::SIZE> RegisterMap::bytes() {
  return std::span<std::uint8_t, SIZE>(reinterpret_cast<std::uint8_t*>(this), SIZE);
}

std::string sfr_word_trace_text(SfrIndex index, std::uint32_t word) {
  // The word is padded to eight hex digits, so 1 reads 0x00000001, while runs of words are printed
  // in decimal.
  return fmt::format("[sfr] {}: 0x{:08X}", index, word);
}

std::string sfr_words_trace_text(SfrIndex begin, SfrIndex end, const SfrWords& words) {
  return fmt::format("[sfr] {}..{}: {}", begin, end, debug(words));
}

}  // namespace npu
