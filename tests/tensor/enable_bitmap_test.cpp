// The ExecuteTensorUnit enable bitmap: which operation it selects, its stage
// bits and its text.

#include "tensor/enable_bitmap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "util/debug.hpp"

namespace {

using npu::EnableBitmap;

// Checks that an enable bitmap picks one operation from overlapping masks, reports single stage
// bits and prints itself in binary. The cases overlap: 0x6B also contains all the bits of 0x63 and
// 0x23, so only the order of the checks makes it a GatOperation.
TEST(EnableBitmap, TheFirstMatchingMaskInTheFixedOrderChoosesTheOperation) {
  using Operation = EnableBitmap::Operation;
  struct Case {
    std::uint32_t value;
    std::optional<Operation> operation;
  } cases[] = {
      // 0x2F holds both the execute and the adder-tree mask: execute wins.
      {0x2F, Operation::Execute},
      {0x07, Operation::Execute},
      {0x2B, Operation::GatOperation},
      {0x6B, Operation::GatOperation},
      {0x63, Operation::VectorOperation},
      {0x23, Operation::Transpose},
      {0x1FFFF23, Operation::Transpose},
      {0x03, std::nullopt},
      {0x60, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EnableBitmap(c.value).operation(), c.operation) << c.value;
  // The predicates test their masks independently, so several hold at once where operation() picks
  // one. 0x2F lacks bit 0x40 of 0x63, hence no vector operation.
  const EnableBitmap both(0x2F);
  EXPECT_TRUE(both.is_execute());
  EXPECT_TRUE(both.is_gat_operation());
  EXPECT_FALSE(both.is_vector_operation());
  EXPECT_TRUE(both.is_transpose());
}

TEST(EnableBitmap, StageBitsAndText) {
  const EnableBitmap bitmap(0x6B);
  EXPECT_TRUE(bitmap.has(EnableBitmap::GLOBAL_ADDER_TREE));
  EXPECT_FALSE(bitmap.has(EnableBitmap::TRANSPOSE_ENGINE));
  EXPECT_TRUE(bitmap.has(EnableBitmap::DPE_OUTPUT));
  EXPECT_TRUE(bitmap.has(EnableBitmap::VECTOR_ENGINE));
  // Six binary digits are a minimum width, not a limit: 0x63 needs seven and keeps them.
  EXPECT_EQ(npu::display_string(EnableBitmap(0x03)), "0b000011");
  EXPECT_EQ(npu::display_string(EnableBitmap(0x07)), "0b000111");
  EXPECT_EQ(npu::display_string(EnableBitmap(0x63)), "0b1100011");
  EXPECT_EQ(npu::display_string(EnableBitmap(0)), "0b000000");
  EXPECT_EQ(fmt::format("invalid enable bitmap({})", EnableBitmap(0x40)), "invalid enable bitmap(0b1000000)");
}

}  // namespace
