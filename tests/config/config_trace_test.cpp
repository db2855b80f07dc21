// What loading the two process-wide configurations records in the trace. The
// loads happen once per process, so they run in a child of their own whose
// every event is captured; the parent never loads a configuration itself.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/log_config.hpp"
#include "support/captured_trace.hpp"
#include "util/debug.hpp"

namespace npu {
namespace {

using testing::count_lines;
using testing::run_traced;

TEST(ConfigTrace, LoadingRecordsTheHardwareAndLogConfigurations) {
  const testing::ChildResult child = run_traced(
      [] {
        (void)global_config();
        (void)log_config();
      },
      {{"NPU_GLOBAL_CONFIG_PATH", std::nullopt},
       {"ZEK_CONFIG_PATH", std::nullopt},
       {"NPU_SIM_LOG_CONFIG_PATH", std::nullopt}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output, fmt::format("DEBUG npu_config::config: num_slices: {}\n"
                                                  "DEBUG npu_config::config: global config:\n{:#}",
                                                  dunmar_config().num_slices, debug(dunmar_config()))),
            1)
      << child.output;
  EXPECT_EQ(count_lines(child.output,
                        "TRACE npu_utils::log::config: npu sim log config:\nConfig { target_slices: [0], "
                        "dump_data_memory: Diff, dump_all_sequence_indices: [], output_format: Pretty, ansi: false }"),
            1)
      << child.output;
}

}  // namespace
}  // namespace npu
