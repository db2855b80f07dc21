#include "tensor/global_adder_tree/global_adder_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Values [begin, end) of `b` into those of `a`, in place. A sum of two data
// values must fit; the adder itself wraps. Where neither list carries marks
// the values run as one vector loop and the check is made once at the end.
void combine(AdderTreeOperation op, OutputRows& a, const OutputRows& b, std::size_t begin, std::size_t end) {
  std::int32_t* const x = a.values().data();
  const std::int32_t* const y = b.values().data();
  if (a.made_up_bits().empty() && b.made_up_bits().empty()) {
    if (op == AdderTreeOperation::Add) {
      std::int32_t overflow = 0;
      for (std::size_t j = begin; j < end; ++j) {
        const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[j]) + static_cast<std::uint32_t>(y[j]));
        overflow |= (x[j] ^ sum) & (y[j] ^ sum);
        x[j] = sum;
      }
      if (overflow < 0) fatal("attempt to add with overflow");
    } else {
      for (std::size_t j = begin; j < end; ++j) x[j] = std::max(x[j], y[j]);
    }
    return;
  }
  const std::span<std::uint64_t> a_marks = a.writable_made_up_bits();
  const std::span<const std::uint64_t> b_marks = b.made_up_bits();
  for (std::size_t j = begin; j < end; ++j) {
    const bool made_up = mark_at(a_marks, j) || (!b_marks.empty() && mark_at(b_marks, j));
    if (op == AdderTreeOperation::Add) {
      std::int32_t sum = 0;
      if (__builtin_add_overflow(x[j], y[j], &sum) && !made_up) fatal("attempt to add with overflow");
      x[j] = sum;
    } else {
      x[j] = std::max(x[j], y[j]);
    }
    if (made_up) set_mark(a_marks, j);
  }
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

// The reduction of a group whose lists differ in shape, combination by
// combination and row by row as the hardware meets them, up to the first
// pair that does not match, which is fatal.
void reduce_checked(std::span<OutputRows> group, AdderTreeOperation op) {
  for (std::size_t stride = 1; stride < group.size(); stride *= 2) {
    for (std::size_t i = 0; i < group.size(); i += 2 * stride) {
      OutputRows& a = group[i];
      const OutputRows& b = group[i + stride];
      assert_eq(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        assert_eq(a.row(k).size(), b.row(k).size());
        combine(op, a, b, a.row_start(k), a.row_start(k + 1));
      }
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

}  // namespace

void run_global_adder_tree(const GlobalAdderTree& block, std::vector<OutputRows>& lists,
                           std::vector<OutputRows>& scratch) {
  const std::uint8_t depth = block.global_adder_tree_depth;
  if (depth == 0) return;
  const std::uint64_t group = checked_shl(std::uint64_t{1}, depth);
  const std::uint64_t num_groups = lists.size() / group;
  if (num_groups > 0) reduce_groups(lists, group, num_groups, operation(block));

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

}  // namespace npu
