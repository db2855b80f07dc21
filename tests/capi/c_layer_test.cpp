// What the C functions share: one error event per failure, none on success,
// the walk over the items of a list wait, and the refusals that abort.
#include "capi/c_layer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "device/subsystem_messages.hpp"
#include "npu/npu.h"
#include "support/captured_trace.hpp"
#include "support/subprocess.hpp"
#include "util/trace.hpp"

namespace npu {
namespace {

using testing::count_lines;
using testing::run_traced;

constexpr const char* CAPI_ERROR = "ERROR npu_sim::capi: ";

DramAddress dram(std::uint64_t address) { return DramAddress::try_from(address).value(); }

// The events between one marker and the next, for each marker in order.
std::vector<std::string> between_markers(const std::string& output) {
  // Text before the first marker is dropped, and the last part runs to the end of the output, so n
  // markers give n parts. A part is empty when nothing was printed between two markers.
  std::vector<std::string> parts;
  const std::string marker = "INFO test: call\n";
  std::size_t at = output.find(marker);
  while (at != std::string::npos) {
    const std::size_t begin = at + marker.size();
    // Searching from just behind the current marker finds where this part ends, and the same
    // position then starts the next round.
    at = output.find(marker, begin);
    parts.push_back(output.substr(begin, at == std::string::npos ? std::string::npos : at - begin));
  }
  return parts;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character further on, not behind the match, so overlapping matches
  // would count too.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CLayerLog, EachFailureLogsOneErrorEventAndSuccessNone) {
  const std::uint32_t bulk = global_config().size_dram_bulk;
  // Kept in a named string because the table below holds only its c_str() pointer, which must stay
  // valid until the comparisons at the end of the test.
  const std::string misaligned_size = fmt::format("{} alignment is required.\n\nLocation:\n    src/", bulk);
  // Entry i belongs to the i-th marked call in the child below. Adding, removing or moving a call
  // means doing the same here.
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
    // An abort in the child cannot fail a gtest assertion here directly. It shows up as a nonzero
    // exit code, which the parent checks before it reads the output.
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
    // This ninth marker closes the part of the eighth call. Whatever destroy_npu logs falls into a
    // part of its own, which the loop below does not look at.
    NPU_INFO("test", "call");
    destroy_npu(npu);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::vector<std::string> parts = between_markers(child.output);
  // Eight calls and the closing marker give nine parts. Checking this first keeps parts[i] within
  // bounds in the loop.
  ASSERT_EQ(parts.size(), std::size(calls) + 1) << child.output;
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    if (calls[i].expected == nullptr) {
      EXPECT_EQ(occurrences(parts[i], CAPI_ERROR), 0u) << parts[i];
    } else {
      // The count and the search work together: exactly one error event, and its message starts
      // with the expected text right behind the prefix.
      EXPECT_EQ(occurrences(parts[i], CAPI_ERROR), 1u) << parts[i];
      EXPECT_NE(parts[i].find(std::string(CAPI_ERROR) + calls[i].expected), std::string::npos) << parts[i];
    }
  }
}

// Gives each test a fresh device and puts items straight into its subsystem, so the waits can be
// tested without loading and running a task program.
class CLayerWait : public ::testing::Test {
 protected:
  CLayerWait() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~CLayerWait() override { destroy_npu(npu_); }

  // Items made by the NPU subsystem as a PE's and the host's messages would make them.
  using Item = std::variant<CommitToHost, RouterMessage>;
  // A failed ASSERT leaves only this helper, not the test that called it. The test would then go
  // on to its waits with items missing.
  void queue(const std::vector<Item>& items) {
    const Address<SubsystemMessage>& subsystem = npu_->device->subsystem();
    for (const Item& item : items) {
      // The items are const, so the visitor takes its message by value and moves that copy into
      // the post.
      ASSERT_TRUE(std::visit([&subsystem](auto message) { return subsystem.post(std::move(message)); }, item));
    }
    // A request that needs an answer follows the posts, so the test goes on only after the
    // subsystem has replied.
    ASSERT_TRUE(subsystem.ask(ShareDram{}));
  }

  ::Npu* npu_ = nullptr;
};

TEST_F(CLayerWait, InterruptAmongTheItemsEndsTheWalkAndDropsTheRest) {
  queue({CommitToHost{dram(64), 32}, RouterMessage::Interrupt, CommitToHost{dram(128), 32}});
  CommitRecord records[4] = {};
  // A marker value in the second record shows whether the walk writes a record for the interrupt
  // or for the commit behind it.
  records[1].address = 0xEE;
  std::uint32_t count = 0;
  EXPECT_EQ(npu_wait_for_commit_all(npu_, records, 4, -1, &count), 10);
  // The count covers all three items taken, though only the commit before the interrupt was
  // stored: records[0] holds address 64 and records[1] keeps its marker.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(records[0].address, 64u);
  EXPECT_EQ(records[0].size, 32u);
  EXPECT_EQ(records[1].address, 0xEEu);
  // With a time-out of 0 the wait returns at once. Code 13 shows that the commit to address 128
  // was dropped with the rest and not left for a later wait.
  EXPECT_EQ(npu_wait_for_commit(npu_, records, 0), 13);
}

TEST_F(CLayerWait, CommitsAreStoredInArrivalOrder) {
  queue({CommitToHost{dram(32), 64}, CommitToHost{dram(96), 32}, CommitToHost{dram(160), 0}});
  CommitRecord one{};
  // The single wait takes just the oldest commit, so the list wait below finds the other two, at
  // 96 and 160.
  EXPECT_EQ(npu_wait_for_commit(npu_, &one, -1), 0);
  EXPECT_EQ(one.address, 32u);
  EXPECT_EQ(one.size, 64u);
  CommitRecord records[4] = {};
  std::uint32_t count = 0;
  EXPECT_EQ(npu_wait_for_commit_all(npu_, records, 4, -1, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(records[0].address, 96u);
  EXPECT_EQ(records[1].address, 160u);
  // A commit of size 0 is an ordinary item: it takes up a record and is counted.
  EXPECT_EQ(records[1].size, 0u);
}

TEST_F(CLayerWait, CommitTooLargeForARecordIsRefusedWithoutWriting) {
  // A size of 2^32 is one more than 32 bits can hold and would be cut to 0. Two such commits are
  // queued so that each of the two waits, which have no time limit, meets one.
  queue({CommitToHost{dram(32), std::uint64_t{1} << 32}, CommitToHost{dram(64), std::uint64_t{1} << 32}});
  CommitRecord record{7, 7};
  std::uint32_t count = 99;
  EXPECT_EQ(npu_wait_for_commit(npu_, &record, -1), 12);
  EXPECT_EQ(npu_wait_for_commit_all(npu_, &record, 1, -1, &count), 12);
  EXPECT_EQ(record.address, 7u);
  EXPECT_EQ(count, 99u);
}

TEST(CLayerLifecycle, DestroyingANullDeviceLogsAndDoesNothing) {
  const testing::ChildResult child = run_traced([] {
    NPU_INFO("test", "call");
    // The function returns nothing, so the log is the only place where the refusal can be seen.
    destroy_npu(nullptr);
    NPU_INFO("test", "call");
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  testing::expect_capi_errors(child.output, {"the device pointer is null"});
}

// The fp32 functions have no code: theirs is the output word, which stays as it was.
constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;
// The bit pattern of 1.0 in single precision. At namespace scope its address can be used in the
// captureless lambdas below.
constexpr std::uint32_t ONE = 0x3F800000;

// Returns the output word as a signed number to fit the table's result column. An untouched word
// becomes -559038737, and the expected values go through the same cast.
std::int32_t fp32_output(void (*model)(std::uint32_t*)) {
  std::uint32_t z = UNTOUCHED;
  model(&z);
  return static_cast<std::int32_t>(z);
}

TEST(CLayerNullPointers, AreRefusedWithTheFunctionsCodeOneErrorAndNothingWritten) {
  // The calls are plain function pointers, so the lambdas must capture nothing. The device comes
  // in as an argument because it exists only in the child.
  const struct {
    const char* name;
    std::int32_t (*call)(::Npu* npu);
    std::int32_t expected;
    const char* error;
  } cases[] = {
      {"create_npu", [](::Npu*) { return create_npu(nullptr, nullptr); }, 23, "the out pointer is null"},
      {"npu_get_config", [](::Npu* npu) { return npu_get_config(npu, nullptr); }, 23, "the out pointer is null"},
      {"npu_dram_alloc", [](::Npu* npu) { return npu_dram_alloc(npu, 64, nullptr); }, 18, "the out pointer is null"},
      {"npu_buffer_alloc", [](::Npu*) { return npu_buffer_alloc(64, nullptr); }, 19, "the out pointer is null"},
      {"npu_read_pc", [](::Npu* npu) { return npu_read_pc(npu, 0, nullptr); }, 23, "the out pointer is null"},
      {"npu_get_param", [](::Npu* npu) { return npu_get_param(npu, nullptr); }, 23, "the param pointer is null"},
      {"fp32_divide_model a",
       [](::Npu*) { return fp32_output([](std::uint32_t* z) { fp32_divide_model(nullptr, &ONE, z); }); },
       static_cast<std::int32_t>(UNTOUCHED), "the a pointer is null"},
      {"fp32_divide_model b",
       [](::Npu*) { return fp32_output([](std::uint32_t* z) { fp32_divide_model(&ONE, nullptr, z); }); },
       static_cast<std::int32_t>(UNTOUCHED), "the b pointer is null"},
      {"fp32_divide_model z",
       [](::Npu*) {
         // Without an output word there is nothing to compare. The fixed 0 only fills the column,
         // and the logged error is the real check.
         fp32_divide_model(&ONE, &ONE, nullptr);
         return 0;
       },
       0, "the z pointer is null"},
      {"fp32_sqrt_model a", [](::Npu*) { return fp32_output([](std::uint32_t* z) { fp32_sqrt_model(nullptr, z); }); },
       static_cast<std::int32_t>(UNTOUCHED), "the a pointer is null"},
      {"fp32_sqrt_model z",
       [](::Npu*) {
         fp32_sqrt_model(&ONE, nullptr);
         return 0;
       },
       0, "the z pointer is null"},
  };
  const testing::ChildResult child = run_traced([&cases] {
    ::Npu* npu = nullptr;
    if (create_npu(nullptr, &npu) != 0) std::abort();
    for (const auto& c : cases) {
      NPU_INFO("test", "call");
      // The results reach the parent as printed text, one "name: code" line per case, which is why
      // the names must be unique.
      std::printf("%s: %d\n", c.name, c.call(npu));
    }
    NPU_INFO("test", "call");
    // The refused allocation took no range: the first one still starts at 0.
    std::uint64_t address = 1;
    // The call stands in its own statement because the order in which printf's arguments are
    // evaluated is unspecified: address could otherwise be read before it is written. It starts at
    // 1 so that a 0 must come from the call.
    const std::int32_t code = npu_dram_alloc(npu, 64, &address);
    std::printf("first range at %d: %llu\n", code, static_cast<unsigned long long>(address));
    destroy_npu(npu);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  std::vector<std::string> errors;
  for (const auto& c : cases) {
    EXPECT_EQ(count_lines(child.output, fmt::format("{}: {}", c.name, c.expected)), 1) << child.output;
    errors.emplace_back(c.error);
  }
  testing::expect_capi_errors(child.output, errors);
  EXPECT_EQ(count_lines(child.output, "first range at 0: 0"), 1) << child.output;
}

}  // namespace
}  // namespace npu
