#pragma once
// The checked views through which the vector engine reads its VectorEngine
// SFR block: the io_mode decoded into its enumeration, and the numbering of
// the functional units that `fu_instructions` and `fu_register_bases` are
// indexed by. Fields not listed here are read as stored. Each view reads the
// block alone and returns a new value; a code out of its range is a fatal
// error, a broken rule of the program.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "isa/sfr/register_map.hpp"
#include "isa/sfr/unit_params.hpp"

namespace npu {

// 8 or more is the fatal "invalid ve inout mode:{}".
VeIoMode io_mode(const VectorEngine& block);
// Whether the engine takes a second operand (io_mode 4 to 7); fatal as io_mode.
bool is_binary_mode(const VectorEngine& block);

// One of the vector engine's functional units, which the engine walks in
// order; `fu_instructions` and `fu_register_bases` are indexed by it.
class VeFunctionalUnit {
 public:
  // The unit numbered `index`, or nothing past the last one.
  static constexpr std::optional<VeFunctionalUnit> from_index(std::uint64_t index) {
    if (index >= VE_NUM_FUNCTIONAL_UNITS) return std::nullopt;
    return VeFunctionalUnit(static_cast<std::uint8_t>(index));
  }
  constexpr std::size_t index() const { return index_; }

  auto operator<=>(const VeFunctionalUnit&) const = default;

 private:
  explicit constexpr VeFunctionalUnit(std::uint8_t index) : index_(index) {}
  std::uint8_t index_;
};

}  // namespace npu
