#include "device/dram_store.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include "util/checked.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::npu_subsystem";

// The generator of the thread that owns the store. The values are not part
// of the behaviour, only that they are stored once read.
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
  return fail(fmt::format("out of memory for a DRAM {} (address: {}, size: {})", access, address, size), location);
}

}  // namespace

Result<void> DramStore::write(std::uint64_t address, std::span<const std::uint8_t> data) {
  const Result<std::uint64_t> end = range_end(address, data.size());
  if (!end) return std::unexpected(end.error());
  const std::uint8_t* from = data.data();
  std::uint64_t at = address;
  try {
    while (at < *end) {
      const std::uint64_t offset = at % PAGE_SIZE;
      const std::uint64_t count = std::min(PAGE_SIZE - offset, *end - at);
      std::memcpy(touch(at / PAGE_SIZE) + offset, from, count);
      from += count;
      at += count;
    }
  } catch (const std::bad_alloc&) {
    // What was written counts, so that every page still lies below the length.
    length_ = std::max(length_, at);
    return out_of_memory("write", address, data.size());
  }
  // The bytes between the old length and `address` read as zeros: no page
  // holds anything there, and none is owed random bytes below a write.
  length_ = std::max(length_, *end);
  return {};
}

Result<std::vector<std::uint8_t>> DramStore::read(std::uint64_t address, std::uint64_t size) {
  const Result<std::uint64_t> end = range_end(address, size);
  if (!end) return std::unexpected(end.error());
  try {
    if (*end > length_) {
      NPU_WARN(TARGET, "Read to uninitialized memory occurs");
      grow_random(*end);
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    for (std::uint64_t at = address; at < *end;) {
      const std::uint64_t offset = at % PAGE_SIZE;
      const std::uint64_t count = std::min(PAGE_SIZE - offset, *end - at);
      const std::uint8_t* page = find(at / PAGE_SIZE);
      // Random bytes become real when first read, so that a second read sees the same ones.
      if (page == nullptr && owes_random(at, at + count)) page = touch(at / PAGE_SIZE);
      if (page == nullptr) {
        bytes.insert(bytes.end(), count, 0);
      } else {
        bytes.insert(bytes.end(), page + offset, page + offset + count);
      }
      at += count;
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return out_of_memory("read", address, size);
  }
}

Result<void> DramStore::write_zeros(std::uint64_t address, std::uint64_t size) {
  const Result<std::uint64_t> end = range_end(address, size);
  if (!end) return std::unexpected(end.error());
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
  // Made before it is entered, so that running out of memory leaves no empty entry behind.
  Page made = std::make_unique<std::uint8_t[]>(PAGE_SIZE);
  std::uint8_t* page = made.get();
  pages_.emplace(number, std::move(made));
  const std::uint64_t page_begin = number * PAGE_SIZE;
  const std::uint64_t page_end = page_begin + PAGE_SIZE;
  auto range = random_ranges_.upper_bound(page_begin);
  if (range != random_ranges_.begin() && std::prev(range)->second > page_begin) --range;
  for (; range != random_ranges_.end() && range->first < page_end; ++range) {
    fill_random(page, page_begin, std::max(range->first, page_begin), std::min(range->second, page_end));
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
  const std::uint64_t begin = length_;
  // Every page lies below the length except the one it ends in, whose bytes
  // from the length on are still zero: they get their random bytes now.
  if (begin % PAGE_SIZE != 0) {
    const std::uint64_t number = begin / PAGE_SIZE;
    if (auto slot = pages_.find(number); slot != pages_.end()) {
      const std::uint64_t page_begin = number * PAGE_SIZE;
      fill_random(slot->second.get(), page_begin, begin, std::min(end, page_begin + PAGE_SIZE));
    }
  }
  auto last = random_ranges_.empty() ? random_ranges_.end() : std::prev(random_ranges_.end());
  if (last != random_ranges_.end() && last->second == begin) {
    last->second = end;
  } else {
    random_ranges_.emplace(begin, end);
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

}  // namespace npu
