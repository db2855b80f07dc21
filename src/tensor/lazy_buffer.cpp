#include "tensor/lazy_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/fatal.hpp"

namespace npu {

LazyBuffer::LazyBuffer(std::size_t size) {
  if (size == 0) return;
  // Private anonymous pages start as zeros and are backed on first touch;
  // without a reservation of swap the size costs nothing up front.
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    const int error = errno;
    fatal("cannot reserve {} bytes of memory: {}", size, std::strerror(error));
  }
  data_ = static_cast<std::uint8_t*>(mapping);
  size_ = size;
}

LazyBuffer::LazyBuffer(LazyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LazyBuffer& LazyBuffer::operator=(LazyBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LazyBuffer::~LazyBuffer() { release(); }

void LazyBuffer::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace npu
