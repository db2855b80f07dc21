#pragma once
// The address of an actor's mailbox: how any thread posts a message to an
// actor or asks it and waits for the answer.
//
// Contract (Address):
// - `Address<M>` is cheap to copy and usable from any thread. Messages from
//   one sender arrive in the order sent. A message is moved, never copied;
//   lvalues are refused at compile time.
// - `post` waits while the mailbox is full; `try_post` never waits and fails
//   with "send failed because receiver is full". Both fail with "send failed
//   because receiver is gone" once the mailbox is closed. A refused message
//   stays with the caller: the argument is moved from only when accepted, so
//   a handler can answer the reply handle of a message it could not forward.
// - `reserve` takes room for one message (room.hpp).
// - `request` queues an `Ask` (waiting for room) and returns the pending
//   reply, to be waited for later from a plain thread; `ask` waits for it at
//   once. The waiter gets the handler's answer (a value or a report), or a
//   report of the delivery failure: "send failed because receiver is gone"
//   when the mailbox was closed, "request dropped without a reply" when the
//   reply handle was destroyed unanswered (a stop, an actor ended by a fatal
//   error, a handler that let it go). A waiter therefore never hangs on an
//   actor that has ended.
// - An actor that waits for its own reply, or for room in its own mailbox,
//   would wait forever: both are fatal errors instead.

#include <memory>
#include <source_location>
#include <utility>

#include "device/runtime/ask.hpp"
#include "device/runtime/blocking_queue.hpp"
#include "device/runtime/mailbox_state.hpp"
#include "device/runtime/reply.hpp"
#include "device/runtime/room.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

template <class>
class Mailbox;

template <class M>
class Address {
 public:
  template <MovedMessage<M> U>
  [[nodiscard]] Result<void> post(U&& message, std::source_location location = std::source_location::current()) const {
    return detail::push_result(push(std::forward<U>(message), true), location);
  }

  template <MovedMessage<M> U>
  [[nodiscard]] Result<void> try_post(U&& message,
                                      std::source_location location = std::source_location::current()) const {
    return detail::push_result(state_->queue.push(std::forward<U>(message), false), location);
  }

  [[nodiscard]] Result<Room<M>> reserve(std::source_location location = std::source_location::current()) const {
    assert_that(!state_->on_receiver_thread(), "an actor never waits for room in its own mailbox");
    Result<void> taken = detail::push_result(state_->queue.reserve(true), location);
    if (!taken) return std::unexpected(std::move(taken.error()));
    return Room<M>(state_);
  }

  template <class Query, class A = typename detail::AskFor<M, Query>::type,
            class T = typename detail::AskReply<A>::type>
  [[nodiscard]] Result<PendingReply<T>> request(Query query,
                                                std::source_location location = std::source_location::current()) const {
    auto [reply, pending] = detail::ReplyFactory::make<T>();
    auto sent = detail::push_result(push(A{std::move(query), std::move(reply)}, true), location);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return std::move(pending);
  }

  template <class Query, class A = typename detail::AskFor<M, Query>::type,
            class T = typename detail::AskReply<A>::type>
  [[nodiscard]] Result<T> ask(Query query, std::source_location location = std::source_location::current()) const {
    assert_that(!state_->on_receiver_thread(), "an actor never waits for its own reply");
    auto pending = request(std::move(query), location);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return pending->wait(location);
  }

 private:
  explicit Address(std::shared_ptr<detail::MailboxState<M>> state) : state_(std::move(state)) {}

  template <class U>
  detail::PushOutcome push(U&& message, bool wait_for_room) const {
    if (!state_->on_receiver_thread()) return state_->queue.push(std::forward<U>(message), wait_for_room);
    const detail::PushOutcome pushed = state_->queue.push(std::forward<U>(message), false);
    assert_that(pushed != detail::PushOutcome::Full, "an actor never waits for room in its own mailbox");
    return pushed;
  }

  std::shared_ptr<detail::MailboxState<M>> state_;

  template <class>
  friend class Mailbox;
  friend class Room<M>;
};

}  // namespace npu
