#include "device/npu_subsystem.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "device/pe_actor.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::npu_subsystem";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The answer to a request whose work the device does not do yet.
Report not_served(std::string_view message) { return Report(fmt::format("{} is not supported yet", message)); }

}  // namespace

NpuSubsystem::NpuSubsystem(ActorSystem& system, PeTable pes, Sender<HostMessage> host_sender)
    : system_(&system), pes_(std::move(pes)), host_sender_(std::move(host_sender)) {
  for (const auto& [pe, address] : pes_) profile_queues_.emplace(pe, INITIAL_PROFILE_QUEUE_STATE);
}

NpuSubsystem::NpuSubsystem(NpuSubsystem&& other) noexcept
    : system_(std::exchange(other.system_, nullptr)),
      pes_(std::move(other.pes_)),
      profile_queues_(std::move(other.profile_queues_)),
      host_sender_(std::move(other.host_sender_)),
      dram_(std::move(other.dram_)) {}

NpuSubsystem::~NpuSubsystem() {
  if (system_ != nullptr) system_->stop();
}

void NpuSubsystem::operator()(SubsystemMessage&& message) {
  std::visit(Overloaded{
                 [this](Ask<ForwardToPe, void>& ask) { forward_to_pe(std::move(ask.query), std::move(ask.reply)); },
                 // A PE handing an operand back to itself waits for nothing.
                 [this](ForwardToPe& posted) { (void)post_to_pe(posted.pe, std::move(posted.request)); },
                 [this](Ask<ReadSram, Bytes>& ask) { read_sram(ask.query, std::move(ask.reply)); },
                 [this](Ask<WriteDram, void>& ask) { ask.reply.send(write_dram(ask.query)); },
                 [this](Ask<ReadDram, Bytes>& ask) { ask.reply.send(read_dram(ask.query)); },
                 [this](CommitToHost& commit) { handle_commit_to_host(commit); },
                 [this](InterruptToHost& interrupt) { handle_interrupt_to_host(std::move(interrupt)); },
                 [this](RouterMessage& router) { handle_router_message(router); },
                 [this](StopSystem&) { system_->stop(); },
                 [](Ask<RegisterSendMemory, Sender<Bytes>>& ask) {
                   NPU_TRACE(TARGET, "RegisterSendMemory::RegisterSendMemory {{ sender: {}, receiver: {} }}",
                             debug(ask.query.sender), debug(ask.query.receiver));
                   ask.reply.send(std::unexpected(not_served("RegisterSendMemory")));
                 },
                 [](Ask<RegisterReceiveMemory, Receiver<Bytes>>& ask) {
                   NPU_TRACE(TARGET, "RegisterReceiveMemory::RegisterReceiveMemory {{ sender: {}, receiver: {} }}",
                             debug(ask.query.sender), debug(ask.query.receiver));
                   ask.reply.send(std::unexpected(not_served("RegisterReceiveMemory")));
                 },
                 [](StoreProfile&) { NPU_TRACE(TARGET, "ProfileMessage::StoreProfile"); },
                 [](InitProfileQueue&) { NPU_TRACE(TARGET, "ProfileMessage::InitProfileQueue"); },
                 [](Ask<GetProfileQueueWriterStatus, ProfileWriterStatus>& ask) {
                   NPU_TRACE(TARGET, "ProfileMessage::GetProfileQueueWriterStatus");
                   ask.reply.send(std::unexpected(not_served("GetProfileQueueWriterStatus")));
                 },
                 [](Ask<ReadProfile, void>& ask) {
                   NPU_TRACE(TARGET, "ProfileMessage::ReadProfile");
                   ask.reply.send(std::unexpected(not_served("ReadProfile")));
                 },
             },
             message);
}

Result<const Address<PeMessage>*> NpuSubsystem::pe_address(PeId pe) const {
  auto found = pes_.find(pe.into_raw());
  if (found == pes_.end()) return fail(fmt::format("invalid PE ID: {}.", pe));
  return &found->second;
}

Result<void> NpuSubsystem::post_to_pe(PeId pe, PeRequest&& request) {
  Result<const Address<PeMessage>*> address = pe_address(pe);
  if (!address) return std::unexpected(std::move(address.error()));
  return (*address)->try_post(std::move(request));
}

void NpuSubsystem::forward_to_pe(ForwardToPe&& forward, Reply<void>&& reply) {
  // The operand is only queued at the PE; how its task fares reaches the host as an interrupt.
  if (std::holds_alternative<pe_request::SendOperand>(forward.request)) {
    reply.send(post_to_pe(forward.pe, std::move(forward.request)));
    return;
  }
  Result<const Address<PeMessage>*> address = pe_address(forward.pe);
  if (!address) {
    reply.send(std::unexpected(std::move(address.error())));
    return;
  }
  // The PE answers the requester. Waiting for room here could wait on a PE
  // that waits on us, so a full mailbox refuses the request instead.
  Ask<PeRequest, void> handed_on{std::move(forward.request), std::move(reply)};
  if (Result<void> posted = (*address)->try_post(std::move(handed_on)); !posted) {
    handed_on.reply.send(std::move(posted));
  }
}

void NpuSubsystem::read_sram(const ReadSram& read, Reply<Bytes>&& reply) {
  Result<const Address<PeMessage>*> address = pe_address(read.pe);
  if (!address) {
    reply.send(std::unexpected(std::move(address.error())));
    return;
  }
  Ask<PeReadSram, Bytes> handed_on{PeReadSram{read.size, read.address}, std::move(reply)};
  if (Result<void> posted = (*address)->try_post(std::move(handed_on)); !posted) {
    handed_on.reply.send(std::unexpected(std::move(posted.error())));
  }
}

Result<void> NpuSubsystem::write_dram(const WriteDram& write) {
  return dram_.write(write.address.into_raw(), write.data);
}

Result<Bytes> NpuSubsystem::read_dram(const ReadDram& read) {
  return dram_.read(read.address.into_raw(), read.size.into_raw());
}

void NpuSubsystem::handle_commit_to_host(const CommitToHost& commit) {
  // The receiving end lives in the device object until the system has stopped.
  Result<void> sent = host_sender_.send(host_message::Commit{commit.address.into_raw(), commit.size});
  if (!sent) fatal("cannot hand a commit to the host: {}", sent.error());
}

void NpuSubsystem::handle_interrupt_to_host(InterruptToHost&& interrupt) {
  // The report went to the PE's log already; the host learns only that something failed.
  (void)host_sender_.send(host_message::Interrupt{});
  Report released = std::move(interrupt.report);
}

void NpuSubsystem::handle_router_message(RouterMessage message) {
  switch (message) {
    case RouterMessage::Interrupt: NPU_TRACE(TARGET, "RouterMessage::{}", "Interrupt"); break;
  }
  Result<void> sent = host_sender_.send(host_message::Interrupt{});
  if (!sent) fatal("cannot hand an interrupt to the host: {}", sent.error());
}

Result<Address<SubsystemMessage>> start_actor_system(ActorSystem& system, Sender<HostMessage> host_sender,
                                                     std::uint32_t num_pe, StopSignal stop) {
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
  for (const PeId id : ids) {
    Address<PeMessage> pe =
        system.spawn<PeMessage>(fmt::format("pe-{}", id.into_raw()), MAILBOX_CAPACITY, Pe(id, subsystem, stop));
    pes.insert_or_assign(id.into_raw(), std::move(pe));
  }
  system.spawn("npu-sim", std::move(mailbox), NpuSubsystem(system, std::move(pes), std::move(host_sender)));
  return subsystem;
}

std::optional<FatalError> stop_actor_system(ActorSystem& system, const Address<SubsystemMessage>& subsystem) {
  if (Result<void> posted = subsystem.try_post(StopSystem{}); !posted) {
    const MailboxError* refusal = posted.error().find<MailboxError>();
    NPU_WARN("npu_sim::npu", "{}", refusal != nullptr ? debug_string(*refusal) : debug_string(posted.error()));
    system.stop();
  }
  return system.join();
}

}  // namespace npu
