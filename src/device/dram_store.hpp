#pragma once
// The simulated DRAM: a byte store indexed by DRAM address that behaves as
// one vector growing at its end, but keeps only the pages that hold bytes.
//
// What a caller sees, as if the store were one contiguous vector:
// - The store has a logical length, 0 at first, that only grows: to the end
//   of every write and of every read.
// - A write that ends beyond the length first lengthens the store with zero
//   bytes (so a gap before a write reads as zeros). Writing zeros over a
//   range is a write like any other: its zeros replace the bytes there and
//   it lengthens the store the same way.
// - A read that ends beyond the length warns "Read to uninitialized memory
//   occurs" and lengthens the store with random bytes, which are then
//   stored: reading the same range again returns the same bytes, and a
//   later write overwrites them.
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
// Contract: used by one thread at a time (the simulator thread). A range
// whose end does not fit in 64 bits is refused with a report and changes
// nothing. Running out of memory is a report too; a write that runs out
// keeps the bytes before the page it could not allocate.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "util/map_ext.hpp"
#include "util/report.hpp"

namespace npu {

class DramStore {
 public:
  // The operating system's page: a store scattered over a large DRAM costs
  // no more than the pages its accesses touch would cost it.
  static constexpr std::uint64_t PAGE_SIZE = 4 * 1024;

  std::uint64_t length() const { return length_; }
  // The pages that hold bytes: what the store costs.
  std::size_t allocated_pages() const { return pages_.size(); }

  Result<void> write(std::uint64_t address, std::span<const std::uint8_t> data);
  Result<std::vector<std::uint8_t>> read(std::uint64_t address, std::uint64_t size);
  // As a write of `size` zero bytes, without materialising them.
  Result<void> write_zeros(std::uint64_t address, std::uint64_t size);

 private:
  using Page = std::unique_ptr<std::uint8_t[]>;

  // The page with number `number`, allocated (and filled with the random
  // bytes it is owed) when it does not exist yet.
  std::uint8_t* touch(std::uint64_t number);
  // The existing page, or null.
  const std::uint8_t* find(std::uint64_t number) const;
  // Whether any byte of [begin, end) is owed random bytes.
  bool owes_random(std::uint64_t begin, std::uint64_t end) const;
  // Lengthens the store to `end` with random bytes.
  void grow_random(std::uint64_t end);
  void fill_random(std::uint8_t* page, std::uint64_t page_begin, std::uint64_t begin, std::uint64_t end) const;
  // Releases the pages numbered [first, end).
  void release_pages(std::uint64_t first, std::uint64_t end);
  // Takes [begin, end) out of the ranges owed random bytes.
  void forget_random(std::uint64_t begin, std::uint64_t end);

  FxHashMap<std::uint64_t, Page> pages_;
  // Ranges (start -> end) lengthened by reads, whose bytes are random. Bytes
  // in existing pages got theirs when the range was made; a page made later
  // takes its share when it is made. Disjoint, and all below length_.
  std::map<std::uint64_t, std::uint64_t> random_ranges_;
  std::uint64_t length_ = 0;
};

}  // namespace npu
