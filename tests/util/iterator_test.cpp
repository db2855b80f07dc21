/*
 * Checks an iterator that takes one item from each list in turn and ends for good when the list
 * whose turn it is has nothing left. round_robin builds it over borrowed lists and drain runs it
 * to its end. Skipping with nth or advance has to follow the same turns and the same end rule as
 * next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/round_robin.hpp"

namespace {

using Lists = std::vector<std::vector<std::string>>;
using RoundRobin = npu::RoundRobinIterator<Lists::value_type::const_iterator>;

// The iterator refers to the strings in the lists, so the argument must outlive the result; a
// temporary would leave it dangling.
RoundRobin round_robin(const Lists& lists) {
  std::vector<RoundRobin::Sub> subs;
  for (const auto& list : lists) subs.emplace_back(list);
  return RoundRobin(std::move(subs));
}

// Takes the iterator by reference so that the caller can go on to test its ended state.
std::vector<std::string> drain(RoundRobin& iterator) {
  std::vector<std::string> items;
  while (auto item = iterator.next()) items.push_back(item->get());
  return items;
}

TEST(RoundRobinIterator, TakesInTurnAndEndsAtTheFirstEmptyPick) {
  // In the first row the turn returns to the third list after b2 and finds it empty. In the last
  // row the first pick is already empty, so b1 is not reached.
  struct Case {
    const char* name;
    Lists lists;
    std::vector<std::string> expected;
  } cases[] = {
      {"third list runs dry first", {{"a1", "a2"}, {"b1", "b2"}, {"c1"}}, {"a1", "b1", "c1", "a2", "b2"}},
      {"items left in later lists are never yielded", {{"a1"}, {"b1", "b2"}}, {"a1", "b1"}},
      {"equal lists", {{"a1", "a2"}, {"b1", "b2"}}, {"a1", "b1", "a2", "b2"}},
      {"single list", {{"a1", "a2", "a3"}}, {"a1", "a2", "a3"}},
      {"first list empty", {{}, {"b1"}}, {}},
  };
  for (const auto& c : cases) {
    RoundRobin iterator = round_robin(c.lists);
    EXPECT_EQ(drain(iterator), c.expected) << c.name;
    EXPECT_FALSE(iterator.next().has_value()) << c.name << ": ended for good";
  }
}

TEST(RoundRobinIterator, YieldsReferencesIntoTheLists) {
  const Lists lists{{"a1"}, {"b1"}};
  RoundRobin iterator = round_robin(lists);
  // Equal addresses show that the items are not copies.
  EXPECT_EQ(&iterator.next()->get(), &lists[0][0]);
  EXPECT_EQ(&iterator.next()->get(), &lists[1][0]);
}

TEST(RoundRobinIterator, SizeHintIsOpenWhileRunningAndZeroOnceEnded) {
  const Lists lists{{"a1"}};
  RoundRobin iterator = round_robin(lists);
  // While running, the hint gives no upper bound, even with one item left.
  EXPECT_EQ(iterator.size_hint(), std::make_pair(std::size_t{0}, std::optional<std::size_t>{}));
  drain(iterator);
  EXPECT_EQ(iterator.size_hint(), std::make_pair(std::size_t{0}, std::optional<std::size_t>{0}));
}

TEST(RoundRobinIterator, SkippingPicksLikeNext) {
  const Lists lists{{"a1", "a2"}, {"b1", "b2"}};
  RoundRobin iterator = round_robin(lists);
  // Skips a1 and b1, which leaves the turn with the second list.
  EXPECT_EQ(iterator.nth(2)->get(), "a2");
  // Advancing by zero succeeds and uses up no turn, so b2 comes next.
  EXPECT_TRUE(iterator.advance(0));
  EXPECT_EQ(iterator.nth(0)->get(), "b2");
  EXPECT_FALSE(iterator.nth(0).has_value());

  // An empty pick while skipping ends the iteration although b2 remains.
  const Lists uneven{{"a1"}, {"b1", "b2"}};
  RoundRobin short_one = round_robin(uneven);
  EXPECT_FALSE(short_one.nth(2).has_value());
  EXPECT_FALSE(short_one.next().has_value());

  RoundRobin advanced = round_robin(uneven);
  // The two picks a1 and b1 exist; a third would fall on the used-up first list.
  EXPECT_TRUE(advanced.advance(2));
  EXPECT_FALSE(advanced.advance(1));
  EXPECT_FALSE(advanced.next().has_value());
}

TEST(RoundRobinIterator, NoSubIteratorsIsAFatalDivision) {
  // Construction succeeds without lists; the error comes from the first next, where the turn is
  // taken modulo a count of zero.
  RoundRobin iterator({});
  try {
    iterator.next();
    FAIL() << "no fatal error";
  } catch (const npu::FatalError& error) {
    EXPECT_EQ(error.message(), "attempt to calculate the remainder with a divisor of zero");
  }
}

}  // namespace
