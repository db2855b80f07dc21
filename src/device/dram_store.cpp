#include "device/dram_store.hpp"

#include <algorithm>
#include <cstring>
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

}  // namespace

Result<void> DramStore::write(std::uint64_t address, std::span<const std::uint8_t> data) {
  const Result<std::uint64_t> end = range_end(address, data.size());
  if (!end) return std::unexpected(end.error());
  const std::uint8_t* from = data.data();
  for (std::uint64_t at = address; at < *end;) {
    const std::uint64_t offset = at % PAGE_SIZE;
    const std::uint64_t count = std::min(PAGE_SIZE - offset, *end - at);
    std::memcpy(touch(at / PAGE_SIZE) + offset, from, count);
    from += count;
    at += count;
  }
  // The bytes between the old length and `address` read as zeros: no page
  // holds anything there, and none is owed random bytes below a write.
  length_ = std::max(length_, *end);
  return {};
}

Result<std::vector<std::uint8_t>> DramStore::read(std::uint64_t address, std::uint64_t size) {
  const Result<std::uint64_t> end = range_end(address, size);
  if (!end) return std::unexpected(end.error());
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
}

std::uint8_t* DramStore::touch(std::uint64_t number) {
  auto [slot, made] = pages_.try_emplace(number);
  if (!made) return slot->second.get();
  slot->second = std::make_unique<std::uint8_t[]>(PAGE_SIZE);
  std::uint8_t* page = slot->second.get();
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
