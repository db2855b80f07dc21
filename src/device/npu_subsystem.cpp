/*
 * Runs the actor at the centre of the device and starts and stops the threads around it. Each
 * message is dispatched to one handler, which forwards it to a PE, touches DRAM or profile state,
 * or puts an item in the host channel. The actor must not wait for a PE, because that PE may be
 * waiting for it; forwarded requests therefore bring their mailbox room with them, or are tried
 * once and refused. When the actor is destroyed it closes the DRAM and stops the whole system.
 */
#include "device/npu_subsystem.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "device/pe_actor.hpp"
#include "device/profile_queue.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::npu_subsystem";

void log_unanswered(const Result<void>& outcome) {
  if (!outcome) NPU_ERROR(TARGET, "{}", outcome.error());
}

// The key of the ordered pair (sender, receiver) in the rendezvous table.
std::uint16_t transfer_key(PeId sender, PeId receiver) {
  // The sender takes the high byte and the receiver the low one, so direction matters: 2 to 3
  // gives 515, while 3 to 2 gives 770. Keys stay distinct as long as a receiver id fits in 8 bits.
  return static_cast<std::uint16_t>((std::uint16_t{sender.into_raw()} << 8) | receiver.into_raw());
}

}  // namespace

NpuSubsystem::NpuSubsystem(ActorSystem& system, PeTable pes, Sender<HostMessage> host_sender,
                           std::shared_ptr<DeviceDram> dram)
    : system_(&system), pes_(std::move(pes)), host_sender_(std::move(host_sender)), dram_(std::move(dram)) {
  // Gives each PE a writer state from the start, so a failed lookup later can only mean an unknown
  // PE.
  for (const auto& [pe, address] : pes_) profile_queues_.emplace(pe, INITIAL_PROFILE_QUEUE_STATE);
}

// The actor is moved when it is handed to its thread. Clearing the source's system pointer marks
// it as moved from, so that destroying the empty shell does not stop the running device.
NpuSubsystem::NpuSubsystem(NpuSubsystem&& other) noexcept
    : system_(std::exchange(other.system_, nullptr)),
      pes_(std::move(other.pes_)),
      profile_queues_(std::move(other.profile_queues_)),
      transfers_(std::move(other.transfers_)),
      host_sender_(std::move(other.host_sender_)),
      dram_(std::move(other.dram_)) {}

NpuSubsystem::~NpuSubsystem() {
  if (system_ == nullptr) return;
  dram_->close();
  system_->stop();
  // Wakes PEs waiting for a partner's transfer. The channels are closed explicitly because PEs may
  // hold copies of the senders, and dropping the table alone would then not end the wait.
  for (const auto& [pair, channel] : transfers_) channel.sender.close();
}

// Handlers run one message at a time on the actor's thread, so the tables need no lock and
// messages take effect in mailbox order.
void NpuSubsystem::operator()(SubsystemMessage&& message) {
  std::visit(
      Overloaded{
          [this](Ask<ForwardToPe, void>& ask) { forward_to_pe(std::move(ask.query), std::move(ask.reply)); },
          // A PE handing an operand back to itself waits for nothing.
          [this](ForwardToPe& posted) {
            Result<const Address<PeMessage>*> address = pe_address(posted.pe);
            if (address) (void)hand_on(**address, posted.room, std::move(posted.request));
          },
          [this](Ask<ReadSram, Bytes>& ask) { read_sram(std::move(ask.query), std::move(ask.reply)); },
          [this](Ask<WriteDramZeros, void>& ask) { ask.reply.send(write_dram_zeros(ask.query)); },
          [this](Ask<ShareDram, std::shared_ptr<DeviceDram>>& ask) { ask.reply.send(dram_); },
          [this](CommitToHost& commit) { handle_commit_to_host(commit); },
          [this](InterruptToHost& interrupt) { handle_interrupt_to_host(std::move(interrupt)); },
          [this](RouterMessage& router) { handle_router_message(router); },
          [this](StopSystem&) { system_->stop(); },
          [this](Ask<RegisterSendMemory, Sender<Bytes>>& ask) { ask.reply.send(register_send_memory(ask.query)); },
          [this](Ask<RegisterReceiveMemory, Receiver<Bytes>>& ask) {
            ask.reply.send(register_receive_memory(ask.query));
          },
          // A posted profile message has nobody to tell of its failure but the log.
          [this](StoreProfile& store) { log_unanswered(store_profile(store)); },
          [this](InitProfileQueue& init) { log_unanswered(init_profile_queue(init)); },
          [this](Ask<GetProfileQueueWriterStatus, ProfileWriterStatus>& ask) {
            ask.reply.send(get_profile_queue_writer_status(ask.query));
          },
          [this](Ask<ReadProfile, void>& ask) { ask.reply.send(read_profile(ask.query)); },
      },
      message);
}

Result<const Address<PeMessage>*> NpuSubsystem::pe_address(PeId pe) const {
  auto found = pes_.find(pe.into_raw());
  if (found == pes_.end()) return fail(fmt::format("invalid PE ID: {}.", pe));
  // The pointer stays valid because the table does not change after construction.
  return &found->second;
}

// Posts into the room the requester reserved, or makes a single attempt without waiting when it
// brought none. Callers still use the message after a refusal, so a failed post must leave it
// intact.
template <class Message>
Result<void> NpuSubsystem::hand_on(const Address<PeMessage>& pe, std::optional<Room<PeMessage>>& room,
                                   Message&& message) {
  // Waiting for room here could wait on a PE that waits on us: whoever may
  // wait has taken the room on its own thread.
  if (!room) return pe.try_post(std::forward<Message>(message));
  assert_that(room->is_in(pe), "a request's room lies in the mailbox of the PE it names");
  return room->post(std::forward<Message>(message));
}

void NpuSubsystem::forward_to_pe(ForwardToPe&& forward, Reply<void>&& reply) {
  Result<const Address<PeMessage>*> address = pe_address(forward.pe);
  if (!address) {
    reply.send(std::unexpected(std::move(address.error())));
    return;
  }
  // The operand is only queued at the PE; how its task fares reaches the host as an interrupt.
  if (std::holds_alternative<pe_request::SendOperand>(forward.request)) {
    // The subsystem answers for itself here, so success says that the operand was queued and
    // nothing about the task.
    reply.send(hand_on(**address, forward.room, std::move(forward.request)));
    return;
  }
  // The PE answers the requester.
  Ask<PeRequest, void> handed_on{std::move(forward.request), std::move(reply)};
  if (Result<void> posted = hand_on(**address, forward.room, std::move(handed_on)); !posted) {
    // The reply handle went into the message. When the post is refused it is still there, and the
    // refusal must be sent through it or the requester would be left without this error.
    handed_on.reply.send(std::move(posted));
  }
}

void NpuSubsystem::read_sram(ReadSram&& read, Reply<Bytes>&& reply) {
  Result<const Address<PeMessage>*> address = pe_address(read.pe);
  if (!address) {
    reply.send(std::unexpected(std::move(address.error())));
    return;
  }
  // The reply handle travels with the request, so the bytes go from the PE to the requester
  // without passing through this actor again.
  Ask<PeReadSram, Bytes> handed_on{PeReadSram{read.size, read.address}, std::move(reply)};
  if (Result<void> posted = hand_on(**address, read.room, std::move(handed_on)); !posted) {
    handed_on.reply.send(std::unexpected(std::move(posted.error())));
  }
}

Result<void> NpuSubsystem::write_dram_zeros(const WriteDramZeros& write) {
  return dram_->store().write_zeros(write.address.into_raw(), write.size);
}

Result<ProfileQueueState*> NpuSubsystem::profile_writer(PeId pe) {
  auto found = profile_queues_.find(pe.into_raw());
  if (found == profile_queues_.end()) return fail(fmt::format("invalid PE ID: {}.", pe));
  return &found->second;
}

Result<void> NpuSubsystem::store_profile(const StoreProfile& store) {
  NPU_TRACE(TARGET, "ProfileMessage::{}", "StoreProfile");
  Result<ProfileQueueState*> writer = profile_writer(store.pe);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // Yields the address and encoded bytes of the entry from the writer's state; DRAM itself is
  // written by the line below.
  Result<ProfileEntryWrite> entry = ProfileQueue::push(**writer, store.id, store.value);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return dram_->store().write(entry->address, entry->bytes);
}

Result<void> NpuSubsystem::init_profile_queue(const InitProfileQueue& init) {
  NPU_TRACE(TARGET, "ProfileMessage::{}", "InitProfileQueue");
  // A capacity of 0 would leave the writer no slot to move to.
  if (Result<void> capacity = check_profile_queue_capacity(init.capacity); !capacity) return capacity;
  Result<ProfileQueueState*> writer = profile_writer(init.pe);
  if (!writer) return std::unexpected(std::move(writer.error()));
  **writer = ProfileQueueState{init.base.into_raw(), init.capacity, 0, 0};
  // The new state replaces the old one entirely, so entries stored from now on go to the new ring,
  // starting at its first slot.
  return {};
}

Result<ProfileWriterStatus> NpuSubsystem::get_profile_queue_writer_status(const GetProfileQueueWriterStatus& get) {
  NPU_TRACE(TARGET, "ProfileMessage::{}", "GetProfileQueueWriterStatus");
  Result<ProfileQueueState*> writer = profile_writer(get.pe);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // Since messages are handled in order, this position covers every entry of the PE whose store
  // message was handled earlier.
  return ProfileWriterStatus{(*writer)->index, (*writer)->wrap};
}

Result<void> NpuSubsystem::read_profile(const ReadProfile& read) {
  NPU_TRACE(TARGET, "ProfileMessage::{}", "ReadProfile");
  // A ring is zero-filled when it is allocated, so its regions lie in the
  // store; a region beyond it names no ring and must not grow the store
  // with random bytes. The length only grows, so a region inside it now
  // stays inside for the read.
  DramStore& store = dram_->store();
  const std::uint64_t length = store.length();
  const std::optional<std::uint64_t> end = try_add(read.address, read.size);
  // An end equal to the length is allowed: with 4096 bytes in the store, address 4000 takes size
  // 96 but not 97. A sum that overflows counts as outside too.
  if (!end || *end > length) {
    return fail(fmt::format("profile region (address: {}, size: {}) lies outside the DRAM store of {} bytes",
                            read.address, read.size, length));
  }
  Result<Bytes> bytes = store.read(read.address, read.size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The bytes go into the requester's channel before the request is answered. That channel needs a
  // free slot, or this send could hold up the actor.
  return read.bytes.send(std::move(*bytes));
}

void NpuSubsystem::handle_commit_to_host(const CommitToHost& commit) {
  // The receiving end lives in the device object until the system has stopped.
  Result<void> sent = host_sender_.send(host_message::Commit{commit.address.into_raw(), commit.size});
  // A lost commit could leave the host waiting for good, so a failed send ends the actor instead
  // of being ignored.
  if (!sent) fatal("cannot hand a commit to the host: {}", sent.error());
}

void NpuSubsystem::handle_interrupt_to_host(InterruptToHost&& interrupt) {
  // The report went to the PE's log already; the host learns only that something failed.
  (void)host_sender_.send(host_message::Interrupt{});
  // Moves the report into a local so that it is freed when this handler returns.
  Report released = std::move(interrupt.report);
}

void NpuSubsystem::handle_router_message(RouterMessage message) {
  switch (message) {
    case RouterMessage::Interrupt: NPU_TRACE(TARGET, "RouterMessage::{}", "Interrupt"); break;
  }
  Result<void> sent = host_sender_.send(host_message::Interrupt{});
  if (!sent) fatal("cannot hand an interrupt to the host: {}", sent.error());
}

// Whichever side registers first creates the channel, and the other finds it under the same key.
// The entry stays for the life of the actor, so later transfers of the pair reuse it, and the
// single slot holds one transfer at a time.
TransferChannel& NpuSubsystem::transfer_channel(PeId sender, PeId receiver) {
  const std::uint16_t key = transfer_key(sender, receiver);
  auto found = transfers_.find(key);
  if (found == transfers_.end()) {
    auto [sending, receiving] = bounded_channel<Bytes>(1);
    found = transfers_.emplace(key, TransferChannel{std::move(sending), std::move(receiving)}).first;
  }
  return found->second;
}

Sender<Bytes> NpuSubsystem::register_send_memory(const RegisterSendMemory& registration) {
  NPU_TRACE(TARGET, "RegisterSendMemory::RegisterSendMemory {{ sender: {}, receiver: {} }}", debug(registration.sender),
            debug(registration.receiver));
  // Returns a copy of the sender; the table keeps its own, which the destructor needs to close the
  // channel.
  return transfer_channel(registration.sender, registration.receiver).sender;
}

Receiver<Bytes> NpuSubsystem::register_receive_memory(const RegisterReceiveMemory& registration) {
  NPU_TRACE(TARGET, "RegisterReceiveMemory::RegisterReceiveMemory {{ sender: {}, receiver: {} }}",
            debug(registration.sender), debug(registration.receiver));
  return transfer_channel(registration.sender, registration.receiver).receiver;
}

Result<ActorAddresses> start_actor_system(ActorSystem& system, Sender<HostMessage> host_sender, std::uint32_t num_pe,
                                          StopSignal stop) {
  // All ids are made before any thread starts, so a count that is too large fails with nothing to
  // take down.
  std::vector<PeId> ids;
  for (std::uint32_t number = 0; number < num_pe; ++number) {
    const std::expected<PeId, ConvertError> id = PeId::try_from(std::size_t{number});
    if (!id) {
      return std::unexpected(
          Report::from(id.error())
              .context(fmt::format("cannot start {} PEs: PE ids end at {}", num_pe, PeId::COUNT - 1)));
    }
    ids.push_back(*id);
  }
  // The subsystem's address exists before it runs, so that every PE can be given it.
  Mailbox<SubsystemMessage> mailbox(MAILBOX_CAPACITY);
  const Address<SubsystemMessage> subsystem = mailbox.address();
  NpuSubsystem::PeTable pes;
  // PEs start before the subsystem does. Anything they post early waits in the mailbox until the
  // actor runs.
  for (const PeId id : ids) {
    Address<PeMessage> pe =
        system.spawn<PeMessage>(fmt::format("pe-{}", id.into_raw()), MAILBOX_CAPACITY, Pe(id, subsystem, stop));
    pes.insert_or_assign(id.into_raw(), std::move(pe));
  }
  auto dram = std::make_shared<DeviceDram>();
  // Started last because it needs the complete address table. The table is copied, as the device
  // object gets one too, and the DRAM is shared between both. The system is kept by pointer and
  // must outlive the actor.
  system.spawn("npu-sim", std::move(mailbox), NpuSubsystem(system, pes, std::move(host_sender), dram));
  return ActorAddresses{subsystem, std::move(pes), std::move(dram)};
}

std::optional<FatalError> stop_actor_system(ActorSystem& system, const Address<SubsystemMessage>& subsystem) {
  // Does not wait for room, so a full mailbox cannot block the shutdown. If accepted, the stop
  // takes effect after the messages queued before it; if refused, the system is stopped directly
  // below.
  if (Result<void> posted = subsystem.try_post(StopSystem{}); !posted) {
    const MailboxError* refusal = posted.error().find<MailboxError>();
    NPU_WARN("npu_sim::npu", "{}", refusal != nullptr ? debug_string(*refusal) : debug_string(posted.error()));
    system.stop();
  }
  // Reached on both paths, so the threads are joined whether or not the message was accepted.
  return system.join();
}

}  // namespace npu
