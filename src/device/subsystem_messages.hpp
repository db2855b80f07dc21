#pragma once
// The messages the NPU subsystem actor handles: requests of the device
// object on behalf of the host, the requests and notifications of the PEs,
// and the stop of the actor system. DRAM bytes do not travel in them: the
// device object and the PEs read and write the shared DRAM in place (see
// ShareDram); only a clear of a range (WriteDramZeros) is asked of the
// subsystem, to keep its place in the subsystem's order.
//
// Contract: every request is answered, with the handler's result or with a
// report; none makes the subsystem wait for another actor. A request for a
// PE is handed on to that PE together with the requester's reply handle, so
// that the PE answers the requester directly. A requester that may wait
// takes room in the PE's mailbox on its own thread first and sends it along;
// the request then goes into that room, which a busy PE cannot refuse.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "device/dram_store.hpp"
#include "device/pe_messages.hpp"
#include "device/runtime/ask.hpp"
#include "device/runtime/channel.hpp"
#include "device/runtime/room.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "util/report.hpp"

namespace npu {

// A request for PE `pe`. Sent as a request by the device; posted (without a
// reply) by a PE that hands an operand back to itself. `room`, when given,
// is room in that PE's mailbox.
struct ForwardToPe {
  PeRequest request;
  PeId pe;
  std::optional<Room<PeMessage>> room = std::nullopt;
};

// Reads `size` bytes at PE address `address` of PE `pe`; `room` as in ForwardToPe.
struct ReadSram {
  PeId pe;
  std::uint32_t address;
  std::uint64_t size;
  std::optional<Room<PeMessage>> room = std::nullopt;
};

// Writes `size` zero bytes at `address` without a buffer of them: the store
// records the range as zeros (a profile ring of gigabytes is cleared so).
// It carries no bytes, so the host asks for it: the range is then cleared in
// the order of the subsystem's other work, behind what the host sent before.
struct WriteDramZeros {
  DramAddress address;
  std::uint64_t size;
};

// Asked by a PE: the device's DRAM, which the PE then reads and writes in
// place. The answer comes after everything the PE posted before it, so the
// DRAM writes of its posted records (profile entries) are in the store by
// the time the answer arrives.
struct ShareDram {};

// Posted by a PE: `size` bytes at `address` are ready for the host.
struct CommitToHost {
  DramAddress address;
  std::uint64_t size;
};

// Posted by a PE whose request failed; the report reaches only the PE's log.
struct InterruptToHost {
  Report report;
};

// Posted by the host.
enum class RouterMessage : std::uint8_t { Interrupt };

// Posted by the device's tear-down.
struct StopSystem {};

// Requests for an end of the capacity-1 channel of the ordered pair
// (sender, receiver); whichever side asks first makes the channel.
struct RegisterSendMemory {
  PeId sender;
  PeId receiver;
};
struct RegisterReceiveMemory {
  PeId sender;
  PeId receiver;
};
// Both ends of one pair's channel, kept by the subsystem so that neither
// side ever sees the other gone while the subsystem lives.
struct TransferChannel {
  Sender<Bytes> sender;
  Receiver<Bytes> receiver;
};

// The profile-queue messages: a record of a Profile instruction (posted by a
// PE), a ring announced by the device (posted), the writer's position and
// the bytes of one region of a ring (requests of the device).
struct StoreProfile {
  PeId pe;
  std::uint32_t id;
  std::uint64_t value;
};
struct InitProfileQueue {
  PeId pe;
  DramAddress base;
  std::uint32_t capacity;
};
struct GetProfileQueueWriterStatus {
  PeId pe;
};
struct ProfileWriterStatus {
  std::uint32_t index;
  std::uint32_t wrap;
};
struct ReadProfile {
  Sender<Bytes> bytes;
  std::uint64_t address;
  std::uint64_t size;
};

using SubsystemMessage =
    std::variant<Ask<ForwardToPe, void>, ForwardToPe, Ask<ReadSram, Bytes>, Ask<WriteDramZeros, void>,
                 Ask<ShareDram, std::shared_ptr<DeviceDram>>, CommitToHost, InterruptToHost, RouterMessage, StopSystem,
                 Ask<RegisterSendMemory, Sender<Bytes>>, Ask<RegisterReceiveMemory, Receiver<Bytes>>, StoreProfile,
                 InitProfileQueue, Ask<GetProfileQueueWriterStatus, ProfileWriterStatus>, Ask<ReadProfile, void>>;

}  // namespace npu
