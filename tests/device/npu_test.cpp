// The device object: creation and tear-down of its threads, the waits on the
// host channel, the single-thread rule, and its DRAM and SRAM requests.
#include "device/npu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "device/npu_subsystem.hpp"
#include "support/background.hpp"
#include "support/captured_trace.hpp"
#include "support/device_dram.hpp"
#include "support/process_threads.hpp"

namespace npu {
namespace {

using npu::testing::Gate;

using testing::count_lines;
using testing::run_traced;

using std::chrono::milliseconds;

// The longest a wait may take before it counts as a hang; no passing test is expected to come near
// it.
constexpr auto HANG_GUARD = std::chrono::seconds(20);

DramAddress dram(std::uint64_t address) { return DramAddress::try_from(address).value(); }
PeId pe(std::uint16_t id) { return PeId::try_from(id).value(); }

using npu::testing::thread_count;

// Runs `body` on a thread of its own; a result that takes longer than the
// guard means the device hangs, which ends the test run.
template <class F>
auto guarded(F body) {
  // The body gets its own thread because a blocked device call cannot be cancelled from here, only
  // given up on.
  auto result = std::async(std::launch::async, std::move(body));
  if (result.wait_for(HANG_GUARD) != std::future_status::ready) {
    std::fputs("the device hangs\n", stderr);
    // Ends the whole process, since leaving normally would destroy the future and its destructor
    // would block on the stuck body.
    std::abort();
  }
  return result.get();
}

// The item a wait took; a failed wait fails the test.
std::optional<HostMessage> taken(Result<std::optional<HostMessage>> waited) {
  // ADD_FAILURE is used because the ASSERT macros work only in functions that return void. The
  // test goes on with an empty value, so its own comparison still has something to look at.
  if (!waited) ADD_FAILURE() << waited.error().message();
  return waited.value_or(std::nullopt);
}

std::vector<HostMessage> taken(Result<std::vector<HostMessage>> waited) {
  if (!waited) ADD_FAILURE() << waited.error().message();
  return waited.value_or(std::vector<HostMessage>{});
}

// Typed as the optional that a wait returns, so that EXPECT_EQ compares like with like and can
// tell an empty result from an interrupt.
const std::optional<HostMessage> NOTHING;
const std::optional<HostMessage> INTERRUPT = HostMessage(host_message::Interrupt{});
// The size matches the 32 that the fixture's `commit` posts; commits compare equal only if both
// address and size agree.
std::optional<HostMessage> commit_at(std::uint64_t address) { return HostMessage(host_message::Commit{address, 32}); }

class Device : public ::testing::Test {
 protected:
  // Commits posted by a PE; the round trip behind them makes sure they are in the host channel.
  void commit(std::initializer_list<std::uint64_t> addresses) {
    for (std::uint64_t address : addresses) ASSERT_TRUE(npu_->subsystem().post(CommitToHost{dram(address), 32}));
    // ShareDram serves here only as a barrier. It queues behind the commits, so its answer shows
    // that the subsystem has already handled them, and a wait with a limit of zero can rely on
    // finding them.
    ASSERT_TRUE(npu_->subsystem().ask(ShareDram{}));
  }

  // Anything that is not a commit becomes 0, so a commit at 32 followed by an interrupt gives {32,
  // 0}. Tests that use this should commit at nonzero addresses to keep the two apart.
  static std::vector<std::uint64_t> addresses_of(const std::vector<HostMessage>& items) {
    std::vector<std::uint64_t> addresses;
    for (const HostMessage& item : items) {
      const auto* commit = std::get_if<host_message::Commit>(&item);
      addresses.push_back(commit != nullptr ? commit->address : 0);
    }
    return addresses;
  }

  // Made anew for each test, so every host channel starts out empty.
  std::unique_ptr<Npu> npu_ = Npu::create().value();
};

TEST_F(Device, StartsWithOneInitialProfileEntryPerPe) {
  const std::uint32_t num_pe = global_config().num_pe;
  for (const Npu::ProfileTable* table :
       {&npu_->host_profile_writers(), &npu_->host_profile_queues(), &npu_->device_profile_queues()}) {
    // The exact size together with `at` finding each id from 0 up proves that the table holds
    // these ids and no others. The size is checked first because `at` throws on a missing id.
    ASSERT_EQ(table->size(), num_pe);
    for (std::uint16_t id = 0; id < num_pe; ++id) EXPECT_EQ(table->at(id), (ProfileQueueState{0, 256, 0, 0}));
  }
}

TEST_F(Device, WaitWithALimitOfZeroOnlyLooks) {
  // Nothing arriving within the limit is a success with an empty optional, not an error.
  EXPECT_EQ(taken(npu_->wait_for_commit(milliseconds(0))), NOTHING);
  commit({64});
  // The list form has used up its limit at its first look and takes nothing.
  EXPECT_EQ(taken(npu_->wait_for_commit_all(milliseconds(0), 4)), std::vector<HostMessage>());
  // Finding the commit here proves that the list form left it in the channel. With the same limit
  // of zero, the single form does take an item that is already there.
  EXPECT_EQ(taken(npu_->wait_for_commit(milliseconds(0))), commit_at(64));
}

TEST_F(Device, WaitForCommitAllWithoutLimitTakesWhatIsThereUpToCapacity) {
  commit({32, 64, 96, 128, 160});
  // With no limit, a call returns what is queued, up to the capacity of 2, and does not wait for
  // the array to fill: five commits come out as 2, 2 and 1.
  const auto take = [this] { return addresses_of(npu_->wait_for_commit_all(std::nullopt, 2).value()); };
  EXPECT_EQ(take(), (std::vector<std::uint64_t>{32, 64}));
  EXPECT_EQ(take(), (std::vector<std::uint64_t>{96, 128}));
  EXPECT_EQ(take(), (std::vector<std::uint64_t>{160}));
}

TEST_F(Device, WaitForCommitAllWithALimitStopsWhenTheArrayIsFull) {
  commit({32, 64, 96});
  // The hour is there so that only the full array can end this wait in reasonable time.
  EXPECT_EQ(addresses_of(npu_->wait_for_commit_all(std::chrono::hours(1), 3).value()),
            (std::vector<std::uint64_t>{32, 64, 96}));
  commit({128});
  // One commit cannot fill three places, so here the limit ends the wait, and the item collected
  // so far is returned rather than an error.
  EXPECT_EQ(addresses_of(npu_->wait_for_commit_all(milliseconds(20), 3).value()), (std::vector<std::uint64_t>{128}));
}

TEST_F(Device, WaitWithoutLimitEndsWithTheInterruptOfAnotherThread) {
  Npu& npu = *npu_;
  // The interrupt may come before or after this thread starts to wait. Both orders pass, because
  // the interrupt is an item in the channel and stays there until it is taken.
  auto waited = std::async(std::launch::async, [&npu] { return npu.wait_for_commit(std::nullopt); });
  ASSERT_TRUE(npu.interrupt());
  ASSERT_EQ(waited.wait_for(HANG_GUARD), std::future_status::ready);
  EXPECT_EQ(taken(waited.get()), INTERRUPT);
  // An interrupt queues behind what is there already.
  commit({32});
  ASSERT_TRUE(npu.interrupt());
  // The capacity of 1 leaves the interrupt in the channel for the next wait, which shows that it
  // stood behind the commit.
  EXPECT_EQ(addresses_of(taken(npu.wait_for_commit_all(std::nullopt, 1))), std::vector<std::uint64_t>{32});
  EXPECT_EQ(taken(npu.wait_for_commit(std::nullopt)), INTERRUPT);
}

TEST_F(Device, WaitFailsOnceTheSubsystemHasEndedAndTheChannelIsEmpty) {
  // The fixture's barrier puts this commit in the channel before the stop is posted, so the end of
  // the subsystem cannot overtake it.
  commit({32});
  ASSERT_TRUE(npu_->subsystem().post(StopSystem{}));
  Npu& npu = *npu_;
  // Items already queued outlive their sender: the first wait still gets the commit, and only the
  // next one, on the drained channel, fails. No join is needed, since that second wait blocks
  // until the sending end is gone.
  EXPECT_EQ(taken(guarded([&npu] { return npu.wait_for_commit(std::nullopt); })), commit_at(32));
  const Result<std::optional<HostMessage>> after = guarded([&npu] { return npu.wait_for_commit(std::nullopt); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "receiving on an empty and disconnected channel");
  // A disconnected channel is an error for the list form too, even with a limit, where an open but
  // quiet channel would give an empty list.
  EXPECT_FALSE(npu.wait_for_commit_all(milliseconds(5), 1));
  // Requests fail as well, and the interrupt is refused.
  EXPECT_FALSE(npu.write_to_dram(dram(0), Bytes{1}));
  EXPECT_FALSE(npu.interrupt());
}

TEST_F(Device, WaitForCommitAllRefusesAnArrayWithoutRoom) {
  commit({32});
  // Refused although a commit is waiting; the look that follows finds the commit still there, so
  // the refused call took nothing.
  EXPECT_FALSE(npu_->wait_for_commit_all(std::nullopt, 0));
  EXPECT_EQ(taken(npu_->wait_for_commit(milliseconds(0))), commit_at(32));
}

TEST_F(Device, DramReadRefusesASizeOffTheGranuleAndAnOverflowingRange) {
  // 48 bytes is not a whole number of granules. The 0xEE filling makes any byte written by the
  // refused read visible.
  Bytes out(48, 0xEE);
  const Result<void> misaligned = npu_->read_from_dram(dram(0), out);
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(misaligned.error().message(), fmt::format("{} alignment is required.", global_config().size_dram_bulk));
  EXPECT_EQ(out, Bytes(48, 0xEE));
  // Starts 32 bytes below 2^64 and asks for 64, so the range would end 32 bytes too far.
  const Result<void> beyond = npu_->write_to_dram(dram(0xFFFFFFFFFFFFFFE0), Bytes(64, 1));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "DRAM range ends beyond 2^64 (address: 18446744073709551584, size: 64)");
  Bytes back(64, 0);
  EXPECT_FALSE(npu_->read_from_dram(dram(0xFFFFFFFFFFFFFFE0), back));
  // Shrinks the buffer to the 32 bytes written next; a plain write and read must still work after
  // the refusals.
  back.resize(32);
  ASSERT_TRUE(npu_->write_to_dram(dram(32), Bytes(32, 7)));
  ASSERT_TRUE(npu_->read_from_dram(dram(32), back));
  EXPECT_EQ(back, Bytes(32, 7));
}

TEST_F(Device, SramReadLeavesTheOutputUntouchedOnFailure) {
  ASSERT_TRUE(npu_->write_to_sram(pe(1), INST_WINDOW_BASE + 8, Bytes{1, 2, 3, 4}));
  Bytes out(4, 0xEE);
  ASSERT_TRUE(npu_->read_from_sram(pe(1), INST_WINDOW_BASE + 8, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
  // Filled again because the successful read replaced the pattern, and the check after the failure
  // needs known contents.
  out.assign(4, 0xEE);
  EXPECT_FALSE(npu_->read_from_sram(pe(1), 0, out));
  EXPECT_EQ(out, Bytes(4, 0xEE));
}

TEST(DeviceLifecycle, LogsCreationAndTheEndOfItsActorSystem) {
  const testing::ChildResult child = run_traced([] {
    std::unique_ptr<Npu> npu = Npu::create().value();
    // A value from `destroy` reports a fatal end, so an orderly tear-down yields nothing here.
    if (Npu::destroy(std::move(npu))) std::abort();
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  // Both lines are matched as one text, so the creation must be logged directly before the end,
  // and the end before `destroy` returns.
  EXPECT_EQ(count_lines(child.output, fmt::format("INFO npu_sim::npu: Npu created with {} PEs\n"
                                                  "INFO npu_sim::npu: Npu actor system finished",
                                                  global_config().num_pe)),
            1)
      << child.output;
}

TEST(DeviceLifecycle, DestroyUnderLoadReturnsAndEndsEveryThread) {
  // ThreadSanitizer starts a thread of its own with the first thread that a
  // process creates; one made here has it running before the count.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  std::unique_ptr<Npu> npu = Npu::create().value();
  // A copy of the address, because `npu` is moved away and destroyed while the host threads are
  // still sending.
  const Address<SubsystemMessage> subsystem = npu->subsystem();
  std::vector<std::thread> hosts;
  std::atomic<int> busy{0};
  Gate all_busy;
  constexpr int HOSTS = 6;
  for (int host = 0; host < HOSTS; ++host) {
    hosts.emplace_back([&, host] {
      // `first` holds for one round only, so each host adds itself to `busy` once. The loop has no
      // other exit than a refused request, which is how these threads learn that the device is
      // gone.
      for (bool first = true;; first = false) {
        // DRAM traffic, requests for PEs, and posts that fill the mailbox.
        const bool served =
            testing::write_dram(subsystem, std::uint64_t(host) << 20, Bytes(64 * 1024, 1)).has_value() &&
            subsystem.ask(ForwardToPe{pe_request::WriteSram{INST_WINDOW_BASE, Bytes(256, 2)}, pe(host % 2)})
                .has_value() &&
            subsystem.post(CommitToHost{dram(0), 32}).has_value();
        // Counted before the result is looked at, so a host whose first round fails still counts
        // and the main thread is not left waiting at the gate. The sixth increment opens it.
        if (first && ++busy == HOSTS) all_busy.open();
        if (!served) return;
      }
    });
  }
  // Makes the tear-down start under load, with every host past its first round.
  all_busy.wait();
  EXPECT_FALSE(guarded([&npu] { return Npu::destroy(std::move(npu)); }));
  // The hosts have to be gone before the count below, or their own threads would be taken for
  // threads the device left behind.
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(thread_count(), before);
}

TEST(DeviceLifecycle, SubsystemThatEndedStillLetsTheDeviceGo) {
  std::unique_ptr<Npu> npu = Npu::create().value();
  // Not waited for, so `destroy` may meet a subsystem that is still ending or one already gone;
  // either way it must return without a fatal error.
  ASSERT_TRUE(npu->subsystem().post(StopSystem{}));
  EXPECT_FALSE(guarded([&npu] { return Npu::destroy(std::move(npu)); }));
}

TEST(DeviceLifecycle, StopWithAFullMailboxStopsAtOnceAndFailsWhatWasQueued) {
  const testing::ChildResult child = run_traced([] {
    ActorSystem system;
    Gate entered;
    Gate release;
    Mailbox<SubsystemMessage> mailbox(MAILBOX_CAPACITY);
    const Address<SubsystemMessage> subsystem = mailbox.address();
    // A subsystem stuck in its first message, as one serving a huge request would be.
    system.spawn("stand-in", std::move(mailbox), [&](SubsystemMessage&&) {
      entered.open();
      release.wait();
    });
    if (!subsystem.post(StopSystem{})) std::abort();
    // From here on the stop message is out of the mailbox, so exactly MAILBOX_CAPACITY requests
    // fill it.
    entered.wait();
    std::vector<PendingReply<std::shared_ptr<DeviceDram>>> queued;
    for (std::size_t i = 0; i < MAILBOX_CAPACITY; ++i) {
      queued.push_back(subsystem.request(ShareDram{}).value());
    }
    // The stand-in may go once the stop has failed what it held.
    std::thread releaser([&] {
      (void)queued.back().wait();
      release.open();
    });
    std::puts(stop_actor_system(system, subsystem) ? "fatal" : "stopped");
    releaser.join();
    // The oldest queued request is checked as well, so the queue was failed from front to back and
    // none of it was served.
    std::puts(queued.front().wait() ? "served" : "failed");
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output, "stopped\nfailed"), 1) << child.output;
  // The full mailbox has no room for the stop message, which is logged once and does not keep the
  // system from stopping.
  EXPECT_EQ(count_lines(child.output, "WARN npu_sim::npu: Full"), 1) << child.output;
}

TEST(DeviceLifecycle, SubsystemThatEndsStopsItsSystem) {
  ActorSystem system;
  // This PE is missing from the table given to the subsystem below, so its refusal at the end
  // comes from the system being stopped and not from a message sent to it. Destroying the
  // subsystem object is enough to cause that, though it never ran as an actor.
  const Address<PeMessage> pe_address = system.spawn<PeMessage>("stand-in", MAILBOX_CAPACITY, [](PeMessage&&) {});
  auto [sender, receiver] = unbounded_channel<HostMessage>();
  { const NpuSubsystem ended(system, {}, std::move(sender)); }
  EXPECT_FALSE(pe_address.post(PeRequest{pe_request::SetProfileEnabled{true}}));
}

}  // namespace
}  // namespace npu
