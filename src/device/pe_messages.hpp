#pragma once
// The messages a PE actor handles, and the two windows of the PE address
// space through which the host reaches a PE's memories.
//
// Contract: requests reach a PE only through the NPU subsystem, which hands
// on the host's reply handle; the PE answers the host directly. A PE handles
// its messages one at a time in mailbox order, so requests for one PE are
// served in the order the subsystem forwarded them.

#include <cstdint>
#include <variant>
#include <vector>

#include "device/operand.hpp"
#include "device/runtime/ask.hpp"
#include "isa/program/program_binary.hpp"
#include "pe/address_windows.hpp"

namespace npu {

using Bytes = std::vector<std::uint8_t>;

namespace pe_request {

// Replaces the PE's program (when it has tasks and instructions) and writes its data section.
struct LoadProgram {
  PeProgram program;
};

// Delivers one operand of a task.
struct SendOperand {
  std::uint8_t task;
  std::uint8_t operand_index;
  Operand operand;
};

// Writes bytes through one of the two address windows.
struct WriteSram {
  std::uint32_t address;
  Bytes data;
};

// Switches the recording of Profile instructions on or off.
struct SetProfileEnabled {
  bool enabled;
};

}  // namespace pe_request

using PeRequest = std::variant<pe_request::LoadProgram, pe_request::SendOperand, pe_request::WriteSram,
                               pe_request::SetProfileEnabled>;

// Reads `size` bytes through one of the two address windows.
struct PeReadSram {
  std::uint64_t size;
  std::uint32_t address;
};

// A plain PeRequest is a post (operands); the others carry their requester's reply handle.
using PeMessage = std::variant<Ask<PeRequest, void>, Ask<PeReadSram, Bytes>, PeRequest>;

// Every actor of a device has a mailbox of this many messages.
inline constexpr std::size_t MAILBOX_CAPACITY = 1000;

}  // namespace npu
