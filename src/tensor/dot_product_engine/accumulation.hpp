#pragma once
// How the dot-product engine adds the products of a step into its
// accumulator rows: one MAC row at a time, each checked as it is made
// (accumulate_row), or every MAC row of a step at once (StepAccumulation),
// for the steps in which nothing but an overflow could fail.
//
// 32-bit sums of data lanes must not overflow; a lane with a made-up
// operand wraps, and its sum is marked made up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace npu {

// The register file's weights of one step and MAC row: read_unit weights
// from `first` (wrapping around the file's end), repeated over the lanes.
// A full-width read that does not wrap is read where it lies; any other
// is gathered into `scratch`.
inline const std::int16_t* gather_weights(std::span<const std::int16_t> register_file, std::uint64_t first,
                                          std::uint64_t read_unit, std::span<std::int16_t> scratch) {
  const std::uint64_t size = register_file.size();
  const std::size_t unit = static_cast<std::size_t>(std::min<std::uint64_t>(read_unit, scratch.size()));
  const std::uint64_t start = first < size ? first : first % size;
  if (start + unit <= size) {
    const std::int16_t* source = register_file.data() + start;
    if (unit == scratch.size()) return source;
    for (std::size_t k = 0; k < unit; ++k) scratch[k] = source[k];
  } else {
    for (std::size_t k = 0; k < unit; ++k) scratch[k] = register_file[(start + k) % size];
  }
  for (std::size_t j = unit; j < scratch.size(); ++j) scratch[j] = scratch[j - unit];
  return scratch.data();
}

// One MAC row's products added to its `lanes` sums, and, when the input
// holds made-up values, its marks to theirs; an overflow of a data lane is
// the fatal "attempt to add with overflow", with every sum of the row made.
void accumulate_row(std::size_t lanes, std::int32_t* acc, std::uint8_t* acc_made_up, const std::int16_t* weights,
                    const std::int16_t* values, const std::uint8_t* values_made_up, bool values_hold_made_up);

namespace detail {

// Whether the sums of a step look out for overflow while they are made.
enum class OverflowLook : std::uint8_t {
  // No lane can overflow.
  None,
  // At every lane whose sum leaves 32 bits.
  Exact,
};

// The products of one MAC row added to its sums, wrapping, as one vector
// loop; with the Exact look the result is negative when a lane overflowed.
// A lane count known when compiled (LANES, 0 for `lanes`) leaves the loop
// without a remainder.
template <std::size_t LANES, OverflowLook LOOK>
std::int32_t add_products(std::size_t lanes, std::int32_t* __restrict acc, const std::int16_t* __restrict weights,
                          const std::int16_t* __restrict values) {
  const std::size_t count = LANES != 0 ? LANES : lanes;
  std::int32_t overflow = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::int32_t product = std::int32_t{weights[j]} * std::int32_t{values[j]};
    const std::int32_t a = acc[j];
    const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(product));
    if constexpr (LOOK == OverflowLook::Exact) overflow |= (a ^ sum) & (product ^ sum);
    acc[j] = sum;
  }
  return overflow;
}

// The marks of a row's sums, from those of the input's values.
inline void mark_made_up(std::size_t lanes, std::uint8_t* __restrict acc_made_up,
                         const std::uint8_t* __restrict values_made_up) {
  for (std::size_t j = 0; j < lanes; ++j) acc_made_up[j] |= values_made_up[j];
}

// The largest magnitude of a 16-bit value.
constexpr std::uint64_t MAX_MAGNITUDE = 32768;

// The magnitude of the largest of `count` data values; made-up ones, when
// `made_up` is given, do not count.
inline std::uint64_t largest_magnitude(const std::int16_t* values, const std::uint8_t* made_up, std::size_t count) {
  std::int16_t low = 0;
  std::int16_t high = 0;
  if (made_up == nullptr) {
    for (std::size_t k = 0; k < count; ++k) {
      low = std::min(low, values[k]);
      high = std::max(high, values[k]);
    }
  } else {
    for (std::size_t k = 0; k < count; ++k) {
      const std::int16_t value = made_up[k] == 0 ? values[k] : std::int16_t{0};
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  return static_cast<std::uint64_t>(std::max(-std::int32_t{low}, std::int32_t{high}));
}

}  // namespace detail

// The accumulation of one instruction's steps, every MAC row of a step at
// once. A step is taken so only when no row of it completes its
// contributions: then nothing but an overflow can fail in it, its sums,
// marks and counters come out as they do row by row, and a step in which a
// data lane overflows is put back as it was, to go row by row and fail
// where that fails.
//
// Whether a data lane can overflow is known from a bound on the magnitude
// of every sum not marked made up, kept over the instruction: a step adds
// at most 32768 times its input's largest data value to each. While the
// bound leaves room for the next step, the step's sums need no look for
// overflow at all; once a count of the sums themselves leaves none, every
// lane of the rest of the instruction is looked at.
//
// Row r of a step at accumulator index `acc` is accumulator row
// r x per_mac_row + acc, fed the weights read from reg + r x rf_stride.
class StepAccumulation {
 public:
  struct Rows {
    std::int32_t* sums;
    std::uint8_t* made_up;
    std::uint16_t* counters;
    std::uint64_t total;  // rows in the state
    std::uint64_t count;  // MAC rows a step
    std::uint64_t per_mac_row;
    std::uint64_t rf_stride;
    std::int32_t init;  // of a row that pops
  };
  // Contract: every row a step with acc below `per_mac_row` names lies below
  // `total`; `sums` and `made_up` hold `lanes` of each of the `total` rows,
  // `counters` one; `count` is 1 or more; `weights` is scratch of `lanes`.
  StepAccumulation(std::size_t lanes, const Rows& rows, std::span<const std::int16_t> register_file,
                   std::span<std::int16_t> weights)
      : lanes_(lanes), rows_(rows), register_file_(register_file), weights_(weights) {}

  // A new input of `length` values, marked by `made_up` when it holds a
  // made-up value (else nullptr): what a step adds to a data sum from now on.
  void take_input(const std::int16_t* values, const std::uint8_t* made_up, std::size_t length) {
    growth_ = detail::MAX_MAGNITUDE * detail::largest_magnitude(values, made_up, length);
  }

  // The lanes of one step.
  struct Input {
    const std::int16_t* values;
    const std::uint8_t* made_up;
    bool holds_made_up;
  };
  // The step at accumulator index `acc` (below per_mac_row) and register
  // address `reg`, reading `read_unit` weights a row, added whole: false,
  // with nothing changed, when it must go row by row instead. Every step of
  // the instruction comes here first.
  bool add(std::uint64_t acc, std::uint64_t reg, std::uint64_t read_unit, std::uint16_t acc_limit, const Input& input) {
    const Step step{.first_row = acc,
                    .reg = reg,
                    .read_unit = read_unit,
                    .in_place = read_unit == lanes_ &&
                                reg + (rows_.count - 1) * rows_.rf_stride + read_unit <= register_file_.size(),
                    .input = input};
    if (!count_contributions(step, acc_limit)) {
      // Row by row, the rows that pop start again from the initial value.
      bound_ = std::max(bound_ + growth_, magnitude(rows_.init));
      return false;
    }
    if (look_ == detail::OverflowLook::None && bound_ + growth_ > INT32_MAX) {
      bound_ = count_bound();
      if (bound_ + growth_ > INT32_MAX) look_ = detail::OverflowLook::Exact;
    }
    if (look_ == detail::OverflowLook::None) {
      add_of<detail::OverflowLook::None>(step);
      bound_ += growth_;
      return true;
    }
    if (add_of<detail::OverflowLook::Exact>(step)) return true;
    uncount_contributions(step, rows_.count);
    return false;
  }

 private:
  struct Step {
    std::uint64_t first_row;
    std::uint64_t reg;
    std::uint64_t read_unit;
    // Every row's read is full-width and does not wrap.
    bool in_place;
    Input input;
  };

  static std::uint64_t magnitude(std::int32_t value) {
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{value})
                     : static_cast<std::uint64_t>(value);
  }

  std::uint64_t row(const Step& step, std::uint64_t r) const { return r * rows_.per_mac_row + step.first_row; }
  const std::int16_t* weights(const Step& step, std::uint64_t r) const {
    const std::uint64_t first = step.reg + r * rows_.rf_stride;
    if (step.in_place) return register_file_.data() + first;
    return gather_weights(register_file_, first, step.read_unit, weights_);
  }

  // A contribution counted to every row of the step, unless a row would
  // then complete its contributions (or its counter overflow): then none is.
  bool count_contributions(const Step& step, std::uint16_t acc_limit) const {
    const std::uint64_t count = rows_.count;
    const std::uint64_t stride = rows_.per_mac_row;
    std::uint16_t* counter = rows_.counters + step.first_row;
    for (std::uint64_t r = 0; r < count; ++r, counter += stride) {
      const std::uint16_t contributions = *counter;
      if (contributions + 1 == acc_limit || contributions == 0xFFFF) {
        uncount_contributions(step, r);
        return false;
      }
      *counter = static_cast<std::uint16_t>(contributions + 1);
    }
    return true;
  }
  // The contributions counted to the first `count` rows of the step taken back.
  void uncount_contributions(const Step& step, std::uint64_t count) const {
    std::uint16_t* counter = rows_.counters + step.first_row;
    for (std::uint64_t r = 0; r < count; ++r, counter += rows_.per_mac_row) --*counter;
  }

  // The largest magnitude of a sum of the state not marked made up.
  std::uint64_t count_bound() const;

  template <detail::OverflowLook LOOK>
  bool add_of(const Step& step) {
    switch (lanes_) {
      case 32: return add_lanes<32, LOOK>(step);
      case 64: return add_lanes<64, LOOK>(step);
      default: return add_lanes<0, LOOK>(step);
    }
  }

  // The products of every row added to its sums, and the input's marks to
  // its marks: false, with every sum as it was, when a data lane overflowed.
  template <std::size_t LANES, detail::OverflowLook LOOK>
  bool add_lanes(const Step& step) {
    const std::size_t lanes = LANES != 0 ? LANES : lanes_;
    const std::uint64_t count = rows_.count;
    const std::uint64_t stride = rows_.per_mac_row * lanes;
    std::int32_t overflow = 0;
    std::int32_t* sums = rows_.sums + step.first_row * lanes;
    if (step.in_place) {
      const std::int16_t* weights = register_file_.data() + step.reg;
      for (std::uint64_t r = 0; r < count; ++r, sums += stride, weights += rows_.rf_stride) {
        overflow |= detail::add_products<LANES, LOOK>(lanes, sums, weights, step.input.values);
      }
    } else {
      for (std::uint64_t r = 0; r < count; ++r, sums += stride) {
        overflow |= detail::add_products<LANES, LOOK>(lanes, sums, this->weights(step, r), step.input.values);
      }
    }
    if (overflow < 0 && overflowed_in_data(step)) [[unlikely]] {
      return false;
    }
    if (step.input.holds_made_up) {
      std::uint8_t* made_up = rows_.made_up + step.first_row * lanes;
      for (std::uint64_t r = 0; r < count; ++r, made_up += stride) {
        detail::mark_made_up(lanes, made_up, step.input.made_up);
      }
    }
    return true;
  }

  // After a lane of the step overflowed: whether a data lane did, looked at
  // row by row; if so every sum of the step is put back as it was.
  bool overflowed_in_data(const Step& step) const;

  std::size_t lanes_;
  Rows rows_;
  std::span<const std::int16_t> register_file_;
  std::span<std::int16_t> weights_;
  detail::OverflowLook look_ = detail::OverflowLook::None;
  // Above INT32_MAX until the sums are first counted.
  std::uint64_t bound_ = std::uint64_t{1} << 32;
  std::uint64_t growth_ = 0;
};

}  // namespace npu
