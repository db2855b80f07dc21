#pragma once
// Every value an address generator still yields, in order.

#include <cstdint>
#include <vector>

namespace npu::testing {

template <class Generator>
auto drain(Generator& generator) {
  std::vector<typename Generator::value_type> values;
  while (auto value = generator.next()) values.push_back(*value);
  return values;
}

// The same through the wrapping form of the generator.
template <class Generator>
std::vector<std::int64_t> drain_wrapped(Generator& generator) {
  std::vector<std::int64_t> values;
  while (auto value = generator.wrapped()) values.push_back(*value);
  return values;
}

}  // namespace npu::testing
