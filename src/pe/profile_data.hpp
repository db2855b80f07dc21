#pragma once
// The profile counters of a PE. They live as long as the PE: no task start or
// end and no program load resets them, so they count over the PE's whole
// life. The `Profile` instruction reads them as its items InstructionCount
// (9) to LastBranchTakenTarget (16).

#include <cstdint>

#include "util/checked.hpp"

namespace npu {

class ProfileData {
 public:
  // Each adds 1; a counter that would reach 2^64 is a fatal overflow.
  // Counted by the run loop once before each instruction it executes (the
  // final Exit is not executed, so not counted).
  void inc_instruction_count() { instruction_count_ = checked_add(instruction_count_, std::uint64_t{1}); }
  // Counted by each tensor-unit operation, SFR or register-file load,
  // parallel copy and memset once its work has succeeded.
  void inc_tensor_execution_count() {
    tensor_execution_count_ = checked_add(tensor_execution_count_, std::uint64_t{1});
  }
  // Counted by every jump instruction before its condition is evaluated.
  void inc_branch_count() { branch_count_ = checked_add(branch_count_, std::uint64_t{1}); }
  // Counted by the run loop when an instruction's result is a jump.
  void inc_branch_taken_count() { branch_taken_count_ = checked_add(branch_taken_count_, std::uint64_t{1}); }
  void inc_dram_to_sram_count() { dram_to_sram_count_ = checked_add(dram_to_sram_count_, std::uint64_t{1}); }
  void inc_sram_to_dram_count() { sram_to_dram_count_ = checked_add(sram_to_dram_count_, std::uint64_t{1}); }
  // Adds the counts of instructions that the run loop ran in place, with the
  // same fatal overflow as counting them one by one.
  void add_counts(std::uint64_t instructions, std::uint64_t branches, std::uint64_t branches_taken) {
    instruction_count_ = checked_add(instruction_count_, instructions);
    branch_count_ = checked_add(branch_count_, branches);
    branch_taken_count_ = checked_add(branch_taken_count_, branches_taken);
  }

  std::uint64_t instruction_count() const { return instruction_count_; }
  std::uint64_t tensor_execution_count() const { return tensor_execution_count_; }
  std::uint64_t branch_count() const { return branch_count_; }
  std::uint64_t branch_taken_count() const { return branch_taken_count_; }
  std::uint64_t dram_to_sram_count() const { return dram_to_sram_count_; }
  std::uint64_t sram_to_dram_count() const { return sram_to_dram_count_; }
  // Whether the last jump instruction jumped (Jump always does).
  bool last_branch_taken() const { return last_branch_taken_; }
  // The program counter after the last taken jump.
  std::uint32_t last_branch_taken_target() const { return last_branch_taken_target_; }

  void set_last_branch_taken(bool taken) { last_branch_taken_ = taken; }
  void set_last_branch_taken_target(std::uint32_t target) { last_branch_taken_target_ = target; }

  bool operator==(const ProfileData&) const = default;

 private:
  std::uint64_t instruction_count_ = 0;
  std::uint64_t tensor_execution_count_ = 0;
  std::uint64_t branch_count_ = 0;
  std::uint64_t branch_taken_count_ = 0;
  std::uint64_t dram_to_sram_count_ = 0;
  std::uint64_t sram_to_dram_count_ = 0;
  std::uint32_t last_branch_taken_target_ = 0;
  bool last_branch_taken_ = false;
};

}  // namespace npu
