#pragma once
// The actor runtime's system: actors that own their state and handle one
// message at a time on a thread of their own, fed from a bounded mailbox
// (mailbox.hpp, address.hpp); the system starts, stops and joins the
// actors of one device.
//
// Contract (ActorSystem):
// - `spawn` starts an actor on a new thread with the given name; the handler
//   object is the actor's state and is invoked with each message (an rvalue
//   of the mailbox's message type), one at a time, in mailbox order. The
//   handler object lives on the actor's thread and is destroyed there when
//   the actor ends. An actor runs until it is stopped or ends by a fatal
//   error, whether or not any address is left.
// - `stop()`, from any thread and from inside a handler, closes every
//   mailbox of the system even when it is full: blocked senders wake with a
//   failure, queued messages are released unhandled (their waiters fail),
//   each actor ends after the message it is handling, and actors spawned
//   afterwards never run. `stop` does not wait; `join()` waits for every
//   thread of the system and returns the first fatal error that ended one
//   of its actors. The destructor stops and joins; an error that `join`
//   did not hand out is then lost.
// - A `FatalError` (or any other exception) that escapes a handler ends
//   that actor only: its mailbox closes, its queued requests fail, its
//   state is released, and the error is kept for `join`. No exception
//   leaves an actor's thread.
// - `join` from one of the system's own threads is a fatal error.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/runtime/address.hpp"
#include "device/runtime/ask.hpp"
#include "device/runtime/mailbox.hpp"
#include "device/runtime/mailbox_state.hpp"
#include "device/runtime/threads.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace detail {

// One started actor as the system keeps it.
struct ActorRecord {
  std::shared_ptr<Closable> mailbox;
  std::thread thread;
  // Written by the actor's thread before it ends, read after the join.
  std::optional<FatalError> fatal;
};

template <class M, class H>
void run_actor(MailboxState<M>& mailbox, H& handler, std::optional<FatalError>& fatal) noexcept {
  mailbox.receiver.store(std::this_thread::get_id(), std::memory_order_relaxed);
  try {
    std::optional<M> message;
    while (mailbox.queue.pop(message, Deadline::forever()) == PopOutcome::Item) {
      if (!is_abandoned_request(*message)) handler(std::move(*message));
      message.reset();
    }
  } catch (const FatalError& error) {
    fatal.emplace(error);
  } catch (const std::exception& error) {
    fatal.emplace(error.what());
  } catch (...) {
    fatal.emplace("an actor ended by an exception of unknown type");
  }
  // A later thread may get the same id; it is no receiver of this mailbox.
  mailbox.receiver.store(std::thread::id(), std::memory_order_relaxed);
  mailbox.shut();
}

}  // namespace detail

class ActorSystem {
 public:
  ActorSystem() = default;
  // Handlers may hold a reference to their system, so it never moves.
  ActorSystem(const ActorSystem&) = delete;
  ActorSystem& operator=(const ActorSystem&) = delete;
  ~ActorSystem();

  template <class M, class H>
  Address<M> spawn(std::string name, Mailbox<M> mailbox, H handler) {
    static_assert(std::is_invocable_v<H&, M&&>, "the handler takes the mailbox's message type");
    Address<M> address = mailbox.address();
    std::shared_ptr<detail::MailboxState<M>> state = std::move(mailbox.state_);
    auto record = std::make_unique<detail::ActorRecord>();
    record->mailbox = state;
    detail::ActorRecord* kept = record.get();
    std::lock_guard lock(mutex_);
    if (stopped_) {
      state->shut();
      return address;
    }
    try {
      record->thread = start_thread(std::move(name), [state, kept, handler = std::move(handler)]() mutable {
        H actor = std::move(handler);
        detail::run_actor(*state, actor, kept->fatal);
      });
    } catch (...) {
      state->shut();
      throw;
    }
    actors_.push_back(std::move(record));
    return address;
  }

  template <class M, class H>
  Address<M> spawn(std::string name, std::size_t capacity, H handler) {
    return spawn(std::move(name), Mailbox<M>(capacity), std::move(handler));
  }

  void stop();
  [[nodiscard]] std::optional<FatalError> join();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<detail::ActorRecord>> actors_;
  // Serialises joins, so that no thread is joined twice at once.
  std::mutex join_mutex_;
};

}  // namespace npu
