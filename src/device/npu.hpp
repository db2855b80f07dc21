#pragma once
// The device object: what `create_npu` hands to the host. It owns the actor
// system of the device (the simulator thread with the NPU subsystem actor,
// and one thread per PE), the receiving end of the host channel, the DRAM
// allocator and the profile-queue tables, and turns each operation of the
// host into requests to the NPU subsystem, blocking the calling thread until
// each reply arrives.
//
// Contract:
// - Operations may be called from several threads at once (unless the
//   single-thread rule is on, see check_thread), except that destruction
//   must not overlap any other call. Waits on one device run one after the
//   other: each holds the host receiver for its whole length.
// - Each operation that touches the device first runs check_thread.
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
#include "device/actor.hpp"
#include "device/basic_allocator.hpp"
#include "device/channel.hpp"
#include "device/host_message.hpp"
#include "device/operand.hpp"
#include "device/pe_environment.hpp"
#include "device/profile_queue_state.hpp"
#include "device/subsystem_messages.hpp"
#include "isa/dram_address.hpp"
#include "isa/indexes.hpp"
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
  // Asks for one interrupt in the host channel, behind every item there now; never waits.
  Result<void> interrupt();

  // Parses the binary and loads each PE's program, one PE after another.
  Result<void> program_binary(std::span<const std::uint8_t> binary);
  Result<void> write_to_dram(DramAddress address, std::span<const std::uint8_t> data);
  // Fills all of `out`; its length must be a multiple of `size_dram_bulk`.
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

  // The NPU subsystem's address, for the device's own stages and tests.
  const Address<SubsystemMessage>& subsystem() const { return *subsystem_; }
  const ProfileTable& host_profile_writers() const { return host_profile_writers_; }
  const ProfileTable& host_profile_queues() const { return host_profile_queues_; }
  const ProfileTable& device_profile_queues() const { return device_profile_queues_; }

 private:
  Npu() = default;
  // Stops and joins the actor system; the first broken rule of an actor, if any.
  std::optional<FatalError> shut_down();

  // Set by the tear-down before it stops the actor system, so that a task
  // that would never reach its Exit cannot hold up the join of its PE.
  StopSignal stop_ = std::make_shared<std::atomic<bool>>(false);
  // Members in the order tear-down releases them.
  std::unique_ptr<ActorSystem> system_;
  std::optional<Address<SubsystemMessage>> subsystem_;
  std::mutex host_receiver_mutex_;
  std::optional<Receiver<HostMessage>> host_receiver_;
  std::mutex dram_allocator_mutex_;
  std::optional<BasicAllocator> dram_allocator_;
  ProfileTable host_profile_writers_;
  ProfileTable host_profile_queues_;
  ProfileTable device_profile_queues_;
  std::optional<trace::WriterGuard> trace_guard_;
  std::thread::id creator_thread_;
};

}  // namespace npu
