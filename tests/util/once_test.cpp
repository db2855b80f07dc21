/*
 * Checks a cell filled by its first caller: racing threads share one value, and a failed first
 * call leaves its error for later callers.
 */
#include "util/once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(OnceCell, ConcurrentFirstCallsRunTheInitialiserOnce) {
  npu::OnceCell<int> cell;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock, and the joins
  // come before the reads.
  std::vector<const int*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &cell.get_or_init([&] {
        ++runs;
        return 42;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const int* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], 42);
}

TEST(OnceCell, FailedInitialisationStaysFailedWithoutRetry) {
  npu::OnceCell<int> cell;
  int runs = 0;
  auto failing = [&]() -> int {
    ++runs;
    npu::fatal("cannot load");
  };
  EXPECT_THROW(cell.get_or_init(failing), npu::FatalError);
  try {
    // This initialiser would succeed, so getting the old error shows that it was not run.
    cell.get_or_init([] { return 1; });
    FAIL() << "a failed cell must stay failed";
  } catch (const npu::FatalError& error) {
    EXPECT_EQ(error.message(), "cannot load");
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cell.get(), nullptr);
}

}  // namespace
