/*
 * Gives a new engine its start address and supplies the address, clock and error-text helpers
 * around it. The helpers keep no state of their own: interleaved addresses follow the global
 * configuration, and timestamps follow the clock reading.
 */
#include "pe/control_flow_engine.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/values/indexes.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/utils_error.hpp"

namespace npu {

namespace {

std::uint32_t first_instruction_address() {
  const auto address = InstructionAddress::try_from(static_cast<std::size_t>(task_section_bytes()));
  // The constructor has no error result to return, so an address that try_from rejects ends here.
  if (!address) fatal("called `Result::unwrap()` on an `Err` value: {}", debug(address.error()));
  return address->into_raw();
}

}  // namespace

ControlFlowEngine::ControlFlowEngine(std::uint8_t pe_id) : pc_(first_instruction_address()), pe_id_(pe_id) {}

std::uint64_t interleaved_sram_address(std::uint64_t index) {
  const SlicePosition position = interleaved_index_to_slice(index);
  const std::uint64_t slice_space = global_config().size_sram_slice_address_space;
  // With a mac_width of 32 and 4 slices, index 70 is element 6 of chunk 2, giving 2 × slice_space
  // + 6.
  return checked_add(position.offset, checked_mul(position.slice, slice_space));
}

std::uint32_t timestamp_us() { return timestamp_us(std::chrono::system_clock::now()); }

std::uint32_t timestamp_us(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // Tested on the clock's own ticks, since duration_cast truncates toward zero and would turn a
  // reading under one microsecond before the epoch into 0.
  if (since_epoch.count() < 0) fatal("the system clock reads a time before the Unix epoch");
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // The hardware's cycle counter is 32 bits wide: the value wraps on purpose.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(micros));
}

void display_fmt(std::string& out, const ControlFlowEngineError& error) {
  // Without a default case, a kind not listed here would append nothing.
  switch (error.kind()) {
    case ControlFlowEngineError::Kind::TooManyOperandsForRegisters:
      out += fmt::format("too many operands({}) for registers", error.count());
      return;
  }
}

void debug_fmt(DebugOut& out, const ControlFlowEngineError& error) {
  switch (error.kind()) {
    case ControlFlowEngineError::Kind::TooManyOperandsForRegisters:
      out.debug_tuple("TooManyOperandsForRegisters").field(error.count()).finish();
      return;
  }
}

}  // namespace npu
