// The NPU subsystem actor: DRAM traffic, routing to the host, and the hand-on
// of host requests to PEs without ever waiting for a PE.
#include "device/npu_subsystem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "support/background.hpp"
#include "support/captured_trace.hpp"
#include "support/device_dram.hpp"

namespace npu {
namespace {

using npu::testing::Gate;

using testing::count_lines;
using testing::run_traced;

// Bounds each wait for a reply or a host message. It is reached only when the device hangs, so its
// length costs a passing run nothing.
constexpr auto HANG_GUARD = std::chrono::seconds(20);

PeId pe(std::uint16_t id) { return PeId::try_from(id).value(); }
DramAddress dram(std::uint64_t address) { return DramAddress::try_from(address).value(); }

// The answer of a pending request; a wait beyond the guard means the device hangs.
template <class T>
Result<T> answer(PendingReply<T>&& pending) {
  // The wait has no limit of its own, so it runs on another thread while this one watches the
  // clock. Capturing `pending` by reference works because this function returns only after `get`
  // has seen the task end.
  auto waited = std::async(std::launch::async, [&pending] { return pending.wait(); });
  if (waited.wait_for(HANG_GUARD) != std::future_status::ready) {
    std::fputs("a request was never answered: the device hangs\n", stderr);
    // Failing the test and returning would not be enough: the destructor of a future from
    // std::async blocks until its task ends, so the hang would only move there.
    std::abort();
  }
  return waited.get();
}

// Takes what `request` returns directly. A mailbox that refused the message and a reply that
// carries an error both come out as a failed Result<T>, so tests need not tell the two apart.
template <class T>
Result<T> answer(Result<PendingReply<T>>&& pending) {
  if (!pending) return std::unexpected(std::move(pending.error()));
  return answer(std::move(*pending));
}

// A device's actors as start_actor_system makes them, with the host channel.
// Threads do not survive a fork: a traced test makes its own in the child.
struct DeviceActors {
  // The sending end moves into the actor system and only the receiver stays here, so the host
  // channel disconnects when the actors let go of their end. Both optionals are filled in the body
  // because their values come from calls that also hand out something else.
  DeviceActors() {
    auto [sender, receiver] = unbounded_channel<HostMessage>();
    host.emplace(std::move(receiver));
    subsystem.emplace(start_actor_system(system, std::move(sender), global_config().num_pe).value().subsystem);
  }

  // An error and an empty optional, which means the guard ran out, both abort. The traced tests
  // call this in a forked child, where the exit code is what the parent checks.
  HostMessage next_host_message() const {
    Result<std::optional<HostMessage>> item = host->receive_for(HANG_GUARD);
    if (!item || !*item) std::abort();
    return **item;
  }

  // Declared first and therefore destroyed last, after the subsystem address and the host
  // receiver.
  ActorSystem system;
  std::optional<Receiver<HostMessage>> host;
  std::optional<Address<SubsystemMessage>> subsystem;
};

class Subsystem : public ::testing::Test {
 protected:
  DeviceActors actors_;
  // Has to stay below `actors_`: members are initialized in declaration order, and this reference
  // binds to a part of it.
  ActorSystem& system_ = actors_.system;
  const Receiver<HostMessage>& host() const { return *actors_.host; }
  const Address<SubsystemMessage>& subsystem() const { return *actors_.subsystem; }
};

// One write goes straight into the shared store and one clear goes through the mailbox. Reading
// the store directly then shows both, which holds only if the two ways reach the same memory.
TEST_F(Subsystem, SharesTheOneDramThatItsRequestsServe) {
  const Result<std::shared_ptr<DeviceDram>> first = answer(subsystem().request(ShareDram{}));
  const Result<std::shared_ptr<DeviceDram>> second = answer(subsystem().request(ShareDram{}));
  ASSERT_TRUE(first && second && *first);
  EXPECT_EQ(first->get(), second->get());
  DramStore* store = (*first)->open().value();
  ASSERT_TRUE(store->write(32, Bytes(96, 9)));
  ASSERT_TRUE(answer(subsystem().request(WriteDramZeros{dram(64), 32})));
  // The write covers addresses 32 to 127 and the clear 64 to 95. Index 0 here is address 32, so
  // the zeros start at index 64 - 32 = 32 and run for 32 bytes.
  Bytes expected(96, 9);
  std::fill_n(expected.begin() + 32, 32, 0);
  EXPECT_EQ(store->read(32, 96).value(), expected);
}

TEST_F(Subsystem, RefusesAClearBeyond64BitsAndGoesOnServing) {
  ASSERT_TRUE(testing::write_dram(subsystem(), 32, Bytes(32, 9)));
  // The address is 2^64 - 32, so 64 bytes would end 32 past the 64-bit range. The read that
  // follows is served by the same actor, which shows that a refused request neither ends it nor
  // changes bytes written earlier.
  EXPECT_FALSE(answer(subsystem().request(WriteDramZeros{dram(0xFFFFFFFFFFFFFFE0), 64})));
  EXPECT_EQ(testing::read_dram(subsystem(), 32, 32), Bytes(32, 9));
}

// Holding the shared pointer keeps the object alive but not the access: `open` succeeds before the
// stop and is refused after it, with the same kind of error that a dead mailbox gives.
TEST_F(Subsystem, DramRefusesAccessOnceTheSubsystemHasEnded) {
  const std::shared_ptr<DeviceDram> shared = answer(subsystem().request(ShareDram{})).value();
  ASSERT_TRUE(shared->open());
  ASSERT_TRUE(subsystem().post(StopSystem{}));
  // Waits for the actors to end. Without it, `open` could run before the stop message had been
  // handled and still succeed.
  EXPECT_FALSE(system_.join());
  const Result<DramStore*> refused = shared->open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "send failed because receiver is gone");
  EXPECT_NE(refused.error().find<MailboxError>(), nullptr);
}

TEST_F(Subsystem, RefusesAPeIdWithoutAPe) {
  // PE ids count from 0, so the number of PEs is the first id without one.
  const std::uint16_t missing = static_cast<std::uint16_t>(global_config().num_pe);
  // The dollar sign is literal text and only the braces are replaced: with 4 PEs the message reads
  // "invalid PE ID: $4."
  const std::string refusal = fmt::format("invalid PE ID: ${}.", missing);
  const Result<void> written =
      answer(subsystem().request(ForwardToPe{pe_request::WriteSram{INST_WINDOW_BASE, Bytes{1}}, pe(missing)}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), refusal);
  // ReadSram is a message of its own beside ForwardToPe, so its refusal is checked separately.
  const Result<Bytes> read = answer(subsystem().request(ReadSram{pe(missing), INST_WINDOW_BASE, 4}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), refusal);
}

TEST_F(Subsystem, HandsPeRequestsOnInTheirOrder) {
  // Queued at once, the writes still reach the PE in the order sent.
  std::vector<PendingReply<void>> writes;
  for (std::uint8_t value = 0; value < 50; ++value) {
    // Each write goes to the same byte, and its reply is kept instead of awaited. Waiting here
    // would let only one write be under way at a time, and the order would prove nothing.
    writes.push_back(
        subsystem().request(ForwardToPe{pe_request::WriteSram{INST_WINDOW_BASE, Bytes{value}}, pe(0)}).value());
  }
  // Sent before any write has been waited for, so the read has to line up behind all 50 of them.
  PendingReply<Bytes> read = subsystem().request(ReadSram{pe(0), INST_WINDOW_BASE, 1}).value();
  for (PendingReply<void>& write : writes) ASSERT_TRUE(answer(std::move(write)));
  // The loop writes 0 to 49, so 49 remains only if the last write sent was also the last applied;
  // swapping the final two would leave 48.
  EXPECT_EQ(answer(std::move(read)), Bytes{49});
}

// Runs in a child because it checks the log as well as the messages. Failures there abort, since
// the parent learns of them through the exit code.
TEST(SubsystemRouting, RoutesCommitsAndInterruptsToTheHostInOrder) {
  const testing::ChildResult child = run_traced([] {
    const DeviceActors actors;
    if (!actors.subsystem->post(CommitToHost{dram(96), 32})) std::abort();
    // The report does not travel to the host: this message and the plain router interrupt after it
    // both arrive as a bare Interrupt.
    if (!actors.subsystem->post(InterruptToHost{Report("task failed")})) std::abort();
    if (!actors.subsystem->post(RouterMessage::Interrupt)) std::abort();
    for (int i = 0; i < 3; ++i) std::puts(debug_string(actors.next_host_message()).c_str());
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output, "Commit { address: 96, size: 32 }\nInterrupt\nInterrupt"), 1) << child.output;
  // Two interrupts reach the host but only the one posted as RouterMessage::Interrupt leaves this
  // trace line, hence a count of 1.
  EXPECT_EQ(count_lines(child.output, "TRACE npu_sim::npu_subsystem: RouterMessage::Interrupt"), 1) << child.output;
  // The PE's report reaches only the PE's own log.
  EXPECT_EQ(child.output.find("task failed"), std::string::npos) << child.output;
}

// A channel belongs to an ordered pair, sender first and receiver second in both messages.
// Whichever side registers first, the other gets the opposite end of the same channel.
TEST_F(Subsystem, HandsBothSidesOfAPairOneChannelWhicheverRegistersFirst) {
  // The receiver registers first; the sender's later registration finds its channel.
  const Result<Receiver<Bytes>> receiving = answer(subsystem().request(RegisterReceiveMemory{pe(0), pe(1)}));
  const Result<Sender<Bytes>> sending = answer(subsystem().request(RegisterSendMemory{pe(0), pe(1)}));
  ASSERT_TRUE(receiving && sending);
  ASSERT_TRUE(sending->send(Bytes{1, 2, 3}));
  EXPECT_EQ(receiving->receive().value(), (Bytes{1, 2, 3}));

  // A second registration of one side is another handle to the same end;
  // the opposite direction is a channel of its own.
  const Result<Sender<Bytes>> again = answer(subsystem().request(RegisterSendMemory{pe(0), pe(1)}));
  const Result<Receiver<Bytes>> reverse = answer(subsystem().request(RegisterReceiveMemory{pe(1), pe(0)}));
  ASSERT_TRUE(again && reverse);
  // Sent through the second handle but expected at the receiver from the first registration, so no
  // new channel replaced the old one.
  ASSERT_TRUE(again->send(Bytes{4}));
  EXPECT_EQ(receiving->try_receive().value(), std::optional<Bytes>(Bytes{4}));
  // An empty optional rather than an error: the channel from PE 1 to PE 0 is open, and nothing
  // sent from PE 0 to PE 1 has leaked into it.
  EXPECT_EQ(reverse->try_receive().value(), std::nullopt);
}

TEST(SubsystemTransfers, ClosingTheSystemWakesASideWhosePartnerNeverComes) {
  // Lives outside the block so that it outlasts the actors, whose destruction at the closing brace
  // is what ends the channel.
  std::optional<Receiver<Bytes>> receiving;
  {
    DeviceActors actors;
    Result<Receiver<Bytes>> registered = answer(actors.subsystem->request(RegisterReceiveMemory{pe(0), pe(1)}));
    ASSERT_TRUE(registered);
    receiving.emplace(std::move(*registered));
  }
  // This receive has no time limit and no sender ever registered, so it can return only because
  // the channel was disconnected.
  const Result<Bytes> received = receiving->receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message(), "receiving on an empty and disconnected channel");
}

TEST(SubsystemTransfers, TracesARegistrationWithSenderThenReceiver) {
  const testing::ChildResult child = run_traced([] {
    const DeviceActors actors;
    // The higher id is the sender, so a log text that sorted the ids or swapped the roles would
    // not match.
    if (!answer(actors.subsystem->request(RegisterSendMemory{pe(2), pe(1)}))) std::abort();
    if (!answer(actors.subsystem->request(RegisterReceiveMemory{pe(2), pe(1)}))) std::abort();
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output,
                        "TRACE npu_sim::npu_subsystem: RegisterSendMemory::RegisterSendMemory { sender: PeId(2), "
                        "receiver: PeId(1) }"),
            1)
      << child.output;
  EXPECT_EQ(count_lines(child.output,
                        "TRACE npu_sim::npu_subsystem: RegisterReceiveMemory::RegisterReceiveMemory { sender: PeId(2), "
                        "receiver: PeId(1) }"),
            1)
      << child.output;
}

TEST_F(Subsystem, StopSystemEndsEveryActorAndFailsLaterRequests) {
  ASSERT_TRUE(subsystem().post(StopSystem{}));
  EXPECT_FALSE(system_.join());
  // The request may fail when it is posted or through its reply; `answer` folds both into one
  // result, and the error must hold a MailboxError.
  const Result<void> written = answer(subsystem().request(WriteDramZeros{dram(0), 1}));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find<MailboxError>(), nullptr);
  // The host channel's sending end went with the subsystem.
  EXPECT_FALSE(host().receive());
}

// A subsystem whose only PE (id 0) is a stand-in with the given handler,
// which is given the subsystem's address.
class SubsystemWithStandIn : public ::testing::Test {
 protected:
  // `handler` is a factory: called with the subsystem's address, it returns the function that
  // serves PeMessage. The two actors need each other, so the mailbox is made first. Its address
  // goes to the PE, the PE's address goes into the table, and only then does the subsystem start
  // on that mailbox.
  template <class Handler>
  void start(Handler handler) {
    Mailbox<SubsystemMessage> mailbox(MAILBOX_CAPACITY);
    subsystem_.emplace(mailbox.address());
    NpuSubsystem::PeTable pes;
    pes.emplace(0, system_.spawn<PeMessage>("stand-in", MAILBOX_CAPACITY, handler(*subsystem_)));
    auto [sender, receiver] = unbounded_channel<HostMessage>();
    host_.emplace(std::move(receiver));
    system_.spawn("npu-sim", std::move(mailbox), NpuSubsystem(system_, std::move(pes), std::move(sender)));
  }

  ~SubsystemWithStandIn() override {
    release_.open();
    system_.stop();
    (void)system_.join();
  }

  const Address<SubsystemMessage>& subsystem() const { return *subsystem_; }

  ActorSystem system_;
  std::optional<Address<SubsystemMessage>> subsystem_;
  std::optional<Receiver<HostMessage>> host_;
  Gate entered_;
  Gate release_;
};

TEST_F(SubsystemWithStandIn, PeThatWaitsOnDramStillAnswersAHostRequest) {
  // The PE needs the subsystem before it can answer, as a running task does.
  start([](Address<SubsystemMessage> subsystem) {
    return [subsystem](PeMessage&& message) {
      auto* ask = std::get_if<Ask<PeRequest, void>>(&message);
      if (ask == nullptr) std::abort();
      // Blocks the PE until the subsystem serves the read. A subsystem that waited for the PE's
      // reply meanwhile would close the circle, and `answer` would run into its guard.
      Result<Bytes> bytes = testing::read_dram(subsystem, 0, 32);
      ask->reply.send(bytes ? Result<void>() : std::unexpected(std::move(bytes.error())));
    };
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(answer(subsystem().request(ForwardToPe{pe_request::SetProfileEnabled{true}, pe(0)})));
  }
}

TEST_F(SubsystemWithStandIn, FullPeMailboxRefusesTheRequestAndOperandsAreAnsweredAtOnce) {
  // Each message is held until the release and dropped without a reply, so anything answered
  // before that was answered by the subsystem alone.
  start([this](Address<SubsystemMessage>) {
    return [this](PeMessage&&) {
      entered_.open();
      release_.wait();
    };
  });
  PendingReply<void> first = subsystem().request(ForwardToPe{pe_request::SetProfileEnabled{true}, pe(0)}).value();
  entered_.wait();
  // The PE holds the first request; an operand is answered without it.
  const pe_request::SendOperand operand{0, 0, operand::Scalar{RegisterValue::from_u32(7)}};
  EXPECT_TRUE(answer(subsystem().request(ForwardToPe{operand, pe(0)})));
  std::vector<PendingReply<void>> queued;
  // Starts at 1 because the operand, although already answered, still occupies a place. With a
  // capacity of 4, the operand and three requests would fill it.
  for (std::size_t i = 1; i < MAILBOX_CAPACITY; ++i) {
    queued.push_back(subsystem().request(ForwardToPe{pe_request::SetProfileEnabled{true}, pe(0)}).value());
  }
  // The PE's mailbox holds MAILBOX_CAPACITY messages now: the next ones are refused, not waited for.
  const Result<void> refused = answer(subsystem().request(ForwardToPe{pe_request::SetProfileEnabled{false}, pe(0)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "send failed because receiver is full");
  // The early answer to an operand still depends on the PE's mailbox taking it: the operand
  // accepted above is refused now.
  EXPECT_FALSE(answer(subsystem().request(ForwardToPe{operand, pe(0)})));
  const Result<Bytes> read = answer(subsystem().request(ReadSram{pe(0), INST_WINDOW_BASE, 4}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "send failed because receiver is full");
  // The subsystem itself goes on serving.
  EXPECT_TRUE(testing::read_dram(subsystem(), 0, 32));
  release_.open();
}

}  // namespace
}  // namespace npu
