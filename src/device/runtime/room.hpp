#pragma once
// Room in an actor's mailbox, taken on one thread ahead of its message and
// posted into later from any thread.
//
// Contract (Room):
// - `Address::reserve` takes room for one message (waiting while the
//   mailbox is full) and returns it as a `Room`, which any thread may later
//   post into without waiting: a requester that must not make an actor wait
//   takes the room on its own thread and hands it on with its request.
// - Room that is dropped unused is given back. Posting into room uses it up;
//   it fails only with "send failed because receiver is gone", once the
//   mailbox has closed, and the refused message then stays with the caller.

#include <memory>
#include <source_location>
#include <utility>

#include "device/runtime/mailbox_state.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

template <class M>
class Address;

// Room for one message in a mailbox, taken by `Address::reserve`.
template <class M>
class Room {
 public:
  Room(Room&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Room& operator=(Room&& other) noexcept {
    if (this != &other) {
      give_back();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~Room() { give_back(); }

  // Uses the room up, whether or not the message goes in; a refused message
  // stays with the caller.
  template <MovedMessage<M> U>
  [[nodiscard]] Result<void> post(U&& message, std::source_location location = std::source_location::current()) {
    assert_that(state_ != nullptr, "room takes one message");
    const std::shared_ptr<detail::MailboxState<M>> state = std::exchange(state_, nullptr);
    return detail::push_result(state->queue.fill(std::forward<U>(message)), location);
  }

  // Whether this is room in the mailbox behind `address`.
  bool is_in(const Address<M>& address) const { return state_ != nullptr && state_ == address.state_; }

 private:
  explicit Room(std::shared_ptr<detail::MailboxState<M>> state) : state_(std::move(state)) {}
  void give_back() {
    if (state_) std::exchange(state_, nullptr)->queue.unreserve();
  }

  std::shared_ptr<detail::MailboxState<M>> state_;

  friend class Address<M>;
};

}  // namespace npu
