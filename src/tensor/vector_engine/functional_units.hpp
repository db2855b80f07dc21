#pragma once
// The vector engine's per-value datapath: six functional units in a fixed
// order, each switched on and configured by one instruction byte of the
// VectorEngine block, then the clip to an 8-bit range; and the step that runs
// one chunk of values through it.
//
//   unit 0  Mul       10-bit multiply (sign and low 9 bits of each factor), or square
//   unit 1  LshiftEx  left shift, optionally saturating
//   unit 2  AddSub    add, optionally negating either input
//   unit 3  Lshift    left shift; 0 for a shift outside 0..=31
//   unit 4  MulHigh   rounding doubling high multiply, or low-half multiply
//   unit 5  RshiftEx  arithmetic right shift, optionally rounding
//
// An instruction byte is 0 (off: the value passes and the unit commits
// nothing) or bit 0 with any of bits 1, 4 and 5. Bit 1 (binary mode) takes
// the second operand from the slice's operand registers, at reuse_index × W +
// lane; otherwise (unary mode) it comes from the unit's private register
// u × W + lane. Bits 4 and 5 are the unit's options. W is
// ve_max_access_width.
//
// In the operand-0 pass of the paired io_modes the binary units are bypassed,
// and the value after unit operand0_commit_fu is committed into the operand
// registers, in both passes, for the binary units of the operand-1 pass.
//
// Made-up values: a value that derives from one the dot-product engine made
// up never makes a check of the arithmetic fail. For it the adder and the
// clip's sum wrap (two's complement) and the two extended shifts take their
// amount modulo 32; data values keep every check. A result is made up when
// an input it uses is; private registers are data, and an operand register
// carries the mark of the value committed into it. Decoding and index checks
// do not depend on values and stay fatal for every value.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "alu/saturating.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/sfr/unit_params.hpp"
#include "tensor/vector_engine/cycle_counter.hpp"
#include "tensor/vector_engine/private_registers.hpp"
#include "tensor/vector_engine/ve_state.hpp"
#include "tensor/vector_engine/vector_engine_sfr.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

// A VectorEngine block's instruction bytes, commit unit and clip, decoded
// once for a run of the engine over many values. A byte the datapath cannot
// run is kept, not refused: the engine fails only when a value reaches the
// unit (or the clip) that needs it, and then with the text its decoder gives.
struct VeDatapath {
  // What a unit does with a value that reaches it.
  enum class Op : std::uint8_t {
    Mul,
    Square,
    LshiftEx,
    AddSub,
    Lshift,
    MulHigh,
    RshiftEx,
    // The byte is not one of the eight: fatal "not implemented" in any pass.
    NotImplemented,
    // The unit does not take the byte: fatal with the decoder's text once it computes.
    Refused,
  };
  // What follows the unit's operation.
  enum class After : std::uint8_t {
    Nothing,
    Commit,
    // operand0_commit_fu names no unit: the fatal missing value.
    NoCommitUnit,
  };
  enum class Clip : std::uint8_t { Off, On, Invalid };

  // A unit that is on, in the order in which a value passes them.
  struct Step {
    Op op = Op::NotImplemented;
    std::uint8_t unit = 0;
    std::uint8_t instruction = 0;
    bool binary = false;
    bool option4 = false;  // bit 4
    bool option5 = false;  // bit 5
    After after = After::Nothing;
    // Lanes whose private register u × W + lane lies within fu_private_registers.
    std::uint64_t private_lanes = 0;
  };

  std::uint64_t lanes = 0;  // W
  std::array<Step, VE_NUM_FUNCTIONAL_UNITS> steps{};
  std::size_t num_steps = 0;
  // Whether the io_mode pairs its inputs, which turns the commit on.
  bool commits = false;
  Clip clip = Clip::Off;
  std::uint8_t clip_mode = 0;
  std::int32_t clip_min = 0;
  std::int32_t clip_max = 0;
  std::int32_t zero_point = 0;

  // An io_mode above 7 is the fatal "invalid ve inout mode:{}"; nothing
  // else is checked here.
  static VeDatapath decode(const VectorEngine& ve, std::uint64_t lanes);
};

// A value with its mark: true when it derives from a made-up value.
struct VeValue {
  std::int32_t value = 0;
  bool made_up = false;
};

namespace detail {

// The cold ends of the datapath, out of line.
[[noreturn]] void refuse(const VeDatapath::Step& step);
[[noreturn]] void private_register_out_of_bounds(const VeDatapath::Step& step, std::uint64_t lanes, std::uint64_t lane);
[[noreturn]] void refuse_clip(const VeDatapath& datapath);

inline std::int32_t wrapping_neg(std::int32_t a) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a));
}
inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The multiplier's 10-bit factor: the sign and the low 9 bits.
inline std::int32_t mul_factor(std::int32_t a) {
  const std::uint32_t low = static_cast<std::uint32_t>(a) & 0x1FFu;
  return static_cast<std::int32_t>(a < 0 ? low | 0xFFFFFE00u : low);
}

// A shift by a made-up amount uses its low five bits, as the shifter does.
inline constexpr std::int32_t SHIFT_AMOUNT_MASK = 31;
inline std::int32_t shift_amount(VeValue operand, bool made_up) {
  return made_up ? operand.value & SHIFT_AMOUNT_MASK : operand.value;
}

// The unit's operation on v with its second operand. A result is made up
// when an input it uses is.
inline VeValue apply(const VeDatapath::Step& step, VeValue v, VeValue operand) {
  using Op = VeDatapath::Op;
  const bool made_up = v.made_up || operand.made_up;
  switch (step.op) {
    case Op::Mul: return {mul_factor(v.value) * mul_factor(operand.value), made_up};
    case Op::Square: {
      const std::int32_t f = mul_factor(v.value);
      return {f * f, v.made_up};
    }
    case Op::LshiftEx: {
      const std::optional<std::int32_t> shifted =
          left_shift_with_saturate(v.value, shift_amount(operand, made_up), step.option4);
      if (!shifted) fatal_missing_value();
      return {*shifted, made_up};
    }
    case Op::AddSub: {
      if (!made_up) return {signed_add(v.value, operand.value, step.option4, step.option5), false};
      return {wrapping_add(step.option4 ? wrapping_neg(v.value) : v.value,
                           step.option5 ? wrapping_neg(operand.value) : operand.value),
              true};
    }
    case Op::Lshift: return {left_shift_with_saturate(v.value, operand.value, false).value_or(0), made_up};
    case Op::MulHigh: return {rounding_doubling_high_mul(v.value, operand.value, step.option4, step.option5), made_up};
    case Op::RshiftEx: return {rounding_shift_right(v.value, shift_amount(operand, made_up), step.option4), made_up};
    case Op::NotImplemented:
    case Op::Refused: break;
  }
  refuse(step);
}

inline std::int32_t clip(const VeDatapath& datapath, VeValue v) {
  switch (datapath.clip) {
    case VeDatapath::Clip::Off: return v.value;
    case VeDatapath::Clip::On: {
      const std::int32_t sum =
          v.made_up ? wrapping_add(v.value, datapath.zero_point) : checked_add(v.value, datapath.zero_point);
      if (datapath.clip_min > datapath.clip_max) refuse_clip(datapath);
      return std::clamp(sum, datapath.clip_min, datapath.clip_max);
    }
    case VeDatapath::Clip::Invalid: break;
  }
  refuse_clip(datapath);
}

inline std::size_t operand_register(const VeState& state, const VeDatapath& datapath, std::uint64_t lane) {
  return convert<std::size_t>(checked_add(checked_mul(state.reuse_index, datapath.lanes), lane));
}

}  // namespace detail

// One value of `lane` through the six units and the clip. Reads the private
// registers of `ve` and the operand registers of `state`, and writes the
// latter when the commit is on. Fatal: an instruction byte that is not one
// of the eight ("not implemented"), a byte that a computing unit does not
// take ("invalid value: 0b{:08b}", or "LshiftEx should not be binary mode"
// and its twins of units 3 and 5), a private register beyond the twelve or
// an operand register beyond operand_registers (index out of bounds), an
// operand0_commit_fu above 5 at the first unit that is on ("called
// `Option::unwrap()` on a `None` value"), unit 1's shift outside 0..=31
// (the same text), unit 5's exponent outside 0..=31 and the adder's
// overflow for data, and the clip's failures (a clip_mode above 1 with
// "invalid value: 0b{:08b}", "assertion failed: min <= max", an overflowing
// sum of data).
inline VeValue vector_engine_alu(VeState& state, const VectorEngine& ve, const VeDatapath& datapath, VeValue input,
                                 std::uint64_t lane, bool operand1_pass) {
  VeValue v = input;
  for (std::size_t i = 0; i < datapath.num_steps; ++i) {
    const VeDatapath::Step& step = datapath.steps[i];
    if (step.op == VeDatapath::Op::NotImplemented) detail::refuse(step);
    // In the operand-0 pass the binary units let the value pass.
    if (!step.binary || operand1_pass) {
      VeValue operand;
      if (step.binary) {
        const std::size_t r = detail::operand_register(state, datapath, lane);
        operand = VeValue{at(state.operand_registers, r), at(state.operand_registers_made_up, r) != 0};
      } else if (lane < step.private_lanes) {
        // Private registers are data; u × W + lane lies within the twelve.
        operand = VeValue{ve.fu_private_registers[step.unit * datapath.lanes + lane], false};
      } else {
        detail::private_register_out_of_bounds(step, datapath.lanes, lane);
      }
      v = detail::apply(step, v, operand);
    }
    switch (step.after) {
      case VeDatapath::After::Nothing: break;
      case VeDatapath::After::Commit: {
        const std::size_t r = detail::operand_register(state, datapath, lane);
        at(state.operand_registers, r) = v.value;
        at(state.operand_registers_made_up, r) = v.made_up ? 1 : 0;
        break;
      }
      case VeDatapath::After::NoCommitUnit: fatal_missing_value();
    }
  }
  return VeValue{detail::clip(datapath, v), v.made_up};
}

// One chunk of at most W values through the datapath; `emit` takes the
// result of each value in order. First, when the reuse cycle starts over,
// the private registers are reloaded (reload_private_registers); after the
// chunk reuse_index advances modulo register_reuse_count, whose 0 is the
// fatal remainder by zero once the chunk is computed. `made_up` holds one
// mark per value, or nothing for a chunk of data; 16-bit values are
// sign-extended. The operand registers and their marks must be equally long.
template <class T, std::invocable<std::int32_t> Emit>
requires(std::same_as<T, std::int32_t> || std::same_as<T, std::int16_t>) void vector_engine_fu_step(
    VeState& state, VectorEngine& ve, const VectorEngineData& data, const VeDatapath& datapath,
    std::span<const T> chunk, std::span<const std::uint8_t> made_up, bool operand1_pass, Emit&& emit) {
  NPU_ASSERT(chunk.size() <= datapath.lanes);
  NPU_ASSERT(made_up.empty() || made_up.size() == chunk.size());
  NPU_ASSERT(state.operand_registers_made_up.size() == state.operand_registers.size());
  if (state.reuse_index == 0) reload_private_registers(state, ve, data, datapath.lanes);
  for (std::size_t l = 0; l < chunk.size(); ++l) {
    const VeValue input{std::int32_t{chunk[l]}, !made_up.empty() && made_up[l] != 0};
    emit(vector_engine_alu(state, ve, datapath, input, l, operand1_pass).value);
  }
  state.reuse_index = next_in_cycle(state.reuse_index, ve.register_reuse_count);
}

// The same, result l into results[l]; `results` is at least as long as the chunk.
template <class T>
void vector_engine_fu_step(VeState& state, VectorEngine& ve, const VectorEngineData& data, const VeDatapath& datapath,
                           std::span<const T> chunk, std::span<const std::uint8_t> made_up, bool operand1_pass,
                           std::span<std::int32_t> results) {
  NPU_ASSERT(results.size() >= chunk.size());
  std::size_t l = 0;
  vector_engine_fu_step(state, ve, data, datapath, chunk, made_up, operand1_pass,
                        [&](std::int32_t result) { results[l++] = result; });
}

}  // namespace npu
