#pragma once
// A zero-filled byte buffer whose pages the operating system backs only when
// they are first touched. A PE's SRAM is tens to hundreds of MiB, most of it
// never used by a given program, so reserving it this way keeps creating a
// device of any configuration cheap: untouched pages cost address space only.

#include <cstddef>
#include <cstdint>
#include <span>

namespace npu {

// Contract: every byte reads as zero until written; the buffer's address and
// size never change while it lives; moving it hands the same pages over and
// leaves the source empty. A buffer of size 0 holds no mapping.
class LazyBuffer {
 public:
  LazyBuffer() = default;
  // Reserves `size` bytes; failing to reserve the address space is fatal.
  explicit LazyBuffer(std::size_t size);
  LazyBuffer(const LazyBuffer&) = delete;
  LazyBuffer& operator=(const LazyBuffer&) = delete;
  LazyBuffer(LazyBuffer&& other) noexcept;
  LazyBuffer& operator=(LazyBuffer&& other) noexcept;
  ~LazyBuffer();

  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace npu
