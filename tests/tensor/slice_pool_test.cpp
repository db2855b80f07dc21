// The fan-out of per-slice steps: every slice runs once, the caller waits for
// all of them, and the failure that comes back does not depend on the schedule.

#include "tensor/slice_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/fatal_message.hpp"
#include "util/fatal.hpp"

namespace npu {
namespace {

TEST(SlicePool, RunsEveryStepOnceAndWaitsForAll) {
  // Counts below, at and between multiples of the thread count, whose
  // blocks of slices differ in size.
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    const SlicePoolLimit limit(threads);
    EXPECT_LE(slice_pool_threads(), threads);
    for (const std::size_t count : {1, 2, 7, 8, 9, 64, 257}) {
      std::vector<int> runs(count, 0);
      for_each_slice(runs.size(), [&](std::size_t slice) { ++runs[slice]; });
      EXPECT_EQ(runs, std::vector<int>(count, 1)) << count << " slices on " << threads << " threads";
    }
  }
}

TEST(SlicePool, TheLowestFailingSliceIsReportedAfterEveryStepHasRun) {
  const SlicePoolLimit limit(8);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> finished{0};
    const std::string message = testing::fatal_message([&] {
      for_each_slice(64, [&](std::size_t slice) {
        // Later slices fail sooner, so that a first-come rule would pick them.
        if (slice == 40 || slice == 63) fatal("slice {} failed", slice);
        if (slice == 9) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          fatal("slice {} failed", slice);
        }
        ++finished;
      });
    });
    EXPECT_EQ(message, "slice 9 failed");
    EXPECT_EQ(finished.load(), 61);
  }
}

TEST(SlicePool, AStopStartsNoFurtherStepAndOnlyStopsWorkUnderItsGuard) {
  const SlicePoolLimit limit(1);
  std::atomic<bool> stop{false};
  std::vector<int> runs(16, 0);
  auto run = [&](std::size_t slice) {
    ++runs[slice];
    if (slice == 3) stop = true;
  };
  {
    const SliceWorkStop guard(stop);
    EXPECT_THROW(for_each_slice(runs.size(), run), SliceWorkStopped);
  }
  EXPECT_EQ(runs, std::vector<int>({1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Past its guard the flag stops nothing.
  runs.assign(16, 0);
  for_each_slice(runs.size(), run);
  EXPECT_EQ(runs, std::vector<int>(16, 1));
}

TEST(SlicePool, AStepOnAPoolThreadSeesTheStopOfTheThreadThatFannedOut) {
  const SlicePoolLimit limit(8);
  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  const SliceWorkStop guard(stop);
  EXPECT_THROW(for_each_slice(64,
                              [&](std::size_t) {
                                stop = true;
                                try {
                                  check_slice_work_stop();
                                } catch (const SliceWorkStopped&) {
                                  ++stopped;
                                  throw;
                                }
                              }),
               SliceWorkStopped);
  EXPECT_GE(stopped.load(), 1);
}

}  // namespace
}  // namespace npu
