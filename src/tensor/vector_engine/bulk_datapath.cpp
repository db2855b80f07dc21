/*
 * Turns a decoded datapath into a flat list of units whose operands are repeated per lane, then
 * passes a whole array through one unit after another. plan() answers with nothing for each
 * setting the loops cannot handle, and the unit loops rely on those checks without repeating them.
 * run() writes each unit's output into `results`, which the next unit reads, and applies the clip
 * last. After a false return `results` is partly overwritten, so the caller still needs its own
 * copy of the input values.
 */
#include "tensor/vector_engine/bulk_datapath.hpp"

#include <algorithm>
#include <limits>

#include "alu/saturating.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// The amount is signed, so a negative register value needs its own test.
bool shift_in_range(std::int32_t amount) { return amount >= 0 && amount < static_cast<std::int32_t>(I32_BIT_LEN); }

// f(offset, length) over `size` values in blocks of `pattern` values (the
// last possibly shorter), so that value j of a block uses entry j of a
// unit's operand pattern.
template <class F>
void each_block(std::size_t size, std::size_t pattern, F&& f) {
  // A size of 100 with a pattern of 48 gives (0, 48), (48, 48) and (96, 4). A pattern of 0 would
  // never advance; plan() keeps it above 0.
  for (std::size_t base = 0; base < size; base += pattern) f(base, std::min(pattern, size - base));
}

}  // namespace

std::optional<VeBulkDatapath> VeBulkDatapath::plan(const VectorEngine& ve, const VeDatapath& datapath) {
  using Op = VeDatapath::Op;
  if (datapath.commits || ve.fu_register_bitmap != 0 || ve.register_reuse_count == 0) return std::nullopt;
  // Zero lanes would divide by zero below, and more than PATTERN lanes would round the pattern
  // down to 0.
  if (datapath.lanes == 0 || datapath.lanes > MAX_LANES) return std::nullopt;
  VeBulkDatapath bulk;
  bulk.lanes_ = static_cast<std::size_t>(datapath.lanes);
  // Rounded down to whole lane cycles so that each block starts on lane 0: 24 lanes give 64 / 24 *
  // 24 = 48, and 8 lanes give 64.
  bulk.pattern_ = PATTERN / bulk.lanes_ * bulk.lanes_;
  for (std::size_t i = 0; i < datapath.num_steps; ++i) {
    const VeDatapath::Step& step = datapath.steps[i];
    if (step.op == Op::NotImplemented || step.op == Op::Refused || step.binary) return std::nullopt;
    // Having a private register for each lane is what keeps the register index below within the
    // array.
    if (step.after != VeDatapath::After::Nothing || step.private_lanes < datapath.lanes) return std::nullopt;
    Unit& unit = bulk.units_[bulk.num_units_++];
    unit.op = step.op;
    unit.option4 = step.option4;
    unit.option5 = step.option5;
    for (std::size_t j = 0; j < bulk.pattern_; ++j) {
      // With 8 lanes, entry 13 of unit 2 is register 2 * 8 + 13 % 8 = 21.
      const std::int32_t operand = ve.fu_private_registers[step.unit * bulk.lanes_ + j % bulk.lanes_];
      // One bad lane rejects the whole plan, because the extended shifts in run_unit() have no
      // failure path.
      if ((step.op == Op::LshiftEx || step.op == Op::RshiftEx) && !shift_in_range(operand)) return std::nullopt;
      unit.operands[j] = operand;
      unit.factors[j] = static_cast<std::int16_t>(detail::mul_factor(operand));
    }
  }
  if (datapath.clip == VeDatapath::Clip::Invalid) return std::nullopt;
  // std::clamp is undefined when its lower bound exceeds its upper one.
  if (datapath.clip == VeDatapath::Clip::On && datapath.clip_min > datapath.clip_max) return std::nullopt;
  bulk.clip_ = datapath.clip;
  bulk.clip_min_ = datapath.clip_min;
  bulk.clip_max_ = datapath.clip_max;
  bulk.zero_point_ = datapath.zero_point;
  return bulk;
}

bool VeBulkDatapath::run(std::span<const std::int32_t> values, std::span<std::int32_t> results) const {
  // The loops take their length from `results` alone, so a shorter `values` would be read past its
  // end.
  NPU_ASSERT(results.size() == values.size());
  return run_units(values.data(), results);
}

bool VeBulkDatapath::run(std::span<const std::int16_t> values, std::span<std::int32_t> results) const {
  NPU_ASSERT(results.size() == values.size());
  return run_units(values.data(), results);
}

// The first unit reads the values where they lie, the others the results
// of the one before.
template <class T>
bool VeBulkDatapath::run_units(const T* values, std::span<std::int32_t> results) const {
  // With no unit running, the values are still copied and widened to 32 bits, since the clip works
  // on `results` in place.
  if (num_units_ == 0) {
    std::copy(values, values + results.size(), results.begin());
  } else if (!run_unit(units_[0], values, results)) {
    return false;
  }
  for (std::size_t u = 1; u < num_units_; ++u) {
    // Input and output are the same array here. That works because each unit computes result i
    // from value i alone, reading it before writing it.
    if (!run_unit(units_[u], results.data(), results)) return false;
  }
  if (clip_ == VeDatapath::Clip::On) {
    bool fits = true;
    for (std::int32_t& x : results) {
      // The zero point is added before the clamp, in 64 bits: 120 with a zero point of 10 and a
      // maximum of 127 gives 130, then 127. A sum beyond 32 bits clears `fits` even where the
      // clamp would have brought it into range.
      const std::int64_t sum = std::int64_t{x} + zero_point_;
      fits &= sum >= I32_MIN && sum <= I32_MAX;
      x = std::clamp(static_cast<std::int32_t>(sum), clip_min_, clip_max_);
    }
    if (!fits) return false;
  }
  return true;
}

template <class T>
bool VeBulkDatapath::run_unit(const Unit& unit, const T* values, std::span<std::int32_t> results) const {
  using Op = VeDatapath::Op;
  const std::int32_t* const operands = unit.operands.data();
  const std::int16_t* const factors = unit.factors.data();
  std::int32_t* const out = results.data();
  switch (unit.op) {
    case Op::Mul:
      // Factors of 10 bits: widening 16-bit multiplies, whose products fit.
      each_block(results.size(), pattern_, [&](std::size_t base, std::size_t n) {
        const T* x = values + base;
        std::int32_t* y = out + base;
        for (std::size_t j = 0; j < n; ++j) {
          const auto factor = static_cast<std::int16_t>(detail::mul_factor(x[j]));
          y[j] = std::int32_t{factor} * std::int32_t{factors[j]};
        }
      });
      return true;
    case Op::Square:
      // Both factors come from the value itself, so the lane does not matter and no blocks are
      // needed.
      for (std::size_t j = 0; j < results.size(); ++j) {
        const auto factor = static_cast<std::int16_t>(detail::mul_factor(values[j]));
        out[j] = std::int32_t{factor} * std::int32_t{factor};
      }
      return true;
    case Op::LshiftEx:
      each_block(results.size(), pattern_, [&](std::size_t base, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) {
          // The result is dereferenced unchecked, which relies on plan() having refused amounts
          // outside the shift range.
          out[base + j] = *left_shift_with_saturate(values[base + j], operands[j], unit.option4);
        }
      });
      return true;
    case Op::AddSub: {
      // (±a) + (±b) must fit, and so must each negation.
      bool fits = true;
      each_block(results.size(), pattern_, [&](std::size_t base, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) {
          // Widening comes before the negation, as -2147483648 has no 32-bit negative.
          const std::int64_t a = unit.option4 ? -std::int64_t{values[base + j]} : std::int64_t{values[base + j]};
          const std::int64_t b = unit.option5 ? -std::int64_t{operands[j]} : std::int64_t{operands[j]};
          const std::int64_t sum = a + b;
          // The operands are tested as well as the sum: negating -2147483648 and adding -1 gives
          // 2147483647, which fits, yet the negation alone does not. The flag is gathered over all
          // values and the loop never stops early.
          fits &= a <= I32_MAX && b <= I32_MAX && sum >= I32_MIN && sum <= I32_MAX;
          out[base + j] = static_cast<std::int32_t>(sum);
        }
      });
      return fits;
    }
    case Op::Lshift:
      each_block(results.size(), pattern_, [&](std::size_t base, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) {
          // plan() does not check this unit's amounts, so an empty result is possible here and
          // becomes 0.
          out[base + j] = left_shift_with_saturate(values[base + j], operands[j], false).value_or(0);
        }
      });
      return true;
    case Op::MulHigh:
      each_block(results.size(), pattern_, [&](std::size_t base, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) {
          out[base + j] = rounding_doubling_high_mul(values[base + j], operands[j], unit.option4, unit.option5);
        }
      });
      return true;
    case Op::RshiftEx:
      each_block(results.size(), pattern_, [&](std::size_t base, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) {
          out[base + j] = rounding_shift_right(values[base + j], operands[j], unit.option4);
        }
      });
      return true;
    case Op::NotImplemented:
    case Op::Refused: break;
  }
  // plan() turns both of these operations away, so only a unit built some other way ends here.
  fatal("assertion failed: a bulk plan holds only units that run");
}

}  // namespace npu
