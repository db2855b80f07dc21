#pragma once
// Short spellings of instruction operands for tests and benchmarks:
// r<PeId>(3) is register 3 read as a PeId, z(17) the SFR word 17 and
// imm<ImmediateValue12>(-5) an immediate (which must be in range).

#include <cstdint>

#include "isa/values/immediates.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_index.hpp"

namespace npu::testing {

template <class K>
RegisterIndex<K> r(std::uint8_t number) {
  return RegisterIndex<K>::from_raw(number);
}

inline SfrIndex z(std::uint16_t index) { return *SfrIndex::from_raw(index); }

template <class V>
V imm(std::int64_t value) {
  if constexpr (V::ACCEPTS_ALL) {
    return V::from_raw(static_cast<typename V::Storage>(value));
  } else {
    return *V::from_raw(static_cast<typename V::Storage>(value));
  }
}

}  // namespace npu::testing
