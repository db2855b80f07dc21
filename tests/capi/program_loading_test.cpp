// Loading program binaries through the C interface, end to end: the binary
// is parsed, each named PE gets its program, and the PE's memories show it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "isa/program/program_binary.hpp"
#include "npu/npu.h"
#include "support/program_builder.hpp"
#include "support/walks.hpp"

namespace npu {
namespace {

using testing::counting;
using testing::ProgramBuilder;

// Builds program binaries, loads them through the C interface and reads the PEs' SRAM back to see
// what arrived. Accepted binaries are compared with the parser's own result for the same bytes,
// and refused ones must return 25. Loading goes PE by PE: a refusal at one PE does not undo a PE
// that was loaded before it. The two windows are the SRAM addresses where a PE's instruction image
// and its data start.
constexpr std::uint32_t INST_WINDOW = 0x00100000;
constexpr std::uint32_t DATA_WINDOW = 0x08000000;

// What a loaded program puts at the start of its PE's instruction image.
std::vector<std::uint8_t> image_of(const PeProgram& program) {
  std::vector<std::uint8_t> image;
  // The code follows the task records with no padding, so the image matches memory only if the
  // program's tasks fill the task section. The tests call `fill_tasks` for that.
  for (const TaskInfo& task : program.tasks) write_task_info(task, image);
  const std::vector<std::uint8_t> code = testing::encode_records(program.instructions.records);
  image.insert(image.end(), code.begin(), code.end());
  return image;
}

class ProgramLoading : public ::testing::Test {
 protected:
  ProgramLoading() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~ProgramLoading() override { destroy_npu(npu_); }

  std::vector<std::uint8_t> read(std::uint16_t pe, std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // A failed read is reported but does not stop the test, and the zeros the buffer began with
    // may then be compared.
    EXPECT_EQ(npu_read_from_sram(npu_, pe, address, static_cast<std::uint32_t>(size), bytes.data()), 0);
    return bytes;
  }

  std::int32_t load(const std::vector<std::uint8_t>& binary) {
    return npu_program_binary(npu_, binary.data(), static_cast<std::uint32_t>(binary.size()));
  }

  const Config& config_ = global_config();
  // Code starts right behind the task section, so this is the address of the first instruction
  // within the image.
  const std::uint32_t entry_ = static_cast<std::uint32_t>(task_section_bytes());
  // The data tests use whole rows of this many bytes. The cast comes first so that the product is
  // formed in `std::size_t`.
  const std::size_t row_ = std::size_t{config_.mac_width} * config_.num_slices;
  Npu* npu_ = nullptr;
};

TEST_F(ProgramLoading, LoadsEveryNamedPeAndLeavesTheOthersAsTheyWere) {
  const std::vector<std::uint8_t> untouched = counting(16, 200);
  // PE 1 gets a pattern before the load, so that a stray write to a PE the binary does not name
  // would show.
  ASSERT_EQ(npu_write_to_sram(npu_, 1, INST_WINDOW, untouched.data(), 16), 0);
  ProgramBuilder builder;
  builder.pe(0).task(1, entry_).fill_tasks().instructions({insn::Nop{}, insn::Exit{}}).data(counting(row_, 1));
  const std::vector<std::uint8_t> binary = builder.build();
  ASSERT_EQ(load(binary), 0);

  const PeProgram expected = parse_program(binary).value().programs().at(PeId::try_from(std::uint16_t{0}).value());
  const std::vector<std::uint8_t> image = image_of(expected);
  EXPECT_EQ(read(0, INST_WINDOW, image.size()), image);
  EXPECT_EQ(read(0, DATA_WINDOW, row_), counting(row_, 1));
  EXPECT_EQ(read(1, INST_WINDOW, 16), untouched);
}

TEST_F(ProgramLoading, RefusedBinariesReturn25AndLoadNothingFurther) {
  ProgramBuilder too_long;
  // One Nop for every 4 bytes of instruction memory, with the task section in front of them, is
  // more than the memory holds.
  too_long.pe(0).fill_tasks().instructions(
      std::vector<InstructionWithPayload>(config_.size_instruction_memory / 4, testing::record_of(insn::Nop{})));
  ProgramBuilder too_much_data;
  too_much_data.pe(0)
      .fill_tasks()
      .instructions({insn::Exit{}})
      .data(std::vector<std::uint8_t>(config_.size_actual_sram() + row_, 1));
  const std::vector<std::uint8_t> cut_short = {1, 0, 0, 0};
  for (const std::vector<std::uint8_t>& binary : {too_long.build(), too_much_data.build(), cut_short}) {
    EXPECT_EQ(load(binary), 25);
  }
  // A null binary and a null device return the same code as a malformed binary.
  EXPECT_EQ(npu_program_binary(npu_, nullptr, 4), 25);
  EXPECT_EQ(npu_program_binary(nullptr, cut_short.data(), 4), 25);
  // Nothing of the refused programs arrived.
  EXPECT_EQ(read(0, INST_WINDOW, 16), std::vector<std::uint8_t>(16, 0));
}

TEST_F(ProgramLoading, PeLoadedBeforeARefusalKeepsItsProgram) {
  if (config_.num_pe < 2) GTEST_SKIP() << "needs two PEs";
  ProgramBuilder builder;
  builder.pe(0).fill_tasks().instructions({insn::Exit{}}).data(counting(row_, 7));
  builder.pe(1)
      .fill_tasks()
      .instructions({insn::Exit{}})
      .data(std::vector<std::uint8_t>(config_.size_actual_sram() + row_, 1));
  // The call fails as a whole although PE 0 was loaded, so code 25 does not mean that the device
  // is unchanged.
  EXPECT_EQ(load(builder.build()), 25);
  EXPECT_EQ(read(0, DATA_WINDOW, row_), counting(row_, 7));
  // Even the first row, which would have fitted, was not written to PE 1.
  EXPECT_EQ(read(1, DATA_WINDOW, row_), std::vector<std::uint8_t>(row_, 0));
}

}  // namespace
}  // namespace npu
