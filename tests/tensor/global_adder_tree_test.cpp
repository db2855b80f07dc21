#include "tensor/global_adder_tree/global_adder_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "support/captured_trace.hpp"
#include "support/fatal_message.hpp"
#include "tensor/global_adder_tree/global_adder_tree_sfr.hpp"
#include "tensor/output_stage/row_sink.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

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
    std::ranges::copy(list.rows[k], out.append_row(list.rows[k].size()).begin());
    if (list.made_up.empty()) continue;
    for (std::size_t j = 0; j < list.rows[k].size(); ++j) {
      if (list.made_up.at(k).at(j) != 0) out.mark_made_up(out.row_start(k) + j);
    }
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
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::vector<std::uint8_t>& marks = out.emplace_back();
    for (std::size_t j = 0; j < rows.row(k).size(); ++j) marks.push_back(rows.made_up(k, j));
  }
  return out;
}

// Hands row after row of `lists[slice]` to the sink, each without its
// trailing zeros of data, which the sink pads back.
npu::ListProducer replay(const std::vector<OutputRows>& lists) {
  return [&lists](std::size_t slice, npu::RowSink& sink) {
    const OutputRows& list = lists.at(slice);
    for (std::size_t k = 0; k < list.size(); ++k) {
      const std::span<const std::int32_t> row = list.row(k);
      std::vector<std::uint8_t> marks;
      for (std::size_t j = 0; j < row.size(); ++j) marks.push_back(list.made_up(k, j));
      std::size_t kept = row.size();
      while (kept > 0 && row[kept - 1] == 0 && marks[kept - 1] == 0) --kept;
      sink.append_row(row.first(kept), std::span<const std::uint8_t>(marks).first(kept), row.size());
    }
  };
}

// The tree over the lists as the engines make them fails with the same
// message as the tree over them stored, or gives the same lists, marks
// included. Told that only some of each result is read, it gives each
// slice the first rows of the same list, at least as many bytes of them as
// are read.
void expect_made_as_it_goes_agrees(const GlobalAdderTree& block, const std::vector<OutputRows>& given) {
  std::vector<OutputRows> stored = given;
  std::vector<OutputRows> scratch;
  const std::string stored_failure = fatal_message([&] { npu::run_global_adder_tree(block, stored, scratch); });
  std::mt19937 random(static_cast<std::uint32_t>(given.size() * 31 + block.global_adder_tree_depth));
  const std::vector<std::uint64_t> read_all;
  std::vector<std::uint64_t> read_some(given.size());
  const std::vector<std::uint64_t>& some = read_some;
  for (std::uint64_t& bytes : read_some) {
    const std::uint32_t pick = random() % 4;
    bytes = pick == 0 ? 0 : pick == 1 ? std::numeric_limits<std::uint64_t>::max() : random() % (pick == 2 ? 16 : 4096);
  }
  for (const std::vector<std::uint64_t>* bytes_read : {&read_all, &some}) {
    const bool whole = bytes_read->empty();
    SCOPED_TRACE(whole ? "every byte read" : "some bytes read");
    std::vector<OutputRows> made(given.size());
    std::vector<OutputRows> made_scratch;
    const std::string made_failure =
        fatal_message([&] { npu::run_global_adder_tree(block, replay(given), *bytes_read, made, made_scratch); });
    EXPECT_EQ(made_failure, stored_failure);
    if (stored_failure != "<no fatal error>" || made_failure != stored_failure) continue;
    ASSERT_EQ(made.size(), stored.size());
    for (std::size_t s = 0; s < stored.size(); ++s) {
      Rows rows = rows_of(stored[s]);
      Marks marks = marks_of(stored[s]);
      if (!whole && made[s].size() < rows.size()) {
        EXPECT_GE(made[s].values().size_bytes(), (*bytes_read)[s]) << "slice " << s;
        rows.resize(made[s].size());
        marks.resize(made[s].size());
      }
      EXPECT_EQ(rows_of(made[s]), rows) << "slice " << s;
      EXPECT_EQ(marks_of(made[s]), marks) << "slice " << s;
    }
  }
}

// The tree over `lists`, with scratch storage of its own. Outside tracing,
// it also checks the tree over the same lists made as it goes.
std::vector<OutputRows> gat(const GlobalAdderTree& block, std::vector<OutputRows> lists) {
  if (!npu::trace::enabled()) expect_made_as_it_goes_agrees(block, lists);
  std::vector<OutputRows> scratch;
  npu::run_global_adder_tree(block, lists, scratch);
  return lists;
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
  const std::vector<OutputRows> result = gat(block, lists_of(first, count));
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
  const std::vector<OutputRows> result = gat(block, lists_of(given, given.size()));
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
    const std::vector<OutputRows> result = gat(tree(1, c.op), lists_of(c.lists));
    EXPECT_EQ(rows_of(result[0]), c.expected.rows);
    EXPECT_EQ(marks_of(result[0]), c.expected.made_up);
  }
}

TEST(GlobalAdderTree, CarriesAMadeUpMarkUpTheTreeAndToTheDestination) {
  // Slice 3's value is made up: it makes the sum of slices 2 and 3 made up,
  // and so the group's sum, whose wrap is no fault.
  const std::vector<List> lists = {{{{INT_MAX32}}, {{0}}}, {{{0}}, {{0}}}, {{{1}}, {{0}}}, {{{0}}, {{1}}}};
  const std::vector<OutputRows> result = gat(tree(2, AdderTreeOperation::Add, 2, {1}, {0}), lists_of(lists));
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
    EXPECT_EQ(fatal_message([&] { (void)gat(c.block, lists_of(c.lists)); }), c.message);
  }
}

TEST(GlobalAdderTree, MakesEveryListOnceAndReportsTheLowestFailingSliceBeforeAnyFailureOfTheTree) {
  // Group 0's sums overflow, and the lists of slices 5 and 9 fail while they
  // are made: slice 5's failure is the one reported, and every list is still
  // made, once.
  std::vector<OutputRows> given = lists_of({{{{INT_MAX32}}}, {{{1}}}});
  std::vector<int> made(SLICES, 0);
  const npu::ListProducer producer = replay(given);
  const npu::ListProducer failing = [&](std::size_t slice, npu::RowSink& sink) {
    ++made.at(slice);
    producer(slice, sink);
    if (slice == 5 || slice == 9) npu::fatal("slice {} failed", slice);
  };
  for (const std::uint8_t depth : {0, 1, 3}) {
    SCOPED_TRACE(static_cast<int>(depth));
    std::ranges::fill(made, 0);
    std::vector<OutputRows> lists(SLICES);
    std::vector<OutputRows> scratch;
    EXPECT_EQ(fatal_message([&] { npu::run_global_adder_tree(tree(depth), failing, {}, lists, scratch); }),
              "slice 5 failed");
    EXPECT_EQ(made, std::vector<int>(SLICES, 1));
  }
}

TEST(GlobalAdderTree, TracesEverySlicesResultInOrder) {
  const npu::testing::ChildResult child = npu::testing::run_traced([] {
    (void)gat(tree(0), lists_of({{{{9}}}}));
    (void)gat(tree(1, AdderTreeOperation::Add, 1, {2}, {1}), lists_of({{{{1, 2}, {3}}}, {{{1, 2}, {3}}}}));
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

namespace {

// The tree as the hardware is described, row by row into fresh lists with a
// mark per value, on the PE thread: its per-slice results and marks, or the
// message of the failure that stops it.
struct Reference {
  std::vector<List> results;
  std::string failure;
};

Reference reference_tree(const GlobalAdderTree& block, std::vector<List> lists) {
  Reference out;
  const std::size_t group = std::size_t{1} << block.global_adder_tree_depth;
  const std::size_t num_groups = lists.size() / group;
  const bool add = block.global_adder_tree_operation == static_cast<std::uint8_t>(AdderTreeOperation::Add);
  const auto mismatch = [](std::size_t left, std::size_t right) {
    return "assertion failed: left == right (left: " + std::to_string(left) + ", right: " + std::to_string(right) + ")";
  };
  for (std::size_t g = 0; g < num_groups; ++g) {
    for (std::size_t stride = 1; stride < group; stride *= 2) {
      for (std::size_t i = g * group; i < (g + 1) * group; i += 2 * stride) {
        const List& a = lists[i];
        const List& b = lists[i + stride];
        if (a.rows.size() != b.rows.size()) return {{}, mismatch(a.rows.size(), b.rows.size())};
        List sum;
        for (std::size_t k = 0; k < a.rows.size(); ++k) {
          if (a.rows[k].size() != b.rows[k].size()) return {{}, mismatch(a.rows[k].size(), b.rows[k].size())};
          std::vector<std::int32_t>& values = sum.rows.emplace_back();
          std::vector<std::uint8_t>& marks = sum.made_up.emplace_back();
          for (std::size_t j = 0; j < a.rows[k].size(); ++j) {
            const std::int64_t x = a.rows[k][j];
            const std::int64_t y = b.rows[k][j];
            const std::uint8_t made_up = a.made_up[k][j] | b.made_up[k][j];
            const std::int64_t wide = add ? x + y : std::max(x, y);
            if (made_up == 0 && (wide > INT_MAX32 || wide < INT_MIN32)) return {{}, "attempt to add with overflow"};
            values.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(wide)));
            marks.push_back(made_up);
          }
        }
        lists[i] = sum;
      }
    }
  }
  out.results.resize(SLICES);
  for (std::size_t g = 0; g < num_groups; ++g) {
    npu::StridedAddressGenerator<std::int8_t> addresses = npu::sequencer(block);
    for (std::size_t k = 0; k < lists[g * group].rows.size(); ++k) {
      const std::optional<std::int64_t> address = addresses.wrapped();
      if (!address) break;
      const std::size_t destination = static_cast<std::size_t>(*address) + g * group;
      if (destination >= SLICES) {
        return {{}, "index out of bounds: the len is 64 but the index is " + std::to_string(destination)};
      }
      out.results[destination].rows.push_back(lists[g * group].rows[k]);
      out.results[destination].made_up.push_back(lists[g * group].made_up[k]);
    }
  }
  return out;
}

TEST(GlobalAdderTree, MatchesTheRowByRowTreeOnRandomLists) {
  // Lists long enough to be cut into several pieces of work, rows that do
  // not fill whole mark words, sums that overflow in some rounds, made-up
  // values, lists whose shapes do not match in one group, and walks that
  // spread the rows or run beyond the last slice.
  for (std::uint32_t seed = 1; seed <= 32; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto below = [&](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
    const std::uint8_t depth = static_cast<std::uint8_t>(1 + below(3));
    const AdderTreeOperation op = below(4) == 0 ? AdderTreeOperation::Max : AdderTreeOperation::Add;
    const auto step = static_cast<std::int8_t>(below(2));
    const auto length = static_cast<std::uint16_t>(step == 0 ? below(300) : below(12));
    const GlobalAdderTree block =
        tree(depth, op, static_cast<std::uint8_t>(below(3)), {length, static_cast<std::uint16_t>(1 + below(3))},
             {step, static_cast<std::int8_t>(below(3) == 0 ? below(4) : 0)});
    const std::size_t rows = below(900);
    const std::size_t width = 1 + below(40);
    const bool with_marks = below(2) == 0;
    std::vector<List> lists(SLICES);
    for (List& list : lists) {
      list.rows.assign(rows, std::vector<std::int32_t>(width));
      list.made_up.assign(rows, std::vector<std::uint8_t>(width, 0));
      for (std::size_t k = 0; k < rows; ++k) {
        for (std::size_t j = 0; j < width; ++j) {
          list.rows[k][j] = static_cast<std::int32_t>(below(2001)) - 1000;
          if (with_marks && below(40) == 0) list.made_up[k][j] = 1;
        }
      }
    }
    // A few values near the ends of the range make some sums overflow.
    for (std::uint32_t n = below(2) == 0 ? 0 : 1 + below(4); n > 0 && rows > 0; --n) {
      List& list = lists[below(SLICES)];
      list.rows[below(rows)][below(width)] = below(2) == 0 ? INT_MAX32 - 500 : INT_MIN32 + 500;
    }
    if (below(6) == 0 && rows > 1) {
      List& list = lists[below(SLICES)];
      if (below(2) == 0) {
        list.rows.pop_back();
        list.made_up.pop_back();
      } else {
        const std::size_t k = below(rows);
        list.rows[k].push_back(1);
        list.made_up[k].push_back(0);
      }
    }
    const Reference expected = reference_tree(block, lists);
    std::vector<OutputRows> result;
    const std::string message = fatal_message([&] { result = gat(block, lists_of(lists)); });
    if (!expected.failure.empty()) {
      EXPECT_EQ(message, expected.failure);
      continue;
    }
    ASSERT_EQ(message, "<no fatal error>");
    ASSERT_EQ(result.size(), SLICES);
    for (std::size_t s = 0; s < SLICES; ++s) {
      ASSERT_EQ(rows_of(result[s]), expected.results[s].rows) << "slice " << s;
      ASSERT_EQ(marks_of(result[s]), expected.results[s].made_up) << "slice " << s;
    }
  }
}

}  // namespace
