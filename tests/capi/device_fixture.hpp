#pragma once
// A device for end-to-end tests of task programs: it loads a program, starts
// its tasks, moves bytes through DRAM and the SRAM data window, and waits for
// the commit records and interrupts the tasks send.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "npu/npu.h"
#include "support/program_builder.hpp"
#include "support/task_program.hpp"

namespace npu::testing {

inline constexpr std::uint32_t INST_WINDOW = 0x00100000;
inline constexpr std::uint32_t DATA_WINDOW = 0x08000000;
// The code of a wait that received an interrupt.
inline constexpr std::int32_t INTERRUPTED = 10;
// The code of a wait that ended at its time-out.
inline constexpr std::int32_t NOTHING_IN_TIME = 13;
// How long wait() waits: only a guard against a hang, since a wait ends when
// its item comes, and generous enough for sanitizer builds that run tasks
// many times slower.
inline constexpr std::int64_t WAIT_LIMIT_MS = 60000;

inline const Config& config() { return global_config(); }

class DeviceFixture : public ::testing::Test {
 protected:
  DeviceFixture() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~DeviceFixture() override {
    if (npu_ != nullptr) destroy_npu(npu_);
  }

  // Task i of the PE starts at entries[i] and takes one operand, which only starts it.
  void load(std::uint16_t pe, const Code& code, std::vector<std::uint32_t> entries = {Code::origin()},
            std::span<const std::uint8_t> behind = {}) {
    testing::ProgramBuilder builder;
    auto& section = builder.pe(pe);
    for (const std::uint32_t entry : entries) section.task(1, entry);
    section.fill_tasks().instructions(code.records()).raw_instructions(behind);
    const std::vector<std::uint8_t> binary = builder.build();
    ASSERT_EQ(npu_program_binary(npu_, binary.data(), static_cast<std::uint32_t>(binary.size())), 0);
  }
  void start(std::uint16_t pe, std::uint16_t task = 0) { ASSERT_EQ(npu_send_operand_scalar(npu_, pe, task, 0, 0), 0); }

  void write_dram(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(npu_write_to_dram(npu_, address, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
  }
  std::vector<std::uint8_t> read_dram(std::uint64_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    EXPECT_EQ(npu_read_from_dram(npu_, address, static_cast<std::uint32_t>(size), bytes.data()), 0);
    return bytes;
  }
  // Through the data window: every slice takes size / num_slices bytes at `offset`.
  void write_sram(std::uint16_t pe, std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(npu_write_to_sram(npu_, pe, DATA_WINDOW + offset, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
              0);
  }
  // A read waits behind the PE's operands, so it sees what their tasks did.
  std::vector<std::uint8_t> read_sram(std::uint16_t pe, std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    EXPECT_EQ(npu_read_from_sram(npu_, pe, address, static_cast<std::uint32_t>(size), bytes.data()), 0);
    return bytes;
  }
  // The first `per_slice` bytes at `offset` of slice `slice`.
  std::vector<std::uint8_t> slice_bytes(std::uint16_t pe, std::uint32_t slice, std::uint32_t offset,
                                        std::uint32_t per_slice) {
    const std::vector<std::uint8_t> all =
        read_sram(pe, DATA_WINDOW + offset, std::size_t{per_slice} * config().num_slices);
    return {all.begin() + std::ptrdiff_t{slice} * per_slice, all.begin() + std::ptrdiff_t{slice + 1} * per_slice};
  }

  // The next commit as (address, size), or the code of the wait.
  struct Waited {
    std::int32_t code;
    std::uint64_t address;
    std::uint32_t size;
    bool operator==(const Waited&) const = default;
  };
  Waited wait() {
    CommitRecord record{};
    const std::int32_t code = npu_wait_for_commit(npu_, &record, WAIT_LIMIT_MS);
    return {code, code == 0 ? record.address : 0, code == 0 ? record.size : 0};
  }
  static Waited commit(std::uint64_t address, std::uint32_t size) { return {0, address, size}; }

  ::Npu* npu_ = nullptr;
};

}  // namespace npu::testing
