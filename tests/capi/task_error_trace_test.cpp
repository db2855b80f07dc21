// A task that ends on a fatal error reaches the host as an interrupt without
// a text; the trace keeps the text as one ERROR record of the PE, with the
// PE and the task, whether the broken rule lies in a tensor engine or in a
// scalar instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "npu/npu.h"
#include "support/captured_trace.hpp"
#include "support/task_program.hpp"

namespace npu {
namespace {

using testing::Code;
using testing::reg;
using testing::value;

constexpr std::uint32_t DATA_WINDOW = 0x08000000;
constexpr std::uint32_t WEIGHTS = 0x400;
constexpr std::uint32_t DOT_PRODUCT = 0x27;  // fetch, dot product, output stage

const Config& config() { return global_config(); }

// What the host writes into SRAM before it starts the task: offset and bytes.
struct SramWrite {
  std::uint32_t offset;
  std::vector<std::uint8_t> bytes;
};

struct FailingTask {
  const char* name;
  std::vector<std::uint8_t> binary;
  std::vector<SramWrite> writes;
  std::vector<std::uint32_t> operands;
  const char* fatal_text;
};

// Every slice multiplies byte 0x7F (255 after zero point -128) by weight 127
// into one accumulator row 80000 times, which exceeds 2^31.
FailingTask overflow_in_the_dot_product_engine() {
  Code code;
  code.set(1, WEIGHTS).set(2, 32U << 16 | 32).set(3, 0).set(4, config().num_slices).set(5, 0);
  code.add(insn::LoadRegisterFile{reg<ByteAddress<FetchWordAligned>>(1), reg<FetchWriteSize>(2), reg<DataRfOffset>(3),
                                  reg<std::uint32_t>(4), reg<std::int8_t>(5)});
  const std::uint32_t word = config().sram_access_width;
  RegisterMap map = RegisterMap::clear();
  FetchUnit& fetch = map.fetch_unit;
  fetch.last_dim = 1;
  fetch.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word);
  fetch.limits = {1, 4, 1, 1, 1, 1, 1, 1};
  fetch.strides = {0, static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0};
  fetch.words_per_packet = 2;
  fetch.topology = static_cast<std::uint8_t>(FetchTopology::direct);
  fetch.num_zero_points = 1;
  fetch.zero_point0 = -128;
  DotProductEngine& engine = map.dot_product_engine;
  engine.reg_read_size = 5;
  engine.mac_rows = 1;
  engine.flits_per_input = 2;
  engine.iter_seq_limits = {40000, 2, 1, 1, 1, 1, 1, 1};
  engine.pop_dim = 2;
  testing::set_sfrs(code, map);
  code.add(insn::ExecuteTensorUnit{value<UnsignedImmediateValue25>(DOT_PRODUCT)}).add(insn::Exit{});
  testing::ProgramBuilder builder;
  builder.pe(0).task(1, Code::origin()).fill_tasks().instructions(code.records());
  const std::vector<std::uint8_t> bytes(std::size_t{32} * config().num_slices, 0x7F);
  return {"an overflow in the dot-product engine",
          builder.build(),
          {{0, bytes}, {WEIGHTS, bytes}},
          {0},
          "attempt to add with overflow"};
}

// r2 = r0 >> r1 with r1 = 40.
FailingTask shift_beyond_31_bits() {
  return {
      "a shift beyond 31 bits",
      testing::one_task_program(0, 2, {testing::op(RegisterOperatorIndex::ShiftRightLogical, 2, 0, 1), insn::Exit{}}),
      {},
      {1, 40},
      "attempt to shift right with overflow"};
}

TEST(TaskErrorTrace, AFatalErrorOfATaskIsOneErrorRecordWithItsTextThePeAndTheTask) {
  for (const FailingTask& task : {overflow_in_the_dot_product_engine(), shift_beyond_31_bits()}) {
    SCOPED_TRACE(task.name);
    const testing::ChildResult child = testing::run_traced([&task] {
      Npu* npu = nullptr;
      if (create_npu(nullptr, &npu) != 0 ||
          npu_program_binary(npu, task.binary.data(), static_cast<std::uint32_t>(task.binary.size())) != 0) {
        std::abort();
      }
      for (const SramWrite& write : task.writes) {
        if (npu_write_to_sram(npu, 0, DATA_WINDOW + write.offset, write.bytes.data(),
                              static_cast<std::uint32_t>(write.bytes.size())) != 0) {
          std::abort();
        }
      }
      for (std::uint8_t index = 0; index < task.operands.size(); ++index) {
        if (npu_send_operand_scalar(npu, 0, 0, index, task.operands[index]) != 0) std::abort();
      }
      CommitRecord record{};
      std::printf("wait: %d\n", static_cast<int>(npu_wait_for_commit(npu, &record, 60000)));
      destroy_npu(npu);
    });
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(testing::count_lines(child.output, "wait: 10"), 1) << child.output;
    const std::string record = std::string("ERROR npu_sim::pe: error occurred in PE#0\n\nCaused by:\n") +
                               "    0: task#0 ended on a fatal error\n    1: " + task.fatal_text + "\n";
    EXPECT_NE(child.output.find(record), std::string::npos) << child.output;
    std::size_t errors = 0;
    for (std::size_t at = child.output.find("ERROR npu_sim::pe: "); at != std::string::npos;
         at = child.output.find("ERROR npu_sim::pe: ", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, 1U) << child.output;
  }
}

}  // namespace
}  // namespace npu
