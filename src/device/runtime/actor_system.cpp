#include "device/runtime/actor_system.hpp"

namespace npu {

ActorSystem::~ActorSystem() {
  stop();
  (void)join();
}

void ActorSystem::stop() {
  std::vector<std::shared_ptr<detail::Closable>> mailboxes;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    mailboxes.reserve(actors_.size());
    for (const auto& actor : actors_) mailboxes.push_back(actor->mailbox);
  }
  // Outside the lock: released messages may wake threads that call back into the system.
  for (const auto& mailbox : mailboxes) mailbox->shut();
}

std::optional<FatalError> ActorSystem::join() {
  std::lock_guard join_lock(join_mutex_);
  std::optional<FatalError> first;
  // An actor may spawn others while we wait, so the list is read afresh for each one.
  for (std::size_t next = 0;; ++next) {
    detail::ActorRecord* actor = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (next == actors_.size()) break;
      actor = actors_[next].get();
    }
    assert_that(actor->thread.get_id() != std::this_thread::get_id(), "an actor never joins its own system");
    if (actor->thread.joinable()) actor->thread.join();
    if (!first && actor->fatal) first = actor->fatal;
  }
  return first;
}

}  // namespace npu
