// The global adder tree's views of its SFR block: its walk and its operation.

#include "tensor/global_adder_tree/global_adder_tree_sfr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/drain.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::testing::drain;
using npu::testing::fatal_message;

TEST(SfrSequencers, GlobalAdderTreeWidensItsBaseWithoutSignAndItsStridesWithSign) {
  npu::GlobalAdderTree gat;
  gat.base = 255;
  // The unused dimensions need a limit of 1, since a limit of 0 would leave the walk without
  // addresses.
  gat.limits = {2, 3, 1, 1, 1, 1, 1, 1};
  gat.strides = {-1, -128, 0, 0, 0, 0, 0, 0};
  auto gat_walk = npu::sequencer(gat);
  // The first dimension runs fastest: 255, 254, then from 255 - 128 = 127, then from 255 - 256 =
  // -1. A sign-extended base would start at -1 instead.
  EXPECT_EQ(drain(gat_walk), (std::vector<std::int64_t>{255, 254, 127, 126, -1, -2}));
}

TEST(SfrEnumerations, GlobalAdderTreeOperationDecodesItsCodesAndRefusesTheRest) {
  npu::GlobalAdderTree gat;
  EXPECT_EQ(npu::operation(gat), npu::AdderTreeOperation::Add);
  // Storing the code fails nothing; the refusal comes when it is decoded.
  gat.global_adder_tree_operation = 2;
  EXPECT_EQ(fatal_message([&] { (void)npu::operation(gat); }), "invalid global adder tree operation: 2");
}

}  // namespace
