#pragma once
// The FIFO storage under the runtime's blocking queue: it grows by doubling
// and never shrinks, so that a queue in steady use allocates nothing per item.
//
// Contract: items leave in the order they entered and are moved in and out,
// never copied. `pop` on an empty ring is not allowed; the queue above tests
// `empty()` first. Not thread-safe: its owner holds the lock.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace npu::detail {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  template <class U>
  void push(U&& item) {
    if (size_ == slots_.size()) grow();
    slots_[wrap(head_ + size_)].emplace(std::forward<U>(item));
    ++size_;
  }

  T pop() {
    std::optional<T>& slot = slots_[head_];
    T item = std::move(*slot);
    slot.reset();
    head_ = wrap(head_ + 1);
    --size_;
    return item;
  }

 private:
  std::size_t wrap(std::size_t index) const { return index >= slots_.size() ? index - slots_.size() : index; }

  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) {
      std::optional<T>& slot = slots_[wrap(head_ + i)];
      bigger[i].emplace(std::move(*slot));
      slot.reset();
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace npu::detail
