// The program-counter, parameter and idle functions, and which C functions
// obey the single-thread rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "npu/npu.h"
#include "support/captured_trace.hpp"
#include "support/subprocess.hpp"

namespace npu {
namespace {

using testing::run_isolated;
using testing::run_traced;

class DeviceAnswers : public ::testing::Test {
 protected:
  DeviceAnswers() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~DeviceAnswers() override { destroy_npu(npu_); }

  ::Npu* npu_ = nullptr;
};

TEST_F(DeviceAnswers, ProgramCounterReadsZeroForEveryPe) {
  for (std::uint16_t pe = 0; pe < global_config().num_pe; ++pe) {
    std::uint32_t pc = 0xDEAD;
    EXPECT_EQ(npu_read_pc(npu_, pe, &pc), 0) << pe;
    EXPECT_EQ(pc, 0u) << pe;
  }
}

TEST_F(DeviceAnswers, ProgramCounterOfAnInvalidPeIsRefusedWithoutWriting) {
  for (const std::uint16_t pe : {std::uint16_t{64}, std::uint16_t{UINT16_MAX}}) {
    std::uint32_t pc = 0xDEAD;
    EXPECT_EQ(npu_read_pc(npu_, pe, &pc), 2) << pe;
    EXPECT_EQ(pc, 0xDEADu) << pe;
  }
}

TEST_F(DeviceAnswers, GetParamOverwritesOnlyTheValueWithFreshNumbers) {
  std::set<std::uint32_t> values;
  for (int i = 0; i < 8; ++i) {
    Param param{0x1234, 0xDEAD};
    if (i % 2 == 1) {
      EXPECT_EQ(npu_set_param(npu_, &param), 0);
    }
    EXPECT_EQ(npu_get_param(npu_, &param), 0);
    EXPECT_EQ(param.id, 0x1234u);
    values.insert(param.value);
  }
  // Eight independent 32-bit numbers are all equal with negligible chance.
  EXPECT_GT(values.size(), 1u);
}

TEST_F(DeviceAnswers, IdleFunctionsSucceedWithOrWithoutADevice) {
  EXPECT_EQ(npu_enter_idle(npu_), 0);
  EXPECT_EQ(npu_exit_idle(npu_), 0);
  EXPECT_EQ(npu_enter_idle(nullptr), 0);
  EXPECT_EQ(npu_exit_idle(nullptr), 0);
}

TEST(DeviceAnswersLog, NullDeviceIsRefusedWithOneEventBeforeAnyOtherCheck) {
  const testing::ChildResult child = run_traced([] {
    std::uint32_t pc = 0xDEAD;
    Param param{1, 2};
    std::uint64_t address = 0xDEAD;
    const std::int32_t codes[] = {
        npu_read_pc(nullptr, 0, &pc),   npu_read_pc(nullptr, 64, &pc),         npu_get_param(nullptr, &param),
        npu_set_param(nullptr, &param), npu_dram_alloc(nullptr, 64, &address),
    };
    const std::int32_t expected[] = {23, 23, 23, 23, 18};
    for (std::size_t i = 0; i < std::size(codes); ++i) {
      if (codes[i] != expected[i]) std::exit(10 + static_cast<int>(i));
    }
    if (pc != 0xDEAD || param.value != 2 || address != 0xDEAD) std::exit(20);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(testing::count_lines(child.output, "ERROR npu_sim::capi: the device pointer is null"), 5) << child.output;
}

// Calls made from a thread other than the creating one, with the
// single-thread rule on: each either returns its code or aborts with the
// rule's text.
struct ThreadCase {
  const char* name;
  std::int32_t (*call)(::Npu*);
  std::int32_t code;  // the code from another thread, or -1 for the abort
};

const ThreadCase THREAD_CASES[] = {
    {"read_pc",
     [](::Npu* npu) {
       std::uint32_t pc;
       return npu_read_pc(npu, 0, &pc);
     },
     -1},
    {"read_pc of PE 64",
     [](::Npu* npu) {
       std::uint32_t pc;
       return npu_read_pc(npu, 64, &pc);
     },
     2},
    {"get_param",
     [](::Npu* npu) {
       Param param{
           // The profile queues: only the base needs no thread check.
       };
       return npu_get_param(npu, &param);
     },
     -1},
    {"set_param",
     [](::Npu* npu) {
       Param param{};
       return npu_set_param(npu, &param);
     },
     -1},
    {"enter_idle", [](::Npu* npu) { return npu_enter_idle(npu); }, 0},
    {"exit_idle", [](::Npu* npu) { return npu_exit_idle(npu); }, 0},
    {"dram_alloc",
     [](::Npu* npu) {
       std::uint64_t address;
       return npu_dram_alloc(npu, 64, &address);
     },
     0},
    {"buffer_alloc",
     [](::Npu*) {
       void* buffer = nullptr;
       const std::int32_t code = npu_buffer_alloc(64, &buffer);
       npu_buffer_free(buffer);
       return code;
     },
     0},
};

constexpr const char* THREAD_CASE_VARIABLE = "NPU_TEST_THREAD_CASE";

// The rule is read once per process, and this process has already read it,
// so each case runs in a fresh image of this binary that selects the case
// below through the environment.
TEST(SingleThreadRule, OnlyTheMarkedFunctionsCheckTheCallingThread) {
  for (std::size_t i = 0; i < std::size(THREAD_CASES); ++i) {
    const ThreadCase& c = THREAD_CASES[i];
    SCOPED_TRACE(c.name);
    const testing::ChildResult child = run_isolated(
        [] {
          char filter[] = "--gtest_filter=SingleThreadRuleInChild.*";
          char* argv[] = {const_cast<char*>("capi_device_test"), filter, nullptr};
          execv("/proc/self/exe", argv);
          std::abort();
        },
        {{"SINGLE_THREAD_EXECUTOR", "1"}, {"DUMP_SIM_TRACE", std::nullopt}, {THREAD_CASE_VARIABLE, std::to_string(i)}});
    if (c.code < 0) {
      EXPECT_EQ(child.signal, SIGABRT) << child.output;
      EXPECT_NE(child.output.find("libnpu APIs should be called by a single thread."), std::string::npos)
          << child.output;
    } else {
      EXPECT_EQ(child.exit_code, 0) << child.output;
      EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    }
  }
}

// One case of the test above, in the child it starts (skipped where a run
// of the whole binary meets it).
TEST(SingleThreadRuleInChild, CallFromAnotherThread) {
  const char* selected = std::getenv(THREAD_CASE_VARIABLE);
  if (selected == nullptr) GTEST_SKIP() << "run by SingleThreadRule.OnlyTheMarkedFunctionsCheckTheCallingThread";
  const ThreadCase& c = THREAD_CASES[std::stoul(selected)];
  ::Npu* npu = nullptr;
  ASSERT_EQ(create_npu(nullptr, &npu), 0);
  std::int32_t code = -1;
  std::thread([&] { code = c.call(npu); }).join();
  destroy_npu(npu);
  EXPECT_EQ(code, c.code);
}

}  // namespace
}  // namespace npu
