#pragma once
// The actor that the runtime's tests drive: one message type with a plain
// message or a request for each behaviour a test needs (hold the actor,
// record what it saw, answer, refuse, forget a reply, fail, stop its
// system), and the checks of the runtime's delivery failures.

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "device/runtime/actor_system.hpp"
#include "device/runtime/address.hpp"
#include "device/runtime/ask.hpp"
#include "device/runtime/channel.hpp"
#include "device/runtime/mailbox_error.hpp"
#include "device/runtime/reply.hpp"
#include "device/runtime/threads.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu::testing {

struct Hold {};
struct Number {
  int value;
};
struct Boxed {
  std::unique_ptr<int> value;
};
struct Stop {};
struct Boom {
  bool fatal;
};
struct Add {
  int a;
  int b;
};
struct Halve {
  int value;
};
struct Ignore {};
struct Record {
  int value;
};
struct ThreadName {};
struct AskSelf {};
struct Work {
  int value;
};
struct CallPeer {};
struct Keep {};
struct Answer {
  int value;
};

using Message = std::variant<Hold, Number, Boxed, Stop, Boom, Ask<Add, int>, Ask<Halve, int>, Ask<Ignore, int>,
                             Ask<Record, void>, Ask<ThreadName, std::string>, Ask<AskSelf, int>, Ask<Work, int>,
                             Ask<CallPeer, int>, Ask<Keep, int>, Answer>;

// What a test sees of the actor. `seen` is read only after a reply or a join,
// both of which order it after the handler's writes.
struct Probe {
  std::latch holding{1};
  std::latch release{1};
  std::vector<int> seen;
};

struct TestActor {
  explicit TestActor(Probe& probe_, ActorSystem* system_ = nullptr) : probe(probe_), system(system_) {}

  Probe& probe;
  ActorSystem* system;
  const Address<Message>* self = nullptr;
  const Address<Message>* peer = nullptr;
  // Released with the actor's state: its receiver sees the channel disconnect.
  std::unique_ptr<Sender<int>> alive;
  // The reply handle of a Keep, answered by the next Answer.
  std::optional<Reply<int>> kept;

  void operator()(Message message) {
    std::visit([this](auto&& alternative) { handle(std::move(alternative)); }, std::move(message));
  }

  void handle(Hold) {
    probe.holding.count_down();
    probe.release.wait();
  }
  void handle(Number number) { probe.seen.push_back(number.value); }
  void handle(Boxed boxed) { probe.seen.push_back(*boxed.value); }
  void handle(Stop) { system->stop(); }
  void handle(Boom boom) {
    if (boom.fatal) fatal("boom");
    throw std::runtime_error("bad");
  }
  void handle(Ask<Add, int> ask) { ask.reply.send(ask.query.a + ask.query.b); }
  void handle(Ask<Halve, int> ask) {
    if (ask.query.value % 2 != 0) return ask.reply.send(fail(fmt::format("odd number: {}", ask.query.value)));
    ask.reply.send(ask.query.value / 2);
  }
  void handle(Ask<Ignore, int>) {}
  void handle(Ask<Record, void> ask) {
    probe.seen.push_back(ask.query.value);
    ask.reply.send();
  }
  void handle(Ask<ThreadName, std::string> ask) { ask.reply.send(current_thread_name()); }
  void handle(Ask<AskSelf, int> ask) { ask.reply.send(self->ask(Add{1, 1})); }
  void handle(Ask<Work, int> ask) { ask.reply.send(ask.query.value * 2); }
  void handle(Ask<CallPeer, int> ask) {
    probe.holding.count_down();
    ask.reply.send(peer->ask(CallPeer{}));
  }
  void handle(Ask<Keep, int> ask) { kept.emplace(std::move(ask.reply)); }
  void handle(Answer answer) { std::exchange(kept, std::nullopt)->send(answer.value); }
};

inline void expect_mailbox_error(const Report& report, MailboxError expected, const char* text) {
  EXPECT_EQ(report.message(), text);
  const MailboxError* error = report.find<MailboxError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, expected);
}

template <class T>
inline void expect_mailbox_error(const Result<T>& result, MailboxError expected, const char* text) {
  ASSERT_FALSE(result.has_value());
  expect_mailbox_error(result.error(), expected, text);
}

inline constexpr const char* FULL = "send failed because receiver is full";
inline constexpr const char* GONE = "send failed because receiver is gone";
inline constexpr const char* NO_REPLY = "request dropped without a reply";

}  // namespace npu::testing
