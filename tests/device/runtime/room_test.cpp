/*
 * Checks reserved room: a place in a mailbox taken ahead of its message. A reservation counts
 * against the capacity like a queued message, is used up by post or given back when dropped, and
 * does not outlast the closing of the mailbox. Hold keeps the handler busy throughout, so with
 * capacity 1 there is exactly one place to compete for.
 */
#include "device/runtime/room.hpp"

#include <gtest/gtest.h>

#include <memory>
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

TEST(ActorRoom, ReservedRoomTakesItsMessageWhileOthersFindTheMailboxFull) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 1, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  Result<npu::Room<Message>> room = actor.reserve();
  ASSERT_TRUE(room.has_value());
  // No message is queued, yet the reservation alone makes the mailbox full.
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
  // The returned room is a temporary that dies at the end of this statement. Were its place not
  // given back, the try_post below would fail with Full.
  ASSERT_TRUE(actor.reserve().has_value());
  EXPECT_TRUE(actor.try_post(Number{1}).has_value());
  probe.release.count_down();
  ASSERT_TRUE(actor.ask(Add{0, 0}).has_value());
  EXPECT_EQ(probe.seen, std::vector<int>{1});
}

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
  // The waiting call is woken by the stop, since room still holds the only place.
  expect_mailbox_error(waiting.get(), MailboxError::Closed, GONE);
  Boxed boxed{std::make_unique<int>(7)};
  // Holding room is no promise of delivery: after the stop the message is refused and stays with
  // the caller.
  expect_mailbox_error(room->post(std::move(boxed)), MailboxError::Closed, GONE);
  ASSERT_NE(boxed.value, nullptr);
  probe.release.count_down();
  EXPECT_FALSE(system.join().has_value());
  EXPECT_TRUE(probe.seen.empty());
}

}  // namespace
