// The commit sequencer's views of its SFR block: its walk and the slices it
// enables.

#include "tensor/commit_sequencer/commit_sequencer_sfr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/drain.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::testing::drain;
using npu::testing::fatal_message;

// The base 0xFFFFFFFF stays 4294967295 instead of becoming -1, while the stride keeps its sign:
// 4294967295 - 2147483648 = 2147483647.
TEST(SfrSequencers, CommitSequencerWidensItsBaseWithoutSignAndItsStridesWithSign) {
  npu::CommitSequencer commit;
  commit.base = 0xFFFFFFFF;
  commit.limits = {2, 1, 1, 1, 1, 1, 1, 1};
  commit.strides = {-2147483647 - 1, 0, 0, 0, 0, 0, 0, 0};
  auto commit_walk = npu::sequencer(commit);
  EXPECT_EQ(drain(commit_walk), (std::vector<std::int64_t>{4294967295, 2147483647}));
}

// Slice 35 is bit 3 of word 1, as 35 = 32 + 3. Index 255 is still answered, and 256 is fatal
// rather than reported as disabled.
TEST(CommitSequencer, TellsEnabledSlicesFromItsBitmap) {
  npu::CommitSequencer commit;
  commit.slice_enable_bitmap_mask.words[1] = 1u << 3;
  EXPECT_TRUE(npu::is_slice_enabled(commit, 35));
  EXPECT_FALSE(npu::is_slice_enabled(commit, 34));
  EXPECT_FALSE(npu::is_slice_enabled(commit, 255));
  EXPECT_EQ(fatal_message([&] { (void)npu::is_slice_enabled(commit, 256); }),
            "assertion failed: slice_idx < MAX_NUM_OF_SLICES");
}

}  // namespace
