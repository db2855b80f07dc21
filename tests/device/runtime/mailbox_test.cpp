/*
 * Checks how messages enter a mailbox: in order per sender, waiting for room with post, refused at
 * once with try_post, and before or without a running actor. To get a full mailbox the tests use
 * capacity 1, park the handler with Hold and post one more message. A final ask serves as a
 * barrier: its answer comes after the earlier messages were handled, so seen can then be read from
 * the test thread.
 */
#include "device/runtime/mailbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

TEST(ActorPost, KeepsTheOrderOfEachSender) {
  constexpr int PER_SENDER = 300;
  Probe probe;
  ActorSystem system;
  // A small mailbox, so that both senders also wait for room.
  auto actor = system.spawn<Message>("test", 4, TestActor{probe});
  auto send_all = [&](int base) {
    for (int i = 0; i < PER_SENDER; ++i) {
      if (!actor.post(Number{base + i})) return false;
    }
    return true;
  };
  auto first = in_background([&] { return send_all(0); });
  // The base lies far above the first sender's 0 to 299, so each value tells who sent it.
  auto second = in_background([&] { return send_all(100000); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(actor.ask(Add{0, 0}).has_value());

  std::vector<int> from_first;
  std::vector<int> from_second;
  // How the two senders interleave is not fixed, so the values are split by sender and only the
  // order within each is checked.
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
  ASSERT_TRUE(actor.post(Number{1}));
  // Hold has left the mailbox and Number{1} fills its only place. The refused 2 is therefore
  // missing from seen at the end, while the 3 that waited is there.
  expect_mailbox_error(actor.try_post(Number{2}), MailboxError::Full, FULL);

  auto blocked = in_background([&] { return actor.post(Number{3}); });
  // The handler is held and the mailbox is full: the post cannot have gone in.
  EXPECT_FALSE(blocked.done());
  probe.release.count_down();
  EXPECT_TRUE(blocked.get().has_value());
  ASSERT_TRUE(actor.ask(Add{0, 0}).has_value());
  EXPECT_EQ(probe.seen, (std::vector<int>{1, 3}));
}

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
    // The mailbox is still full at this point, so the second case also shows that Closed wins over
    // Full.
    if (c.stop_first) system.stop();

    Boxed boxed{std::make_unique<int>(7)};
    // The move is only a cast: the message is taken on success alone, so boxed still owns its 7
    // after the refusal.
    expect_mailbox_error(actor.try_post(std::move(boxed)), c.error, c.text);
    ASSERT_NE(boxed.value, nullptr);
    EXPECT_EQ(*boxed.value, 7);
    // Lets the parked handler finish; until then the actor cannot end.
    probe.release.count_down();
  }
}

TEST(ActorMailbox, HoldsMessagesSentBeforeTheActorStarts) {
  Probe probe;
  ActorSystem system;
  Mailbox<Message> mailbox(8);
  // The address must be taken before the mailbox is moved into spawn.
  auto address = mailbox.address();
  ASSERT_TRUE(address.post(Number{1}));
  ASSERT_TRUE(address.post(Number{2}));
  system.spawn("test", std::move(mailbox), TestActor{probe});
  ASSERT_TRUE(address.ask(Add{0, 0}).has_value());
  EXPECT_EQ(probe.seen, (std::vector<int>{1, 2}));
}

TEST(ActorMailbox, RefusesEverythingWhenNeverStarted) {
  std::optional<Address<Message>> address;
  {
    Mailbox<Message> mailbox(8);
    // The address outlives its mailbox, which is destroyed at the end of this block without ever
    // getting an actor.
    address = mailbox.address();
  }
  expect_mailbox_error(address->post(Number{1}), MailboxError::Closed, GONE);
  expect_mailbox_error(address->ask(Add{1, 2}), MailboxError::Closed, GONE);

  // A system that has stopped starts nothing more.
  Probe probe;
  ActorSystem system;
  system.stop();
  // Spawn still returns an address here, but one whose mailbox is already closed.
  auto late = system.spawn<Message>("late", 8, TestActor{probe});
  expect_mailbox_error(late.try_post(Number{1}), MailboxError::Closed, GONE);
  EXPECT_FALSE(system.join().has_value());
}

}  // namespace
