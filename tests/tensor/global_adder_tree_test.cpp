#include "tensor/global_adder_tree/global_adder_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/captured_trace.hpp"
#include "support/fatal_message.hpp"
#include "tensor/global_adder_tree/global_adder_tree_sfr.hpp"

namespace {

using npu::AdderTreeOperation;
using npu::GlobalAdderTree;
using npu::OutputRows;
using npu::testing::fatal_message;

using Rows = std::vector<std::vector<std::int32_t>>;
using Marks = std::vector<std::vector<std::uint8_t>>;

constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::size_t SLICES = 64;  // the default configuration's

// One slice's list; without marks every value is data.
struct List {
  Rows rows;
  Marks made_up = {};
};

OutputRows make_rows(const List& list) {
  OutputRows out;
  for (std::size_t k = 0; k < list.rows.size(); ++k) {
    const OutputRows::NewRow row = out.append_row(list.rows[k].size());
    std::ranges::copy(list.rows[k], row.values.begin());
    if (!list.made_up.empty()) std::ranges::copy(list.made_up.at(k), row.made_up.begin());
  }
  return out;
}

Rows rows_of(const OutputRows& rows) {
  Rows out;
  for (std::size_t k = 0; k < rows.size(); ++k) out.emplace_back(rows.row(k).begin(), rows.row(k).end());
  return out;
}

Marks marks_of(const OutputRows& rows) {
  Marks out;
  for (std::size_t k = 0; k < rows.size(); ++k) out.emplace_back(rows.made_up(k).begin(), rows.made_up(k).end());
  return out;
}

// The given lists for the first slices, empty lists for the rest of
// `count` (by default every slice).
std::vector<OutputRows> lists_of(const std::vector<List>& first, std::size_t count = SLICES) {
  std::vector<OutputRows> lists(count);
  for (std::size_t s = 0; s < first.size(); ++s) lists.at(s) = make_rows(first[s]);
  return lists;
}

GlobalAdderTree tree(std::uint8_t depth, AdderTreeOperation op = AdderTreeOperation::Add, std::uint8_t base = 0,
                     std::initializer_list<std::uint16_t> limits = {1},
                     std::initializer_list<std::int8_t> strides = {0}) {
  GlobalAdderTree block;
  block.global_adder_tree_depth = depth;
  block.global_adder_tree_operation = static_cast<std::uint8_t>(op);
  block.base = base;
  block.limits.fill(1);
  std::ranges::copy(limits, block.limits.begin());
  std::ranges::copy(strides, block.strides.begin());
  return block;
}

// Every slice's result rows.
std::vector<Rows> run(const GlobalAdderTree& block, const std::vector<List>& first, std::size_t count = SLICES) {
  const std::vector<OutputRows> result = npu::run_global_adder_tree(block, lists_of(first, count));
  std::vector<Rows> out;
  for (const OutputRows& rows : result) out.push_back(rows_of(rows));
  return out;
}

// `SLICES` results, the given ones for the first slices and empty ones after.
std::vector<Rows> results(std::vector<Rows> first) {
  first.resize(SLICES);
  return first;
}

TEST(GlobalAdderTree, DefaultConfigurationHasTheSlicesTheTestsAssume) {
  ASSERT_EQ(npu::global_config().num_slices, SLICES);
}

TEST(GlobalAdderTree, DepthZeroReturnsTheListsAsTheyAre) {
  // Whatever else the block holds: an invalid operation, a walk that would fail.
  GlobalAdderTree block = tree(0, AdderTreeOperation::Add, 200, {9}, {-7});
  block.global_adder_tree_operation = 9;
  const std::vector<List> given = {{{{1, 2}, {3}}, {{0, 1}, {0}}}, {{{INT_MAX32}}}, {{}}};
  const std::vector<OutputRows> result = npu::run_global_adder_tree(block, lists_of(given, given.size()));
  ASSERT_EQ(result.size(), given.size());
  EXPECT_EQ(rows_of(result[0]), given[0].rows);
  EXPECT_EQ(marks_of(result[0]), given[0].made_up);
  EXPECT_EQ(rows_of(result[1]), given[1].rows);
  EXPECT_TRUE(result[2].empty());
}

TEST(GlobalAdderTree, ReducesEachGroupValueByValue) {
  struct Case {
    const char* name;
    GlobalAdderTree block;
    std::vector<List> lists;
    std::vector<Rows> expected;
  };
  const std::vector<Case> cases = {
      {"sum over groups of 2",
       tree(1, AdderTreeOperation::Add),
       {{{{1, -2}}}, {{{10, -20}}}, {{{100, 200}}}, {{{1000, 2000}}}},
       results({{{11, -22}}, {}, {{1100, 2200}}})},
      {"maximum over groups of 2",
       tree(1, AdderTreeOperation::Max),
       {{{{-5, 7, INT_MIN32}}}, {{{3, -9, -1}}}, {{{-4, 0, 0}}}, {{{-6, 0, 1}}}},
       results({{{3, 7, -1}}, {}, {{-4, 0, 1}}})},
      {"sum over a group of 4",
       tree(2, AdderTreeOperation::Add),
       {{{{1}, {5}}}, {{{10}, {6}}}, {{{100}, {7}}}, {{{1000}, {8}}}},
       results({{{1111}}})},
      // Pairs of neighbours first: (MAX + 0) + (1 + -1) fits, where a running
      // sum or pairing slices 0 and 2 would overflow.
      {"sum over a group of 4 as a tree",
       tree(2, AdderTreeOperation::Add),
       {{{{INT_MAX32}}}, {{{0}}}, {{{1}}}, {{{-1}}}},
       results({{{INT_MAX32}}})},
      {"maximum over a group of 4",
       tree(2, AdderTreeOperation::Max),
       {{{{-8, 1}}}, {{{-3, 2}}}, {{{-7, 9}}}, {{{-4, 3}}}, {{{50, 0}}}, {{{-50, 60}}}, {{{0, 0}}}, {{{-1, -1}}}},
       results({{{-3, 9}}, {}, {}, {}, {{50, 60}}})},
      {"every slice of the configuration in one group", tree(6, AdderTreeOperation::Add),
       std::vector<List>(SLICES, {{{1, 2}}}), results({{{64, 128}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.block, c.lists), c.expected);
  }
}

TEST(GlobalAdderTree, DealsTheReducedRowsToTheSequencedSlices) {
  // Slices 0 and 1 sum to rows 1, 2, 3, 4; slices 2 and 3 to 11, 12, 13, 14.
  const std::vector<List> lists = {
      {{{1}, {2}, {3}, {4}}}, {{{0}, {0}, {0}, {0}}}, {{{10}, {10}, {10}, {10}}}, {{{1}, {2}, {3}, {4}}}};
  struct Case {
    const char* name;
    GlobalAdderTree block;
    std::vector<Rows> expected;
  };
  const std::vector<Case> cases = {
      {"one row per slice", tree(1, AdderTreeOperation::Add, 0, {2}, {1}), results({{{1}}, {{2}}, {{11}}, {{12}}})},
      {"only the first row, to the group's first slice", tree(1), results({{{1}}, {}, {{11}}})},
      {"a walk without addresses", tree(1, AdderTreeOperation::Add, 0, {0}, {1}), results({})},
      {"more addresses than rows", tree(1, AdderTreeOperation::Add, 0, {9}, {1}),
       results({{{1}}, {{2}}, {{3}, {11}}, {{4}, {12}}, {{13}}, {{14}}})},
      {"from the base down", tree(1, AdderTreeOperation::Add, 1, {2}, {-1}), results({{{2}}, {{1}}, {{12}}, {{11}}})},
      {"two dimensions", tree(1, AdderTreeOperation::Add, 0, {2, 2}, {1, 5}),
       results({{{1}}, {{2}}, {{11}}, {{12}}, {}, {{3}}, {{4}}, {{13}}, {{14}}})},
      // Group 0's rows 2 and 3 land in group 1's slices, before group 1's own.
      {"into the next group's slices", tree(1, AdderTreeOperation::Add, 0, {4}, {2}),
       results({{{1}}, {}, {{2}, {11}}, {}, {{3}, {12}}, {}, {{4}, {13}}, {}, {{14}}})},
      {"all rows to one slice", tree(1, AdderTreeOperation::Add, 3, {4}, {0}),
       results({{}, {}, {}, {{1}, {2}, {3}, {4}}, {}, {{11}, {12}, {13}, {14}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.block, lists), c.expected);
  }
}

TEST(GlobalAdderTree, LosesTheRowsOfATrailingIncompleteGroup) {
  // Three slices in groups of 2: slice 2 has no partner.
  EXPECT_EQ(run(tree(1), {{{{1}}}, {{{2}}}, {{{7}}}}, 3), results({{{3}}}));
  // ... unless group 0 sends a row there.
  EXPECT_EQ(run(tree(1, AdderTreeOperation::Add, 1, {2}, {1}), {{{{1}, {4}}}, {{{2}, {4}}}, {{{7}}}}, 3),
            results({{}, {{3}}, {{8}}}));
  // A group larger than the PE: nothing is combined, and all is lost.
  EXPECT_EQ(run(tree(7), std::vector<List>(SLICES, {{{1}}})), results({}));
}

TEST(GlobalAdderTree, FollowsTheMadeUpMarks) {
  struct Case {
    const char* name;
    AdderTreeOperation op;
    std::vector<List> lists;
    List expected;
  };
  const std::vector<Case> cases = {
      {"a made-up operand wraps the sum",
       AdderTreeOperation::Add,
       {{{{INT_MAX32, INT_MIN32, 5}}, {{1, 0, 0}}}, {{{1, -1, 6}}, {{0, 1, 0}}}},
       {{{INT_MIN32, INT_MAX32, 11}}, {{1, 1, 0}}}},
      {"two made-up operands",
       AdderTreeOperation::Add,
       {{{{INT_MAX32}}, {{1}}}, {{{INT_MAX32}}, {{1}}}},
       {{{-2}}, {{1}}}},
      {"a maximum with a made-up input",
       AdderTreeOperation::Max,
       {{{{-5, 9, 2}}, {{1, 0, 0}}}, {{{3, 4, 1}}, {{0, 1, 0}}}},
       {{{3, 9, 2}}, {{1, 1, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<OutputRows> result = npu::run_global_adder_tree(tree(1, c.op), lists_of(c.lists));
    EXPECT_EQ(rows_of(result[0]), c.expected.rows);
    EXPECT_EQ(marks_of(result[0]), c.expected.made_up);
  }
}

TEST(GlobalAdderTree, CarriesAMadeUpMarkUpTheTreeAndToTheDestination) {
  // Slice 3's value is made up: it makes the sum of slices 2 and 3 made up,
  // and so the group's sum, whose wrap is no fault.
  const std::vector<List> lists = {{{{INT_MAX32}}, {{0}}}, {{{0}}, {{0}}}, {{{1}}, {{0}}}, {{{0}}, {{1}}}};
  const std::vector<OutputRows> result =
      npu::run_global_adder_tree(tree(2, AdderTreeOperation::Add, 2, {1}, {0}), lists_of(lists));
  EXPECT_EQ(rows_of(result[2]), Rows({{INT_MIN32}}));
  EXPECT_EQ(marks_of(result[2]), Marks({{1}}));
}

TEST(GlobalAdderTree, RefusesWhatTheHardwareCannotDo) {
  struct Case {
    const char* name;
    GlobalAdderTree block;
    std::vector<List> lists;
    std::string message;
  };
  GlobalAdderTree bad_operation = tree(1);
  bad_operation.global_adder_tree_operation = 2;
  const std::vector<Case> cases = {
      {"lists of different row counts",
       tree(1),
       {{{{1}, {2}, {3}}}, {{{1}, {2}}}},
       "assertion failed: left == right (left: 3, right: 2)"},
      {"rows of different lengths",
       tree(1),
       {{{{1}, {2, 3}}}, {{{1}, {2}}}},
       "assertion failed: left == right (left: 2, right: 1)"},
      {"an overflow of data values", tree(1), {{{{INT_MAX32}}}, {{{1}}}}, "attempt to add with overflow"},
      {"an underflow of data values", tree(1), {{{{INT_MIN32}}}, {{{-1}}}}, "attempt to add with overflow"},
      // A made-up value elsewhere in the row does not excuse a data overflow.
      {"an overflow of data beside a made-up value",
       tree(1),
       {{{{INT_MAX32, 0}}, {{0, 1}}}, {{{1, 0}}}},
       "attempt to add with overflow"},
      {"a negative address",
       tree(1, AdderTreeOperation::Add, 0, {2}, {-1}),
       {{{{1}, {2}}}, {{{1}, {2}}}},
       "generated address(-1) should be positive."},
      // The last group, slices 62 and 63, sends its row to slice 64.
      {"a destination beyond the last slice", tree(1, AdderTreeOperation::Add, 2), std::vector<List>(SLICES, {{{1}}}),
       "index out of bounds: the len is 64 but the index is 64"},
      {"an operation of 2 or more", bad_operation, {}, "invalid global adder tree operation: 2"},
      {"a depth of 64 or more", tree(64), {}, "attempt to shift left with overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fatal_message([&] { (void)npu::run_global_adder_tree(c.block, lists_of(c.lists)); }), c.message);
  }
}

TEST(GlobalAdderTree, TracesEverySlicesResultInOrder) {
  const npu::testing::ChildResult child = npu::testing::run_traced([] {
    (void)npu::run_global_adder_tree(tree(0), lists_of({{{{9}}}}));
    (void)npu::run_global_adder_tree(tree(1, AdderTreeOperation::Add, 1, {2}, {1}),
                                     lists_of({{{{1, 2}, {3}}}, {{{1, 2}, {3}}}}));
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::string prefix = "TRACE npu_sim::tensor_unit::global_adder_tree: [gat_out] ";
  const auto count = [&](const std::string& text) { return npu::testing::count_lines(child.output, prefix + text); };
  EXPECT_EQ(count("[]"), static_cast<int>(SLICES) - 2) << child.output;
  EXPECT_EQ(count("[[2, 4]]"), 1) << child.output;
  EXPECT_EQ(count("[[6]]"), 1) << child.output;
  EXPECT_EQ(count("[[9]]"), 0) << child.output;
  // Slice 0's empty list comes first, then slices 1 and 2.
  const std::size_t first = child.output.find(prefix + "[]");
  EXPECT_LT(first, child.output.find(prefix + "[[2, 4]]"));
  EXPECT_LT(child.output.find(prefix + "[[2, 4]]"), child.output.find(prefix + "[[6]]"));
}

}  // namespace
