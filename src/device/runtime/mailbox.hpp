#pragma once
// The mailbox of an actor before it starts: made first, so that its address
// can be handed out before the actor runs (actors that know each other),
// then given to `ActorSystem::spawn`.
//
// Contract (Mailbox):
// - `Mailbox<M>(capacity)` makes the mailbox of an actor that is not started
//   yet. Messages sent to its address before the start wait in it, up to
//   `capacity`.
// - A mailbox that is destroyed without being started refuses everything
//   with "send failed because receiver is gone".

#include <cstddef>
#include <memory>

#include "device/runtime/address.hpp"
#include "device/runtime/mailbox_state.hpp"
#include "util/fatal.hpp"

namespace npu {

class ActorSystem;

template <class M>
class Mailbox {
 public:
  explicit Mailbox(std::size_t capacity) : state_(std::make_shared<detail::MailboxState<M>>(capacity)) {}
  Mailbox(Mailbox&&) noexcept = default;
  Mailbox& operator=(Mailbox&&) = delete;
  ~Mailbox() {
    if (state_) state_->shut();
  }

  Address<M> address() const {
    assert_that(state_ != nullptr, "a started mailbox is reached through its address");
    return Address<M>(state_);
  }

 private:
  std::shared_ptr<detail::MailboxState<M>> state_;
  friend class ActorSystem;
};

}  // namespace npu
