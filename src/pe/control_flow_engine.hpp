#pragma once
// The control-flow state of a PE: its program counter, profile counters,
// profile switch and SRAM address mode. The PE owns one for its whole life
// and touches it only on its own thread; nothing here is reset by a task
// start or end or by a program load, so a mode set by one task holds for the
// next and the counters accumulate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pe/profile_data.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"

namespace npu {

class ControlFlowEngine {
 public:
  // Counters zero, profile off, SRAM address mode 0, and the program counter
  // at the first instruction, 4 × `num_tasks`; a first instruction at 2^20
  // or beyond is fatal.
  explicit ControlFlowEngine(std::uint8_t pe_id);

  ProfileData& profile() { return profile_; }
  const ProfileData& profile() const { return profile_; }

  // A byte address in the instruction memory; the run loop checks it when it
  // fetches, not here.
  std::uint32_t pc() const { return pc_; }
  void set_pc(std::uint32_t pc) { pc_ = pc; }

  // The id the transfer and profile instructions give as this PE's own.
  std::uint8_t pe_id() const { return pe_id_; }

  // While off, Profile instructions record nothing.
  bool profile_enabled() const { return profile_enabled_; }
  void set_profile_enabled(bool enabled) { profile_enabled_ = enabled; }

  // 0 linear, 1 interleaved; SetSramAddressMode checks the value.
  std::uint8_t sram_address_mode() const { return sram_address_mode_; }
  void set_sram_address_mode(std::uint8_t mode) { sram_address_mode_ = mode; }

  // The target of a relative jump by `offset` words: pc + 4 × offset in
  // signed 64-bit arithmetic, an overflow fatal. It is not range-checked: the
  // run loop keeps its low 32 bits, and a bad target fails at the next fetch.
  std::int64_t relative_target(std::int64_t offset) const {
    return checked_add(std::int64_t{pc_}, checked_mul(offset, std::int64_t{4}));
  }

 private:
  ProfileData profile_;
  std::uint32_t pc_;
  std::uint8_t pe_id_;
  bool profile_enabled_ = false;
  std::uint8_t sram_address_mode_ = 0;
};

// The SRAM byte address of element `index` of an interleaved vector: chunks
// of `mac_width` elements are dealt round-robin over the slices, so the
// element lies in its chunk's slice at (chunk ÷ num_slices) × mac_width +
// index mod mac_width. An overflow or a zero mac_width or num_slices is fatal.
std::uint64_t interleaved_sram_address(std::uint64_t index);

// The wall-clock microseconds since the Unix epoch, modulo 2^32 (the value
// wraps about every 71.6 minutes); the CycleCount profile item. A clock set
// before the epoch is fatal.
std::uint32_t timestamp_us();
// The same for the clock reading `now`.
std::uint32_t timestamp_us(std::chrono::system_clock::time_point now);

// The error of a task start that the control-flow state cannot take.
class ControlFlowEngineError {
 public:
  enum class Kind : std::uint8_t { TooManyOperandsForRegisters };

  // More scalar operands (`count`) than the register file holds.
  static ControlFlowEngineError too_many_operands_for_registers(std::size_t count) {
    return ControlFlowEngineError(Kind::TooManyOperandsForRegisters, count);
  }

  Kind kind() const { return kind_; }
  std::size_t count() const { return count_; }

  bool operator==(const ControlFlowEngineError&) const = default;

 private:
  ControlFlowEngineError(Kind kind, std::size_t count) : kind_(kind), count_(count) {}

  Kind kind_;
  std::size_t count_;
};

// "too many operands({}) for registers".
void display_fmt(std::string& out, const ControlFlowEngineError& error);
// `TooManyOperandsForRegisters(5)`.
void debug_fmt(DebugOut& out, const ControlFlowEngineError& error);

}  // namespace npu
