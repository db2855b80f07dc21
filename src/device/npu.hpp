#pragma once
// The device object: what `create_npu` hands to the host. It owns the actor
// system of the device (the simulator thread with the NPU subsystem actor,
// and one thread per PE), the receiving end of the host channel, the DRAM
// allocator and the profile-queue tables, and turns each operation of the
// host into requests to the NPU subsystem, blocking the calling thread until
// each reply arrives. DRAM bytes it reads and writes in place, in the
// device's DRAM that the subsystem shares with it, on the calling thread.
//
// Contract:
// - Operations may be called from several threads at once (unless the
//   single-thread rule is on, see check_thread), except that destruction
//   must not overlap any other call. Waits on one device run one after the
//   other: each holds the host receiver for its whole length.
// - Each operation that touches the device first runs check_thread.
// - A request for a PE whose mailbox is full waits on the calling thread
//   until the PE has room for it; it fails only for a reason of its own (no
//   such PE, a refusal by the PE, a device that has stopped).
// - Destruction never hangs on a full mailbox or a waiting requester: it
//   stops intake, wakes every waiter, joins every thread the device started
//   and then releases the members, the trace writer's guard last. Items still
//   in the host channel are discarded.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "config/trace_setup.hpp"
#include "device/basic_allocator.hpp"
#include "device/dram_store.hpp"
#include "device/host_message.hpp"
#include "device/npu_subsystem.hpp"
#include "device/operand.hpp"
#include "device/pe_environment.hpp"
#include "device/profile_queue_state.hpp"
#include "device/runtime/actor_system.hpp"
#include "device/runtime/address.hpp"
#include "device/runtime/channel.hpp"
#include "device/runtime/room.hpp"
#include "device/subsystem_messages.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "tensor/slice_pool.hpp"
#include "util/fatal.hpp"
#include "util/map_ext.hpp"
#include "util/report.hpp"

namespace npu {

// How long a wait may take; nothing means no limit.
using WaitLimit = std::optional<std::chrono::nanoseconds>;

class Npu {
 public:
  // Tables keyed by the 16-bit queue id, which is a PE id.
  using ProfileTable = FxHashMap<std::uint16_t, ProfileQueueState>;

  // Starts the actor system of a new device. Fails only when the PEs of the
  // configuration cannot all be numbered.
  static Result<std::unique_ptr<Npu>> create();

  // Tears the device down (see the contract) and hands back the broken rule
  // that ended one of its actors, if one did.
  static std::optional<FatalError> destroy(std::unique_ptr<Npu> npu);

  Npu(const Npu&) = delete;
  Npu& operator=(const Npu&) = delete;
  // Tears down as `destroy` does; a broken rule of an actor is then lost.
  ~Npu();

  // When SINGLE_THREAD_EXECUTOR exists in the environment (read once per
  // process), a call from any thread but the creating one is the fatal
  // error "libnpu APIs should be called by a single thread.".
  void check_thread() const;

  // The next item of the host channel; nothing when the limit passed first.
  Result<std::optional<HostMessage>> wait_for_commit(WaitLimit limit);
  // Up to `capacity` items (at least 1) in arrival order. Without a limit:
  // the items already there, or else the first to arrive. With one: what
  // arrives until the limit passes or `capacity` items are taken. Empty when
  // the limit passed before any item came.
  Result<std::vector<HostMessage>> wait_for_commit_all(WaitLimit limit, std::uint64_t capacity);
  // Asks for one interrupt in the host channel, behind every item there now.
  // It waits for nothing but room in the subsystem's mailbox, which a burst
  // of commits may fill for a moment: the subsystem waits for nobody, so the
  // room comes, whatever the host's waits are doing.
  Result<void> interrupt();

  // Parses the binary and loads each PE's program, one PE after another.
  Result<void> program_binary(std::span<const std::uint8_t> binary);
  // The bytes are in DRAM when the call returns. A write the machine has no
  // memory for throws std::bad_alloc, as any allocation of a host call does,
  // and leaves DRAM as it was.
  Result<void> write_to_dram(DramAddress address, std::span<const std::uint8_t> data);
  // Fills all of `out`, or leaves it untouched on failure; its length must
  // be a multiple of `size_dram_bulk`.
  Result<void> read_from_dram(DramAddress address, std::span<std::uint8_t> out);
  Result<void> write_to_sram(PeId pe, std::uint32_t address, std::span<const std::uint8_t> data);
  // Fills all of `out`, or leaves it untouched on failure.
  Result<void> read_from_sram(PeId pe, std::uint32_t address, std::span<std::uint8_t> out);

  // Hands the operand to the NPU subsystem, which queues it at the PE and
  // answers at once: success means only that the operand is on its way.
  Result<void> send_operand(PeId pe, TaskIndex task, OperandIndex index, Operand operand);
  // Scalar operands at indexes 0, 1 and 2, one request after another; the
  // first failure ends the call, and operands sent before it stay sent.
  Result<void> send_operand_triple(PeId pe, TaskIndex task, Operand first, Operand second, Operand third);

  // A new DRAM range of `size` bytes rounded up to the DRAM alignment, first
  // fit from address 0; "empty allocation is not allowed" for 0 bytes.
  // Bookkeeping only: the DRAM bytes are left as they are. No thread check.
  Result<DramAddress> dram_alloc(std::uint64_t size);
  // Releases the range that starts exactly at `address`; any other address
  // is refused and changes nothing. No thread check.
  Result<void> dram_free(DramAddress address);

  // A device parameter as the simulated device reports it: a fresh random
  // number from the calling thread's generator on every call, after the
  // thread check. Nothing is stored, so setting a parameter changes nothing.
  std::uint32_t get_param() const;

  // Profile queues. A queue id is a PE id; `host_side` names the ring the
  // device object keeps for the host, else the ring the PE writes. The ring
  // tables are guarded by one mutex of their own; a pop holds it across its
  // requests, which the subsystem answers without waiting for a PE, while
  // allocation and release never hold it across a request.
  //
  // A ring of `num_entries` (1 to 2^31 - 1) entries: zero-filled DRAM,
  // announced to the subsystem and switched on in the PE for a device-side
  // queue. An id without a table entry is refused before any DRAM is
  // allocated; any later failure releases the DRAM again and leaves the
  // tables as they were.
  Result<void> profile_queue_alloc(std::uint16_t queue_id, bool host_side, std::uint32_t num_entries);
  // Switches a device-side queue's profiling off and releases the ring's
  // DRAM. A queue that is not allocated is refused and nothing is released.
  // The states keep their values until the next allocation.
  Result<void> profile_queue_dealloc(std::uint16_t queue_id, bool host_side);
  // The reader's state; "no element exists for {}" for an id without an entry. No thread check.
  Result<ProfileQueueState> profile_queue_reader(std::uint16_t queue_id, bool host_side) const;
  // The ring's DRAM address (0 before the first allocation). No thread check.
  Result<std::uint64_t> profile_queue_base(std::uint16_t queue_id, bool host_side) const;
  // Stores the entries written since the last pop at the front of `entries`
  // and returns their number. The reader moves to the writer's position
  // before the regions are read: entries of a failed read are not offered
  // again.
  Result<std::size_t> profile_queue_pop(std::uint16_t queue_id, bool host_side, std::span<std::uint64_t> entries);
  // Switches the recording of Profile instructions in PE `queue_id` on or
  // off and waits for the PE's answer.
  Result<void> set_profile_queue(std::uint16_t queue_id, bool on);

  // The NPU subsystem's address, for the device's own stages and tests.
  const Address<SubsystemMessage>& subsystem() const { return *subsystem_; }
  // The profile tables as they stand, without their mutex: only while no
  // profile-queue operation runs.
  const ProfileTable& host_profile_writers() const { return host_profile_writers_; }
  const ProfileTable& host_profile_queues() const { return host_profile_queues_; }
  const ProfileTable& device_profile_queues() const { return device_profile_queues_; }

 private:
  Npu() = default;
  // Stops and joins the actor system; the first broken rule of an actor, if any.
  std::optional<FatalError> shut_down();
  // The DRAM base of each ring that is allocated now, keyed by queue id.
  using ProfileRings = FxHashMap<std::uint16_t, DramAddress>;
  // The reader table and the allocated rings of one side; callers hold profile_mutex_.
  ProfileTable& profile_readers(bool host_side) { return host_side ? host_profile_queues_ : device_profile_queues_; }
  const ProfileTable& profile_readers(bool host_side) const {
    return host_side ? host_profile_queues_ : device_profile_queues_;
  }
  ProfileRings& profile_rings(bool host_side) { return host_side ? host_profile_rings_ : device_profile_rings_; }
  // Writes `size` zero bytes from `base`; the store records them as a range,
  // so a ring of gigabytes costs no memory for its zeros.
  Result<void> zero_fill(DramAddress base, std::uint64_t size);
  // Room in PE `pe`'s mailbox, waited for on the calling thread; none for an
  // id that names no PE of this device, which the subsystem then refuses.
  Result<std::optional<Room<PeMessage>>> room_at(PeId pe) const;
  // Sends `request` for PE `pe` through the subsystem once the PE has room for it.
  Result<void> ask_pe(PeId pe, PeRequest request) const;

  // Set by the tear-down before it stops the actor system, so that a task
  // that would never reach its Exit cannot hold up the join of its PE.
  StopSignal stop_ = std::make_shared<std::atomic<bool>>(false);
  // Members in the order tear-down releases them.
  std::unique_ptr<ActorSystem> system_;
  // Released right after the threads of the system have ended.
  std::unique_ptr<SlicePoolHold> pool_hold_;
  std::optional<Address<SubsystemMessage>> subsystem_;
  NpuSubsystem::PeTable pes_;
  std::shared_ptr<DeviceDram> dram_;
  std::mutex host_receiver_mutex_;
  std::optional<Receiver<HostMessage>> host_receiver_;
  std::mutex dram_allocator_mutex_;
  std::optional<BasicAllocator> dram_allocator_;
  mutable std::mutex profile_mutex_;
  ProfileTable host_profile_writers_;
  ProfileTable host_profile_queues_;
  ProfileTable device_profile_queues_;
  ProfileRings host_profile_rings_;
  ProfileRings device_profile_rings_;
  std::optional<trace::WriterGuard> trace_guard_;
  std::thread::id creator_thread_;
};

}  // namespace npu
