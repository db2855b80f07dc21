/*
 * Renders accumulator rows as debug text; the string form wraps the list form, which visits rows
 * in index order.
 */
#include "tensor/dot_product_engine/dpe_state.hpp"

namespace npu {

void debug_fmt(DebugOut& out, const AccumulatorRowView& row) {
  out.debug_struct("AccumulatorRow").field("counter", row.counter).field("acc", row.acc).finish();
}

void debug_accumulators(DebugOut& out, const DpeState& state) {
  DebugList rows = out.debug_list();
  for (std::size_t row = 0; row < state.num_rows(); ++row) {
    // The view borrows the row's lanes from the state but copies its counter.
    rows.entry(AccumulatorRowView{state.counter(row), state.acc(row)});
  }
  rows.finish();
}

std::string accumulators_debug_string(const DpeState& state) {
  std::string text;
  DebugOut out(text, false);
  debug_accumulators(out, state);
  return text;
}

}  // namespace npu
