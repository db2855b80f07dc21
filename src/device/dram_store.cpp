#include "device/dram_store.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>

#include "device/runtime/mailbox_error.hpp"
#include "util/checked.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::npu_subsystem";

// The generator of the thread that reads. The values are not part of the
// behaviour, only that they are stored once read.
std::mt19937_64& random_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

Result<std::uint64_t> range_end(std::uint64_t address, std::uint64_t size) {
  const std::optional<std::uint64_t> end = try_add(address, size);
  if (!end) return fail(fmt::format("DRAM range ends beyond 2^64 (address: {}, size: {})", address, size));
  return *end;
}

std::unexpected<Report> out_of_memory(const char* access, std::uint64_t address, std::uint64_t size,
                                      std::source_location location = std::source_location::current()) {
  return fail(DramOutOfMemory{access, address, size}, location);
}

// The store has always warned from the simulator thread, which has no span
// open: whichever thread reads now, the record carries no span of its.
void warn_uninitialized() {
  if (!trace::enabled()) return;
  const trace::IsolatedSpanStack outside_spans;
  NPU_WARN(TARGET, "Read to uninitialized memory occurs");
}

// The number of the page after the last one that [.., end) reaches into.
std::uint64_t pages_up_to(std::uint64_t end) {
  return end / DramStore::PAGE_SIZE + std::uint64_t{end % DramStore::PAGE_SIZE != 0};
}

// The bytes of the parts, one after the other.
template <class Part>
std::uint64_t total_size(std::span<const Part> parts) {
  std::uint64_t size = 0;
  for (const Part& part : parts) size = checked_add(size, std::uint64_t{part.size()});
  return size;
}

// Calls `copy(at, bytes, count)` for every stretch of the run from `address`
// on that lies in one page and in one part, in order: `bytes` is the
// stretch's place in its part. The copies are std::copy_n, which calls the
// library's copy: g++ expands a memcpy it knows to be at most a page long
// into `rep movsq`, at two thirds of the library's speed.
template <class Part, class Copy>
void for_each_stretch(std::uint64_t address, std::span<const Part> parts, Copy&& copy) {
  std::uint64_t at = address;
  for (const Part& part : parts) {
    auto* bytes = part.data();
    for (std::uint64_t left = part.size(); left > 0;) {
      const std::uint64_t count = std::min(DramStore::PAGE_SIZE - at % DramStore::PAGE_SIZE, left);
      copy(at, bytes, count);
      bytes += count;
      left -= count;
      at += count;
    }
  }
}

}  // namespace

void display_fmt(std::string& out, const DramOutOfMemory& error) {
  out += fmt::format("out of memory for a DRAM {} (address: {}, size: {})", error.access, error.address, error.size);
}

std::uint64_t DramStore::length() const {
  std::shared_lock lock(mutex_);
  return length_;
}

std::size_t DramStore::allocated_pages() const {
  std::shared_lock lock(mutex_);
  return pages_.size();
}

Result<void> DramStore::write(std::uint64_t address, std::span<const std::uint8_t> data) {
  return write(address, std::span<const std::span<const std::uint8_t>>(&data, 1));
}

Result<void> DramStore::write(std::uint64_t address, std::span<const std::span<const std::uint8_t>> parts) {
  const std::uint64_t size = total_size(parts);
  const Result<std::uint64_t> end = range_end(address, size);
  if (!end) return std::unexpected(end.error());
  const std::uint64_t first = address / PAGE_SIZE;
  const std::uint64_t stop = size == 0 ? first : pages_up_to(*end);
  std::unique_lock lock(mutex_);
  // Every page exists before the first byte is copied, so that running out
  // of memory leaves the bytes as they were. A page made here below the
  // length holds what it stood for; above it no page existed before.
  std::vector<std::uint8_t*> targets;
  std::uint64_t number = first;
  try {
    targets.reserve(static_cast<std::size_t>(stop - first));
    for (; number < stop; ++number) targets.push_back(touch(number));
  } catch (const std::bad_alloc&) {
    for (std::uint64_t made = std::max(first, pages_up_to(length_)); made < number; ++made) pages_.erase(made);
    return out_of_memory("write", address, size);
  }
  for_each_stretch(address, parts, [&](std::uint64_t at, const std::uint8_t* from, std::uint64_t count) {
    std::copy_n(from, count, targets[static_cast<std::size_t>(at / PAGE_SIZE - first)] + at % PAGE_SIZE);
  });
  // The bytes between the old length and `address` read as zeros: no page
  // holds anything there, and none is owed random bytes below a write.
  length_ = std::max(length_, *end);
  return {};
}

Result<void> DramStore::read_into(std::uint64_t address, std::span<std::uint8_t> out) {
  return read_into(address, std::span<const std::span<std::uint8_t>>(&out, 1));
}

Result<void> DramStore::read_into(std::uint64_t address, std::span<const std::span<std::uint8_t>> parts) {
  const std::uint64_t size = total_size(parts);
  const Result<std::uint64_t> end = range_end(address, size);
  if (!end) return std::unexpected(end.error());
  {
    std::shared_lock lock(mutex_);
    if (*end <= length_ && !owes_random(address, *end)) {
      copy_out(address, parts);
      return {};
    }
  }
  // The read lengthens the store or makes random bytes real: alone, and
  // every page it needs made before a part is touched.
  std::unique_lock lock(mutex_);
  try {
    if (*end > length_) {
      warn_uninitialized();
      grow_random(*end);
    }
    for (std::uint64_t at = address; at < *end;) {
      const std::uint64_t count = std::min(PAGE_SIZE - at % PAGE_SIZE, *end - at);
      // Random bytes become real when first read, so that a second read sees the same ones.
      if (find(at / PAGE_SIZE) == nullptr && owes_random(at, at + count)) touch(at / PAGE_SIZE);
      at += count;
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory("read", address, size);
  }
  copy_out(address, parts);
  return {};
}

bool DramStore::holds(std::uint64_t address, std::uint64_t size) const {
  const std::optional<std::uint64_t> end = try_add(address, size);
  if (!end) return false;
  std::shared_lock lock(mutex_);
  return *end <= length_ && !owes_random(address, *end);
}

Result<std::vector<std::uint8_t>> DramStore::read(std::uint64_t address, std::uint64_t size) {
  if (const Result<std::uint64_t> end = range_end(address, size); !end) return std::unexpected(end.error());
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return out_of_memory("read", address, size);
  }
  if (Result<void> read = read_into(address, bytes); !read) return std::unexpected(std::move(read.error()));
  return bytes;
}

void DramStore::copy_out(std::uint64_t begin, std::span<const std::span<std::uint8_t>> parts) const {
  // One look-up of the page table per page, however the parts cut the run.
  std::uint64_t looked_up = std::numeric_limits<std::uint64_t>::max();
  const std::uint8_t* page = nullptr;
  for_each_stretch(begin, parts, [&](std::uint64_t at, std::uint8_t* to, std::uint64_t count) {
    if (at / PAGE_SIZE != looked_up) {
      looked_up = at / PAGE_SIZE;
      page = find(looked_up);
    }
    if (page != nullptr) {
      std::copy_n(page + at % PAGE_SIZE, count, to);
    } else {
      std::memset(to, 0, count);
    }
  });
}

Result<void> DramStore::write_zeros(std::uint64_t address, std::uint64_t size) {
  const Result<std::uint64_t> end = range_end(address, size);
  if (!end) return std::unexpected(end.error());
  std::unique_lock lock(mutex_);
  // First, as the one step that may allocate (splitting a range).
  try {
    forget_random(address, *end);
  } catch (const std::bad_alloc&) {
    return out_of_memory("write", address, size);
  }
  // The pages wholly inside the range go; the parts of the pages it only
  // reaches into are cleared where those pages exist. A missing page reads
  // as zeros once nothing owes it random bytes.
  const auto clear = [this](std::uint64_t begin, std::uint64_t stop) {
    for (std::uint64_t at = begin; at < stop;) {
      const std::uint64_t count = std::min(PAGE_SIZE - at % PAGE_SIZE, stop - at);
      if (auto slot = pages_.find(at / PAGE_SIZE); slot != pages_.end()) {
        std::memset(slot->second.get() + at % PAGE_SIZE, 0, count);
      }
      at += count;
    }
  };
  const std::uint64_t first_whole = address / PAGE_SIZE + std::uint64_t{address % PAGE_SIZE != 0};
  const std::uint64_t end_whole = *end / PAGE_SIZE;
  if (first_whole < end_whole) {
    clear(address, first_whole * PAGE_SIZE);
    release_pages(first_whole, end_whole);
    clear(end_whole * PAGE_SIZE, *end);
  } else {
    clear(address, *end);
  }
  length_ = std::max(length_, *end);
  return {};
}

std::uint8_t* DramStore::touch(std::uint64_t number) {
  if (auto slot = pages_.find(number); slot != pages_.end()) return slot->second.get();
  Page made = std::make_unique<std::uint8_t[]>(PAGE_SIZE);
  std::uint8_t* page = made.get();
  const std::uint64_t page_begin = number * PAGE_SIZE;
  const std::uint64_t page_end = page_begin + PAGE_SIZE;
  auto range = random_ranges_.upper_bound(page_begin);
  if (range != random_ranges_.begin() && std::prev(range)->second > page_begin) --range;
  for (; range != random_ranges_.end() && range->first < page_end; ++range) {
    fill_random(page, page_begin, std::max(range->first, page_begin), std::min(range->second, page_end));
  }
  // Entered whole, so that running out of memory leaves no empty entry behind.
  pages_.emplace(number, std::move(made));
  // The page holds its random bytes now, so later reads of it need not make
  // any. Should the split of a range find no memory, the range keeps
  // covering the page, which only costs those reads the exclusive lock.
  try {
    forget_random(page_begin, page_end);
  } catch (const std::bad_alloc&) {
  }
  return page;
}

const std::uint8_t* DramStore::find(std::uint64_t number) const {
  auto slot = pages_.find(number);
  return slot == pages_.end() ? nullptr : slot->second.get();
}

bool DramStore::owes_random(std::uint64_t begin, std::uint64_t end) const {
  auto range = random_ranges_.upper_bound(begin);
  if (range != random_ranges_.begin() && std::prev(range)->second > begin) return true;
  return range != random_ranges_.end() && range->first < end;
}

void DramStore::grow_random(std::uint64_t end) {
  std::uint64_t begin = length_;
  // Every page lies below the length except the one it ends in, whose bytes
  // from the length on are still zero: they get their random bytes now, and
  // only the bytes beyond that page are owed theirs.
  std::uint8_t* partial = nullptr;
  const std::uint64_t partial_begin = begin;
  if (begin % PAGE_SIZE != 0) {
    if (auto slot = pages_.find(begin / PAGE_SIZE); slot != pages_.end()) {
      partial = slot->second.get();
      const std::uint64_t page_begin = begin / PAGE_SIZE * PAGE_SIZE;
      begin = end - page_begin <= PAGE_SIZE ? end : page_begin + PAGE_SIZE;
    }
  }
  if (begin < end) {
    auto last = random_ranges_.empty() ? random_ranges_.end() : std::prev(random_ranges_.end());
    if (last != random_ranges_.end() && last->second == begin) {
      last->second = end;
    } else {
      random_ranges_.emplace(begin, end);
    }
  }
  if (partial != nullptr) {
    const std::uint64_t page_begin = partial_begin / PAGE_SIZE * PAGE_SIZE;
    fill_random(partial, page_begin, partial_begin, begin);
  }
  length_ = end;
}

void DramStore::release_pages(std::uint64_t first, std::uint64_t end) {
  // Whichever is shorter: the numbers of the range, or the pages there are.
  if (end - first <= pages_.size()) {
    for (std::uint64_t number = first; number < end; ++number) pages_.erase(number);
  } else {
    std::erase_if(pages_, [first, end](const auto& page) { return page.first >= first && page.first < end; });
  }
}

void DramStore::forget_random(std::uint64_t begin, std::uint64_t end) {
  auto range = random_ranges_.upper_bound(begin);
  if (range != random_ranges_.begin() && std::prev(range)->second > begin) --range;
  while (range != random_ranges_.end() && range->first < end) {
    const auto [start, stop] = *range;
    range = random_ranges_.erase(range);
    // The pieces outside [begin, end) are still owed; neither lies in the
    // rest of the walk.
    if (start < begin) random_ranges_.emplace(start, begin);
    if (stop > end) random_ranges_.emplace(end, stop);
  }
}

void DramStore::fill_random(std::uint8_t* page, std::uint64_t page_begin, std::uint64_t begin,
                            std::uint64_t end) const {
  std::mt19937_64& generator = random_generator();
  std::uint8_t* at = page + (begin - page_begin);
  std::uint8_t* const stop = page + (end - page_begin);
  while (at < stop) {
    const std::uint64_t word = generator();
    const std::size_t count = std::min<std::size_t>(sizeof word, static_cast<std::size_t>(stop - at));
    std::memcpy(at, &word, count);
    at += count;
  }
}

Result<DramStore*> DeviceDram::open(std::source_location location) {
  if (closed_.load(std::memory_order_acquire)) return fail(MailboxError::Closed, location);
  return &store_;
}

}  // namespace npu
