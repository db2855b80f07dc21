/*
 * Checks the channels under the actor runtime: order, time limits, capacity, and how each end
 * learns that the other has gone. An end goes either when its last handle is destroyed, which the
 * tests do by moving it into a short-lived local, or by an explicit close while handles still
 * exist. Items already inside are still handed out before a receiver sees the disconnect. Calls
 * that may block run in the background, so the test thread can do what wakes them.
 */
#include "device/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/background.hpp"
#include "util/report.hpp"

namespace {

using npu::ChannelError;
using npu::Result;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using npu::testing::HANG_GUARD;
using npu::testing::in_background;

constexpr const char* SEND_TEXT = "sending on a disconnected channel";
constexpr const char* RECEIVE_TEXT = "receiving on an empty and disconnected channel";

// Checks both the message and the typed error inside the report. It returns void because ASSERT
// macros need that, and a failed ASSERT leaves only this helper, not the calling test.
template <class T>
void expect_channel_error(const Result<T>& result, ChannelError expected) {
  ASSERT_FALSE(result.has_value());
  const npu::Report& report = result.error();
  EXPECT_EQ(report.message(), expected == ChannelError::SendDisconnected ? SEND_TEXT : RECEIVE_TEXT);
  const ChannelError* error = report.find<ChannelError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, expected);
}

TEST(UnboundedChannel, DeliversInOrderWithoutEverBlockingTheSender) {
  auto [sender, receiver] = npu::unbounded_channel<std::unique_ptr<int>>();
  // Nobody receives during this loop, so a send that waited for room would hang the test here.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(std::make_unique<int>(i)));
  for (int i = 0; i < 1000; ++i) {
    auto item = receiver.receive();
    ASSERT_TRUE(item.has_value());
    // The first star unwraps the Result, the second the pointer.
    EXPECT_EQ(**item, i);
  }
}

TEST(UnboundedChannel, TimedReceivesReturnNoItemWhenNothingCame) {
  auto [sender, receiver] = npu::unbounded_channel<int>();

  const auto start = steady_clock::now();
  auto waited = receiver.receive_for(milliseconds(20));
  // Two layers: the Result has a value while the channel is connected, and the empty optional
  // inside it means that nothing came in time.
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());
  // Only the lower bound is checked, since a busy machine may wake the thread much later.
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));

  auto past = receiver.receive_until(steady_clock::now() - milliseconds(1));
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
  auto zero = receiver.receive_for(milliseconds(0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->has_value());
  auto looked = receiver.try_receive();
  ASSERT_TRUE(looked.has_value());
  EXPECT_FALSE(looked->has_value());
}

TEST(UnboundedChannel, EveryReceiveFormTakesAWaitingItem) {
  auto [sender, receiver] = npu::unbounded_channel<int>();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(sender.send(int{i}));
  // A deadline already past still takes an item that is there.
  EXPECT_EQ(receiver.receive_until(steady_clock::now() - milliseconds(1)).value(), std::optional<int>(1));
  EXPECT_EQ(receiver.receive_for(milliseconds(0)).value(), std::optional<int>(2));
  EXPECT_EQ(receiver.try_receive().value(), std::optional<int>(3));
}

TEST(UnboundedChannel, TimeOutBeyondTheClockWaitsWithoutLimit) {
  auto [sender, receiver] = npu::unbounded_channel<int>();
  // Adding this duration to the current time overflows a clock that counts nanoseconds in 64 bits.
  // A deadline from plain addition could land in the past and return no item at once.
  auto waiting = in_background([&] { return receiver.receive_for(std::chrono::nanoseconds::max()); });
  ASSERT_TRUE(sender.send(7));
  EXPECT_EQ(waiting.get().value(), std::optional<int>(7));
}

TEST(UnboundedChannel, ReceiverTakesWhatIsLeftOnceTheSendersAreGone) {
  auto [sender, receiver] = npu::unbounded_channel<int>();
  // A second counted sender, held in an optional so that the test can choose when it goes.
  std::optional<npu::Sender<int>> copy(sender);
  ASSERT_TRUE(sender.send(1));
  { auto gone = std::move(sender); }
  // One copy is still there: no disconnect yet.
  EXPECT_EQ(receiver.try_receive().value(), std::optional<int>(1));
  // Empty but still connected: an empty optional, not an error.
  EXPECT_EQ(receiver.try_receive().value(), std::optional<int>());
  ASSERT_TRUE(copy->send(2));
  // The last sender goes while 2 is still inside, so the next receive must return 2 and only the
  // one after it the error.
  copy.reset();

  EXPECT_EQ(receiver.receive().value(), 2);
  expect_channel_error(receiver.receive(), ChannelError::ReceiveDisconnected);
  expect_channel_error(receiver.receive_for(milliseconds(5)), ChannelError::ReceiveDisconnected);
  expect_channel_error(receiver.try_receive(), ChannelError::ReceiveDisconnected);
}

TEST(UnboundedChannel, WaitingReceiversWakeWhenTheLastSenderGoes) {
  auto [sender, receiver] = npu::unbounded_channel<int>();
  auto blocked = in_background([&] { return receiver.receive(); });
  // An hour is far longer than the test should run, so what ends this wait is the disconnect. A
  // time-out would give an empty optional instead of an error.
  auto timed = in_background([&] { return receiver.receive_for(std::chrono::hours(1)); });
  { auto gone = std::move(sender); }
  expect_channel_error(blocked.get(), ChannelError::ReceiveDisconnected);
  expect_channel_error(timed.get(), ChannelError::ReceiveDisconnected);
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGoneAndKeepsTheItem) {
  auto [sender, receiver] = npu::unbounded_channel<std::unique_ptr<int>>();
  { auto gone = std::move(receiver); }
  auto item = std::make_unique<int>(5);
  // std::move is only a cast; a refused send leaves the pointer untouched, so the caller can still
  // use the item.
  expect_channel_error(sender.send(std::move(item)), ChannelError::SendDisconnected);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item, 5);
}

TEST(BoundedChannel, CapacityOneHandsOverOneItemAtATime) {
  auto [sender, receiver] = npu::bounded_channel<std::vector<int>>(1);
  ASSERT_TRUE(sender.send(std::vector<int>{1, 2}));
  auto second = in_background([&] { return sender.send(std::vector<int>{3}); });
  // The first buffer has not been taken, so the second cannot have entered.
  EXPECT_FALSE(second.done());
  EXPECT_EQ(receiver.receive().value(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(receiver.receive().value(), (std::vector<int>{3}));
}

TEST(BoundedChannel, DuplicatedEndsDeliverEachItemExactlyOnce) {
  constexpr int PER_SENDER = 500;
  // With one place for two senders and two receivers, both sides keep having to wait for each
  // other.
  auto [sender, receiver] = npu::bounded_channel<int>(1);
  auto send_all = [](npu::Sender<int> out, int base) {
    for (int i = 0; i < PER_SENDER; ++i) {
      if (!out.send(base + i)) return false;
    }
    return true;
  };
  // Runs until receive reports an error, so it returns only after the channel is disconnected and
  // empty.
  auto take_all = [](npu::Receiver<int> in) {
    std::vector<int> taken;
    while (auto item = in.receive()) taken.push_back(*item);
    return taken;
  };
  // The captures copy the handles on the test thread, before the originals are dropped below.
  // Copies made later in the background could come after the last receiver had gone.
  auto first_sender = in_background([&, out = sender] { return send_all(out, 0); });
  auto second_sender = in_background([&, out = sender] { return send_all(out, PER_SENDER); });
  auto first_receiver = in_background([&, in = receiver] { return take_all(in); });
  auto second_receiver = in_background([&, in = receiver] { return take_all(in); });
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(first_sender.get());
  EXPECT_TRUE(second_sender.get());
  // The receivers stop at the disconnect, after the last item.
  { auto gone = std::move(sender); }

  // Must come after the original sender is dropped: while that handle lives the channel stays
  // connected and both receivers would wait forever.
  std::vector<int> first = first_receiver.get();
  std::vector<int> second = second_receiver.get();
  // A multiset keeps duplicates, so an item delivered twice raises the size above 1000. Its sorted
  // order then allows a plain comparison with 0 to 999.
  std::multiset<int> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  ASSERT_EQ(all.size(), std::size_t{2 * PER_SENDER});
  int expected = 0;
  for (int value : all) EXPECT_EQ(value, expected++);
}

TEST(BoundedChannel, ClosingWakesABlockedSenderAndABlockedReceiver) {
  {
    auto [sender, receiver] = npu::bounded_channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    auto blocked = in_background([&] { return sender.send(2); });
    // The receiver handle stays alive, so it is close itself that fails the send, whether that
    // send is already waiting or has yet to start.
    receiver.close();
    expect_channel_error(blocked.get(), ChannelError::SendDisconnected);
    // What was in the channel is still handed out; then the channel is done.
    EXPECT_EQ(receiver.receive().value(), 1);
    expect_channel_error(receiver.receive(), ChannelError::ReceiveDisconnected);
  }
  {
    // Both ends stay alive, as in the rendezvous table, and the partner never comes.
    auto [sender, receiver] = npu::bounded_channel<int>(1);
    auto blocked = in_background([&] { return receiver.receive(); });
    sender.close();
    expect_channel_error(blocked.get(), ChannelError::ReceiveDisconnected);
    expect_channel_error(sender.send(3), ChannelError::SendDisconnected);
  }
}

TEST(BoundedChannel, SenderBlockedOnAFullChannelWakesWhenTheReceiversGo) {
  auto [sender, receiver] = npu::bounded_channel<int>(1);
  ASSERT_TRUE(sender.send(1));
  // The item 1 still fills the channel, so no room ever appears; only the loss of the sole
  // receiver can end this send.
  auto blocked = in_background([&] { return sender.send(2); });
  { auto gone = std::move(receiver); }
  expect_channel_error(blocked.get(), ChannelError::SendDisconnected);
}

}  // namespace
