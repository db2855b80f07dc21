#pragma once
// The SFR images that configure the tensor unit. `RegisterMap` is the
// 880-byte image (220 little-endian words) of one slice: eight blocks, one per
// engine. The tensor unit keeps one image per slice; every SFR instruction
// writes the same word into the image of every slice, and the debug
// instructions carry a whole image inline in the program. `TensorDMARegisterMap`
// is the separate 112-byte image of the tensor-DMA registers that
// DebugTensorDMARegisterMap carries.
//
// The layout comes from sfr_blocks.def alone. Each block is a plain struct
// whose members sit at their image offsets (checked below), so an image is
// one flat, trivially copyable value: reading a field is a member access,
// copying an image or writing a byte run into it is a plain byte copy. A
// value-initialised image is all zero. Fields are read as stored; the checked
// and decoded views that the engines use live with the engines, in the tensor
// layer (one <block>_sfr.hpp beside each block).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "isa/values/byte_cursor.hpp"
#include "isa/values/indexes.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

// The images are exchanged as bytes and their multi-byte fields are
// little-endian, so a struct's memory is its image only on such a host.
static_assert(std::endian::native == std::endian::little);

namespace npu {

// The number of slices a SliceBitmap can name.
inline constexpr std::size_t MAX_NUM_OF_SLICES = 256;

// A set of slice numbers: slice s is bit s mod 32 of word s / 32 (bit s mod 8
// of byte s / 8 of the image).
struct SliceBitmap {
  std::array<std::uint32_t, MAX_NUM_OF_SLICES / 32> words{};

  // A slice of MAX_NUM_OF_SLICES or more is the fatal
  // "assertion failed: slice_idx < MAX_NUM_OF_SLICES".
  bool is_set(std::size_t slice) const;
  // The highest set slice below `num_slices`, or nothing.
  std::optional<std::size_t> last_set() const;
  // All 256 bits clear, those at or above `num_slices` included.
  bool is_zero() const;

  bool operator==(const SliceBitmap&) const = default;
};

// "SliceBitmap [0, 2, 3]": the set slices below `num_slices`, in increasing
// order. Both forms read the same, also inside the images' forms.
void display_fmt(std::string& out, const SliceBitmap& bitmap);
void debug_fmt(DebugOut& out, const SliceBitmap& bitmap);

// Named constructions of single records, spliced into the generated structs.
#define NPU_SFR_EXTRA_GeneralConfig
#define NPU_SFR_EXTRA_FetchUnit
#define NPU_SFR_EXTRA_DotProductEngine
#define NPU_SFR_EXTRA_GlobalAdderTree
#define NPU_SFR_EXTRA_CommitSequencer
#define NPU_SFR_EXTRA_TransposeEngine
#define NPU_SFR_EXTRA_VectorEngine
#define NPU_SFR_EXTRA_VectorEngineData \
  static constexpr VectorEngineData zeroed() { return VectorEngineData{}; }
// The image made of the next 112 bytes of the cursor; a shorter input fails
// as a short read_u32 does, "failed to fill whole buffer". No field is checked.
#define NPU_SFR_EXTRA_TensorDMARegisterMap static Result<TensorDMARegisterMap> from_bytes(ByteCursor& cursor);

// One struct per block and image; every field starts zero. Each record has a
// compact debug form, "TransposeEngine { fetch_in_row_width: 8, ... }", and a
// multi-line one ({:#}), one field per line.
#define NPU_SFR_FIELD(type, name, offset) type name{};
#define NPU_SFR_ARRAY(type, count, name, offset) std::array<type, count> name{};
#define NPU_SFR_RECORD(Type, ...)                                                  \
  struct Type {                                                                    \
    __VA_ARGS__ NPU_SFR_EXTRA_##Type bool operator==(const Type&) const = default; \
  };                                                                               \
  void debug_fmt(DebugOut& out, const Type& record);
#define NPU_SFR_BLOCK(Type, member, image_offset, size, ...) NPU_SFR_RECORD(Type, __VA_ARGS__)
#define NPU_SFR_IMAGE(Type, size, ...) NPU_SFR_RECORD(Type, __VA_ARGS__)
#include "isa/sfr/sfr_blocks.def"
#undef NPU_SFR_BLOCK
#undef NPU_SFR_IMAGE
#undef NPU_SFR_RECORD
#undef NPU_SFR_FIELD
#undef NPU_SFR_ARRAY
#undef NPU_SFR_EXTRA_GeneralConfig
#undef NPU_SFR_EXTRA_FetchUnit
#undef NPU_SFR_EXTRA_DotProductEngine
#undef NPU_SFR_EXTRA_GlobalAdderTree
#undef NPU_SFR_EXTRA_CommitSequencer
#undef NPU_SFR_EXTRA_TransposeEngine
#undef NPU_SFR_EXTRA_VectorEngine
#undef NPU_SFR_EXTRA_VectorEngineData
#undef NPU_SFR_EXTRA_TensorDMARegisterMap

// Every field at its offset, every record of its size and without padding.
namespace detail {
#define NPU_SFR_FIELD(type, name, offset) static_assert(offsetof(Record, name) == (offset), #name);
#define NPU_SFR_ARRAY(type, count, name, offset) NPU_SFR_FIELD(type, name, offset)
#define NPU_SFR_RECORD(Type, size, ...)                              \
  struct Type##Layout {                                              \
    using Record = Type;                                             \
    __VA_ARGS__ static_assert(sizeof(Record) == (size), #Type);      \
    static_assert(std::has_unique_object_representations_v<Record>); \
    static_assert(std::is_trivially_copyable_v<Record>);             \
  };
#define NPU_SFR_BLOCK(Type, member, image_offset, size, ...) NPU_SFR_RECORD(Type, size, __VA_ARGS__)
#define NPU_SFR_IMAGE(Type, size, ...) NPU_SFR_RECORD(Type, size, __VA_ARGS__)
#include "isa/sfr/sfr_blocks.def"
#undef NPU_SFR_BLOCK
#undef NPU_SFR_IMAGE
#undef NPU_SFR_RECORD
#undef NPU_SFR_FIELD
#undef NPU_SFR_ARRAY
}  // namespace detail

// A run of consecutive words of one image, written and read in place. It
// borrows the image, which must outlive it.
class SfrWords {
 public:
  std::size_t size() const { return bytes_.size() / 4; }
  bool empty() const { return bytes_.empty(); }
  // Word i of the run; i at or beyond size() is fatal.
  std::uint32_t operator[](std::size_t i) const;
  void set(std::size_t i, std::uint32_t value);

 private:
  friend struct RegisterMap;
  explicit SfrWords(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<std::uint8_t> bytes_;
};

// The words in decimal: "[1, 4294967295]".
void debug_fmt(DebugOut& out, const SfrWords& words);

// The SFR image of one slice.
//
// The word writers take the images of all slices of a PE (slice order) and
// change every one alike. Each image's write runs inside the TRACE span
// "set sfr" with field `slice_index` (the image's position) and emits one
// TRACE event there; spans and events exist only while tracing is on.
struct RegisterMap {
#define NPU_SFR_FIELD(type, name, offset)
#define NPU_SFR_ARRAY(type, count, name, offset)
#define NPU_SFR_BLOCK(Type, member, image_offset, size, ...) Type member;
#define NPU_SFR_IMAGE(Type, size, ...)
#include "isa/sfr/sfr_blocks.def"
#undef NPU_SFR_BLOCK
#undef NPU_SFR_IMAGE
#undef NPU_SFR_FIELD
#undef NPU_SFR_ARRAY

  static constexpr std::size_t SIZE = 880;
  static constexpr std::size_t WORDS = SIZE / 4;

  // The image with every byte zero.
  static RegisterMap clear() { return RegisterMap{}; }

  // The image made of the next 880 bytes of the cursor, byte for byte; a
  // shorter input fails as a short read_u32 does, "failed to fill whole
  // buffer" (the cursor is then left at the end). No field is checked.
  static Result<RegisterMap> from_bytes(ByteCursor& cursor);

  // Word `index` := value; traces "[sfr] z3: 0xABCD1234" (the new word). An
  // index of WORDS or more is a fatal index out of bounds at the first image,
  // before anything is written; with no images nothing is checked.
  static void set_word(std::span<RegisterMap> maps, SfrIndex index, std::uint32_t value);
  // Bits 16-31 of word `index` := value, bits 0-15 kept; traced and checked as set_word.
  static void set_high_half(std::span<RegisterMap> maps, SfrIndex index, std::uint16_t value);
  // Bits 0-15 of word `index` := value, bits 16-31 kept; traced and checked as set_word.
  static void set_low_half(std::span<RegisterMap> maps, SfrIndex index, std::uint16_t value);

  // Copies `bytes` as they stand into every image from byte 4 × offset on; a
  // length that is no multiple of 4 leaves its last 1 to 3 bytes in the low
  // bytes of the next word. Traces "[sfr] z92..z94: [1, 4294967295]": the
  // whole words written, after the write. Fatal before any byte is written:
  // 512 or more whole words (they do not fit an SfrIndex, even with no
  // images), or a run ending beyond the image.
  static void set_words(std::span<RegisterMap> maps, SfrIndex offset, std::span<const std::uint8_t> bytes);

  // Words begin .. end - 1 of this image, writable in place. begin > end or
  // end > WORDS is fatal; begin == end is an empty run.
  SfrWords word_range(std::uint16_t begin, std::uint16_t end);

  // The image as its 880 bytes.
  std::span<const std::uint8_t, SIZE> bytes() const;
  std::span<std::uint8_t, SIZE> bytes();

  bool operator==(const RegisterMap&) const = default;
};

// RegisterMap { general_config: GeneralConfig { ... }, ... }, each block in
// its own form; {:#} gives the multi-line form.
void debug_fmt(DebugOut& out, const RegisterMap& map);

#define NPU_SFR_FIELD(type, name, offset)
#define NPU_SFR_ARRAY(type, count, name, offset)
#define NPU_SFR_BLOCK(Type, member, image_offset, size, ...) \
  static_assert(offsetof(RegisterMap, member) == (image_offset), #member);
#define NPU_SFR_IMAGE(Type, size, ...)
#include "isa/sfr/sfr_blocks.def"
#undef NPU_SFR_BLOCK
#undef NPU_SFR_IMAGE
#undef NPU_SFR_FIELD
#undef NPU_SFR_ARRAY
static_assert(sizeof(RegisterMap) == RegisterMap::SIZE);
static_assert(std::has_unique_object_representations_v<RegisterMap>);
static_assert(std::is_trivially_copyable_v<RegisterMap>);

// The texts of the word writers' trace events: "[sfr] z3: 0xABCD1234" for
// one word, "[sfr] z92..z94: [1, 4294967295]" for the run begin .. end - 1.
std::string sfr_word_trace_text(SfrIndex index, std::uint32_t word);
std::string sfr_words_trace_text(SfrIndex begin, SfrIndex end, const SfrWords& words);

}  // namespace npu
