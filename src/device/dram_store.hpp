#pragma once
// The simulated DRAM: a byte store indexed by DRAM address that behaves as
// one vector growing at its end, but keeps only the pages that hold bytes;
// and the DRAM of one device, the store that the subsystem, the host's calls
// and the PEs all read and write in place.
//
// What a caller of the store sees, as if it were one contiguous vector:
// - The store has a logical length, 0 at first, that only grows: to the end
//   of every write and of every read.
// - A write that ends beyond the length first lengthens the store with zero
//   bytes (so a gap before a write reads as zeros). Writing zeros over a
//   range is a write like any other: its zeros replace the bytes there and
//   it lengthens the store the same way.
// - A read that ends beyond the length warns "Read to uninitialized memory
//   occurs" and lengthens the store with random bytes, which are then
//   stored: reading the same range again returns the same bytes, and a
//   later write overwrites them. The warning is the store's own: it is
//   recorded outside whatever spans the reading thread has open.
// - Nothing bounds the store by the configuration's DRAM size.
//
// How it is kept: pages of PAGE_SIZE bytes, allocated when a write or a
// read of random bytes first touches them. A page that no access touched
// costs nothing, so an access near the top of a 16 GiB DRAM costs its own
// pages only, and the span between two far-apart accesses is never
// allocated. Random bytes that no read has looked at yet are only noted as
// ranges; a page is filled with its random bytes when it is first touched.
// Zeros written over whole pages release them instead of filling them: a
// page that does not exist and owes no random bytes reads as zeros.
//
// Contract: any thread may call any operation at any time; each is one step
// under the store's own lock (reads share it unless they lengthen the store
// or fill pages with their random bytes). A range whose end does not fit in
// 64 bits is refused with a report and changes nothing. Running out of
// memory is a report carrying DramOutOfMemory; a write that runs out
// changes nothing, and a read that runs out leaves its buffer untouched.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "tensor/tensor_dma/tensor_dram.hpp"
#include "util/map_ext.hpp"
#include "util/report.hpp"

namespace npu {

// No memory was left for the pages an access needed.
struct DramOutOfMemory {
  const char* access;  // "write" or "read"
  std::uint64_t address;
  std::uint64_t size;
};

// "out of memory for a DRAM write (address: 0, size: 4096)".
void display_fmt(std::string& out, const DramOutOfMemory& error);

class DramStore {
 public:
  // The operating system's page: a store scattered over a large DRAM costs
  // no more than the pages its accesses touch would cost it.
  static constexpr std::uint64_t PAGE_SIZE = 4 * 1024;

  DramStore() = default;
  DramStore(const DramStore&) = delete;
  DramStore& operator=(const DramStore&) = delete;

  std::uint64_t length() const;
  // The pages that hold bytes: what the store costs.
  std::size_t allocated_pages() const;

  Result<void> write(std::uint64_t address, std::span<const std::uint8_t> data);
  // A write of the parts' bytes one after the other: one contiguous run
  // gathered from several places, copied page by page in one step.
  Result<void> write(std::uint64_t address, std::span<const std::span<const std::uint8_t>> parts);
  // Fills all of `out` with the bytes from `address` on.
  Result<void> read_into(std::uint64_t address, std::span<std::uint8_t> out);
  // As read_into of the parts one after the other: one contiguous run
  // scattered to several places, copied page by page in one step. On a
  // failure no part is touched.
  Result<void> read_into(std::uint64_t address, std::span<const std::span<std::uint8_t>> parts);
  Result<std::vector<std::uint8_t>> read(std::uint64_t address, std::uint64_t size);
  // Whether a read of [address, address + size) is a plain copy: the range
  // lies below the length and owes no random bytes, so that reading it can
  // neither fail, nor lengthen the store, nor warn. Once a range is held it
  // stays held.
  bool holds(std::uint64_t address, std::uint64_t size) const;
  // As a write of `size` zero bytes, without materialising them.
  Result<void> write_zeros(std::uint64_t address, std::uint64_t size);

 private:
  using Page = std::unique_ptr<std::uint8_t[]>;

  // The page with number `number`, allocated (and filled with the random
  // bytes it is owed) when it does not exist yet.
  std::uint8_t* touch(std::uint64_t number);
  // The existing page, or null.
  const std::uint8_t* find(std::uint64_t number) const;
  // Copies the bytes from `begin` on into the parts, in order; a missing
  // page reads as zeros, so no byte of the range may be owed random bytes
  // that its page does not hold yet.
  void copy_out(std::uint64_t begin, std::span<const std::span<std::uint8_t>> parts) const;
  // Whether any byte of [begin, end) is owed random bytes.
  bool owes_random(std::uint64_t begin, std::uint64_t end) const;
  // Lengthens the store to `end` with random bytes.
  void grow_random(std::uint64_t end);
  void fill_random(std::uint8_t* page, std::uint64_t page_begin, std::uint64_t begin, std::uint64_t end) const;
  // Releases the pages numbered [first, end).
  void release_pages(std::uint64_t first, std::uint64_t end);
  // Takes [begin, end) out of the ranges owed random bytes.
  void forget_random(std::uint64_t begin, std::uint64_t end);

  mutable std::shared_mutex mutex_;
  FxHashMap<std::uint64_t, Page> pages_;
  // Ranges (start -> end) lengthened by reads, whose bytes are random and
  // lie in no page yet: a page made later takes its share when it is made,
  // and the range then lets go of the page (a range that could not may still
  // cover an existing page, whose bytes are then real). Disjoint, and all
  // below length_.
  std::map<std::uint64_t, std::uint64_t> random_ranges_;
  std::uint64_t length_ = 0;
};

static_assert(TensorDram<DramStore>);

// The DRAM of one device, made with its actor system. The subsystem holds
// it and hands it to its PEs on request, the device object gets it when the
// system starts; each reads and writes the store in place, with no copy of
// the bytes on the way.
//
// Contract: once closed (the subsystem has ended), `open` refuses as the
// subsystem's closed mailbox refuses a request, with the MailboxError
// "send failed because receiver is gone": DRAM is reached only while the
// device serves. An access that opened the store before the close finishes.
class DeviceDram {
 public:
  Result<DramStore*> open(std::source_location location = std::source_location::current());
  void close() { closed_.store(true, std::memory_order_release); }

  // For the subsystem, which serves only while open.
  DramStore& store() { return store_; }

 private:
  DramStore store_;
  std::atomic<bool> closed_{false};
};

}  // namespace npu
