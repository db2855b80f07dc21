#pragma once
// The bytes of one fuzz input, read front to back as little-endian numbers
// and byte runs. A read past the end yields zeros (or a shorter run), so every
// input, however short, decodes into something; the seed writer lays its
// seeds out with FuzzOutput, the mirror image.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace npu::fuzz {

class FuzzInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return position_ >= bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - std::min(position_, bytes_.size()); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  bool flag() { return (u8() & 1) != 0; }

  // The next `count` bytes, or as many as are left.
  std::span<const std::uint8_t> bytes(std::size_t count) {
    const std::size_t taken = std::min(count, remaining());
    const std::span<const std::uint8_t> run = bytes_.subspan(position_, taken);
    position_ += taken;
    return run;
  }

 private:
  std::uint64_t number(std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < width && !empty(); ++k) value |= std::uint64_t{bytes_[position_++]} << (8 * k);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

class FuzzOutput {
 public:
  FuzzOutput& u8(std::uint8_t value) { return number(value, 1); }
  FuzzOutput& u16(std::uint16_t value) { return number(value, 2); }
  FuzzOutput& u32(std::uint32_t value) { return number(value, 4); }
  FuzzOutput& u64(std::uint64_t value) { return number(value, 8); }
  FuzzOutput& bytes(std::span<const std::uint8_t> run) {
    bytes_.insert(bytes_.end(), run.begin(), run.end());
    return *this;
  }

  const std::vector<std::uint8_t>& data() const { return bytes_; }

 private:
  FuzzOutput& number(std::uint64_t value, std::size_t width) {
    for (std::size_t k = 0; k < width; ++k) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    return *this;
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace npu::fuzz
