// Running out of memory inside a C function is no broken rule: the function
// logs why and returns its failure code, and the host goes on. Each case
// runs in a child process of its own, with the configuration or the limit
// of address space it needs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "npu/npu.h"
#include "support/captured_trace.hpp"
#include "support/temp_dir.hpp"

namespace npu {
namespace {

using testing::run_traced;

constexpr const char* OUT_OF_MEMORY = "ERROR npu_sim::capi: out of memory: ";

class RunningOutOfMemory : public testing::TempDirTest {};

TEST_F(RunningOutOfMemory, CreateRefusesAConfigurationWhoseSramCannotBeReserved) {
  // A valid configuration whose SRAM of 2^31 slices no machine can reserve.
  const std::filesystem::path config = dir_ / "huge_slices.yaml";
  std::ofstream(config) << "num_slices: 2147483648\n";
  const testing::ChildResult child = run_traced(
      [] {
        int kept = 0;
        ::Npu* const sentinel = reinterpret_cast<::Npu*>(&kept);
        ::Npu* npu = sentinel;
        const std::int32_t first = create_npu(nullptr, &npu);
        const std::int32_t second = create_npu(nullptr, &npu);
        std::printf("codes %d %d, untouched %d\n", first, second, npu == sentinel);
      },
      {{"NPU_GLOBAL_CONFIG_PATH", config.string()}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("codes 23 23, untouched 1\n"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find(std::string(OUT_OF_MEMORY) + "cannot reserve "), std::string::npos) << child.output;
}

TEST_F(RunningOutOfMemory, AHostWriteLargerThanTheProcessMayHaveFailsWithItsCodeAndTheDeviceGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process on a failed allocation instead of throwing";
#endif
  const testing::ChildResult child = run_traced(
      [] {
        ::Npu* npu = nullptr;
        if (create_npu(nullptr, &npu) != 0) std::abort();
        const std::vector<std::uint8_t> before(4096, 0x5A);
        if (npu_write_to_dram(npu, 0, before.data(), 4096) != 0) std::abort();
        // Untouched zero pages: the host's own buffer costs no resident memory.
        constexpr std::uint32_t SIZE = std::uint32_t{3} << 30;
        const std::unique_ptr<std::uint8_t, decltype(&std::free)> data(static_cast<std::uint8_t*>(std::calloc(SIZE, 1)),
                                                                       &std::free);
        if (!data) std::abort();
        // From here on the process may have 512 MiB more address space than now.
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        const rlimit limit{pages * 4096 + (std::uint64_t{512} << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::abort();
        const std::int32_t refused = npu_write_to_dram(npu, 0, data.get(), SIZE);
        // The refused write left DRAM as it was.
        std::vector<std::uint8_t> after(4096);
        const bool kept = npu_read_from_dram(npu, 0, 4096, after.data()) == 0 && after == before;
        const std::int32_t written = npu_write_to_dram(npu, 0, data.get(), 4096);
        std::printf("codes %d %d, kept %d\n", refused, written, kept);
        destroy_npu(npu);
      },
      {{"NPU_GLOBAL_CONFIG_PATH", std::nullopt}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("codes 26 0, kept 1\n"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find(OUT_OF_MEMORY), std::string::npos) << child.output;
}

}  // namespace
}  // namespace npu
