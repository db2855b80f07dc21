// Profile rings: the entry format of each architecture, the writer's push,
// the reader's regions and the decoding of their bytes, and the writer side
// that the NPU subsystem keeps for each PE.
#include "device/profile_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "device/npu_subsystem.hpp"
#include "support/captured_trace.hpp"
#include "support/device_dram.hpp"

namespace npu {
namespace {

using testing::count_lines;
using testing::run_traced;

// ---------------------------------------------------------------------------
// Entry format.

TEST(ProfileEntry, RadezoZ0PutsTheLow32ValueBitsAboveTheWholeId) {
  // The packed values below hold for this architecture alone, so a different configuration ends
  // the test here. The value 0x1'0000'0005 loses its bit 32 and leaves 5 in the upper half, above
  // the id 7.
  ASSERT_EQ(global_config().architecture(), Architecture::RadezoZ0);
  EXPECT_EQ(pack_profile_entry(7, 0x1'0000'0005), 0x0000'0005'0000'0007u);
  EXPECT_EQ(pack_profile_entry(0xDEAD'BEEF, 0xFFFF'1234'5678), 0x1234'5678'DEAD'BEEFu);
}

TEST(ProfileEntryOnDunmarB0, OtherArchitecturesAddTheValueAboveTheIdsLow16Bits) {
  // Needs a different configuration from the test above, so the two cannot both pass under the
  // same one.
  ASSERT_EQ(global_config().architecture(), Architecture::VuridiZ0);
  // The value is shifted up by 16 bits and the id added: 5 becomes 0x5'0000, and adding 7 gives
  // 0x5'0007.
  EXPECT_EQ(pack_profile_entry(7, 5), 0x0000'0000'0005'0007u);
  EXPECT_EQ(pack_profile_entry(0xFFFF, 0xFFFF'FFFF'FFFF), 0xFFFF'FFFF'FFFF'FFFFu);
  // An id above 0xFFFF carries into the value's bits, and a sum beyond 64 bits keeps its low bits.
  EXPECT_EQ(pack_profile_entry(0x1'0002, 5), 0x0000'0000'0006'0002u);
  // Here the shifted value is 2^64 - 0x1'0000. Adding 0xFFFF'FFFF passes 2^64 and leaves
  // 0xFFFE'FFFF. Combining the two with a bitwise or would give a different result, in this case
  // and in the one before.
  EXPECT_EQ(pack_profile_entry(0xFFFF'FFFF, 0xFFFF'FFFF'FFFF), 0x0000'0000'FFFE'FFFFu);
}

// ---------------------------------------------------------------------------
// The writer.

std::array<std::uint8_t, 8> le_bytes(std::uint64_t word) {
  std::array<std::uint8_t, 8> bytes{};
  // Shifting puts the lowest byte first whatever the byte order of the host, so
  // 0x0807'0605'0403'0201 becomes 1, 2, 3 up to 8.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return bytes;
}

TEST(ProfileQueuePush, WritesAtTheIndexAndCountsEachWrapRoundToZero) {
  // The fields are base address, capacity, index and wrap count. With three slots of 8 bytes the
  // pushes go to 4096, 4104 and 4112, then to 4096 again.
  ProfileQueueState writer{4096, 3, 0, 0};
  for (std::uint32_t lap = 0; lap < 2; ++lap) {
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
      // push returns the address and bytes of the entry and advances the state; carrying out the
      // write is left to the caller.
      const Result<ProfileEntryWrite> entry = ProfileQueue::push(writer, slot, 100 + slot);
      ASSERT_TRUE(entry);
      EXPECT_EQ(*entry, (ProfileEntryWrite{4096 + 8 * slot, le_bytes(pack_profile_entry(slot, 100 + slot))}));
      EXPECT_EQ(writer.index, (slot + 1) % 3);
      // The wrap count rises with the push that fills the last slot, not with the one that next
      // uses slot 0. After the third push the state is index 0, wrap 1.
      EXPECT_EQ(writer.wrap, slot == 2 ? lap + 1 : lap);
    }
  }
}

TEST(ProfileQueuePush, LargestRingWrapsWithoutOverflow) {
  const std::uint32_t capacity = MAX_PROFILE_QUEUE_CAPACITY;
  // Starts two slots before the end, so two pushes reach the wrap without walking through the
  // whole ring.
  ProfileQueueState writer{0, capacity, capacity - 2, 7};
  // The offset of this slot is beyond 32 bits, so the slot number has to be widened before it is
  // multiplied by 8.
  EXPECT_EQ(ProfileQueue::push(writer, 1, 1)->address, 8 * std::uint64_t{capacity - 2});
  EXPECT_EQ(writer, (ProfileQueueState{0, capacity, capacity - 1, 7}));
  EXPECT_EQ(ProfileQueue::push(writer, 1, 1)->address, 8 * std::uint64_t{capacity - 1});
  EXPECT_EQ(writer, (ProfileQueueState{0, capacity, 0, 8}));
  // The wrap count runs on round 2^32.
  writer = {0, 1, 0, UINT32_MAX};
  // With a capacity of 1 every push fills the last slot: the index stays 0 while the wrap count
  // goes from UINT32_MAX to 0.
  ASSERT_TRUE(ProfileQueue::push(writer, 1, 1));
  EXPECT_EQ(writer, (ProfileQueueState{0, 1, 0, 0}));
}

TEST(ProfileQueuePush, RefusesAValueOf48BitsOrMoreAndChangesNothing) {
  ProfileQueueState writer{64, 4, 2, 1};
  for (const std::uint64_t value : {std::uint64_t{1} << 48, UINT64_MAX}) {
    const Result<ProfileEntryWrite> entry = ProfileQueue::push(writer, 1, value);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(), "profiling value should be 48bits");
    // A refused value uses up no slot, so the next accepted record still goes to slot 2.
    EXPECT_EQ(writer, (ProfileQueueState{64, 4, 2, 1}));
  }
  // 2^48 - 1 is the largest value that fits, one below the first refused value.
  EXPECT_TRUE(ProfileQueue::push(writer, 1, (std::uint64_t{1} << 48) - 1));
}

TEST(ProfileQueueCapacity, AcceptsOneToTheSigned32BitMaximum) {
  EXPECT_TRUE(check_profile_queue_capacity(1));
  EXPECT_TRUE(check_profile_queue_capacity(MAX_PROFILE_QUEUE_CAPACITY));
  EXPECT_EQ(check_profile_queue_capacity(0).error().message(), "empty allocation is not allowed");
  EXPECT_EQ(check_profile_queue_capacity(0x8000'0000).error().message(),
            "a profile queue holds at most 2147483647 entries, not 2147483648");
}

// ---------------------------------------------------------------------------
// The reader.

struct Position {
  // An index alone cannot tell an empty ring from a full one. With equal indices, equal wraps mean
  // nothing new, and a writer one wrap ahead means a whole lap of entries.
  std::uint32_t index;
  std::uint32_t wrap;
};

// Entries `from` to `to` - 1 of a ring at base 1024; {0, 0} for none.
struct Entries {
  std::uint64_t from;
  std::uint64_t to;
};

// Both tests that use these cases build a ring of four entries, and the expected slots depend on
// that. `first` holds the older entries; `second` continues from slot 0 when the range runs over
// the end of the ring.
struct RegionCase {
  const char* name;
  Position reader;
  Position writer;
  Entries first;
  Entries second;
};

// Counting wrap * 4 + index gives the entries written so far. In "writer lapped the reader", the
// reader stands at 1 and the writer at 6: five entries are new but four fit, so the oldest one
// left is in slot 2, and the regions are slots 2 and 3, then 0 and 1. For a writer index of 6 in
// the same lap, the region is cut at the end of the ring.
const RegionCase REGION_CASES[] = {
    {"nothing new", {2, 1}, {2, 1}, {0, 0}, {0, 0}},
    {"writer ahead in the same lap", {1, 0}, {3, 0}, {1, 3}, {0, 0}},
    {"one whole lap from slot 0", {0, 0}, {0, 1}, {0, 4}, {0, 0}},
    {"one whole lap from slot 2", {2, 0}, {2, 1}, {2, 4}, {0, 2}},
    {"writer wrapped round", {3, 0}, {1, 1}, {3, 4}, {0, 1}},
    {"writer lapped the reader", {1, 0}, {2, 1}, {2, 4}, {0, 2}},
    {"writer lapped the reader many times", {0, 0}, {3, 5}, {3, 4}, {0, 3}},
    {"reader's wrap ahead of the writer's", {1, 2}, {3, 1}, {0, 0}, {0, 0}},
    {"writer index beyond the reader's ring", {1, 0}, {6, 0}, {1, 4}, {0, 0}},
};

ProfileRegion region(Entries entries) {
  // An empty range must give a default region, with address 0 and not the base of the ring.
  // Otherwise, {2, 4} gives address 1040 and 16 bytes.
  if (entries.to == entries.from) return {};
  return {1024 + 8 * entries.from, 8 * (entries.to - entries.from)};
}

TEST(ProfileQueueRegions, CoverWhatTheWriterAddedOldestFirstAndMoveTheReader) {
  for (const RegionCase& c : REGION_CASES) {
    SCOPED_TRACE(c.name);
    ProfileQueueState reader{1024, 4, c.reader.index, c.reader.wrap};
    const std::array<ProfileRegion, 2> regions = ProfileQueue::read_regions(reader, c.writer.index, c.writer.wrap);
    EXPECT_EQ(regions[0], region(c.first));
    EXPECT_EQ(regions[1], region(c.second));
    // The reader takes over the writer's position in all cases, even when no region is returned
    // because its own wrap was ahead. An index of 6 is reduced to slot 2.
    EXPECT_EQ(reader, (ProfileQueueState{1024, 4, c.writer.index % 4, c.writer.wrap}));
  }
}

TEST(ProfileQueueRegions, WarnsOnlyWhenTheReadersWrapIsAheadOfTheWriters) {
  const testing::ChildResult child = run_traced([] {
    for (const RegionCase& c : REGION_CASES) {
      ProfileQueueState reader{1024, 4, c.reader.index, c.reader.wrap};
      (void)ProfileQueue::read_regions(reader, c.writer.index, c.writer.wrap);
    }
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output,
                        "WARN npu_sim::profile_queue: reader's wrap count 2 should be <= writer's wrap count 1"),
            1)
      << child.output;
  // Covers the cases whose reader is at wrap 0, where the writer is in the same lap or further on.
  EXPECT_EQ(child.output.find("WARN npu_sim::profile_queue: reader's wrap count 0"), std::string::npos) << child.output;
}

TEST(ProfileQueueDecode, StoresLittleEndianEntriesAtTheFrontOfTheFreePart) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint64_t word : {0x0807'0605'0403'0201u, 0xFFEE'DDCC'BBAA'9988u}) {
    for (const std::uint8_t byte : le_bytes(word)) bytes.push_back(byte);
  }
  std::vector<std::uint64_t> buffer(3, 0xDEAD);
  // The result counts the entries decoded by this call, not those already in the buffer. The
  // caller passes the free part, so the first element keeps its value.
  ASSERT_EQ(ProfileQueue::decode(bytes, std::span(buffer).subspan(1)), 2u);
  EXPECT_EQ(buffer, (std::vector<std::uint64_t>{0xDEAD, 0x0807'0605'0403'0201u, 0xFFEE'DDCC'BBAA'9988u}));
  EXPECT_EQ(ProfileQueue::decode({}, {}), 0u);
}

TEST(ProfileQueueDecode, RefusesPartialEntriesAndMoreEntriesThanRoom) {
  std::vector<std::uint64_t> buffer(2, 0xDEAD);
  // The first two lengths leave a remainder when divided by 8; the third is three whole entries
  // for a buffer of two. An exact fit is accepted, as the previous test shows with two entries in
  // a free part of two.
  const struct {
    std::size_t bytes;
    const char* message;
  } cases[] = {
      {12, "data len % size profile entry != 0, 12 % 8 = 4"},
      {7, "data len % size profile entry != 0, 7 % 8 = 7"},
      {24, "num profiled should be < buffer.len(), 3 < 2"},
  };
  for (const auto& c : cases) {
    const Result<std::size_t> decoded = ProfileQueue::decode(std::vector<std::uint8_t>(c.bytes, 1), buffer);
    ASSERT_FALSE(decoded) << c.bytes;
    EXPECT_EQ(decoded.error().message(), c.message);
    // The checks come before any entry is stored, so a refusal leaves no partly filled buffer.
    EXPECT_EQ(buffer, (std::vector<std::uint64_t>{0xDEAD, 0xDEAD})) << c.bytes;
  }
}

// ---------------------------------------------------------------------------
// The writer side in the NPU subsystem.

PeId pe(std::uint16_t id) { return PeId::try_from(id).value(); }
DramAddress dram(std::uint64_t address) { return DramAddress::try_from(address).value(); }

// A device's actors as start_actor_system makes them. Threads do not
// survive a fork: a traced test makes its own in the child.
struct ProfileActors {
  ProfileActors() {
    auto [sender, receiver] = unbounded_channel<HostMessage>();
    // Keeps the receiving end alive, so that the host channel stays connected while the actors
    // run.
    host.emplace(std::move(receiver));
    subsystem.emplace(start_actor_system(system, std::move(sender), global_config().num_pe).value().subsystem);
  }

  ProfileWriterStatus writer(std::uint16_t id) const {
    // The tests also use this as a barrier: the answer comes after the messages posted before it
    // have been handled, so their effects can be checked next.
    return subsystem->ask(GetProfileQueueWriterStatus{pe(id)}).value();
  }
  Bytes dram_bytes(std::uint64_t address, std::uint64_t size) const {
    return testing::read_dram(*subsystem, address, size).value();
  }
  // The bytes of one profile region, or the refusal.
  Result<Bytes> read_profile(std::uint64_t address, std::uint64_t size) const {
    // Room for one message lets the subsystem deliver the bytes while this thread is still waiting
    // in ask(), before it gets to receive().
    auto [sender, receiver] = bounded_channel<Bytes>(1);
    // A refusal has to return here, since no bytes follow it and there would be nothing to
    // receive.
    if (Result<void> read = subsystem->ask(ReadProfile{std::move(sender), address, size}); !read) {
      return std::unexpected(std::move(read.error()));
    }
    return receiver.receive();
  }

  ActorSystem system;
  std::optional<Receiver<HostMessage>> host;
  std::optional<Address<SubsystemMessage>> subsystem;
};

TEST(ProfileWriter, StoresEachRecordAtItsSlotGrowingTheStoreWithZeros) {
  const ProfileActors actors;
  EXPECT_EQ(actors.writer(0).index, 0u);
  ASSERT_TRUE(actors.subsystem->post(InitProfileQueue{pe(0), dram(4096), 2}));
  // With two slots, id 1 goes to slot 0, id 2 to slot 1 and id 3 to slot 0 again, replacing id 1.
  // That leaves index 1 and wrap 1, and the ring reads 3, 2.
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(actors.subsystem->post(StoreProfile{pe(0), id, 10 * id}));
  const ProfileWriterStatus writer = actors.writer(0);
  EXPECT_EQ(writer.index, 1u);
  EXPECT_EQ(writer.wrap, 1u);
  // The other PE's ring is untouched.
  EXPECT_EQ(actors.writer(1).index, 0u);
  const Result<Bytes> ring = actors.read_profile(4096, 16);
  ASSERT_TRUE(ring);
  Bytes expected;
  for (const std::uint32_t id : {3u, 2u}) {
    for (const std::uint8_t byte : le_bytes(pack_profile_entry(id, 10 * id))) expected.push_back(byte);
  }
  EXPECT_EQ(*ring, expected);
  EXPECT_EQ(actors.dram_bytes(0, 4096), Bytes(4096, 0));
}

TEST(ProfileWriter, ReadsOnlyRegionsWithinTheStore) {
  const ProfileActors actors;
  ASSERT_TRUE(testing::write_dram(*actors.subsystem, 0, Bytes(64, 7)));
  EXPECT_EQ(actors.read_profile(56, 8), Bytes(8, 7));
  // An empty region may start exactly at the end of the store.
  EXPECT_EQ(actors.read_profile(64, 0), Bytes{});
  // The regions cross the end, start at the end, and overflow: UINT64_MAX + 2 is 1 in 64 bits, so
  // a check on the plain sum would accept the last one.
  for (const auto& [address, size] : {std::pair<std::uint64_t, std::uint64_t>{60, 8}, {64, 8}, {UINT64_MAX, 2}}) {
    const Result<Bytes> bytes = actors.read_profile(address, size);
    ASSERT_FALSE(bytes) << address;
    EXPECT_EQ(
        bytes.error().message(),
        fmt::format("profile region (address: {}, size: {}) lies outside the DRAM store of 64 bytes", address, size));
  }
  // The refused regions did not lengthen the store.
  EXPECT_FALSE(actors.read_profile(64, 8));
}

TEST(ProfileWriter, ReportsAFailedSendOfTheRegionBytes) {
  const ProfileActors actors;
  ASSERT_TRUE(testing::write_dram(*actors.subsystem, 0, Bytes(64, 7)));
  auto [sender, receiver] = bounded_channel<Bytes>(1);
  // Closed before the request, whose region is valid, so that sending the bytes is the one step
  // that can fail. The failure comes back as the answer to ask().
  receiver.close();
  const Result<void> read = actors.subsystem->ask(ReadProfile{std::move(sender), 0, 8});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "sending on a disconnected channel");
}

TEST(ProfileWriterLog, TracesEachMessageAndLogsTheFailuresNobodyReceives) {
  const testing::ChildResult child = run_traced([] {
    const ProfileActors actors;
    // PEs are numbered from 0, so this is the first id beyond them. PeId accepts it, which leaves
    // the refusal to the subsystem.
    const std::uint16_t missing = static_cast<std::uint16_t>(global_config().num_pe);
    if (!actors.subsystem->post(InitProfileQueue{pe(0), dram(0), 4})) std::abort();
    // A successful post means that the message was delivered, not that it was carried out. Nobody
    // waits for an answer, so the refusal can only be seen in the log.
    if (!actors.subsystem->post(StoreProfile{pe(0), 1, std::uint64_t{1} << 48})) std::abort();
    if (!actors.subsystem->post(StoreProfile{pe(missing), 1, 1})) std::abort();
    if (!actors.subsystem->post(InitProfileQueue{pe(0), dram(0), 0})) std::abort();
    // Neither the refused record nor the refused ring changed the writer.
    const ProfileWriterStatus writer = actors.writer(0);
    if (writer.index != 0 || writer.wrap != 0) std::abort();
    // No record was stored, so the region lies outside the store. This error goes to the asker and
    // is therefore not among the expected ERROR lines.
    if (actors.read_profile(0, 8)) std::abort();
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::string missing = std::to_string(global_config().num_pe);
  // The trace lines count refused messages too: one of the two InitProfileQueue messages and both
  // StoreProfile messages fail, yet they are all traced.
  for (const auto& [line, count] : std::vector<std::pair<std::string, int>>{
           {"TRACE npu_sim::npu_subsystem: ProfileMessage::InitProfileQueue", 2},
           {"TRACE npu_sim::npu_subsystem: ProfileMessage::StoreProfile", 2},
           {"TRACE npu_sim::npu_subsystem: ProfileMessage::GetProfileQueueWriterStatus", 1},
           {"TRACE npu_sim::npu_subsystem: ProfileMessage::ReadProfile", 1},
           {"ERROR npu_sim::npu_subsystem: profiling value should be 48bits", 1},
           {"ERROR npu_sim::npu_subsystem: invalid PE ID: $" + missing + ".", 1},
           {"ERROR npu_sim::npu_subsystem: empty allocation is not allowed", 1},
       }) {
    EXPECT_EQ(count_lines(child.output, line), count) << line << "\n" << child.output;
  }
}

}  // namespace
}  // namespace npu
