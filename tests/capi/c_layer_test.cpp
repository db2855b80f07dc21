// What the C functions share: one error event per failure, none on success,
// the walk over the items of a list wait, and the refusals that abort.
#include "capi/c_layer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "device/captured_trace.hpp"
#include "device/subsystem_messages.hpp"
#include "npu/npu.h"
#include "support/subprocess.hpp"
#include "util/trace.hpp"

namespace npu {
namespace {

using testing::run_isolated;
using testing::run_traced;

constexpr const char* CAPI_ERROR = "ERROR npu_sim::capi: ";

DramAddress dram(std::uint64_t address) { return DramAddress::try_from(address).value(); }

// The events between one marker and the next, for each marker in order.
std::vector<std::string> between_markers(const std::string& output) {
  std::vector<std::string> parts;
  const std::string marker = "INFO test: call\n";
  std::size_t at = output.find(marker);
  while (at != std::string::npos) {
    const std::size_t begin = at + marker.size();
    at = output.find(marker, begin);
    parts.push_back(output.substr(begin, at == std::string::npos ? std::string::npos : at - begin));
  }
  return parts;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CLayerLog, EachFailureLogsOneErrorEventAndSuccessNone) {
  const std::uint32_t bulk = global_config().size_dram_bulk;
  const std::string misaligned_size = fmt::format("{} alignment is required.\n\nLocation:\n    src/", bulk);
  const struct {
    const char* expected;  // the start of the one error event, or null for none
  } calls[] = {
      {nullptr},
      {"AlignmentError { required: "},
      {"ConvertError"},
      {misaligned_size.c_str()},
      {"fail to complete wait_for_commit: the record array has room for no commit"},
      {"Any { .. }\n\nLocation:"},
      {"the device pointer is null\n\nLocation:"},
      {nullptr},
  };
  const testing::ChildResult child = run_traced([bulk] {
    ::Npu* npu = nullptr;
    if (create_npu(nullptr, &npu) != 0) std::abort();
    std::vector<std::uint8_t> bytes(64, 1);
    CommitRecord record;
    std::uint32_t count = 0;
    NPU_INFO("test", "call");
    (void)npu_write_to_dram(npu, 0, bytes.data(), 64);
    NPU_INFO("test", "call");
    (void)npu_write_to_dram(npu, 1, bytes.data(), 4);
    NPU_INFO("test", "call");
    (void)npu_write_to_sram(npu, 64, 0x08000000, bytes.data(), 64);
    NPU_INFO("test", "call");
    (void)npu_read_from_dram(npu, 0, bulk + 1, bytes.data());
    NPU_INFO("test", "call");
    (void)npu_wait_for_commit_all(npu, &record, 0, -1, &count);
    NPU_INFO("test", "call");
    (void)npu_write_to_sram(npu, 0, 0, bytes.data(), 8);
    NPU_INFO("test", "call");
    (void)npu_interrupt(nullptr);
    NPU_INFO("test", "call");
    (void)npu_read_from_sram(npu, 0, 0x00100000, 8, bytes.data());
    NPU_INFO("test", "call");
    destroy_npu(npu);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::vector<std::string> parts = between_markers(child.output);
  ASSERT_EQ(parts.size(), std::size(calls) + 1) << child.output;
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    if (calls[i].expected == nullptr) {
      EXPECT_EQ(occurrences(parts[i], CAPI_ERROR), 0u) << parts[i];
    } else {
      EXPECT_EQ(occurrences(parts[i], CAPI_ERROR), 1u) << parts[i];
      EXPECT_NE(parts[i].find(std::string(CAPI_ERROR) + calls[i].expected), std::string::npos) << parts[i];
    }
  }
}

class CLayerWait : public ::testing::Test {
 protected:
  CLayerWait() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~CLayerWait() override { destroy_npu(npu_); }

  // Items made by the NPU subsystem as a PE's and the host's messages would make them.
  using Item = std::variant<CommitToHost, RouterMessage>;
  void queue(const std::vector<Item>& items) {
    const Address<SubsystemMessage>& subsystem = npu_->device->subsystem();
    for (const Item& item : items) {
      ASSERT_TRUE(std::visit([&subsystem](auto message) { return subsystem.post(std::move(message)); }, item));
    }
    ASSERT_TRUE(subsystem.ask(ReadDram{dram(0), DramSize::try_from(std::uint64_t{0}).value()}));
  }

  ::Npu* npu_ = nullptr;
};

TEST_F(CLayerWait, InterruptAmongTheItemsEndsTheWalkAndDropsTheRest) {
  queue({CommitToHost{dram(64), 32}, RouterMessage::Interrupt, CommitToHost{dram(128), 32}});
  CommitRecord records[4] = {};
  records[1].address = 0xEE;
  std::uint32_t count = 0;
  EXPECT_EQ(npu_wait_for_commit_all(npu_, records, 4, -1, &count), 10);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(records[0].address, 64u);
  EXPECT_EQ(records[0].size, 32u);
  EXPECT_EQ(records[1].address, 0xEEu);
  EXPECT_EQ(npu_wait_for_commit(npu_, records, 0), 13);
}

TEST_F(CLayerWait, CommitsAreStoredInArrivalOrder) {
  queue({CommitToHost{dram(32), 64}, CommitToHost{dram(96), 32}, CommitToHost{dram(160), 0}});
  CommitRecord one{};
  EXPECT_EQ(npu_wait_for_commit(npu_, &one, -1), 0);
  EXPECT_EQ(one.address, 32u);
  EXPECT_EQ(one.size, 64u);
  CommitRecord records[4] = {};
  std::uint32_t count = 0;
  EXPECT_EQ(npu_wait_for_commit_all(npu_, records, 4, -1, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(records[0].address, 96u);
  EXPECT_EQ(records[1].address, 160u);
  EXPECT_EQ(records[1].size, 0u);
}

TEST_F(CLayerWait, CommitTooLargeForARecordIsRefusedWithoutWriting) {
  queue({CommitToHost{dram(32), std::uint64_t{1} << 32}, CommitToHost{dram(64), std::uint64_t{1} << 32}});
  CommitRecord record{7, 7};
  std::uint32_t count = 99;
  EXPECT_EQ(npu_wait_for_commit(npu_, &record, -1), 12);
  EXPECT_EQ(npu_wait_for_commit_all(npu_, &record, 1, -1, &count), 12);
  EXPECT_EQ(record.address, 7u);
  EXPECT_EQ(count, 99u);
}

TEST(CLayerLifecycle, DestroyingANullDeviceAborts) {
  const testing::ChildResult child = run_isolated([] { destroy_npu(nullptr); });
  EXPECT_EQ(child.signal, SIGABRT) << child.output;
  EXPECT_NE(child.output.find("assertion failed: !npu.is_null()"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace npu
