// npu_wait_for_commit, npu_wait_for_commit_all and npu_interrupt.
#include <chrono>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "util/checked.hpp"

namespace npu::capi {

namespace {

// Logs the wait's failure with the report's own message and returns 12.
std::int32_t wait_failed(const Report& report) {
  // Logs the bare message behind a fixed prefix, where `failed` logs the debug form of the whole
  // report.
  NPU_ERROR(TARGET, "fail to complete wait_for_commit: {}", report.message());
  return code::RECEIVE_FAILED;
}

// Negative: no limit. A limit beyond what nanoseconds hold counts as none.
WaitLimit wait_limit(std::int64_t timeout_ms) {
  constexpr std::int64_t NS_PER_MS = 1'000'000;
  // The bound keeps the multiplication below from overflowing: 9'223'372'036'854 ms still
  // converts, one more means no limit. Zero stays a real limit of 0 ns.
  if (timeout_ms < 0 || timeout_ms > std::numeric_limits<std::int64_t>::max() / NS_PER_MS) return std::nullopt;
  return std::chrono::nanoseconds(timeout_ms * NS_PER_MS);
}

// A commit as the C record holds it; its size must fit 32 bits.
Result<CommitRecord> record_of(const host_message::Commit& commit) {
  // Without this test the cast below would drop the high bits, and a size of 2^32 would be
  // recorded as 0.
  if (commit.size > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("commit of {} bytes at {} does not fit a CommitRecord", commit.size, commit.address));
  }
  return CommitRecord{commit.address, static_cast<std::uint32_t>(commit.size)};
}

}  // namespace

}  // namespace npu::capi

using npu::capi::at_c_boundary;
using npu::capi::wait_failed;
namespace code = npu::capi::code;

extern "C" {

NPU_API int32_t npu_wait_for_commit(Npu* npu, CommitRecord* out, int64_t timeout_ms) {
  return at_c_boundary(code::RECEIVE_FAILED, [&] {
    if (npu == nullptr) return wait_failed(npu::capi::null_device());
    // The 1 is no record size; any nonzero size makes check_data refuse a null pointer.
    if (npu::Result<void> checked = npu::capi::check_data(out, 1); !checked) return wait_failed(checked.error());
    npu::Result<std::optional<npu::HostMessage>> item = npu->device->wait_for_commit(npu::capi::wait_limit(timeout_ms));
    if (!item) return wait_failed(item.error());
    if (!*item) return code::TIMED_OUT;
    // `**item` looks through both the Result and the optional, so the failure and timeout tests
    // have to come first. Any message other than a Commit counts as an interrupt and leaves `out`
    // untouched.
    const auto* commit = std::get_if<npu::host_message::Commit>(&**item);
    if (commit == nullptr) return code::INTERRUPTED;
    npu::Result<CommitRecord> record = npu::capi::record_of(*commit);
    if (!record) return wait_failed(record.error());
    out->address = record->address;
    out->size = record->size;
    return code::OK;
  });
}

NPU_API int32_t npu_wait_for_commit_all(Npu* npu, CommitRecord* out, uint64_t capacity, int64_t timeout_ms,
                                        uint32_t* out_count) {
  return at_c_boundary(code::RECEIVE_FAILED, [&] {
    if (npu == nullptr) return wait_failed(npu::capi::null_device());
    // A null `out` passes when `capacity` is 0, since check_data refuses null only for a nonzero
    // size.
    if (npu::Result<void> checked = npu::capi::check_data(out, capacity); !checked) return wait_failed(checked.error());
    if (npu::Result<void> checked = npu::capi::check_data(out_count, 1); !checked) {
      return wait_failed(checked.error());
    }
    // The copy loop further down never compares with `capacity`, so it relies on this call
    // returning at most that many items.
    npu::Result<std::vector<npu::HostMessage>> items =
        npu->device->wait_for_commit_all(npu::capi::wait_limit(timeout_ms), capacity);
    if (!items) return wait_failed(items.error());
    // Returns before the count is written, so after a timeout `*out_count` still holds what the
    // caller left there.
    if (items->empty()) return code::TIMED_OUT;
    // Every record is formed before any is stored, so a refused commit leaves the caller's memory as it was.
    std::vector<CommitRecord> records;
    bool interrupted = false;
    for (const npu::HostMessage& item : *items) {
      const auto* commit = std::get_if<npu::host_message::Commit>(&item);
      // Stopping here means a commit behind the interrupt is not size-checked either, so it cannot
      // fail the call.
      if (commit == nullptr) {
        interrupted = true;
        break;
      }
      npu::Result<CommitRecord> record = npu::capi::record_of(*commit);
      if (!record) return wait_failed(record.error());
      records.push_back(*record);
    }
    // The count covers interrupts and the commits after them, which are discarded.
    *out_count = npu::convert<std::uint32_t>(items->size());
    // Stores only the commits ahead of the first interrupt: for commit, commit, interrupt, commit
    // it fills out[0] and out[1], while the count is 4 and the result INTERRUPTED.
    for (std::size_t i = 0; i < records.size(); ++i) {
      out[i].address = records[i].address;
      out[i].size = records[i].size;
    }
    return interrupted ? code::INTERRUPTED : code::OK;
  });
}

NPU_API int32_t npu_interrupt(Npu* npu) {
  return at_c_boundary(code::INTERRUPT_REFUSED, [&] {
    if (npu == nullptr) return npu::capi::failed(npu::capi::null_device(), code::INTERRUPT_REFUSED);
    npu::Result<void> posted = npu->device->interrupt();
    if (!posted) return npu::capi::failed(posted.error(), code::INTERRUPT_REFUSED);
    return code::OK;
  });
}

}  // extern "C"
