#pragma once
// A running device's DRAM as a test reaches it: in place, the way the host's
// calls and the PEs do, through the DRAM that the subsystem shares. Asking
// for it is a round trip through the subsystem's mailbox, so an access comes
// after everything sent to the subsystem before it, and fails as a request
// does once the subsystem no longer serves.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "device/dram_store.hpp"
#include "device/runtime/address.hpp"
#include "device/subsystem_messages.hpp"
#include "util/report.hpp"

namespace npu::testing {

// What `access` makes of the store, which the shared DRAM keeps alive for it.
template <class Access>
auto access_dram(const Address<SubsystemMessage>& subsystem, Access access)
    -> decltype(access(std::declval<DramStore&>())) {
  Result<std::shared_ptr<DeviceDram>> dram = subsystem.ask(ShareDram{});
  if (!dram) return std::unexpected(std::move(dram.error()));
  Result<DramStore*> store = (*dram)->open();
  if (!store) return std::unexpected(std::move(store.error()));
  return access(**store);
}

// `size` bytes of DRAM from `address` on.
inline Result<Bytes> read_dram(const Address<SubsystemMessage>& subsystem, std::uint64_t address, std::uint64_t size) {
  return access_dram(subsystem, [&](DramStore& store) { return store.read(address, size); });
}

inline Result<void> write_dram(const Address<SubsystemMessage>& subsystem, std::uint64_t address,
                               std::span<const std::uint8_t> data) {
  return access_dram(subsystem, [&](DramStore& store) { return store.write(address, data); });
}

}  // namespace npu::testing
