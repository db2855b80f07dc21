// Register loads and stores of SRAM words. The address a program gives is a
// byte address of the PE's data address space, or, in SRAM address mode 1,
// the index of an element of a vector interleaved over the slices, which
// `interleaved_sram_address` turns into its byte address. Multi-byte values
// are little-endian.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/values/byte_address.hpp"
#include "isa/values/immediates.hpp"
#include "isa/values/int_conversion.hpp"
#include "pe/execute_instruction.hpp"
#include "util/checked.hpp"

namespace npu::detail {

namespace {

// Width codes 0, 1 and 2 select 1, 2 and 4 bytes.
constexpr std::uint32_t MAX_WIDTH_CODE = 2;
constexpr std::uint64_t REGISTER_BYTES = 4;
constexpr std::uint8_t SIGN_FILL = 0xFF;

std::uint64_t sram_address(const ControlFlowEngine& engine, std::uint64_t address) {
  return engine.sram_address_mode() == 1 ? interleaved_sram_address(address) : address;
}

struct Access {
  std::uint64_t address;
  std::uint64_t size;
};

// Where a single load or store goes: the width code must name a size, the
// address R[base] + offset (a signed sum, overflow fatal) must not be
// negative and must be a multiple of that size. `name` is the instruction's
// name in the reports.
Result<Access> single_access(const ExecutionState& state, std::uint8_t width_code, RegisterIndex<std::int32_t> base,
                             ImmediateValue12 offset, std::string_view name) {
  if (width_code > MAX_WIDTH_CODE) return fail(fmt::format("invalid width {} for {}", width_code, name));
  const std::uint64_t size = std::uint64_t{1} << width_code;
  const std::int32_t sum = checked_add(state.registers.read(base), std::int32_t{offset.into_raw()});
  Result<std::uint32_t> address = into_report(try_int_from<std::uint32_t>(sum));
  if (!address) return std::unexpected(std::move(address.error()));
  if (*address % size != 0) return fail(fmt::format("invalid address alignment for {}", name));
  return Access{sram_address(state.engine, *address), size};
}

// The number of registers a multiple load or store moves: a 15-bit unsigned
// length (so a negative one is refused before anything else) from 1 to
// `num_registers`.
Result<std::uint32_t> multiple_length(std::int32_t length, std::string_view name) {
  const auto converted = UnsignedImmediateValue15::try_from(static_cast<std::uint32_t>(length));
  if (!converted) return fail(converted.error());
  const std::uint32_t count = converted->into_raw();
  if (count == 0 || count > global_config().num_registers) return fail(fmt::format("invalid length for {}", name));
  return count;
}

// Register `first` + i of a multiple load or store: an 8-bit sum whose
// overflow is fatal.
RegisterIndex<RegisterValue> nth_register(RegisterIndex<RegisterValue> first, std::uint32_t i) {
  return RegisterIndex<RegisterValue>::from_raw(checked_add(first.into_raw(), convert<std::uint8_t>(i)));
}

// The SRAM address of word i of a multiple load or store from `base`.
std::uint64_t nth_word_address(const ControlFlowEngine& engine, std::uint32_t base, std::uint32_t i) {
  return sram_address(engine, checked_add(std::uint64_t{base}, checked_mul(REGISTER_BYTES, std::uint64_t{i})));
}

std::uint32_t little_endian_word(std::span<const std::uint8_t, REGISTER_BYTES> bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

std::array<std::uint8_t, REGISTER_BYTES> little_endian_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 24)};
}

}  // namespace

// A narrow value is extended by its top bit only when is_signed is 1.
Result<ExecutionResult> execute(const insn::LoadRegister& instruction, ExecutionState& state) {
  Result<Access> access =
      single_access(state, instruction.width.into_raw(), instruction.base, instruction.offset, "LoadRegister");
  if (!access) return std::unexpected(std::move(access.error()));
  Result<std::vector<std::uint8_t>> read = state.data_memory.read(access->address, access->size);
  if (!read) return std::unexpected(std::move(read.error()));

  const bool negative = instruction.is_signed.into_raw() == 1 && (read->back() & 0x80) != 0;
  std::array<std::uint8_t, REGISTER_BYTES> bytes{};
  bytes.fill(negative ? SIGN_FILL : 0);
  std::ranges::copy(*read, bytes.begin());
  state.registers.write(instruction.destination, little_endian_word(bytes));
  return ExecutionResult::next_instruction();
}

// The sync mode has no effect in this model.
Result<ExecutionResult> execute(const insn::StoreRegister& instruction, ExecutionState& state) {
  Result<Access> access =
      single_access(state, instruction.width.into_raw(), instruction.base, instruction.offset, "StoreRegister");
  if (!access) return std::unexpected(std::move(access.error()));
  const auto bytes = little_endian_bytes(register_word(state.registers, instruction.source));
  if (Result<void> written = state.data_memory.write(access->address, std::span(bytes).first(access->size)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return ExecutionResult::next_instruction();
}

// Registers loaded before a failing read stay loaded.
Result<ExecutionResult> execute(const insn::LoadMultipleRegister& instruction, ExecutionState& state) {
  Result<std::uint32_t> count = multiple_length(instruction.length.into_raw(), "LoadRegister");
  if (!count) return std::unexpected(std::move(count.error()));
  Result<std::uint32_t> base = check_fetch_word_alignment(register_word(state.registers, instruction.base));
  if (!base) return std::unexpected(std::move(base.error()));
  for (std::uint32_t i = 0; i < *count; ++i) {
    Result<std::vector<std::uint8_t>> read =
        state.data_memory.read(nth_word_address(state.engine, *base, i), REGISTER_BYTES);
    if (!read) return std::unexpected(std::move(read.error()));
    state.registers.write(
        nth_register(instruction.destination, i),
        little_endian_word(std::span<const std::uint8_t, REGISTER_BYTES>(read->data(), REGISTER_BYTES)));
  }
  return ExecutionResult::next_instruction();
}

// Words stored before a failing write stay stored; the sync mode has no
// effect in this model.
Result<ExecutionResult> execute(const insn::StoreMultipleRegister& instruction, ExecutionState& state) {
  Result<std::uint32_t> count = multiple_length(instruction.length.into_raw(), "StoreRegister");
  if (!count) return std::unexpected(std::move(count.error()));
  Result<std::uint32_t> base = check_fetch_word_alignment(register_word(state.registers, instruction.base));
  if (!base) return std::unexpected(std::move(base.error()));
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto bytes = little_endian_bytes(register_word(state.registers, nth_register(instruction.source, i)));
    if (Result<void> written = state.data_memory.write(nth_word_address(state.engine, *base, i), bytes); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return ExecutionResult::next_instruction();
}

}  // namespace npu::detail
