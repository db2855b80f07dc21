/*
 * Runs actors on real threads and checks delivery order, replies, back-pressure, shutdown and
 * failure. Most tests drive a TestActor, whose handlers are chosen by message type and write into
 * a Probe owned by the test. The recurring recipe is to post Hold, wait on `holding` until the
 * handler runs, arrange the mailbox while nothing drains it, then count down `release`. An Add
 * request sent last often serves as a barrier: its reply shows that the messages queued before it
 * are done. A Probe must outlive its actor, so it is declared before the ActorSystem or the test
 * joins before leaving its scope.
 */
#include "device/actor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "device/channel.hpp"
#include "device/threads.hpp"
#include "support/background.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace {

using npu::ActorSystem;
using npu::Address;
using npu::Ask;
using npu::Mailbox;
using npu::MailboxError;
using npu::Result;

using npu::testing::HANG_GUARD;
using npu::testing::in_background;

struct Hold {};
struct Number {
  int value;
};
// Move-only payload: its pointer turns null once moved out, which lets a test tell whether a
// refused post consumed the message.
struct Boxed {
  std::unique_ptr<int> value;
};
struct Stop {};
struct Boom {
  bool fatal;
};
struct Add {
  int a;
  int b;
};
// A request the handler itself may refuse: an odd value is answered with an error, an even one
// with its half.
struct Halve {
  int value;
};
struct Ignore {};
// A request with a side effect: the void reply carries nothing, but `seen` shows whether the
// handler ran or the request was dropped.
struct Record {
  int value;
};
struct ThreadName {};
struct AskSelf {};
struct Work {
  int value;
};
struct CallPeer {};
// Works as a pair with Answer: Keep parks its reply handle in the actor, and the later Answer
// supplies the value for it.
struct Keep {};
struct Answer {
  int value;
};

using Message = std::variant<Hold, Number, Boxed, Stop, Boom, Ask<Add, int>, Ask<Halve, int>, Ask<Ignore, int>,
                             Ask<Record, void>, Ask<ThreadName, std::string>, Ask<AskSelf, int>, Ask<Work, int>,
                             Ask<CallPeer, int>, Ask<Keep, int>, Answer>;

// What a test sees of the actor. `seen` is read only after a reply or a join,
// both of which order it after the handler's writes.
struct Probe {
  // Counted down by the handler once it runs. Both latches are one-shot, so a Probe serves a
  // single Hold or CallPeer; counting below zero would be undefined.
  std::latch holding{1};
  // Counted down by the test. Until then a Hold handler stays blocked, so this has to happen
  // before a join of that actor can finish.
  std::latch release{1};
  std::vector<int> seen;
};

// Spawning moves this object to the actor, so whatever a test needs to observe or share is held by
// reference or pointer. The pointers stay null unless a test sets them, and only the handlers for
// Stop, AskSelf and CallPeer dereference them.
struct TestActor {
  explicit TestActor(Probe& probe_, ActorSystem* system_ = nullptr) : probe(probe_), system(system_) {}

  Probe& probe;
  ActorSystem* system;
  // Points at an address owned by the test, which must stay alive for as long as the actor may use
  // it.
  const Address<Message>* self = nullptr;
  const Address<Message>* peer = nullptr;
  // Released with the actor's state: its receiver sees the channel disconnect.
  std::unique_ptr<npu::Sender<int>> alive;
  // The reply handle of a Keep, answered by the next Answer.
  std::optional<npu::Reply<int>> kept;

  void operator()(Message message) {
    // The alternative's type picks the `handle` overload at compile time, so a new alternative in
    // Message needs its own overload. Moving is required because Boxed cannot be copied.
    std::visit([this](auto&& alternative) { handle(std::move(alternative)); }, std::move(message));
  }

  void handle(Hold) {
    // Signals before blocking: the test waits for `holding` before it counts down `release`, so
    // the reverse order would deadlock both.
    probe.holding.count_down();
    probe.release.wait();
  }
  void handle(Number number) { probe.seen.push_back(number.value); }
  void handle(Boxed boxed) { probe.seen.push_back(*boxed.value); }
  // Runs on the actor's own thread, so the stop call must return without waiting for this handler
  // to end.
  void handle(Stop) { system->stop(); }
  void handle(Boom boom) {
    if (boom.fatal) npu::fatal("boom");
    throw std::runtime_error("bad");
  }
  void handle(Ask<Add, int> ask) { ask.reply.send(ask.query.a + ask.query.b); }
  void handle(Ask<Halve, int> ask) {
    // Comparing with zero also catches negative odd values, since -3 % 2 is -1. For 3 the
    // requester gets "odd number: 3".
    if (ask.query.value % 2 != 0) return ask.reply.send(npu::fail(fmt::format("odd number: {}", ask.query.value)));
    ask.reply.send(ask.query.value / 2);
  }
  // The parameter is taken by value, so its reply handle dies unanswered when the handler returns,
  // and the requester gets NoReply.
  void handle(Ask<Ignore, int>) {}
  void handle(Ask<Record, void> ask) {
    // The write comes before the reply, so a requester that has its answer can read `seen`.
    probe.seen.push_back(ask.query.value);
    ask.reply.send();
  }
  void handle(Ask<ThreadName, std::string> ask) { ask.reply.send(npu::current_thread_name()); }
  // The inner ask blocks the one thread that could answer it.
  void handle(Ask<AskSelf, int> ask) { ask.reply.send(self->ask(Add{1, 1})); }
  void handle(Ask<Work, int> ask) { ask.reply.send(ask.query.value * 2); }
  void handle(Ask<CallPeer, int> ask) {
    // Tells the test that this handler is running before it blocks on the peer. The result of that
    // ask, value or error, is passed on as the reply.
    probe.holding.count_down();
    ask.reply.send(peer->ask(CallPeer{}));
  }
  // Moving the handle out keeps it alive past the end of the handler; left in `ask`, it would be
  // dropped and fail the waiter.
  void handle(Ask<Keep, int> ask) { kept.emplace(std::move(ask.reply)); }
  // Empties `kept` before sending, so each handle is used once. A Keep must have been handled
  // before, because dereferencing an empty optional is undefined.
  void handle(Answer answer) { std::exchange(kept, std::nullopt)->send(answer.value); }
};

// Checks both the text and the typed error inside the report. The ASSERT protects the dereference,
// but it leaves only this helper; the calling test goes on.
void expect_mailbox_error(const npu::Report& report, MailboxError expected, const char* text) {
  EXPECT_EQ(report.message(), text);
  const MailboxError* error = report.find<MailboxError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, expected);
}

// Stops before `result.error()` is read when the result holds a value, then leaves the comparison
// to the Report overload.
template <class T>
void expect_mailbox_error(const Result<T>& result, MailboxError expected, const char* text) {
  ASSERT_FALSE(result.has_value());
  expect_mailbox_error(result.error(), expected, text);
}

// These texts are compared exactly, paired with MailboxError::Full, Closed and NoReply in that
// order.
constexpr const char* FULL = "send failed because receiver is full";
constexpr const char* GONE = "send failed because receiver is gone";
constexpr const char* NO_REPLY = "request dropped without a reply";

TEST(ActorRequest, AnswersAPlainThreadWithTheHandlersResult) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 8, TestActor{probe});

  EXPECT_EQ(actor.ask(Add{2, 3}).value(), 5);
  // A refusal by the handler carries no MailboxError, so a caller can tell it from a failure of
  // delivery.
  auto refused = actor.ask(Halve{3});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "odd number: 3");
  EXPECT_EQ(refused.error().find<MailboxError>(), nullptr);

  // A request queued now and waited for later, as a PE does with its DRAM traffic.
  auto pending = actor.request(Halve{8});
  ASSERT_TRUE(pending.has_value());
  // Queued behind the Halve, so by the time this is answered the earlier reply has been sent and
  // must be kept until `wait`.
  EXPECT_EQ(actor.ask(Add{1, 1}).value(), 2);
  EXPECT_EQ(pending->wait().value(), 4);
}

TEST(ActorRequest, ManyPendingRequestsOfOneThreadEachGetTheirOwnAnswer) {
  constexpr int REQUESTS = 40;
  Probe probe;
  ActorSystem system;
  // Hold leaves its place once handled, so all 40 requests fit. They must not block, since the
  // actor is released only after the loop.
  auto actor = system.spawn<Message>("test", REQUESTS + 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  std::vector<npu::PendingReply<int>> pending;
  for (int k = 0; k < REQUESTS; ++k) {
    auto request = actor.request(Add{k, 100});
    ASSERT_TRUE(request.has_value());
    pending.push_back(std::move(*request));
  }
  probe.release.count_down();
  // Waits in reverse order, so answers matched by arrival would show: the first wait, for k = 39,
  // expects 139, while the first answer sent is 100.
  for (int k = REQUESTS - 1; k >= 0; --k) EXPECT_EQ(pending[static_cast<std::size_t>(k)].wait().value(), k + 100);
}

TEST(ActorRequest, PendingReplyOutlivesTheThreadThatAsked) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 8, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  // The actor is still held, so the answer can only be sent after the background job has returned
  // its PendingReply to this thread.
  auto pending = in_background([&] { return actor.request(Add{20, 22}); }).get();
  ASSERT_TRUE(pending.has_value());
  probe.release.count_down();
  EXPECT_EQ(pending->wait().value(), 42);
}

TEST(ActorPost, KeepsTheOrderOfEachSender) {
  constexpr int PER_SENDER = 300;
  Probe probe;
  ActorSystem system;
  // A small mailbox, so that both senders also wait for room.
  auto actor = system.spawn<Message>("test", 4, TestActor{probe});
  // Each sender counts up from its own base. With 300 values each, the ranges 0..299 and
  // 100000..100299 stay apart, so a value tells who sent it.
  auto send_all = [&](int base) {
    for (int i = 0; i < PER_SENDER; ++i) {
      if (!actor.post(Number{base + i})) return false;
    }
    return true;
  };
  auto first = in_background([&] { return send_all(0); });
  auto second = in_background([&] { return send_all(100000); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // Both senders have finished, so this request is queued behind all 600 numbers and its reply
  // makes `seen` complete.
  ASSERT_TRUE(actor.ask(Add{0, 0}).has_value());

  std::vector<int> from_first;
  std::vector<int> from_second;
  // How the two senders interleave is left open; only the order within each half is checked.
  for (int value : probe.seen) (value < 100000 ? from_first : from_second).push_back(value);
  ASSERT_EQ(from_first.size(), std::size_t{PER_SENDER});
  ASSERT_EQ(from_second.size(), std::size_t{PER_SENDER});
  for (int i = 0; i < PER_SENDER; ++i) {
    EXPECT_EQ(from_first[i], i);
    EXPECT_EQ(from_second[i], 100000 + i);
  }
}

TEST(ActorPost, BlockingPostWaitsForRoomAndGoesOnAfterOneMessage) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  // Hold is being handled and no longer takes a place, so this message fills the mailbox of one.
  ASSERT_TRUE(actor.post(Number{1}));
  expect_mailbox_error(actor.try_post(Number{2}), MailboxError::Full, FULL);

  auto blocked = in_background([&] { return actor.post(Number{3}); });
  // The handler is held and the mailbox is full: the post cannot have gone in.
  EXPECT_FALSE(blocked.done());
  probe.release.count_down();
  EXPECT_TRUE(blocked.get().has_value());
  ASSERT_TRUE(actor.ask(Add{0, 0}).has_value());
  // The refused 2 left no trace, and the blocked 3 went in after 1 had made room.
  EXPECT_EQ(probe.seen, (std::vector<int>{1, 3}));
}

// In the "gone" case a message filled the mailbox before the stop, yet the refusal reads Closed
// rather than Full.
TEST(ActorTryPost, RefusesAtOnceAndLeavesTheMessageWithTheCaller) {
  struct Case {
    const char* name;
    bool stop_first;
    MailboxError error;
    const char* text;
  } cases[] = {{"full", false, MailboxError::Full, FULL}, {"gone", true, MailboxError::Closed, GONE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    ActorSystem system;
    auto actor = system.spawn<Message>("test", 1, TestActor{probe});
    ASSERT_TRUE(actor.post(Hold{}));
    probe.holding.wait();
    ASSERT_TRUE(actor.post(Number{1}));
    if (c.stop_first) system.stop();

    Boxed boxed{std::make_unique<int>(7)};
    expect_mailbox_error(actor.try_post(std::move(boxed)), c.error, c.text);
    // std::move is only a cast, so the pointer survives as long as try_post leaves a refused
    // argument untouched.
    ASSERT_NE(boxed.value, nullptr);
    EXPECT_EQ(*boxed.value, 7);
    // Needed in each round: otherwise the actor would still be blocked in Hold when the round's
    // system is destroyed.
    probe.release.count_down();
  }
}

TEST(ActorRoom, ReservedRoomTakesItsMessageWhileOthersFindTheMailboxFull) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  // Takes the only place without a message in it; the try_post below is refused although nothing
  // is queued.
  Result<npu::Room<Message>> room = actor.reserve();
  ASSERT_TRUE(room.has_value());
  expect_mailbox_error(actor.try_post(Number{1}), MailboxError::Full, FULL);
  // Used from another thread, as the subsystem uses the room a host thread took.
  EXPECT_TRUE(in_background([&room] { return room->post(Number{2}); }).get().has_value());
  probe.release.count_down();
  ASSERT_TRUE(actor.ask(Add{0, 0}).has_value());
  EXPECT_EQ(probe.seen, std::vector<int>{2});
}

TEST(ActorRoom, RoomDroppedUnusedIsGivenBack) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  // The Room is a temporary that dies at the end of this statement. Had it kept its place, the
  // try_post below would find the mailbox full.
  ASSERT_TRUE(actor.reserve().has_value());
  EXPECT_TRUE(actor.try_post(Number{1}).has_value());
  probe.release.count_down();
  ASSERT_TRUE(actor.ask(Add{0, 0}).has_value());
  EXPECT_EQ(probe.seen, std::vector<int>{1});
}

// A reservation promises a place, not delivery: once the mailbox closes, even a room taken earlier
// refuses its message and leaves it with the caller.
TEST(ActorRoom, ReserveWaitsForRoomUntilTheMailboxClosesAndRoomTakenBeforeRefusesItsMessage) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  Result<npu::Room<Message>> room = actor.reserve();
  ASSERT_TRUE(room.has_value());
  auto waiting = in_background([&] { return actor.reserve(); });
  // The only place is taken: the second reservation cannot have got one.
  EXPECT_FALSE(waiting.done());
  system.stop();
  expect_mailbox_error(waiting.get(), MailboxError::Closed, GONE);
  Boxed boxed{std::make_unique<int>(7)};
  expect_mailbox_error(room->post(std::move(boxed)), MailboxError::Closed, GONE);
  ASSERT_NE(boxed.value, nullptr);
  // Has to come before the join, which waits for the held handler to return. An empty join result
  // means that no actor ended with an error.
  probe.release.count_down();
  EXPECT_FALSE(system.join().has_value());
  EXPECT_TRUE(probe.seen.empty());
}

TEST(ActorMailbox, HoldsMessagesSentBeforeTheActorStarts) {
  Probe probe;
  ActorSystem system;
  // Creating the mailbox separately gives an address before any actor exists. Nothing drains it
  // yet, so the posts must fit into its 8 places.
  Mailbox<Message> mailbox(8);
  auto address = mailbox.address();
  ASSERT_TRUE(address.post(Number{1}));
  ASSERT_TRUE(address.post(Number{2}));
  system.spawn("test", std::move(mailbox), TestActor{probe});
  ASSERT_TRUE(address.ask(Add{0, 0}).has_value());
  EXPECT_EQ(probe.seen, (std::vector<int>{1, 2}));
}

TEST(ActorMailbox, RefusesEverythingWhenNeverStarted) {
  // Declared outside the block so that the address outlives its mailbox, whose destruction closes
  // it.
  std::optional<Address<Message>> address;
  {
    Mailbox<Message> mailbox(8);
    address = mailbox.address();
  }
  expect_mailbox_error(address->post(Number{1}), MailboxError::Closed, GONE);
  expect_mailbox_error(address->ask(Add{1, 2}), MailboxError::Closed, GONE);

  // A system that has stopped starts nothing more.
  Probe probe;
  ActorSystem system;
  system.stop();
  // Spawning on a stopped system still yields an address, but its mailbox is already closed.
  auto late = system.spawn<Message>("late", 8, TestActor{probe});
  expect_mailbox_error(late.try_post(Number{1}), MailboxError::Closed, GONE);
  EXPECT_FALSE(system.join().has_value());
}

// The front actor hands each request on together with its reply handle and
// never waits for the back actor, which answers the original requester.
struct Compute {
  int value;
};
using FrontMessage = std::variant<Ask<Compute, int>, Ask<Add, int>>;

struct FrontActor {
  Address<Message> back;

  void operator()(FrontMessage message) {
    if (auto* add = std::get_if<Ask<Add, int>>(&message)) return add->reply.send(add->query.a + add->query.b);
    auto& compute = std::get<Ask<Compute, int>>(message);
    // Moves the requester's handle into the new message, so the back actor's answer goes straight
    // to whoever sent the Compute.
    Ask<Work, int> work{Work{compute.query.value}, std::move(compute.reply)};
    // A blocking post would stall the front actor while the back mailbox is full. `work` is a
    // named local so that it is still here after a refusal.
    auto posted = back.try_post(std::move(work));
    // A refused message stays here, reply handle included, so the requester learns why.
    if (!posted) work.reply.send(std::unexpected(std::move(posted.error())));
  }
};

TEST(ActorReply, ForwardedHandleIsAnsweredByTheSecondActor) {
  Probe probe;
  ActorSystem system;
  auto back = system.spawn<Message>("back", 8, TestActor{probe});
  auto front = system.spawn<FrontMessage>("front", 8, FrontActor{back});
  ASSERT_TRUE(back.post(Hold{}));
  probe.holding.wait();

  // Queued ahead of the Add below, so once that is answered the Compute has already been
  // forwarded. The back actor later doubles 21 to 42.
  auto pending = front.request(Compute{21});
  ASSERT_TRUE(pending.has_value());
  // The back actor is held, yet the front one answers: it did not wait for the back one.
  EXPECT_EQ(front.ask(Add{1, 2}).value(), 3);
  probe.release.count_down();
  EXPECT_EQ(pending->wait().value(), 42);
}

TEST(ActorReply, RefusedForwardIsAnsweredWithTheRefusal) {
  Probe probe;
  ActorSystem system;
  auto back = system.spawn<Message>("back", 1, TestActor{probe});
  auto front = system.spawn<FrontMessage>("front", 8, FrontActor{back});
  ASSERT_TRUE(back.post(Hold{}));
  probe.holding.wait();
  // Fills the back actor's single place, so the forward is refused with Full, and that error
  // reaches the requester with its type intact.
  ASSERT_TRUE(back.post(Number{1}));

  expect_mailbox_error(front.ask(Compute{21}), MailboxError::Full, FULL);
  probe.release.count_down();
}

TEST(ActorReply, DroppedHandleFailsTheWaiter) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 8, TestActor{probe});
  expect_mailbox_error(actor.ask(Ignore{}), MailboxError::NoReply, NO_REPLY);
}

// A thread reuses the places where its answers arrive: an answer that comes
// after its requester gave up reaches nobody, not the thread's next request.
TEST(ActorReply, AnswerAfterTheRequesterGaveUpReachesNoLaterRequest) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 8, TestActor{probe});
  {
    // The inner block destroys this pending reply while the actor still holds the matching handle.
    auto given_up = actor.request(Keep{});
    ASSERT_TRUE(given_up.has_value());
    // Answered after the Keep: the actor holds its reply handle now.
    ASSERT_EQ(actor.ask(Add{0, 0}).value(), 0);
  }
  for (int k = 0; k < 4; ++k) ASSERT_EQ(actor.ask(Add{k, 1}).value(), k + 1);
  // Goes to the abandoned handle, ahead of the Halve below. If it reached the wrong request, the
  // wait would give 99 instead of 4.
  ASSERT_TRUE(actor.post(Answer{99}));
  auto pending = actor.request(Halve{8});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->wait().value(), 4);
  EXPECT_EQ(actor.ask(Add{3, 3}).value(), 6);
}

// The hold makes sure that the pending reply of Record{7} is gone before the actor gets to it.
// Number{8} has no requester to lose and is handled, so `seen` ends as 8, 9.
TEST(ActorRequest, RequestWhoseRequesterHasGoneIsDroppedUnhandled) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 8, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  {
    auto pending = actor.request(Record{7});
    ASSERT_TRUE(pending.has_value());
  }
  ASSERT_TRUE(actor.post(Number{8}));
  probe.release.count_down();
  ASSERT_TRUE(actor.ask(Record{9}).has_value());
  EXPECT_EQ(probe.seen, (std::vector<int>{8, 9}));
}

TEST(ActorSystemStop, WakesBlockedSendersAndWaitersOfAFullMailbox) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  // Accepted into the only place, so the stop ends it with NoReply. The post and the ask below
  // never get in, so they end with Closed, whether they were already blocked or arrive after the
  // stop.
  auto queued = actor.request(Record{1});
  ASSERT_TRUE(queued.has_value());
  auto poster = in_background([&] { return actor.post(Number{2}); });
  auto asker = in_background([&] { return actor.ask(Record{3}); });

  // The handler is still held while the waits below return, so senders and waiters are woken by
  // the stop itself and not by the actor's end.
  system.stop();
  expect_mailbox_error(queued->wait(), MailboxError::NoReply, NO_REPLY);
  expect_mailbox_error(poster.get(), MailboxError::Closed, GONE);
  expect_mailbox_error(asker.get(), MailboxError::Closed, GONE);
  expect_mailbox_error(actor.post(Number{4}), MailboxError::Closed, GONE);

  // The actor ends after the message it is handling.
  probe.release.count_down();
  EXPECT_FALSE(system.join().has_value());
  EXPECT_TRUE(probe.seen.empty());
}

TEST(ActorSystemStop, WorksFromInsideAHandler) {
  Probe probe;
  ActorSystem system;
  auto stopper = system.spawn<Message>("stopper", 8, TestActor{probe, &system});
  Probe other_probe;
  auto other = system.spawn<Message>("other", 8, TestActor{other_probe});
  ASSERT_TRUE(stopper.post(Hold{}));
  probe.holding.wait();
  ASSERT_TRUE(stopper.post(Stop{}));
  // Queued before the release, so it is already waiting when Stop runs, and it must still go
  // unhandled.
  ASSERT_TRUE(stopper.post(Number{1}));
  probe.release.count_down();

  EXPECT_FALSE(system.join().has_value());
  EXPECT_TRUE(probe.seen.empty());
  expect_mailbox_error(stopper.post(Number{2}), MailboxError::Closed, GONE);
  expect_mailbox_error(other.post(Number{3}), MailboxError::Closed, GONE);
}

TEST(ActorSystemStop, EndsActorsThatWaitForEachOther) {
  Probe first_probe;
  Probe second_probe;
  ActorSystem system;
  Mailbox<Message> first_mailbox(8);
  Mailbox<Message> second_mailbox(8);
  // Addresses are taken before the mailboxes move into spawn, because each actor needs a pointer
  // to the other's address.
  auto first = first_mailbox.address();
  auto second = second_mailbox.address();
  TestActor first_actor(first_probe);
  first_actor.peer = &second;
  TestActor second_actor(second_probe);
  second_actor.peer = &first;
  system.spawn("first", std::move(first_mailbox), std::move(first_actor));
  system.spawn("second", std::move(second_mailbox), std::move(second_actor));

  // The first waits inside its handler for the second, which asks the first back: neither can go on.
  auto caller = in_background([&] { return first.ask(CallPeer{}); });
  // Only the first actor calls the second, so this signal means that both handlers are running and
  // the first is already waiting for its reply.
  second_probe.holding.wait();
  system.stop();
  auto answer = caller.get();
  ASSERT_FALSE(answer.has_value());
  // Handlers pass on the error of their own ask, so the test requires some MailboxError without
  // fixing which one.
  EXPECT_NE(answer.error().find<MailboxError>(), nullptr);
  EXPECT_FALSE(system.join().has_value());
}

TEST(ActorFailure, ErrorEscapingAHandlerEndsOnlyThatActorAndIsKeptForJoin) {
  struct Case {
    bool fatal;
    const char* message;
  } cases[] = {{true, "boom"}, {false, "bad"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Probe probe;
    ActorSystem system;
    // The sender moves into the actor's state, so a disconnected receiver shows that this state
    // has been destroyed.
    auto [alive, state_gone] = npu::unbounded_channel<int>();
    TestActor failing(probe);
    failing.alive = std::make_unique<npu::Sender<int>>(std::move(alive));
    auto actor = system.spawn<Message>("failing", 8, std::move(failing));
    Probe bystander_probe;
    auto bystander = system.spawn<Message>("bystander", 8, TestActor{bystander_probe});
    ASSERT_TRUE(actor.post(Hold{}));
    probe.holding.wait();
    ASSERT_TRUE(actor.post(Boom{c.fatal}));
    // Waits behind Boom, so it is still queued when the error escapes and has to fail rather than
    // stay pending.
    auto queued = actor.request(Record{1});
    ASSERT_TRUE(queued.has_value());
    probe.release.count_down();

    expect_mailbox_error(queued->wait(), MailboxError::NoReply, NO_REPLY);
    // The actor's state has been released, and with it the channel's only sender.
    auto received = state_gone.receive();
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().message(), "receiving on an empty and disconnected channel");
    expect_mailbox_error(actor.ask(Add{1, 2}), MailboxError::Closed, GONE);
    // Another actor of the same system still answers after the failure.
    EXPECT_EQ(bystander.ask(Add{1, 2}).value(), 3);

    system.stop();
    // Returns the error that ended the failing actor, "boom" or "bad", although it happened well
    // before the join.
    auto error = system.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), c.message);
    EXPECT_TRUE(probe.seen.empty());
  }
}

TEST(ActorFailure, ActorWaitingForItsOwnReplyEndsWithAFatalError) {
  Probe probe;
  ActorSystem system;
  Mailbox<Message> mailbox(8);
  auto self = mailbox.address();
  TestActor selfish(probe);
  selfish.self = &self;
  system.spawn("selfish", std::move(mailbox), std::move(selfish));
  // The handler never completes its reply, so the outside requester gets NoReply.
  expect_mailbox_error(self.ask(AskSelf{}), MailboxError::NoReply, NO_REPLY);
  // No stop is needed first: the only actor has ended through its own error, which the join
  // returns.
  auto error = system.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "assertion failed: an actor never waits for its own reply");
}

TEST(NamedThread, ActorThreadCarriesItsNameCutTo15Bytes) {
  struct Case {
    const char* name;
    // The longer name has 20 bytes, and its first 15 are "npu-simulator-t".
    const char* shown;
  } cases[] = {{"pe-3", "pe-3"}, {"npu-simulator-thread", "npu-simulator-t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    ActorSystem system;
    auto actor = system.spawn<Message>(c.name, 8, TestActor{probe});
    EXPECT_EQ(actor.ask(ThreadName{}).value(), c.shown);
  }
}

}  // namespace
