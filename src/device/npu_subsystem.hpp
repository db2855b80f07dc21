#pragma once
// The NPU subsystem actor, the hub of a device's actor system: it holds the
// simulated DRAM and shares it with the device object and the PEs, which
// read and write it in place; it knows every PE actor, hands the host's PE
// requests on to their PEs, clears the DRAM ranges the host asks it to,
// serves the profile rings, turns commits and interrupts into items of the
// host channel, and stops the system.
//
// Contract:
// - The subsystem never waits for another actor. A request for a PE goes on
//   to that PE with the requester's reply handle, and the PE answers the
//   requester; so a task that waits on DRAM can never hold up, or be held up
//   by, a host request for its PE. Requests for one PE reach it in the order
//   the subsystem handled them.
// - A request that comes with room in its PE's mailbox goes into that room;
//   one without is refused when the PE's mailbox is full. A closed mailbox
//   refuses either. The requester then gets the refusal as its answer.
// - Requests whose work belongs to later stages of the device (transfers
//   between PEs) are answered with a report.

#include <cstdint>
#include <memory>
#include <optional>

#include "device/dram_store.hpp"
#include "device/host_message.hpp"
#include "device/pe_environment.hpp"
#include "device/pe_messages.hpp"
#include "device/profile_queue_state.hpp"
#include "device/runtime/actor_system.hpp"
#include "device/runtime/address.hpp"
#include "device/runtime/channel.hpp"
#include "device/runtime/reply.hpp"
#include "device/runtime/room.hpp"
#include "device/subsystem_messages.hpp"
#include "util/fatal.hpp"
#include "util/map_ext.hpp"
#include "util/report.hpp"

namespace npu {

class NpuSubsystem {
 public:
  // Tables keyed by the raw PeId.
  using PeTable = FxHashMap<std::uint8_t, Address<PeMessage>>;
  // Keyed by the ordered pair (sender, receiver), sender << 8 | receiver.
  using TransferTable = FxHashMap<std::uint16_t, TransferChannel>;
  using ProfileTable = FxHashMap<std::uint8_t, ProfileQueueState>;

  NpuSubsystem(ActorSystem& system, PeTable pes, Sender<HostMessage> host_sender,
               std::shared_ptr<DeviceDram> dram = std::make_shared<DeviceDram>());
  NpuSubsystem(NpuSubsystem&& other) noexcept;
  NpuSubsystem& operator=(NpuSubsystem&&) = delete;
  // However the subsystem ends, even by a broken rule, its system stops:
  // the PEs have nobody to serve their requests any more. Every transfer
  // channel is closed, which wakes a PE blocked on a partner that will
  // never come. The DRAM closes: nobody reaches it through a device that
  // no longer serves.
  ~NpuSubsystem();

  // The actor's message handler.
  void operator()(SubsystemMessage&& message);

  // Handlers, each for the message of its name. Those that take the reply
  // handle may hand it on to a PE.
  void forward_to_pe(ForwardToPe&& forward, Reply<void>&& reply);
  void read_sram(ReadSram&& read, Reply<Bytes>&& reply);
  Result<void> write_dram_zeros(const WriteDramZeros& write);
  void handle_commit_to_host(const CommitToHost& commit);
  void handle_interrupt_to_host(InterruptToHost&& interrupt);
  void handle_router_message(RouterMessage message);
  // New handles to the pair's channel, made by the first registration of
  // either side; entries live as long as the subsystem.
  Sender<Bytes> register_send_memory(const RegisterSendMemory& registration);
  Receiver<Bytes> register_receive_memory(const RegisterReceiveMemory& registration);
  const TransferTable& transfers() const { return transfers_; }
  // The writer side of the device-side profile rings, one per PE.
  Result<void> store_profile(const StoreProfile& store);
  Result<void> init_profile_queue(const InitProfileQueue& init);
  Result<ProfileWriterStatus> get_profile_queue_writer_status(const GetProfileQueueWriterStatus& get);
  // Only a region within the DRAM store is read; its bytes go over the message's channel.
  Result<void> read_profile(const ReadProfile& read);

 private:
  // The PE's address, or "invalid PE ID: {}.".
  Result<const Address<PeMessage>*> pe_address(PeId pe) const;
  // The PE's profile writer state, or "invalid PE ID: {}.".
  Result<ProfileQueueState*> profile_writer(PeId pe);
  // The pair's entry, made on first use.
  TransferChannel& transfer_channel(PeId sender, PeId receiver);
  // Hands a message on to the PE: into `room` when there is one, else only
  // if its mailbox has room now. A refused message stays with the caller.
  template <class Message>
  static Result<void> hand_on(const Address<PeMessage>& pe, std::optional<Room<PeMessage>>& room, Message&& message);

  // Null once moved from.
  ActorSystem* system_;
  PeTable pes_;
  ProfileTable profile_queues_;
  TransferTable transfers_;
  Sender<HostMessage> host_sender_;
  std::shared_ptr<DeviceDram> dram_;
};

// The addresses of a device's actors: the NPU subsystem, through which every
// request goes, and the PEs, in whose mailboxes a requester takes room; and
// the device's DRAM.
struct ActorAddresses {
  Address<SubsystemMessage> subsystem;
  NpuSubsystem::PeTable pes;
  std::shared_ptr<DeviceDram> dram;
};

// Starts one PE actor per PE, each on a thread of its own with a mailbox of
// MAILBOX_CAPACITY messages, and then the NPU subsystem actor on the
// simulator thread. A PE count beyond the PeId range is refused before any
// thread starts. A task running on a PE ends between two instructions once
// `stop` is set.
Result<ActorAddresses> start_actor_system(ActorSystem& system, Sender<HostMessage> host_sender, std::uint32_t num_pe,
                                          StopSignal stop = nullptr);

// Stops the system behind `subsystem` and waits for every one of its
// threads; returns the broken rule that ended one of its actors, if any.
// StopSystem queues behind the requests sent so far, which are served
// first; when the mailbox refuses it (full, or the subsystem has ended) the
// refusal is logged as a warning and the system is stopped at once, failing
// whatever is still queued and waking every blocked sender and requester.
std::optional<FatalError> stop_actor_system(ActorSystem& system, const Address<SubsystemMessage>& subsystem);

}  // namespace npu
