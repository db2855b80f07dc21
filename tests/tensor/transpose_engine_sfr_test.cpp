// The transpose engine's views of its SFR block.

#include "tensor/transpose_engine/transpose_engine_sfr.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TransposeEngine, EnabledExactlyWhenItProducesRows) {
  // Every field but fetch_out_rows is non-zero, so that field alone decides. The product 255 × 255
  // = 65025 shows that input_size does not wrap at eight bits.
  const npu::TransposeEngine idle{.fetch_in_row_width = 255, .fetch_in_rows = 255, .fetch_out_rows = 0, .reserved = 7};
  EXPECT_FALSE(npu::is_enabled(idle));
  EXPECT_EQ(npu::input_size(idle), 65025u);
  const npu::TransposeEngine running{.fetch_in_row_width = 0, .fetch_in_rows = 0, .fetch_out_rows = 1, .reserved = 0};
  EXPECT_TRUE(npu::is_enabled(running));
  EXPECT_EQ(npu::input_size(running), 0u);
}

}  // namespace
