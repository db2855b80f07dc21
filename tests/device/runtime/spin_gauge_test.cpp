#include "device/runtime/spin_gauge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "device/runtime/threads.hpp"

namespace {

using std::chrono::milliseconds;

// A waiter's spin budget follows its recent waits: hand-offs of a busy
// exchange set it to about twice their length, waits longer than any spin
// (an idle device) wear it down to the least spin, and it never goes beyond
// the longest spin.
TEST(SpinGauge, BudgetFollowsRecentWaitsWithinItsBounds) {
  using npu::detail::LEAST_SPIN;
  using npu::detail::LONGEST_SPIN;
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const struct {
    const char* name;
    nanoseconds waited;
    nanoseconds low, high;  // where the budget ends up
  } cases[] = {
      {"quick hand-offs", microseconds(3), microseconds(5), microseconds(7)},
      {"waits longer than any spin", milliseconds(20), LEAST_SPIN, LEAST_SPIN + microseconds(1)},
      {"waits just within the longest spin", LONGEST_SPIN, LONGEST_SPIN - microseconds(1), LONGEST_SPIN},
      {"no wait at all", nanoseconds(0), LEAST_SPIN, LEAST_SPIN + microseconds(1)},
  };
  for (const auto& c : cases) {
    npu::detail::SpinGauge gauge;
    for (int k = 0; k < 64; ++k) gauge.learn(c.waited);
    EXPECT_GE(gauge.budget(), c.low) << c.name;
    EXPECT_LE(gauge.budget(), c.high) << c.name;
  }
}

// A long wait (a long task, an idle spell) does not cost the short
// exchanges that follow it their spin: after each history the next short
// answer still comes within the budget. The answers are what a blocked
// waiter learns, the time until its partner posted, so a chain whose hops
// blocked once spins again as soon as its partners answer quickly.
TEST(SpinGauge, ShortExchangesSpinAgainRightAfterLongWaits) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Step {
    nanoseconds answered;
    int times;
  };
  const struct {
    const char* name;
    std::vector<Step> history;
    int rounds;  // how often the history repeats
    nanoseconds next;
  } cases[] = {
      {"one long task amid busy exchanges", {{microseconds(5), 64}, {milliseconds(15), 1}}, 1, microseconds(5)},
      {"four long tasks in a row", {{microseconds(5), 64}, {milliseconds(15), 4}}, 1, microseconds(5)},
      {"long and short tasks alternating", {{microseconds(5), 1}, {milliseconds(15), 1}}, 32, microseconds(5)},
      {"one quick answer after an idle spell", {{milliseconds(20), 64}, {microseconds(20), 1}}, 1, microseconds(20)},
  };
  for (const auto& c : cases) {
    npu::detail::SpinGauge gauge;
    for (int round = 0; round < c.rounds; ++round) {
      for (const Step& step : c.history) {
        for (int k = 0; k < step.times; ++k) gauge.learn(step.answered);
      }
    }
    EXPECT_GT(gauge.budget(), c.next) << c.name;
  }
}

// Fewer threads spin at once than the process has CPUs, so that whoever is
// to answer keeps one; a place is given back when its spin ends.
TEST(SpinPlace, AtMostOneFewerThanTheCpusAndGivenBack) {
  const std::size_t places = std::min(npu::detail::MAX_SPINNERS, npu::available_cpus() - 1);
  std::vector<std::unique_ptr<npu::detail::SpinPlace>> held;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < npu::detail::MAX_SPINNERS + 2; ++k) {
    held.push_back(std::make_unique<npu::detail::SpinPlace>());
    if (held.back()->taken()) ++taken;
  }
  EXPECT_EQ(taken, places);
  held.clear();
  EXPECT_EQ(npu::detail::SpinPlace().taken(), places > 0);
}

}  // namespace
