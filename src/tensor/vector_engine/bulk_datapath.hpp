#pragma once
// The vector engine's datapath (functional_units.hpp) over many values at
// once, unit by unit, for the runs that keep no state from one chunk to the
// next: no paired inputs (so no commit and no binary unit), no reload of the
// private registers, and values of data only. Such a run is a pure function
// of each value and its lane, so a unit can take a whole block of values in
// one loop, and only the counters advance per chunk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "isa/sfr/register_map.hpp"
#include "tensor/vector_engine/functional_units.hpp"

namespace npu {

// Contract: made by plan() for one run of the engine; valid while `ve`'s
// private registers stay as they were (nothing rewrites them in such a run).
class VeBulkDatapath {
 public:
  // The most lanes a bulk run handles.
  static constexpr std::size_t MAX_LANES = 64;

  // The plan for a run of `datapath` over `ve`, or nothing when the run
  // needs the value-by-value datapath: paired inputs, a reload bitmap, a
  // register_reuse_count of 0, more than MAX_LANES lanes (or none), a unit
  // that would refuse its byte or lacks a private register for some lane, an
  // extended shift whose amount lies outside 0..=31 in some lane, or a clip
  // that refuses every value.
  static std::optional<VeBulkDatapath> plan(const VectorEngine& ve, const VeDatapath& datapath);

  std::size_t lanes() const { return lanes_; }

  // The results of `values`, value i on lane i mod W, into `results` (as
  // long as `values`), as vector_engine_alu gives them for data. False when
  // some value would fail a check of the arithmetic (an adder or clip sum of
  // data that overflows); `results` is then unspecified, and the caller runs
  // the values one by one, which reports the failure the hardware meets first.
  bool run(std::span<const std::int32_t> values, std::span<std::int32_t> results) const;
  bool run(std::span<const std::int16_t> values, std::span<std::int32_t> results) const;

 private:
  // A block of values that is a whole number of lane cycles, so that value
  // j of a block uses entry j of a unit's operand pattern.
  static constexpr std::size_t PATTERN = MAX_LANES;

  struct Unit {
    VeDatapath::Op op = VeDatapath::Op::Mul;
    bool option4 = false;
    bool option5 = false;
    std::array<std::int32_t, PATTERN> operands{};  // the private register of lane j mod W
    std::array<std::int16_t, PATTERN> factors{};   // its factor for the multiplier
  };

  template <class T>
  bool run_units(const T* values, std::span<std::int32_t> results) const;
  template <class T>
  bool run_unit(const Unit& unit, const T* values, std::span<std::int32_t> results) const;

  std::size_t lanes_ = 0;
  std::size_t pattern_ = 0;  // values per block: a multiple of W, at most PATTERN
  std::array<Unit, VE_NUM_FUNCTIONAL_UNITS> units_{};
  std::size_t num_units_ = 0;
  VeDatapath::Clip clip_ = VeDatapath::Clip::Off;
  std::int32_t clip_min_ = 0;
  std::int32_t clip_max_ = 0;
  std::int32_t zero_point_ = 0;
};

}  // namespace npu
