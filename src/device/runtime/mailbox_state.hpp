#pragma once
// What a mailbox and the addresses, rooms and actor that share it hold in
// common: the bounded queue of its messages and the thread that receives
// them; and how a push into it becomes the runtime's result.
//
// Contract: a `MailboxState` lives as long as its mailbox, any address or
// room in it, or the actor that receives from it. `shut` closes it and
// releases the messages it held (their reply handles fail their waiters).
// `on_receiver_thread` is true only on the thread of the actor that is
// running on it, so that the runtime can refuse a wait that would never end.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <source_location>
#include <thread>
#include <type_traits>

#include "device/runtime/blocking_queue.hpp"
#include "device/runtime/mailbox_error.hpp"
#include "util/report.hpp"

namespace npu {

namespace detail {

// What the system needs of a mailbox without knowing its message type.
class Closable {
 public:
  virtual ~Closable() = default;
  // Closes the mailbox and releases the messages in it.
  virtual void shut() noexcept = 0;
};

template <class M>
class MailboxState final : public Closable {
 public:
  explicit MailboxState(std::size_t capacity) : queue(capacity) {}
  void shut() noexcept override { auto released = queue.close_and_take(); }
  bool on_receiver_thread() const { return receiver.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  BlockingQueue<M> queue;
  std::atomic<std::thread::id> receiver{};
};

}  // namespace detail

// An rvalue from which a message of type M is built: messages are moved, never copied.
template <class U, class M>
concept MovedMessage = !std::is_lvalue_reference_v<U> && std::constructible_from<M, U&&>;

namespace detail {

inline Result<void> push_result(PushOutcome pushed, std::source_location location) {
  switch (pushed) {
    case PushOutcome::Pushed: return {};
    case PushOutcome::Full: return fail(MailboxError::Full, location);
    case PushOutcome::Closed: break;
  }
  return fail(MailboxError::Closed, location);
}

}  // namespace detail

}  // namespace npu
