#pragma once
// The items of the host channel: what the device tells the host. The NPU
// subsystem actor sends them, the device object's waits take them out, in
// the order the subsystem handled the messages that made them.

#include <cstdint>
#include <string>
#include <variant>

#include "util/debug.hpp"

namespace npu {

namespace host_message {

// A task committed `size` bytes at DRAM `address`.
struct Commit {
  std::uint64_t address;
  std::uint64_t size;

  bool operator==(const Commit&) const = default;
};

// A PE request failed, or the host asked for an interrupt.
struct Interrupt {
  bool operator==(const Interrupt&) const = default;
};

// `Commit { address: 64, size: 32 }`, `Interrupt`.
void debug_fmt(DebugOut& out, const Commit& commit);
void debug_fmt(DebugOut& out, const Interrupt& interrupt);

}  // namespace host_message

using HostMessage = std::variant<host_message::Commit, host_message::Interrupt>;

void debug_fmt(DebugOut& out, const HostMessage& message);

}  // namespace npu
