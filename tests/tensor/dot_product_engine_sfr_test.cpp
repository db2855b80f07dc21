// The dot-product engine's views of its SFR block: its operations, its step
// schedule and its indexers.

#include "tensor/dot_product_engine/dot_product_engine_sfr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "support/drain.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::AdderTreeOperation;
using npu::DpeOperation;

using npu::testing::drain_wrapped;
using npu::testing::fatal_message;

// Fills SFR blocks by hand and checks what the free functions in npu derive from them: decoded
// operations, step periods and generated addresses. The limits drive both the step counter and the
// indexers, while the MAC row count sets the modulus that accumulator indices wrap by. Most tests
// reuse one block and change a field or two between checks, so a check depends on the assignments
// before it. Settings that cannot be honoured are expected to end in a fatal error, whose text is
// compared.
TEST(SfrEnumerations, DotProductEngineOperationsDecodeTheirCodesAndRefuseTheRest) {
  npu::DotProductEngine dpe;
  dpe.local_adder_tree_operation = 1;
  dpe.operation = 6;
  EXPECT_EQ(npu::local_adder_tree_operation(dpe), AdderTreeOperation::Max);
  // Code 6 decodes without an error here; it is executing a block with it that is fatal.
  EXPECT_EQ(npu::operation(dpe), DpeOperation::Unassigned);
  dpe.local_adder_tree_operation = 2;
  dpe.operation = 7;
  EXPECT_EQ(fatal_message([&] { (void)npu::local_adder_tree_operation(dpe); }),
            "invalid local adder tree operation: 2");
  EXPECT_EQ(fatal_message([&] { (void)npu::operation(dpe); }), "invalid dpe operation: 7");
}

TEST(DpeStepCounter, PeriodsAreProductsOfTheLeadingLimits) {
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {2, 3, 4, 1, 1, 1, 1, 1};
  dpe.pop_dim = 2;
  dpe.shift_dim = 1;
  // Periods multiply the limits before a dimension: 2 * 3 = 6 for pop_dim 2, and 2 for shift_dim
  // 1. The counter points at the block, so the block must outlive it.
  const npu::DpeStepCounter counter = npu::step_counter(dpe);
  EXPECT_EQ(counter, (npu::DpeStepCounter{.index = 0, .total = 24, .pop_period = 6, .shift_period = 2, .block = &dpe}));
  EXPECT_EQ(npu::iteration_count(dpe), 24u);
  // The trailing limits from pop_dim on.
  EXPECT_EQ(npu::pop_interval(dpe), 4u);

  // The edges of the range: no leading limits give the empty product 1, and all eight give the
  // full 24. The pop interval mirrors this, since it multiplies the limits from pop_dim on.
  dpe.pop_dim = 0;
  dpe.shift_dim = 8;
  EXPECT_EQ(npu::step_counter(dpe).pop_period, 1u);
  EXPECT_EQ(npu::step_counter(dpe).shift_period, 24u);
  EXPECT_EQ(npu::pop_interval(dpe), 24u);
  dpe.pop_dim = 8;
  EXPECT_EQ(npu::pop_interval(dpe), 1u);
}

TEST(DpeStepCounter, DimensionsBeyondTheEightLimitsAreFatal) {
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {1, 1, 1, 1, 1, 1, 1, 1};
  dpe.pop_dim = 9;
  EXPECT_EQ(fatal_message([&] { (void)npu::pop_interval(dpe); }),
            "range start index 9 out of range for slice of length 8");
  EXPECT_EQ(fatal_message([&] { (void)npu::step_counter(dpe); }),
            "range end index 9 out of range for slice of length 8");
  // pop_dim goes back in range so that shift_dim alone causes the next failure.
  dpe.pop_dim = 0;
  dpe.shift_dim = 9;
  EXPECT_EQ(fatal_message([&] { (void)npu::indexers(dpe); }), "range end index 9 out of range for slice of length 8");
  dpe.shift_dim = 0;
  // Four factors of 65535 still fit in 64 bits; the fifth takes the product to about 2^80.
  dpe.iter_seq_limits = {65535, 65535, 65535, 65535, 65535, 1, 1, 1};
  EXPECT_EQ(fatal_message([&] { (void)npu::iteration_count(dpe); }), "attempt to multiply with overflow");
}

TEST(DpeIndexers, AllLimitsOneGiveOneStepAtTheBases) {
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {1, 1, 1, 1, 1, 1, 1, 1};
  dpe.mac_rows = 1;
  dpe.reg_indexer_base = 65535;
  dpe.acc_indexer_base = 3;
  // With a limit of 1 the dimension's index stays 0, so the negative stride is never applied.
  dpe.reg_indexer_strides = {-1, 0, 0, 0, 0, 0, 0, 0};
  npu::DpeIndexers indexers = npu::indexers(dpe);
  EXPECT_EQ(indexers.step_counter,
            (npu::DpeStepCounter{.index = 0, .total = 1, .pop_period = 1, .shift_period = 1, .block = &dpe}));
  EXPECT_EQ(drain_wrapped(indexers.reg_indexer), (std::vector<std::int64_t>{65535}));
  EXPECT_EQ(drain_wrapped(indexers.acc_indexer), (std::vector<std::int64_t>{3}));
}

TEST(DpeIndexers, AccumulatorIndexWrapsIntoTheWindowOfItsRowGroup) {
  // The default MAC array has 4 rows of 4 accumulator entries: a group of
  // 2 rows has a window of 8 entries.
  ASSERT_EQ(npu::global_config().mac_height, 4u);
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {4, 1, 1, 1, 1, 1, 1, 1};
  dpe.acc_indexer_base = 2;
  dpe.acc_indexer_strides = {3, 0, 0, 0, 0, 0, 0, 0};
  dpe.mac_rows = 2;
  auto wrapped = npu::acc_indexer(dpe);
  EXPECT_EQ(wrapped.wrap_modulus(), 8);
  // The raw indices are 2, 5, 8 and 11; modulo 8 the last two become 0 and 3.
  EXPECT_EQ(drain_wrapped(wrapped), (std::vector<std::int64_t>{2, 5, 0, 3}));

  dpe.acc_indexer_base = 0;
  dpe.acc_indexer_strides = {-1, 0, 0, 0, 0, 0, 0, 0};
  auto backwards = npu::acc_indexer(dpe);
  // Wrapping must give a non-negative remainder: -1 becomes 7, whereas the C++ % operator would
  // leave it at -1.
  EXPECT_EQ(drain_wrapped(backwards), (std::vector<std::int64_t>{0, 7, 6, 5}));

  // More rows than the array has: no window, so a negative index is fatal.
  dpe.mac_rows = 5;
  auto unwrapped = npu::acc_indexer(dpe);
  // Integer division gives 4 / 5 = 0 row groups, and a modulus of 0 means no wrapping.
  EXPECT_EQ(unwrapped.wrap_modulus(), 0);
  (void)unwrapped.wrapped();
  // The call before took the base, 0, so this one reaches 0 - 1.
  EXPECT_EQ(fatal_message([&] { (void)unwrapped.wrapped(); }), "generated address(-1) should be positive.");

  dpe.mac_rows = 0;
  EXPECT_EQ(fatal_message([&] { (void)npu::acc_indexer(dpe); }), "attempt to divide by zero");
}

TEST(DpeIndexersOnVeltrina, WindowFollowsTheMacArrayHeight) {
  // The accumulator test above needs a height of 4, so the two cannot pass under the same
  // configuration.
  ASSERT_EQ(npu::global_config().mac_height, 8u);
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {1, 1, 1, 1, 1, 1, 1, 1};
  dpe.mac_rows = 2;
  // 8 / 2 = 4 groups of 4 entries give 16; 8 rows leave one group of 4, and 9 leave none.
  EXPECT_EQ(npu::acc_indexer(dpe).wrap_modulus(), 16);
  dpe.mac_rows = 8;
  EXPECT_EQ(npu::acc_indexer(dpe).wrap_modulus(), 4);
  dpe.mac_rows = 9;
  EXPECT_EQ(npu::acc_indexer(dpe).wrap_modulus(), 0);
}

}  // namespace
