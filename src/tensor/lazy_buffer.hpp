#pragma once
// A zero-filled byte buffer whose pages the operating system backs only when
// they are first touched, and which can be lengthened in place. A PE's
// instruction memory is up to 1 GiB, of which a program uses a few KiB, and
// host writes behind its end lengthen it: both must cost only the pages that
// hold written bytes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace npu {

// Contract: every byte reads as zero until written; lengthening keeps the
// bytes already there and adds zero bytes, without touching the pages of the
// new span, and may move the buffer (spans taken before it are invalid
// after). Moving the buffer hands the same pages over and leaves the source
// empty. A buffer that was never given a size holds no mapping.
class LazyBuffer {
 public:
  LazyBuffer() = default;
  // `size` zero bytes. Failing to reserve the address space throws
  // OutOfMemoryError: a configuration may ask for more than the machine has.
  explicit LazyBuffer(std::size_t size);
  LazyBuffer(const LazyBuffer&) = delete;
  LazyBuffer& operator=(const LazyBuffer&) = delete;
  LazyBuffer(LazyBuffer&& other) noexcept;
  LazyBuffer& operator=(LazyBuffer&& other) noexcept;
  ~LazyBuffer();

  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Lengthens the buffer to `size` bytes with zeros; a size not above the
  // current one changes nothing. Failing to reserve the address space throws
  // OutOfMemoryError and leaves the buffer as it was.
  void grow_to(std::size_t size);

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // The reserved span, whole pages; the bytes between size_ and it are zero.
  std::size_t capacity_ = 0;
};

}  // namespace npu
