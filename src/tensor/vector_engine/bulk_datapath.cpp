#include "tensor/vector_engine/bulk_datapath.hpp"

#include <algorithm>
#include <limits>

#include "alu/saturating.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

bool shift_in_range(std::int32_t amount) { return amount >= 0 && amount < static_cast<std::int32_t>(I32_BIT_LEN); }

// f(block of values, its operand pattern entries) over `values` in blocks
// of `pattern` values (the last possibly shorter).
template <class F>
void each_block(std::span<std::int32_t> values, std::size_t pattern, F&& f) {
  for (std::size_t base = 0; base < values.size(); base += pattern) {
    f(values.data() + base, std::min(pattern, values.size() - base));
  }
}

}  // namespace

std::optional<VeBulkDatapath> VeBulkDatapath::plan(const VectorEngine& ve, const VeDatapath& datapath) {
  using Op = VeDatapath::Op;
  if (datapath.commits || ve.fu_register_bitmap != 0 || ve.register_reuse_count == 0) return std::nullopt;
  if (datapath.lanes == 0 || datapath.lanes > MAX_LANES) return std::nullopt;
  VeBulkDatapath bulk;
  bulk.lanes_ = static_cast<std::size_t>(datapath.lanes);
  bulk.pattern_ = PATTERN / bulk.lanes_ * bulk.lanes_;
  for (std::size_t i = 0; i < datapath.num_steps; ++i) {
    const VeDatapath::Step& step = datapath.steps[i];
    if (step.op == Op::NotImplemented || step.op == Op::Refused || step.binary) return std::nullopt;
    if (step.after != VeDatapath::After::Nothing || step.private_lanes < datapath.lanes) return std::nullopt;
    Unit& unit = bulk.units_[bulk.num_units_++];
    unit.op = step.op;
    unit.option4 = step.option4;
    unit.option5 = step.option5;
    for (std::size_t j = 0; j < bulk.pattern_; ++j) {
      const std::int32_t operand = ve.fu_private_registers[step.unit * bulk.lanes_ + j % bulk.lanes_];
      if ((step.op == Op::LshiftEx || step.op == Op::RshiftEx) && !shift_in_range(operand)) return std::nullopt;
      unit.operands[j] = operand;
      unit.factors[j] = static_cast<std::int16_t>(detail::mul_factor(operand));
    }
  }
  if (datapath.clip == VeDatapath::Clip::Invalid) return std::nullopt;
  if (datapath.clip == VeDatapath::Clip::On && datapath.clip_min > datapath.clip_max) return std::nullopt;
  bulk.clip_ = datapath.clip;
  bulk.clip_min_ = datapath.clip_min;
  bulk.clip_max_ = datapath.clip_max;
  bulk.zero_point_ = datapath.zero_point;
  return bulk;
}

bool VeBulkDatapath::run(std::span<const std::int32_t> values, std::span<std::int32_t> results) const {
  NPU_ASSERT(results.size() == values.size());
  std::ranges::copy(values, results.begin());
  return run_units(results);
}

bool VeBulkDatapath::run(std::span<const std::int16_t> values, std::span<std::int32_t> results) const {
  NPU_ASSERT(results.size() == values.size());
  std::ranges::copy(values, results.begin());
  return run_units(results);
}

bool VeBulkDatapath::run_units(std::span<std::int32_t> results) const {
  using Op = VeDatapath::Op;
  for (std::size_t u = 0; u < num_units_; ++u) {
    const Unit& unit = units_[u];
    const std::int32_t* const operands = unit.operands.data();
    switch (unit.op) {
      case Op::Mul:
        each_block(results, pattern_, [&](std::int32_t* x, std::size_t n) {
          // Factors of 10 bits: widening 16-bit multiplies, whose products fit.
          std::array<std::int16_t, PATTERN> factors;
          for (std::size_t j = 0; j < n; ++j) factors[j] = static_cast<std::int16_t>(detail::mul_factor(x[j]));
          for (std::size_t j = 0; j < n; ++j) x[j] = std::int32_t{factors[j]} * std::int32_t{unit.factors[j]};
        });
        break;
      case Op::Square:
        each_block(results, pattern_, [&](std::int32_t* x, std::size_t n) {
          for (std::size_t j = 0; j < n; ++j) x[j] = detail::mul_factor(x[j]) * detail::mul_factor(x[j]);
        });
        break;
      case Op::LshiftEx:
        each_block(results, pattern_, [&](std::int32_t* x, std::size_t n) {
          for (std::size_t j = 0; j < n; ++j) x[j] = *left_shift_with_saturate(x[j], operands[j], unit.option4);
        });
        break;
      case Op::AddSub: {
        // (±a) + (±b) must fit, and so must each negation.
        bool fits = true;
        each_block(results, pattern_, [&](std::int32_t* x, std::size_t n) {
          for (std::size_t j = 0; j < n; ++j) {
            const std::int64_t a = unit.option4 ? -std::int64_t{x[j]} : std::int64_t{x[j]};
            const std::int64_t b = unit.option5 ? -std::int64_t{operands[j]} : std::int64_t{operands[j]};
            const std::int64_t sum = a + b;
            fits &= a <= I32_MAX && b <= I32_MAX && sum >= I32_MIN && sum <= I32_MAX;
            x[j] = static_cast<std::int32_t>(sum);
          }
        });
        if (!fits) return false;
        break;
      }
      case Op::Lshift:
        each_block(results, pattern_, [&](std::int32_t* x, std::size_t n) {
          for (std::size_t j = 0; j < n; ++j) x[j] = left_shift_with_saturate(x[j], operands[j], false).value_or(0);
        });
        break;
      case Op::MulHigh:
        each_block(results, pattern_, [&](std::int32_t* x, std::size_t n) {
          for (std::size_t j = 0; j < n; ++j) {
            x[j] = rounding_doubling_high_mul(x[j], operands[j], unit.option4, unit.option5);
          }
        });
        break;
      case Op::RshiftEx:
        each_block(results, pattern_, [&](std::int32_t* x, std::size_t n) {
          for (std::size_t j = 0; j < n; ++j) x[j] = rounding_shift_right(x[j], operands[j], unit.option4);
        });
        break;
      case Op::NotImplemented:
      case Op::Refused: fatal("assertion failed: a bulk plan holds only units that run");
    }
  }
  if (clip_ == VeDatapath::Clip::On) {
    bool fits = true;
    for (std::int32_t& x : results) {
      const std::int64_t sum = std::int64_t{x} + zero_point_;
      fits &= sum >= I32_MIN && sum <= I32_MAX;
      x = std::clamp(static_cast<std::int32_t>(sum), clip_min_, clip_max_);
    }
    if (!fits) return false;
  }
  return true;
}

}  // namespace npu
