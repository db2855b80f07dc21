/*
 * Refills the functional units' private registers in place, unit by unit, then moves set_index on,
 * so that the next reload reads the following register set or wraps to the first.
 */
#include "tensor/vector_engine/private_registers.hpp"

#include <cstddef>

#include "isa/sfr/unit_params.hpp"
#include "tensor/vector_engine/cycle_counter.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim::tensor_unit::vector_engine";

}  // namespace

void reload_private_registers(VeState& state, VectorEngine& ve, const VectorEngineData& data, std::uint64_t lanes) {
  // A zero bitmap leaves set_index where it stands, whereas a selected unit with a width of 0
  // loads nothing and still lets it advance.
  if (state.reuse_index != 0 || ve.fu_register_bitmap == 0) return;
  const std::uint64_t width = ve.register_access_width;
  const std::uint64_t set_offset = checked_mul(std::uint64_t{ve.fu_register_stride}, state.set_index);
  for (std::uint64_t u = 0; u < VE_NUM_FUNCTIONAL_UNITS; ++u) {
    if ((ve.fu_register_bitmap >> u & 1) == 0) continue;
    // With base 10, stride 3 and set_index 2, unit 1 at W = 2 reads from word 16 into slots from
    // 2.
    const std::uint64_t first_word = checked_add(std::uint64_t{ve.fu_register_bases[u]}, set_offset);
    const std::uint64_t first_slot = checked_mul(u, lanes);
    for (std::uint64_t j = 0; j < width; ++j) {
      const std::int32_t word = at(data.data, convert<std::size_t>(checked_add(first_word, j)));
      at(ve.fu_private_registers, convert<std::size_t>(checked_add(first_slot, j))) = word;
    }
    // A single word serves every lane of the unit.
    if (width == 1 && lanes >= 2) {
      const std::int32_t word = at(ve.fu_private_registers, convert<std::size_t>(first_slot));
      // Lane 0 already holds the word, so the copy starts at lane 1.
      for (std::uint64_t l = 1; l < lanes; ++l) {
        at(ve.fu_private_registers, convert<std::size_t>(checked_add(first_slot, l))) = word;
      }
    }
  }
  NPU_TRACE(TRACE_TARGET, "[fu_private_registers] {}", debug(ve.fu_private_registers));
  state.set_index = next_in_cycle(state.set_index, ve.register_sets);
}

}  // namespace npu
