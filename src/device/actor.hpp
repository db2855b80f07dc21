#pragma once
// The actor runtime of the device: actors that own their state and handle
// one message at a time on a thread of their own, fed from a bounded
// mailbox; addresses through which any thread posts messages or asks and
// blocks for the reply; and the system that starts, stops and joins the
// actors of one device.
//
// A request is a message that carries a reply handle. The runtime's request
// envelope is `Ask<Query, T>`: the query and a `Reply<T>`. An actor that
// answers `ReadDram` with bytes lists `Ask<ReadDram, Bytes>` among the
// alternatives of its message variant; `address.ask(ReadDram{...})` then
// returns the bytes (or the failure) and the reply type follows from the
// query. A reply handle is an ordinary movable value: a handler may move it
// into a message for another actor, which answers the original requester
// directly, so that the first actor never has to wait for the second.
//
// Contract (Mailbox, Address):
// - `Mailbox<M>(capacity)` makes the mailbox of an actor that is not started
//   yet, so that its address can be handed out before the actor runs (actors
//   that know each other). Messages sent before the start wait in it. A
//   mailbox that is destroyed without being started refuses everything.
// - `Address<M>` is cheap to copy and usable from any thread. Messages from
//   one sender arrive in the order sent. A message is moved, never copied;
//   lvalues are refused at compile time.
// - `post` waits while the mailbox is full; `try_post` never waits and fails
//   with "send failed because receiver is full". Both fail with "send failed
//   because receiver is gone" once the mailbox is closed. A refused message
//   stays with the caller: the argument is moved from only when accepted, so
//   a handler can answer the reply handle of a message it could not forward.
// - `reserve` takes room for one message (waiting while the mailbox is
//   full) and returns it as a `Room`, which any thread may later post into
//   without waiting: a requester that must not make an actor wait takes the
//   room on its own thread and hands it on with its request. Room that is
//   dropped unused is given back. Posting into room fails only with "send
//   failed because receiver is gone", once the mailbox has closed.
// - `request` queues an `Ask` (waiting for room) and returns the pending
//   reply, to be waited for later from a plain thread; `ask` waits for it at
//   once. The waiter gets the handler's answer (a value or a report), or a
//   report of the delivery failure: "send failed because receiver is gone"
//   when the mailbox was closed, "request dropped without a reply" when the
//   reply handle was destroyed unanswered (a stop, an actor ended by a fatal
//   error, a handler that let it go). A waiter therefore never hangs on an
//   actor that has ended.
// - Every delivery failure is an `npu::Report` carrying a `MailboxError`,
//   found again with `report.find<MailboxError>()`.
// - An actor that waits for its own reply, or for room in its own mailbox,
//   would wait forever: both are fatal errors instead.
//
// Contract (Reply, PendingReply):
// - `Reply<T>::send` answers once; a second answer is a fatal error. A reply
//   destroyed unanswered fails its waiter. `is_abandoned()` tells that the
//   requester no longer waits; the runtime drops a queued `Ask` whose
//   requester has gone without running its handler.
// - `PendingReply<T>::wait` blocks the calling thread (which runs no event
//   loop) until the answer or the failure arrives; it is called once. It
//   may be called on another thread than the one that made the request.
// - A request allocates nothing for its answer in steady use: the place
//   where the answer meets its waiter is reused, and an answer that comes
//   after its requester gave up reaches nobody, not a later request.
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

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "device/channel.hpp"
#include "device/threads.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

enum class MailboxError : std::uint8_t { Full, Closed, NoReply };

// "send failed because receiver is full", "send failed because receiver is
// gone", "request dropped without a reply".
void display_fmt(std::string& out, MailboxError error);
// `Full`, `Closed`, `NoReply`.
void debug_fmt(DebugOut& out, MailboxError error);

namespace detail {

// Where one request's answer meets its waiter. A slot is not made per
// request: a thread keeps the slots that its finished requests leave
// (ReplySlots) and takes one of them for its next request.
//
// The state word holds SETTLED once the answer, or the news that none will
// come (no value), is in place; PARKED while the waiter sleeps on the word,
// so that the replier knows to wake it; WAITER_DONE once the waiter has
// taken the answer or given up; REPLIER_DONE once the reply handle is
// through with the slot. Whichever side is through last hands the slot back
// for reuse, on its own thread.
template <class T>
struct ReplySlot {
  static constexpr std::uint32_t SETTLED = 1;
  static constexpr std::uint32_t PARKED = 2;
  static constexpr std::uint32_t WAITER_DONE = 4;
  static constexpr std::uint32_t REPLIER_DONE = 8;

  std::atomic<std::uint32_t> state{0};
  // Written by the replier before SETTLED, read by the waiter after it.
  std::optional<Result<T>> value;
  ReplySlot* next_free = nullptr;
};

// The reply slots of one thread for answers of type T, and how long that
// thread spins for them.
template <class T>
class ReplySlots {
 public:
  // A few slots stay kept for the next requests; the rest are freed.
  static constexpr std::size_t KEPT = 8;

  ReplySlots() = default;
  ReplySlots(const ReplySlots&) = delete;
  ReplySlots& operator=(const ReplySlots&) = delete;
  ~ReplySlots() {
    while (ReplySlot<T>* slot = free_) {
      free_ = slot->next_free;
      delete slot;
    }
    gone() = true;
  }

  static ReplySlot<T>* take() {
    if (gone()) return new ReplySlot<T>();
    ReplySlots& slots = mine();
    ReplySlot<T>* slot = slots.free_;
    if (slot == nullptr) return new ReplySlot<T>();
    slots.free_ = slot->next_free;
    --slots.kept_;
    slot->next_free = nullptr;
    return slot;
  }

  // Takes back a slot that both sides are through with; its answer, if any
  // is left, is released here and now.
  static void give_back(ReplySlot<T>* slot) noexcept {
    slot->value.reset();
    slot->state.store(0, std::memory_order_relaxed);
    if (gone()) {
      delete slot;
      return;
    }
    ReplySlots& slots = mine();
    if (slots.kept_ == KEPT) {
      delete slot;
      return;
    }
    slot->next_free = slots.free_;
    slots.free_ = slot;
    ++slots.kept_;
  }

  // Shared by every wait of this thread for an answer of type T. A thread
  // whose thread-local state has ended shares one with all such threads.
  static SpinGauge& gauge() {
    static SpinGauge late;
    return gone() ? late : mine().gauge_;
  }

 private:
  static ReplySlots& mine() {
    thread_local ReplySlots slots;
    return slots;
  }
  // Set when this thread's slots are destroyed: later requests of the thread
  // (from other thread-local destructors) make and free slots of their own.
  static bool& gone() {
    thread_local constinit bool flag = false;
    return flag;
  }

  ReplySlot<T>* free_ = nullptr;
  std::size_t kept_ = 0;
  SpinGauge gauge_;
};

// Out of line on purpose: inlined into a handler, GCC 12 takes the moved
// Result's unused alternative for an uninitialised read.
template <class T, class... Args>
[[gnu::noinline]] void put_answer(std::optional<Result<T>>& value, Args&&... args) {
  value.emplace(std::forward<Args>(args)...);
}

struct ReplyFactory;

}  // namespace detail

template <class T>
class Reply {
 public:
  Reply(Reply&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  ~Reply() { abandon(); }

  void send(Result<T> result) { answer(std::move(result)); }
  void send() requires std::is_void_v<T> { answer(std::in_place); }

  // The requester no longer waits (or the reply has been sent already).
  bool is_abandoned() const {
    return slot_ == nullptr || (slot_->state.load(std::memory_order_acquire) & Slot::WAITER_DONE) != 0;
  }

 private:
  using Slot = detail::ReplySlot<T>;

  explicit Reply(Slot* slot) : slot_(slot) {}
  template <class... Args>
  void answer(Args&&... args) {
    assert_that(slot_ != nullptr, "a reply is sent at most once");
    Slot* slot = std::exchange(slot_, nullptr);
    // Nobody reads an answer for a requester that has gone.
    if ((slot->state.load(std::memory_order_acquire) & Slot::WAITER_DONE) == 0) {
      detail::put_answer(slot->value, std::forward<Args>(args)...);
    }
    settle(slot);
  }
  // Without an answer in the slot the requester learns that none will come.
  void abandon() {
    if (slot_) settle(std::exchange(slot_, nullptr));
  }
  static void settle(Slot* slot) {
    if ((slot->state.fetch_or(Slot::SETTLED, std::memory_order_acq_rel) & Slot::PARKED) != 0) {
      unpark_all(slot->state);
    }
    // Only now may the waiter's side hand the slot on: the wake above used it.
    if ((slot->state.fetch_or(Slot::REPLIER_DONE, std::memory_order_acq_rel) & Slot::WAITER_DONE) != 0) {
      detail::ReplySlots<T>::give_back(slot);
    }
  }

  Slot* slot_;
  friend struct detail::ReplyFactory;
};

template <class T>
class [[nodiscard]] PendingReply {
 public:
  PendingReply(PendingReply&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  PendingReply& operator=(PendingReply&& other) noexcept {
    if (this != &other) {
      give_up();
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  ~PendingReply() { give_up(); }

  [[nodiscard]] Result<T> wait(std::source_location location = std::source_location::current()) {
    assert_that(slot_ != nullptr, "a pending reply is waited for once");
    Slot* slot = std::exchange(slot_, nullptr);
    await_settled(*slot);
    std::optional<Result<T>> answer = std::move(slot->value);
    finish(slot);
    if (!answer) return fail(MailboxError::NoReply, location);
    return std::move(*answer);
  }

 private:
  using Slot = detail::ReplySlot<T>;

  explicit PendingReply(Slot* slot) : slot_(slot) {}

  static void await_settled(Slot& slot) {
    const auto settled = [&] { return (slot.state.load(std::memory_order_acquire) & Slot::SETTLED) != 0; };
    if (settled()) return;
    detail::SpinGauge& gauge = detail::ReplySlots<T>::gauge();
    const detail::SpinGauge::Clock::time_point started = detail::SpinGauge::Clock::now();
    if (gauge.spin(settled, started)) return;
    std::uint32_t seen = slot.state.load(std::memory_order_acquire);
    while ((seen & Slot::SETTLED) == 0) {
      if ((seen & Slot::PARKED) == 0) {
        if (!slot.state.compare_exchange_weak(seen, seen | Slot::PARKED, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
          continue;
        }
        seen |= Slot::PARKED;
      }
      park_while(slot.state, seen);
      seen = slot.state.load(std::memory_order_acquire);
    }
    gauge.learn(detail::SpinGauge::Clock::now() - started);
  }
  void give_up() {
    if (slot_) finish(std::exchange(slot_, nullptr));
  }
  static void finish(Slot* slot) {
    if ((slot->state.fetch_or(Slot::WAITER_DONE, std::memory_order_acq_rel) & Slot::REPLIER_DONE) != 0) {
      detail::ReplySlots<T>::give_back(slot);
    }
  }

  Slot* slot_;
  friend struct detail::ReplyFactory;
};

// The envelope of a request: what is asked and where the answer goes.
template <class Query, class T>
struct Ask {
  Query query;
  Reply<T> reply;
};

namespace detail {

struct ReplyFactory {
  template <class T>
  static std::pair<Reply<T>, PendingReply<T>> make() {
    ReplySlot<T>* slot = ReplySlots<T>::take();
    return {Reply<T>(slot), PendingReply<T>(slot)};
  }
};

template <class M>
struct IsAsk : std::false_type {};
template <class Query, class T>
struct IsAsk<Ask<Query, T>> : std::true_type {};

template <class M>
struct IsVariant : std::false_type {};
template <class... Alternatives>
struct IsVariant<std::variant<Alternatives...>> : std::true_type {};

// The Ask alternatives of a message type that carry `Query`, as a tuple of types.
template <class Query, class M>
struct AsksOf {
  using type = std::tuple<>;
};
template <class Query, class T>
struct AsksOf<Query, Ask<Query, T>> {
  using type = std::tuple<Ask<Query, T>>;
};
template <class Query, class... Alternatives>
struct AsksOf<Query, std::variant<Alternatives...>> {
  using type = decltype(std::tuple_cat(std::declval<typename AsksOf<Query, Alternatives>::type>()...));
};

template <class M, class Query>
struct AskFor {
  using Matches = typename AsksOf<Query, M>::type;
  static_assert(std::tuple_size_v<Matches> == 1, "the message type must hold exactly one Ask<Query, T> for this query");
  using type = std::tuple_element_t<0, Matches>;
};

template <class A>
struct AskReply;
template <class Query, class T>
struct AskReply<Ask<Query, T>> {
  using type = T;
};

template <class M>
bool is_abandoned_request(const M& message) {
  if constexpr (IsAsk<M>::value) {
    return message.reply.is_abandoned();
  } else if constexpr (IsVariant<M>::value) {
    return std::visit([](const auto& alternative) { return is_abandoned_request(alternative); }, message);
  } else {
    return false;
  }
}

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
