#pragma once
// A growable buffer of plain values whose new elements are left
// uninitialised, for the engines' scratch buffers: they are filled right
// after they grow, so zeroing them first would only cost a pass over memory.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace npu {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
  static_assert(std::is_trivial_v<T>);

  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };

  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  // Value-initialisation (resize) leaves the element as it is; every other
  // construction is the usual one.
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Contract: resize() adds elements of unspecified value; the caller writes
// them before it reads them. Everything else is as for std::vector.
template <class T>
using FlatBuffer = std::vector<T, UninitializedAllocator<T>>;

}  // namespace npu
