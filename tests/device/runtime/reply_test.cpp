#include "device/runtime/reply.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <variant>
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

TEST(ActorRequest, AnswersAPlainThreadWithTheHandlersResult) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 8, TestActor{probe});

  EXPECT_EQ(actor.ask(Add{2, 3}).value(), 5);
  auto refused = actor.ask(Halve{3});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "odd number: 3");
  EXPECT_EQ(refused.error().find<MailboxError>(), nullptr);

  // A request queued now and waited for later, as a PE does with its DRAM traffic.
  auto pending = actor.request(Halve{8});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(actor.ask(Add{1, 1}).value(), 2);
  EXPECT_EQ(pending->wait().value(), 4);
}

TEST(ActorRequest, ManyPendingRequestsOfOneThreadEachGetTheirOwnAnswer) {
  constexpr int REQUESTS = 40;
  Probe probe;
  ActorSystem system;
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
  for (int k = REQUESTS - 1; k >= 0; --k) EXPECT_EQ(pending[static_cast<std::size_t>(k)].wait().value(), k + 100);
}

TEST(ActorRequest, PendingReplyOutlivesTheThreadThatAsked) {
  Probe probe;
  ActorSystem system;
  auto actor = system.spawn<Message>("test", 8, TestActor{probe});
  ASSERT_TRUE(actor.post(Hold{}));
  probe.holding.wait();
  auto pending = in_background([&] { return actor.request(Add{20, 22}); }).get();
  ASSERT_TRUE(pending.has_value());
  probe.release.count_down();
  EXPECT_EQ(pending->wait().value(), 42);
}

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
    Ask<Work, int> work{Work{compute.query.value}, std::move(compute.reply)};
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
    auto given_up = actor.request(Keep{});
    ASSERT_TRUE(given_up.has_value());
    // Answered after the Keep: the actor holds its reply handle now.
    ASSERT_EQ(actor.ask(Add{0, 0}).value(), 0);
  }
  for (int k = 0; k < 4; ++k) ASSERT_EQ(actor.ask(Add{k, 1}).value(), k + 1);
  ASSERT_TRUE(actor.post(Answer{99}));
  auto pending = actor.request(Halve{8});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->wait().value(), 4);
  EXPECT_EQ(actor.ask(Add{3, 3}).value(), 6);
}

}  // namespace
