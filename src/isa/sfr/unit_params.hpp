#pragma once
// Parameter records of three engines of the tensor unit: the vector engine,
// the global adder tree and the commit sequencer, as a tensor configuration
// carries them, with their text forms; and the decoders of the vector
// engine's functional-unit instruction bytes and clip mode, which the vector
// engine's arithmetic consults for every functional unit it runs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "isa/sfr/sequencer.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// How the vector engine reads its operands and writes its result: one or two
// operands, 9- or 32-bit inputs, 8- or 32-bit outputs. 4 to 7 are the binary modes.
enum class VeIoMode : std::uint8_t {
  unary_i9_to_i8 = 0,
  unary_i9_to_i32 = 1,
  unary_i32_to_i8 = 2,
  unary_i32_to_i32 = 3,
  binary_i9_to_i8 = 4,
  binary_i9_to_i32 = 5,
  binary_i32_to_i8 = 6,
  binary_i32_to_i32 = 7,
};

std::string_view name(VeIoMode mode);
void debug_fmt(DebugOut& out, VeIoMode mode);

// The number of functional units of the vector engine, each with one
// instruction byte.
inline constexpr std::size_t VE_NUM_FUNCTIONAL_UNITS = 6;

struct VectorEngineParams {
  VeIoMode io_mode = VeIoMode::unary_i9_to_i8;
  std::uint8_t register_access_width = 0;
  std::uint8_t operand0_commit_fu = 0;
  std::uint16_t register_sets = 0;
  std::uint16_t register_reuse_count = 0;
  std::uint8_t compaction_count = 0;
  std::uint8_t fu_register_bitmap = 0;
  std::uint8_t fu_register_stride = 0;
  std::vector<std::uint16_t> fu_register_bases{};
  std::array<std::uint8_t, VE_NUM_FUNCTIONAL_UNITS> fu_instructions{};
  std::uint8_t clip_mode = 0;
  std::int8_t clip_min = 0;
  std::int8_t clip_max = 0;
  std::int8_t zero_point = 0;
  std::vector<std::int32_t> fu_private_registers{};
  std::vector<std::int32_t> register_file_from_config{};

  bool operator==(const VectorEngineParams&) const = default;
};

struct GlobalAdderTreeParams {
  std::uint32_t spatial_config = 0;
  Sequencer<std::uint32_t> sequencer{};

  bool operator==(const GlobalAdderTreeParams&) const = default;
};

struct CommitSequencerParams {
  Sequencer<std::uint32_t> sequencer{};

  bool operator==(const CommitSequencerParams&) const = default;
};

struct CommitParams {
  CommitSequencerParams sequencer{};

  bool operator==(const CommitParams&) const = default;
};

// Text forms: each labelled line starts with a line feed and two blanks per
// level; nested records follow at the next level.
void print(std::string& out, const VectorEngineParams& params, unsigned level);
void print(std::string& out, const GlobalAdderTreeParams& params, unsigned level);
void print(std::string& out, const CommitSequencerParams& params, unsigned level);
void print(std::string& out, const CommitParams& params, unsigned level);

// One functional-unit instruction byte. 0 switches the unit off; otherwise
// bit 0 is set, bit 1 selects two operands, and bits 4 and 5 are two option
// flags whose meaning belongs to the unit's operation.
class FuInstruction {
 public:
  // Every byte is an instruction; the accessors decide which they accept.
  static constexpr FuInstruction from_raw(std::uint8_t byte) { return FuInstruction(byte); }
  constexpr std::uint8_t raw() const { return byte_; }

  constexpr bool is_nop() const { return byte_ == 0; }
  // True for one operand; fatal "not implemented" for any byte but the eight
  // encodings of a running unit (0 included).
  bool is_unary() const;

  bool operator==(const FuInstruction&) const = default;

 private:
  explicit constexpr FuInstruction(std::uint8_t byte) : byte_(byte) {}
  std::uint8_t byte_;
};

namespace detail {
// Fatal unless `byte` is one of `accepted`; the fatal error carries the report
// "invalid value: 0b" with the byte's eight binary digits.
void require_fu_option(std::uint8_t byte, std::span<const std::uint8_t> accepted);
}  // namespace detail

// The instruction bytes one operation accepts. Decoding any other byte is a
// fatal error: the hardware has no meaning for it. The first flag is bit 4,
// the second (for the operations that have one) bit 5.
template <bool HasSecondFlag, std::uint8_t... Accepted>
struct FuOptionSet {
  static constexpr std::array<std::uint8_t, sizeof...(Accepted)> ACCEPTED_BYTES{Accepted...};

  static bool first_flag(std::uint8_t byte) {
    detail::require_fu_option(byte, ACCEPTED_BYTES);
    return (byte & 0x10) != 0;
  }
  static bool second_flag(std::uint8_t byte) requires HasSecondFlag {
    detail::require_fu_option(byte, ACCEPTED_BYTES);
    return (byte & 0x20) != 0;
  }
};

using MulOption = FuOptionSet<false, 0, 1, 3, 17>;
using LshiftExOption = FuOptionSet<false, 0, 1, 17>;
using RshiftExOption = FuOptionSet<false, 0, 1, 17>;
using AddOption = FuOptionSet<true, 0, 1, 3, 17, 19, 33, 35, 49, 51>;
using MulHighOption = FuOptionSet<true, 0, 1, 3, 17, 19, 33, 35>;

// The clip_mode byte of the vector engine: whether results are clipped.
struct ClipMode {
  enum class Kind : std::uint8_t { Off = 0, On = 1 };

  // Any byte but 0 and 1 is the report "invalid value: 0b" with its eight
  // binary digits.
  static Result<ClipMode> try_from(std::uint8_t byte);

  Kind kind = Kind::Off;

  bool operator==(const ClipMode&) const = default;
};

}  // namespace npu
