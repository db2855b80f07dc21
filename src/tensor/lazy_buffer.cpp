#include "tensor/lazy_buffer.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/checked.hpp"
#include "util/out_of_memory_error.hpp"

namespace npu {

namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up_to_pages(std::size_t size) {
  const std::size_t page = page_size();
  return checked_mul(checked_add(size, page - 1) / page, page);
}

[[noreturn]] void refuse_reservation(std::size_t size, int error) {
  throw OutOfMemoryError(fmt::format("cannot reserve {} bytes of memory: {}", size, std::strerror(error)));
}

}  // namespace

LazyBuffer::LazyBuffer(std::size_t size) { grow_to(size); }

LazyBuffer::LazyBuffer(LazyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

LazyBuffer& LazyBuffer::operator=(LazyBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

LazyBuffer::~LazyBuffer() { release(); }

void LazyBuffer::grow_to(std::size_t size) {
  if (size <= size_) return;
  if (size <= capacity_) {
    // Nothing is ever written behind size_, so these bytes are still zero.
    size_ = size;
    return;
  }
  // Doubling keeps a run of small host writes behind the end from remapping
  // at every write; unused reserved pages cost address space only.
  const std::size_t capacity = std::max(round_up_to_pages(size), capacity_ > SIZE_MAX / 2 ? size : capacity_ * 2);
  void* mapping = nullptr;
  if (data_ == nullptr) {
    // Private anonymous pages start as zeros and are backed on first touch;
    // without a reservation of swap the size costs nothing up front.
    mapping = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  } else {
    // The kernel moves the page tables, not the bytes: untouched pages stay
    // untouched and the added span is zero like a fresh mapping.
    mapping = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  }
  if (mapping == MAP_FAILED) refuse_reservation(capacity, errno);
  data_ = static_cast<std::uint8_t*>(mapping);
  size_ = size;
  capacity_ = capacity;
}

void LazyBuffer::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace npu
