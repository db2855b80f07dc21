// DRAM ranges and host buffers through the C functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "device/host_buffers.hpp"
#include "npu/npu.h"
#include "support/captured_trace.hpp"

namespace npu {
namespace {

using testing::run_traced;

// Each test gets its own device, so its ranges start from an empty DRAM and the expected addresses
// can be given as exact multiples of the alignment.
class DramAllocation : public ::testing::Test {
 protected:
  DramAllocation() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~DramAllocation() override { destroy_npu(npu_); }

  // The start of a new range, or nothing when refused.
  std::optional<std::uint64_t> alloc(std::uint32_t size) {
    // A marker value that is no expected start, so a refused call that still wrote its result is
    // noticed.
    std::uint64_t address = 0xDEAD;
    const std::int32_t code = npu_dram_alloc(npu_, size, &address);
    if (code == 0) return address;
    // 18 is the only refusal accepted here. Another code fails the test but still comes back as
    // nothing.
    EXPECT_EQ(code, 18);
    EXPECT_EQ(address, 0xDEADu) << "a refused allocation wrote its out-parameter";
    return std::nullopt;
  }

  const std::uint64_t alignment_ = global_config().dram_alignment();
  ::Npu* npu_ = nullptr;
};

TEST_F(DramAllocation, FirstFitFromZeroReusesTheLowestGap) {
  const auto unit = static_cast<std::uint32_t>(alignment_);
  EXPECT_EQ(alloc(unit), 0u);
  EXPECT_EQ(alloc(unit), alignment_);
  npu_dram_free(npu_, 0);
  // The gap at 0 is taken although there is free room behind the second range.
  EXPECT_EQ(alloc(unit), 0u);
  // A size that is not a multiple of the alignment occupies the rounded-up size.
  EXPECT_EQ(alloc(unit + 1), 2 * alignment_);
  // The range before this one starts at unit 2 and takes units 2 and 3 for its unit + 1 bytes, so
  // the next free start is unit 4.
  EXPECT_EQ(alloc(1), 4 * alignment_);
  // A gap too small for the request is passed over.
  npu_dram_free(npu_, alignment_);
  // The request needs two units and the gap at unit 1 has only one, so it goes behind unit 4. The
  // one-unit request after it then fills the gap.
  EXPECT_EQ(alloc(unit + 1), 5 * alignment_);
  EXPECT_EQ(alloc(unit), alignment_);
}

TEST_F(DramAllocation, FullDramRefusesAndStaysUnchanged) {
  const std::uint64_t size_dram = global_config().size_dram;
  // The largest request rounded up to the alignment. With an alignment of 256, for example,
  // 4294967295 becomes 4294967296.
  const std::uint64_t largest = (std::uint64_t{UINT32_MAX} + alignment_ - 1) / alignment_ * alignment_;
  ASSERT_EQ(size_dram % largest, 0u) << "the test fills the DRAM with ranges of the largest size";
  // Each range must start exactly where the last one ended. The DRAM size is a multiple of the
  // range size, so no rest is left for the one-byte request below.
  for (std::uint64_t start = 0; start < size_dram; start += largest) EXPECT_EQ(alloc(UINT32_MAX), start);
  EXPECT_EQ(alloc(1), std::nullopt);
  EXPECT_EQ(alloc(UINT32_MAX), std::nullopt);
  // The refusals recorded nothing: the freed range is the only room.
  npu_dram_free(npu_, largest);
  EXPECT_EQ(alloc(static_cast<std::uint32_t>(alignment_)), largest);
  // The small range at the start of the gap leaves it one alignment unit short of the largest
  // size.
  EXPECT_EQ(alloc(UINT32_MAX), std::nullopt);
}

TEST_F(DramAllocation, FreeOfAnAddressThatStartsNoRangeChangesNothing) {
  const auto unit = static_cast<std::uint32_t>(alignment_);
  ASSERT_EQ(alloc(2 * unit), 0u);
  ASSERT_EQ(alloc(unit), 2 * alignment_);
  const std::uint64_t bulk = global_config().size_dram_bulk;
  // The list mixes an address off the alignment, addresses inside the two ranges and one beyond
  // them. Only the exact start of a range may free it.
  for (const std::uint64_t address : {std::uint64_t{1}, bulk, alignment_, 2 * alignment_ + bulk, 64 * alignment_}) {
    npu_dram_free(npu_, address);
  }
  EXPECT_EQ(alloc(unit), 3 * alignment_);
  npu_dram_free(npu_, 2 * alignment_);
  // The second free finds no range at this address. Afterwards unit 2 can be handed out once, and
  // the next request gets unit 4 because unit 3 is still taken.
  npu_dram_free(npu_, 2 * alignment_);
  EXPECT_EQ(alloc(unit), 2 * alignment_);
  EXPECT_EQ(alloc(unit), 4 * alignment_);
}

TEST(DramAllocationLog, EachRefusalLogsOneErrorEventWithItsText) {
  const std::uint64_t alignment = global_config().dram_alignment();
  const std::uint64_t size_dram = global_config().size_dram;
  const std::uint64_t largest = (std::uint64_t{UINT32_MAX} + alignment - 1) / alignment * alignment;
  // The refusal names the end the range would have needed.
  const std::string out_of_memory =
      fmt::format("Out of memory (requested: {}, capacity: {})", size_dram + largest, size_dram);
  const std::vector<std::string> expected = {
      "empty allocation is not allowed\n\nLocation:",
      out_of_memory,
      "the device pointer is null\n\nLocation:",
      "AlignmentError { required: ",
      "invalid memory address: ",
      "",
  };
  const testing::ChildResult child = run_traced([] {
    ::Npu* npu = nullptr;
    if (create_npu(nullptr, &npu) != 0) std::abort();
    std::uint64_t address = 0;
    NPU_INFO("test", "call");
    (void)npu_dram_alloc(npu, 0, &address);
    NPU_INFO("test", "call");
    // Fills the DRAM until the first refusal. The successful calls log no error, so this part
    // holds one error event however many ranges fit.
    while (npu_dram_alloc(npu, UINT32_MAX, &address) == 0) {
    }
    NPU_INFO("test", "call");
    (void)npu_dram_alloc(nullptr, 64, &address);
    NPU_INFO("test", "call");
    // npu_dram_free returns no code, so its refusals can be checked only through the log. This
    // address is off the alignment; the next one is aligned but starts no range.
    npu_dram_free(npu, 1);
    NPU_INFO("test", "call");
    npu_dram_free(npu, global_config().dram_alignment() * 3);
    NPU_INFO("test", "call");
    void* buffer = nullptr;
    if (npu_buffer_alloc(64, &buffer) != 0) std::abort();
    npu_buffer_free(buffer);
    npu_buffer_free(buffer);
    NPU_INFO("test", "call");
    destroy_npu(npu);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  testing::expect_capi_errors(child.output, expected);
}

TEST(HostBuffer, IsAlignedUsableAndReleasedOnce) {
  // The sizes lie on both sides of the 4096-byte alignment. Size 0 must also give a real pointer
  // that can be freed.
  for (const std::uint32_t size : {0u, 1u, 4095u, 4096u, 4097u, 1u << 20}) {
    SCOPED_TRACE(size);
    void* buffer = nullptr;
    ASSERT_EQ(npu_buffer_alloc(size, &buffer), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 4096, 0u);
    // Every requested byte belongs to the buffer (the sanitizer build checks it).
    std::memset(buffer, 0xA5, size);
    EXPECT_TRUE(host_buffer_is_live(buffer));
    npu_buffer_free(buffer);
    EXPECT_FALSE(host_buffer_is_live(buffer));
    // A second free of the same pointer must be ignored, not passed on to the allocator.
    npu_buffer_free(buffer);
  }
}

TEST(HostBuffer, PointersItDidNotHandOutAreIgnored) {
  void* kept = nullptr;
  ASSERT_EQ(npu_buffer_alloc(64, &kept), 0);
  int on_stack = 0;
  npu_buffer_free(&on_stack);
  npu_buffer_free(nullptr);
  // A pointer into a live buffer does not free it; only the address that was handed out does.
  npu_buffer_free(static_cast<char*>(kept) + 1);
  EXPECT_TRUE(host_buffer_is_live(kept));
  npu_buffer_free(kept);
}

TEST(HostBuffer, OutlivesTheDeviceAndDistinctBuffersDoNotOverlap) {
  ::Npu* npu = nullptr;
  ASSERT_EQ(create_npu(nullptr, &npu), 0);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(npu_buffer_alloc(4096, &first), 0);
  ASSERT_EQ(npu_buffer_alloc(4096, &second), 0);
  destroy_npu(npu);
  EXPECT_TRUE(host_buffer_is_live(first));
  // The order of the two buffers is not known, and subtracting pointers to different objects is
  // undefined. The addresses are therefore compared as integers, and the smaller is taken from the
  // larger so the unsigned result cannot wrap.
  const auto distance = reinterpret_cast<std::uintptr_t>(first) > reinterpret_cast<std::uintptr_t>(second)
                            ? reinterpret_cast<std::uintptr_t>(first) - reinterpret_cast<std::uintptr_t>(second)
                            : reinterpret_cast<std::uintptr_t>(second) - reinterpret_cast<std::uintptr_t>(first);
  EXPECT_GE(distance, 4096u);
  npu_buffer_free(first);
  npu_buffer_free(second);
}

TEST(HostBuffer, OversizedLayoutIsRefused) {
  // The first size is the smallest that rounds up to 2^63 at an alignment of 4096, since 2^63 -
  // 4096 is itself a multiple. Rounding up UINT64_MAX would overflow 64 bits.
  for (const std::uint64_t size : {(std::uint64_t{1} << 63) - 4095, std::uint64_t{1} << 63, UINT64_MAX}) {
    EXPECT_FALSE(host_buffer_alloc(size).has_value()) << size;
  }
}

}  // namespace
}  // namespace npu
