#include "tensor/dot_product_engine/accumulation.hpp"

#include "util/fatal.hpp"

namespace npu {

namespace {

// The sums of a row back to what they were before add_products.
void subtract_products(std::size_t lanes, std::int32_t* __restrict acc, const std::int16_t* __restrict weights,
                       const std::int16_t* __restrict values) {
  for (std::size_t j = 0; j < lanes; ++j) {
    const std::int32_t product = std::int32_t{weights[j]} * std::int32_t{values[j]};
    acc[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc[j]) - static_cast<std::uint32_t>(product));
  }
}

// Whether a lane whose sum add_products just made overflowed with no
// made-up operand: neither the sum (`acc_made_up`) nor, when the input
// holds made-up values, the lane's value is marked.
bool data_lane_overflowed(std::size_t lanes, const std::int32_t* acc, const std::uint8_t* acc_made_up,
                          const std::int16_t* weights, const std::int16_t* values, const std::uint8_t* values_made_up,
                          bool values_hold_made_up) {
  for (std::size_t j = 0; j < lanes; ++j) {
    const std::int32_t product = std::int32_t{weights[j]} * std::int32_t{values[j]};
    const std::int32_t sum = acc[j];
    const auto a = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) - static_cast<std::uint32_t>(product));
    const bool made_up = acc_made_up[j] != 0 || (values_hold_made_up && values_made_up[j] != 0);
    if (((a ^ sum) & (product ^ sum)) < 0 && !made_up) return true;
  }
  return false;
}

}  // namespace

// The sums of the whole row are made first, wrapping; only when a lane
// overflowed are the marks of the lanes looked at. A row fed no made-up
// value keeps its marks as they are.
void accumulate_row(std::size_t lanes, std::int32_t* acc, std::uint8_t* acc_made_up, const std::int16_t* weights,
                    const std::int16_t* values, const std::uint8_t* values_made_up, bool values_hold_made_up) {
  const std::int32_t overflow = detail::add_products<0, detail::OverflowLook::Exact>(lanes, acc, weights, values);
  if (values_hold_made_up) detail::mark_made_up(lanes, acc_made_up, values_made_up);
  if (overflow >= 0) [[likely]]
    return;
  if (data_lane_overflowed(lanes, acc, acc_made_up, weights, values, values_made_up, false)) {
    fatal("attempt to add with overflow");
  }
}

std::uint64_t StepAccumulation::count_bound() const {
  std::uint32_t largest = 0;
  for (std::uint64_t k = 0; k < rows_.total * lanes_; ++k) {
    const std::int32_t sum = rows_.sums[k];
    const std::uint32_t magnitude =
        sum < 0 ? std::uint32_t{0} - static_cast<std::uint32_t>(sum) : static_cast<std::uint32_t>(sum);
    if (rows_.made_up[k] == 0) largest = std::max(largest, magnitude);
  }
  return largest;
}

bool StepAccumulation::overflowed_in_data(const Step& step) const {
  bool overflowed = false;
  for (std::uint64_t r = 0; r < rows_.count && !overflowed; ++r) {
    const std::uint64_t at = row(step, r) * lanes_;
    overflowed = data_lane_overflowed(lanes_, rows_.sums + at, rows_.made_up + at, weights(step, r), step.input.values,
                                      step.input.made_up, step.input.holds_made_up);
  }
  if (!overflowed) return false;
  for (std::uint64_t r = 0; r < rows_.count; ++r) {
    subtract_products(lanes_, rows_.sums + row(step, r) * lanes_, weights(step, r), step.input.values);
  }
  return true;
}

}  // namespace npu
