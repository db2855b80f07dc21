#pragma once
// One visitor out of several lambdas, for std::visit over a variant whose
// alternatives each want their own handling.

namespace npu {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisers.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace npu
