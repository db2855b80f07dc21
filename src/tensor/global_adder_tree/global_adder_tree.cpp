#include "tensor/global_adder_tree/global_adder_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "config/config.hpp"
#include "tensor/global_adder_tree/global_adder_tree_sfr.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim::tensor_unit::global_adder_tree";

void add_values(std::span<const std::int32_t> a, std::span<const std::uint8_t> a_made_up,
                std::span<const std::int32_t> b, std::span<const std::uint8_t> b_made_up, OutputRows::NewRow out) {
  for (std::size_t j = 0; j < out.values.size(); ++j) {
    const std::uint8_t made_up = a_made_up[j] | b_made_up[j];
    // The adder itself wraps; only a sum of two data values must fit.
    std::int32_t sum = 0;
    if (__builtin_add_overflow(a[j], b[j], &sum) && made_up == 0) fatal("attempt to add with overflow");
    out.values[j] = sum;
    out.made_up[j] = made_up;
  }
}

void max_values(std::span<const std::int32_t> a, std::span<const std::uint8_t> a_made_up,
                std::span<const std::int32_t> b, std::span<const std::uint8_t> b_made_up, OutputRows::NewRow out) {
  for (std::size_t j = 0; j < out.values.size(); ++j) {
    out.values[j] = std::max(a[j], b[j]);
    out.made_up[j] = a_made_up[j] | b_made_up[j];
  }
}

// The value-by-value combination of two lists into `out`, whose rows are
// replaced.
void combine_lists(const OutputRows& a, const OutputRows& b, AdderTreeOperation op, OutputRows& out) {
  assert_eq(a.size(), b.size());
  out.clear();
  out.reserve_rows(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    const std::span<const std::int32_t> a_row = a.row(k);
    const std::span<const std::int32_t> b_row = b.row(k);
    assert_eq(a_row.size(), b_row.size());
    const OutputRows::NewRow row = out.append_row(a_row.size());
    if (op == AdderTreeOperation::Add) {
      add_values(a_row, a.made_up(k), b_row, b.made_up(k), row);
    } else {
      max_values(a_row, a.made_up(k), b_row, b.made_up(k), row);
    }
  }
}

// Reduces a complete group of 2^depth lists into its first one. Round r pairs
// lists 2^r apart, which is the hardware's tree: the order of the sums
// decides which of them overflow. `spare` is scratch storage that circulates
// through the group's lists.
void reduce_group(std::span<OutputRows> group, AdderTreeOperation op, OutputRows& spare) {
  for (std::size_t stride = 1; stride < group.size(); stride *= 2) {
    for (std::size_t i = 0; i < group.size(); i += 2 * stride) {
      combine_lists(group[i], group[i + stride], op, spare);
      std::swap(group[i], spare);
    }
  }
}

void append_row(const OutputRows& from, std::size_t k, OutputRows& to) {
  const std::span<const std::int32_t> values = from.row(k);
  const OutputRows::NewRow row = to.append_row(values.size());
  std::ranges::copy(values, row.values.begin());
  std::ranges::copy(from.made_up(k), row.made_up.begin());
}

// Row k of the group's list goes to the slice k-th sequencer address past the
// group's first slice.
void distribute(const GlobalAdderTree& block, const OutputRows& reduced, std::uint64_t first_slice,
                std::vector<OutputRows>& slices) {
  StridedAddressGenerator<std::int8_t> addresses = sequencer(block);
  for (std::size_t k = 0; k < reduced.size(); ++k) {
    const std::optional<std::int64_t> address = addresses.wrapped();
    if (!address) return;
    const std::uint64_t destination = checked_add(static_cast<std::uint64_t>(*address), first_slice);
    append_row(reduced, k, at(slices, destination));
  }
}

}  // namespace

std::vector<OutputRows> run_global_adder_tree(const GlobalAdderTree& block, std::vector<OutputRows> lists) {
  const std::uint8_t depth = block.global_adder_tree_depth;
  if (depth == 0) return lists;
  const std::uint64_t group = checked_shl(std::uint64_t{1}, depth);
  const std::uint64_t num_groups = lists.size() / group;

  // Every list is reduced before any row moves, because a group may send
  // rows into the slices of the next one.
  std::vector<OutputRows> reduced;
  reduced.reserve(num_groups);
  if (num_groups > 0) {
    const AdderTreeOperation op = operation(block);
    OutputRows spare;
    for (std::uint64_t g = 0; g < num_groups; ++g) {
      const std::span<OutputRows> members = std::span(lists).subspan(g * group, group);
      reduce_group(members, op, spare);
      reduced.push_back(std::move(members[0]));
      // The scratch list's storage becomes that slice's result.
      members[0] = std::exchange(spare, OutputRows{});
    }
  }

  // The lists taken over become the results, their storage kept.
  for (OutputRows& list : lists) list.clear();
  lists.resize(global_config().num_slices);
  for (std::uint64_t g = 0; g < num_groups; ++g) distribute(block, reduced[g], checked_mul(g, group), lists);

  if (trace::enabled()) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      NPU_SPAN(span, trace::Level::Trace, "run_global_adder_tree", {"slice_index", i});
      NPU_TRACE(TRACE_TARGET, "[gat_out] {}", debug(lists[i]));
    }
  }
  return lists;
}

}  // namespace npu
