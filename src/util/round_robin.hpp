#pragma once
// Takes items from several sub-sequences in turn: the first item of each,
// then the second of each, and so on. It stops for good at the first pick
// that finds its sub-sequence empty, even when others still hold items; the
// fetch unit relies on this to cut every destination's stream at the same
// packet.

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/checked.hpp"

namespace npu {

// Contract: built from at least one sub-sequence; an empty list is a broken
// internal rule and the first `next` fails with a division by zero. Items are
// what the sub-sequences' iterators yield: references into the underlying
// lists are handed out as reference wrappers and stay valid as long as those
// lists do.
template <std::forward_iterator It>
class RoundRobinIterator {
 public:
  using Sub = std::ranges::subrange<It>;
  using Reference = std::iter_reference_t<It>;
  using Item = std::conditional_t<std::is_reference_v<Reference>,
                                  std::reference_wrapper<std::remove_reference_t<Reference>>, Reference>;

  explicit RoundRobinIterator(std::vector<Sub> iterators) : iterators_(std::move(iterators)) {}

  std::optional<Item> next() {
    if (!iterators_) return std::nullopt;
    const std::size_t index = checked_rem(counter_, iterators_->size());
    counter_ = checked_add(counter_, std::size_t{1});
    Sub& sub = (*iterators_)[index];
    if (sub.empty()) {
      iterators_.reset();
      return std::nullopt;
    }
    Item item(*sub.begin());
    sub.advance(1);
    return item;
  }

  // Lower and upper bound of the items still to come.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const {
    if (!iterators_) return {0, 0};
    return {0, std::nullopt};
  }

  // Skips k items; false when the iteration ended before all k were taken.
  bool advance(std::size_t k) {
    for (std::size_t skipped = 0; skipped < k; ++skipped) {
      if (!next()) return false;
    }
    return true;
  }

  // The item after skipping k items.
  std::optional<Item> nth(std::size_t k) {
    if (!advance(k)) return std::nullopt;
    return next();
  }

 private:
  // Picks made so far; the next pick is counter mod the number of sub-sequences.
  std::size_t counter_ = 0;
  // Absent once a pick has found its sub-sequence empty.
  std::optional<std::vector<Sub>> iterators_;
};

}  // namespace npu
