#include "tensor/global_adder_tree/global_adder_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "config/config.hpp"
#include "tensor/global_adder_tree/global_adder_tree_sfr.hpp"
#include "tensor/slice_pool.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim::tensor_unit::global_adder_tree";

// Values one task of the reduction combines, through every round of its
// group: a whole number of mark words, so that no two tasks share one.
constexpr std::size_t VALUES_PER_TASK = 64 * 256;

// x[j] combined with y[j] for every j below n, in place, where no value is
// made up; whether a sum overflowed (the adder itself wraps). The sums run
// as one vector loop.
bool combine_data(AdderTreeOperation op, std::int32_t* x, const std::int32_t* y, std::size_t n) {
  if (op != AdderTreeOperation::Add) {
    for (std::size_t j = 0; j < n; ++j) x[j] = std::max(x[j], y[j]);
    return false;
  }
  std::int32_t overflow = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[j]) + static_cast<std::uint32_t>(y[j]));
    overflow |= (x[j] ^ sum) & (y[j] ^ sum);
    x[j] = sum;
  }
  return overflow < 0;
}

// x combined with y, either possibly made up; whether it is a sum of data
// that overflowed. A sum with a made-up operand wraps.
bool combine_value(AdderTreeOperation op, std::int32_t& x, std::int32_t y, bool made_up) {
  if (op != AdderTreeOperation::Add) {
    x = std::max(x, y);
    return false;
  }
  std::int32_t sum = 0;
  if (__builtin_add_overflow(x, y, &sum) && !made_up) return true;
  x = sum;
  return false;
}

// Values [begin, end) of `b` into those of `a`, in place; whether a sum of
// two data values overflowed.
bool combine_overflows(AdderTreeOperation op, OutputRows& a, const OutputRows& b, std::size_t begin, std::size_t end) {
  std::int32_t* const x = a.values().data();
  const std::int32_t* const y = b.values().data();
  if (a.made_up_bits().empty() && b.made_up_bits().empty()) return combine_data(op, x + begin, y + begin, end - begin);
  const std::span<std::uint64_t> a_marks = a.writable_made_up_bits();
  const std::span<const std::uint64_t> b_marks = b.made_up_bits();
  for (std::size_t j = begin; j < end; ++j) {
    const bool made_up = mark_at(a_marks, j) || (!b_marks.empty() && mark_at(b_marks, j));
    if (combine_value(op, x[j], y[j], made_up)) return true;
    if (made_up) set_mark(a_marks, j);
  }
  return false;
}

// The same, a data sum that overflows being fatal.
void combine(AdderTreeOperation op, OutputRows& a, const OutputRows& b, std::size_t begin, std::size_t end) {
  if (combine_overflows(op, a, b, begin, end)) fatal("attempt to add with overflow");
}

// Before any task runs: every list of a group that a combination writes
// carries marks when any list of the group does, so that no task adds them.
void prepare_marks(std::span<OutputRows> group) {
  if (std::ranges::all_of(group, [](const OutputRows& list) { return list.made_up_bits().empty(); })) return;
  for (OutputRows& list : group) (void)list.writable_made_up_bits();
}

// Values [begin, end) of a group whose lists all have the same rows, reduced
// into its first list. Round r pairs lists 2^r apart, which is the
// hardware's tree: the order of the sums decides which of them overflow.
void reduce_values(std::span<OutputRows> group, AdderTreeOperation op, std::size_t begin, std::size_t end) {
  for (std::size_t stride = 1; stride < group.size(); stride *= 2) {
    for (std::size_t i = 0; i < group.size(); i += 2 * stride) combine(op, group[i], group[i + stride], begin, end);
  }
}

// The first failure a group's reduction meets in the tree's order: round by
// round, pair by pair (numbered within their round), and within a pair its
// shape check before its rows, row by row.
class TreeFailure {
 public:
  enum class Kind : std::uint8_t { RowCount, RowLength, Overflow };

  static TreeFailure row_count(std::uint64_t round, std::uint64_t pair, std::size_t left, std::size_t right) {
    return {Kind::RowCount, round, pair, 0, left, right};
  }
  static TreeFailure row_length(std::uint64_t round, std::uint64_t pair, std::size_t row, std::size_t left,
                                std::size_t right) {
    return {Kind::RowLength, round, pair, row + 1, left, right};
  }
  static TreeFailure overflow(std::uint64_t round, std::uint64_t pair, std::size_t row) {
    return {Kind::Overflow, round, pair, row + 1, 0, 0};
  }

  bool before(const TreeFailure& other) const {
    return std::tie(round_, pair_, place_) < std::tie(other.round_, other.pair_, other.place_);
  }
  // The fatal error the row-by-row tree reports for it.
  [[noreturn]] void report() const {
    if (kind_ != Kind::Overflow) assert_eq(left_, right_);
    fatal("attempt to add with overflow");
  }

 private:
  TreeFailure(Kind kind, std::uint64_t round, std::uint64_t pair, std::size_t place, std::size_t left,
              std::size_t right)
      : kind_(kind), round_(round), pair_(pair), place_(place), left_(left), right_(right) {}

  Kind kind_;
  std::uint64_t round_;
  std::uint64_t pair_;
  std::size_t place_;  // 0 for the pair's shape check, row + 1 for a row
  std::size_t left_;
  std::size_t right_;
};

// The earliest of the failures a group's reduction met.
class FirstFailure {
 public:
  void note(const TreeFailure& failure) {
    if (!first_ || failure.before(*first_)) first_ = failure;
  }
  const std::optional<TreeFailure>& first() const { return first_; }

 private:
  std::optional<TreeFailure> first_;
};

// `b` into `a` as round `round` of the tree combines pair `pair`, up to its
// first failure.
void combine_lists(AdderTreeOperation op, OutputRows& a, const OutputRows& b, std::uint64_t round, std::uint64_t pair,
                   FirstFailure& failures) {
  if (a.size() != b.size()) return failures.note(TreeFailure::row_count(round, pair, a.size(), b.size()));
  if (a.same_shape(b)) {
    if (combine_overflows(op, a, b, 0, a.values().size())) failures.note(TreeFailure::overflow(round, pair, 0));
    return;
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a.row(k).size() != b.row(k).size()) {
      return failures.note(TreeFailure::row_length(round, pair, k, a.row(k).size(), b.row(k).size()));
    }
    if (combine_overflows(op, a, b, a.row_start(k), a.row_start(k + 1))) {
      return failures.note(TreeFailure::overflow(round, pair, k));
    }
  }
}

// The reduction of a group whose lists differ in shape, combination by
// combination and row by row as the hardware meets them, up to the first
// failure, which is fatal.
void reduce_checked(std::span<OutputRows> group, AdderTreeOperation op) {
  FirstFailure failures;
  for (std::uint64_t round = 0; (std::size_t{1} << round) < group.size(); ++round) {
    const std::size_t stride = std::size_t{1} << round;
    for (std::size_t i = 0; i < group.size(); i += 2 * stride) {
      combine_lists(op, group[i], group[i + stride], round, i / (2 * stride), failures);
      if (failures.first()) failures.first()->report();
    }
  }
}

// Every complete group reduced into its first list. Groups whose lists all
// have one shape are cut into tasks over their values for the pool; the
// first group that does not, and nothing after it, runs alone afterwards,
// so that whatever an earlier group reports comes first, as in the tree.
void reduce_groups(std::span<OutputRows> lists, std::uint64_t group, std::uint64_t num_groups, AdderTreeOperation op) {
  const auto members = [&](std::uint64_t g) { return lists.subspan(g * group, group); };
  std::uint64_t uniform = 0;
  while (uniform < num_groups) {
    const std::span<OutputRows> m = members(uniform);
    if (!std::ranges::all_of(m, [&](const OutputRows& list) { return list.same_shape(m[0]); })) break;
    ++uniform;
  }
  for (std::uint64_t g = 0; g < num_groups; ++g) prepare_marks(members(g));

  struct Task {
    std::uint64_t group;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Task> tasks;
  for (std::uint64_t g = 0; g < uniform; ++g) {
    const std::size_t values = members(g)[0].values().size();
    for (std::size_t begin = 0; begin < values; begin += VALUES_PER_TASK) {
      tasks.push_back({g, begin, std::min(values, begin + VALUES_PER_TASK)});
    }
  }
  for_each_slice(tasks.size(), [&](std::size_t t) {
    const Task& task = tasks[t];
    reduce_values(members(task.group), op, task.begin, task.end);
  });
  if (uniform < num_groups) reduce_checked(members(uniform), op);
}

// Rows [first, end) of group g's reduced list, bound for one slice.
struct Run {
  std::uint64_t group;
  std::size_t first;
  std::size_t end;
  std::uint64_t destination;
};

// Row k of a group's reduced list goes to the slice k-th sequencer address
// past the group's first slice; groups in order, rows in order. Every group
// takes a fresh walk of the same addresses, so the walk is made once, as far
// as the longest list needs it.
std::vector<Run> plan_runs(const GlobalAdderTree& block, std::span<const OutputRows> lists, std::uint64_t group,
                           std::uint64_t num_groups, std::size_t num_slices) {
  std::size_t longest = 0;
  for (std::uint64_t g = 0; g < num_groups; ++g) longest = std::max(longest, lists[g * group].size());
  std::vector<std::int64_t> walk;
  StridedAddressGenerator<std::int8_t> addresses = sequencer(block);
  while (walk.size() < longest) {
    const std::optional<std::int64_t> address = addresses.next();
    if (!address) break;
    walk.push_back(*address);
  }
  std::vector<Run> runs;
  for (std::uint64_t g = 0; g < num_groups; ++g) {
    const std::size_t rows = std::min(lists[g * group].size(), walk.size());
    const std::uint64_t first_slice = checked_mul(g, group);
    for (std::size_t k = 0; k < rows; ++k) {
      // The sequencer's walk is unwrapped: this is the check its wrapped() makes.
      const std::int64_t address = wrap_generated_address(walk[k], 0);
      const std::uint64_t destination = checked_add(static_cast<std::uint64_t>(address), first_slice);
      if (destination >= num_slices) fatal_index_out_of_bounds(num_slices, convert<std::size_t>(destination));
      if (!runs.empty() && runs.back().group == g && runs.back().end == k && runs.back().destination == destination) {
        ++runs.back().end;
      } else {
        runs.push_back({g, k, k + 1, destination});
      }
    }
  }
  return runs;
}

// The rows of every group's reduced list (the group's first) dealt to their
// slices, in new lists in place of `lists`; then the trace of the results.
void deal(const GlobalAdderTree& block, std::vector<OutputRows>& lists, std::uint64_t group, std::uint64_t num_groups,
          std::vector<OutputRows>& scratch) {
  const std::size_t num_slices = global_config().num_slices;
  const std::vector<Run> runs = plan_runs(block, lists, group, num_groups, num_slices);
  scratch.resize(num_slices);
  for (OutputRows& list : scratch) list.clear();
  // Each slice gathers its runs in order; the slices run apart.
  std::vector<std::size_t> first_run(num_slices + 1, 0);
  for (const Run& run : runs) ++first_run[run.destination + 1];
  for (std::size_t s = 0; s < num_slices; ++s) first_run[s + 1] += first_run[s];
  std::vector<const Run*> by_slice(runs.size());
  std::vector<std::size_t> placed(first_run.begin(), first_run.end() - 1);
  for (const Run& run : runs) by_slice[placed[run.destination]++] = &run;
  // A slice whose one run is the whole of a reduced list that goes nowhere
  // else takes that list's storage instead of a copy.
  std::vector<std::uint32_t> runs_per_group(convert<std::size_t>(num_groups), 0);
  for (const Run& run : runs) ++runs_per_group[run.group];
  std::vector<std::uint8_t> taken(num_slices, 0);
  for (std::size_t s = 0; s < num_slices; ++s) {
    if (first_run[s + 1] - first_run[s] != 1) continue;
    const Run& run = *by_slice[first_run[s]];
    OutputRows& reduced = lists[run.group * group];
    if (runs_per_group[run.group] != 1 || run.first != 0 || run.end != reduced.size()) continue;
    std::swap(scratch[s], reduced);
    taken[s] = 1;
  }
  for_each_slice(num_slices, [&](std::size_t s) {
    if (taken[s] != 0) return;
    for (std::size_t r = first_run[s]; r < first_run[s + 1]; ++r) {
      const Run& run = *by_slice[r];
      scratch[s].append_rows_of(lists[run.group * group], run.first, run.end);
    }
  });
  std::swap(lists, scratch);

  if (trace::enabled()) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      NPU_SPAN(span, trace::Level::Trace, "run_global_adder_tree", {"slice_index", i});
      NPU_TRACE(TRACE_TARGET, "[gat_out] {}", debug(lists[i]));
    }
  }
}

// Adds every row it takes to the same row of `into`, as the tree's first
// round adds a list to its partner, up to the first failure it meets; the
// rows are not kept. finish() makes the pair's row-count check once the
// list is complete.
class RowFold final : public RowSink {
 public:
  RowFold(OutputRows& into, AdderTreeOperation op, std::uint64_t pair, FirstFailure& failures)
      : into_(into), op_(op), pair_(pair), failures_(failures) {}

  void expect_rows(std::size_t) override {}
  void append_row(std::span<const std::int32_t> values, std::span<const std::uint8_t> made_up,
                  std::size_t length) override {
    const std::size_t k = rows_++;
    if (failed_ || k >= into_.size()) return;
    const std::span<const std::int32_t> row = into_.row(k);
    if (row.size() != length) return fail(TreeFailure::row_length(0, pair_, k, row.size(), length));
    if (add_row(into_.row_start(k), length, values, made_up)) fail(TreeFailure::overflow(0, pair_, k));
  }
  void finish() {
    if (rows_ != into_.size()) failures_.note(TreeFailure::row_count(0, pair_, into_.size(), rows_));
  }

 private:
  void fail(const TreeFailure& failure) {
    failed_ = true;
    failures_.note(failure);
  }
  // `values`, then zeros up to `length`, into the values of `into` from
  // `first` on; whether a sum of data overflowed.
  bool add_row(std::size_t first, std::size_t length, std::span<const std::int32_t> values,
               std::span<const std::uint8_t> made_up) {
    std::int32_t* const x = into_.values().data() + first;
    if (into_.made_up_bits().empty() && std::ranges::none_of(made_up, [](std::uint8_t mark) { return mark != 0; })) {
      if (op_ != AdderTreeOperation::Add) {
        for (std::size_t j = values.size(); j < length; ++j) x[j] = std::max(x[j], 0);
      }
      return combine_data(op_, x, values.data(), values.size());
    }
    const std::span<std::uint64_t> marks = into_.writable_made_up_bits();
    for (std::size_t j = 0; j < length; ++j) {
      const bool invented = mark_at(marks, first + j) || (j < made_up.size() && made_up[j] != 0);
      if (combine_value(op_, x[j], j < values.size() ? values[j] : 0, invented)) return true;
      if (invented) set_mark(marks, first + j);
    }
    return false;
  }

  OutputRows& into_;
  AdderTreeOperation op_;
  std::uint64_t pair_;
  FirstFailure& failures_;
  std::size_t rows_ = 0;
  bool failed_ = false;
};

// Takes rows and keeps nothing: the lists of a trailing group, and those
// of a group that already failed.
class RowDrop final : public RowSink {
 public:
  void expect_rows(std::size_t) override {}
  void append_row(std::span<const std::int32_t>, std::span<const std::uint8_t>, std::size_t) override {}
};

// Group g's lists made one after another and reduced as they come into the
// group's first list. Member m of an even place is stored; one of an odd
// place is folded into its partner as it is made; each completed pair of
// lists of a round then goes into its partner of the next round, and its
// storage on to the next member stored. A failure of `produce` ends the
// reduction; the members after it are still made, into nothing.
void produce_group(const ListProducer& produce, std::span<OutputRows> members, AdderTreeOperation op,
                   std::size_t first_slice, FirstFailure& failures) {
  std::exception_ptr failure;
  for (std::size_t m = 0; m < members.size(); ++m) {
    try {
      if (failure) {
        RowDrop drop;
        produce(first_slice + m, drop);
      } else if (m % 2 == 0) {
        members[m].clear();
        RowStore store(members[m]);
        produce(first_slice + m, store);
      } else {
        RowFold fold(members[m - 1], op, m / 2, failures);
        produce(first_slice + m, fold);
        fold.finish();
      }
    } catch (const SliceWorkStopped&) {
      if (!failure) failure = std::current_exception();
      break;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure || m % 2 == 0) continue;
    // Members [0, m] are made: every round whose pair ends here combines it.
    for (std::uint64_t round = 1; (m + 1) % (std::size_t{1} << (round + 1)) == 0; ++round) {
      const std::size_t span = std::size_t{1} << (round + 1);
      const std::size_t a = m + 1 - span;
      const std::size_t b = a + span / 2;
      combine_lists(op, members[a], members[b], round, a / span, failures);
      members[b].clear();
      if (m + 1 < members.size() && round == 1) std::swap(members[b], members[m + 1]);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// What a thread keeps of its group lists once a group is done: a reduced
// list of a slice of the largest configuration, with room to spare.
constexpr std::size_t KEPT_GROUP_LIST_BYTES = std::size_t{2} << 20;

// A group task's hold on its thread's lists, which it reduces into: their
// storage is used group after group while it stays in the thread's cache.
// What they hold beyond the bound goes back when the task ends, failing or
// not.
class ThreadGroupLists {
 public:
  explicit ThreadGroupLists(std::size_t group) : lists_(of_this_thread()) {
    if (lists_.size() < group) lists_.resize(group);
    members_ = std::span<OutputRows>(lists_).first(group);
  }
  ThreadGroupLists(const ThreadGroupLists&) = delete;
  ThreadGroupLists& operator=(const ThreadGroupLists&) = delete;
  ~ThreadGroupLists() {
    std::size_t kept = 0;
    for (OutputRows& list : lists_) {
      list.clear();
      if (list.storage_bytes() > KEPT_GROUP_LIST_BYTES - kept) {
        list = OutputRows();
      } else {
        kept += list.storage_bytes();
      }
    }
  }
  std::span<OutputRows> members() const { return members_; }

 private:
  static std::vector<OutputRows>& of_this_thread() {
    thread_local std::vector<OutputRows> lists;
    return lists;
  }
  std::vector<OutputRows>& lists_;
  std::span<OutputRows> members_;
};

// How many of the first rows of group `first_slice`'s reduced list their
// destinations read at most: a row is read while its destination has taken
// fewer bytes of this group's rows than `bytes_read` allows it (the rows of
// earlier groups can only make it take fewer of them). Every row where the
// walk over them could fail, since the walk must then meet that failure.
std::size_t rows_read(const GlobalAdderTree& block, const OutputRows& reduced, std::size_t first_slice,
                      std::span<const std::uint64_t> bytes_read) {
  if (bytes_read.empty()) return reduced.size();
  std::vector<std::uint64_t> taken(bytes_read.size(), 0);
  std::size_t read = 0;
  try {
    StridedAddressGenerator<std::int8_t> addresses = sequencer(block);
    for (std::size_t k = 0; k < reduced.size(); ++k) {
      // Rows beyond the walk go nowhere.
      const std::optional<std::int64_t> address = addresses.next();
      if (!address) break;
      if (*address < 0) return reduced.size();
      const auto destination = static_cast<std::uint64_t>(*address) + first_slice;
      if (destination >= taken.size() || destination >= global_config().num_slices) return reduced.size();
      std::uint64_t& bytes = taken[destination];
      if (bytes < bytes_read[destination]) read = k + 1;
      bytes += reduced.row(k).size_bytes();
    }
  } catch (const FatalError&) {
    return reduced.size();
  }
  return read;
}

// A group's reduced list as its slice's list: the rows its destinations read.
void hand_over(const GlobalAdderTree& block, OutputRows& reduced, std::size_t first_slice,
               std::span<const std::uint64_t> bytes_read, OutputRows& list) {
  const std::size_t read = rows_read(block, reduced, first_slice, bytes_read);
  list.clear();
  if (read == reduced.size()) {
    std::swap(list, reduced);
  } else {
    list.append_rows_of(reduced, 0, read);
  }
}

}  // namespace

void run_global_adder_tree(const GlobalAdderTree& block, std::vector<OutputRows>& lists,
                           std::vector<OutputRows>& scratch) {
  const std::uint8_t depth = block.global_adder_tree_depth;
  if (depth == 0) return;
  const std::uint64_t group = checked_shl(std::uint64_t{1}, depth);
  const std::uint64_t num_groups = lists.size() / group;
  if (num_groups > 0) reduce_groups(lists, group, num_groups, operation(block));
  deal(block, lists, group, num_groups, scratch);
}

void run_global_adder_tree(const GlobalAdderTree& block, const ListProducer& produce,
                           std::span<const std::uint64_t> bytes_read, std::vector<OutputRows>& lists,
                           std::vector<OutputRows>& scratch) {
  const std::uint8_t depth = block.global_adder_tree_depth;
  if (depth == 0) {
    for_each_slice(lists.size(), [&](std::size_t s) {
      lists[s].clear();
      RowStore store(lists[s]);
      produce(s, store);
    });
    return;
  }
  const std::uint64_t group = checked_shl(std::uint64_t{1}, depth);
  const std::uint64_t num_groups = lists.size() / group;
  const std::size_t grouped = convert<std::size_t>(num_groups * group);
  const AdderTreeOperation op = operation(block);
  // One task per group, then one per slice of a trailing group.
  std::vector<FirstFailure> failures(convert<std::size_t>(num_groups));
  for_each_slice(convert<std::size_t>(num_groups) + (lists.size() - grouped), [&](std::size_t task) {
    if (task < num_groups) {
      const std::size_t first_slice = task * group;
      const ThreadGroupLists held(group);
      produce_group(produce, held.members(), op, first_slice, failures[task]);
      if (!failures[task].first()) hand_over(block, held.members()[0], first_slice, bytes_read, lists[first_slice]);
    } else {
      RowDrop drop;
      produce(grouped + (task - num_groups), drop);
    }
  });
  for (const FirstFailure& failure : failures) {
    if (failure.first()) failure.first()->report();
  }
  deal(block, lists, group, num_groups, scratch);
}

}  // namespace npu
