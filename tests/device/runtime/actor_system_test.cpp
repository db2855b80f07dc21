/*
 * Checks how actors end: by a stop from outside, by a stop from inside a handler, while two of
 * them wait for each other, and through an error that escapes a handler. Several tests park an
 * actor with Hold, wait on holding until its handler runs, queue more messages behind it and then
 * count down release, which fixes what is still in the mailbox when the end comes. The join call
 * tells the outcomes apart: it returns nothing after an orderly stop and the error after a
 * failure. What callers get from their own posts and requests is checked separately.
 */
#include "device/runtime/actor_system.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "device/runtime/channel.hpp"
#include "support/background.hpp"
#include "test_actor.hpp"

namespace {

using namespace npu::testing;
using npu::ActorSystem;
using npu::Address;
using npu::Ask;
using npu::Mailbox;
using npu::MailboxError;
using npu::Result;

TEST(ActorSystemStop, WakesBlockedSendersAndWaitersOfAFullMailbox) {
  Probe probe;
  ActorSystem system;
  // With capacity 1, Hold has left the mailbox once its handler runs, so Record{1} takes the only
  // place and the two background calls find it full.
  auto actor = system.spawn<Message>("test", 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  auto queued = actor.request(Record{1});
  ASSERT_TRUE(queued.has_value());
  auto poster = in_background([&] { return actor.post(Number{2}); });
  auto asker = in_background([&] { return actor.ask(Record{3}); });

  system.stop();
  // Record{1} had been accepted, so its waiter sees NoReply; the other calls never got in and see
  // Closed. That holds even if a background call starts only after the stop.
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
  // Queued behind Stop, so it is still in the mailbox when the handler stops the system, and it
  // must never reach seen.
  ASSERT_TRUE(stopper.post(Number{1}));
  probe.release.count_down();

  // Nothing outside calls stop here: join can return only because the handler's stop also ended
  // the idle actor.
  EXPECT_FALSE(system.join().has_value());
  EXPECT_TRUE(probe.seen.empty());
  expect_mailbox_error(stopper.post(Number{2}), MailboxError::Closed, GONE);
  expect_mailbox_error(other.post(Number{3}), MailboxError::Closed, GONE);
}

TEST(ActorSystemStop, EndsActorsThatWaitForEachOther) {
  Probe first_probe;
  Probe second_probe;
  ActorSystem system;
  // The mailboxes are made before the actors because each actor needs the other's address. The
  // actors keep plain pointers to first and second, so these locals must live until join has
  // returned.
  Mailbox<Message> first_mailbox(8);
  Mailbox<Message> second_mailbox(8);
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
  // Stopping before the second handler is running could close the mailboxes before the two actors
  // wait on each other.
  second_probe.holding.wait();
  system.stop();
  auto answer = caller.get();
  ASSERT_FALSE(answer.has_value());
  // Which mailbox error arrives is left open; it only has to be one.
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
    // Serves as a detector for the actor's destruction: the only sender moves into the actor, so
    // receive can report a disconnect only once that state is gone.
    auto [alive, state_gone] = npu::unbounded_channel<int>();
    TestActor failing(probe);
    failing.alive = std::make_unique<npu::Sender<int>>(std::move(alive));
    auto actor = system.spawn<Message>("failing", 8, std::move(failing));
    Probe bystander_probe;
    auto bystander = system.spawn<Message>("bystander", 8, TestActor{bystander_probe});
    ASSERT_TRUE(actor.post(Hold{}));
    probe.holding.wait();
    ASSERT_TRUE(actor.post(Boom{c.fatal}));
    // Queued before the release, so it is surely behind Boom when the actor fails and is dropped
    // unanswered.
    auto queued = actor.request(Record{1});
    ASSERT_TRUE(queued.has_value());
    probe.release.count_down();

    expect_mailbox_error(queued->wait(), MailboxError::NoReply, NO_REPLY);
    // The actor's state has been released, and with it the channel's only sender.
    auto received = state_gone.receive();
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().message(), "receiving on an empty and disconnected channel");
    expect_mailbox_error(actor.ask(Add{1, 2}), MailboxError::Closed, GONE);
    // The failure stays with one actor: the other still answers 1 + 2 with 3 before the system is
    // stopped.
    EXPECT_EQ(bystander.ask(Add{1, 2}).value(), 3);

    system.stop();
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
  expect_mailbox_error(self.ask(AskSelf{}), MailboxError::NoReply, NO_REPLY);
  // No stop is needed, since the only actor has already ended by its own error.
  auto error = system.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "assertion failed: an actor never waits for its own reply");
}

TEST(NamedThread, ActorThreadCarriesItsNameCutTo15Bytes) {
  struct Case {
    const char* name;
    // The longer name has 20 characters; its first 15 are "npu-simulator-t". Linux allows 16 bytes
    // for a thread name, the ending null included.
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
