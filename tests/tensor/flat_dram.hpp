#pragma once
// A DRAM for the tensor DMA's tests (a TensorDram): one vector that grows at
// its end as the device's store does, zeros under a write and, under a read
// that ends beyond it, bytes that only depend on their address (where the
// device's store makes random ones), each such read counted. It refuses
// every access that reaches `refused_from` or beyond, touching nothing.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tensor/tensor_dma/tensor_dram.hpp"
#include "util/report.hpp"

namespace npu::testing {

class FlatDram {
 public:
  static std::uint8_t filler(std::uint64_t address) { return static_cast<std::uint8_t>(address * 131 + 7); }

  Result<void> read_into(std::uint64_t address, std::span<const std::span<std::uint8_t>> parts) {
    const std::uint64_t end = address + total(parts);
    if (end > refused_from) return fail("the test DRAM refuses the range");
    if (end > bytes.size()) {
      ++lengthening_reads;
      for (std::uint64_t at = bytes.size(); at < end; ++at) bytes.push_back(filler(at));
    }
    std::uint64_t at = address;
    for (const std::span<std::uint8_t> part : parts) {
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), part.size(), part.begin());
      at += part.size();
    }
    return {};
  }
  Result<void> write(std::uint64_t address, std::span<const std::span<const std::uint8_t>> parts) {
    const std::uint64_t end = address + total(parts);
    if (end > refused_from) return fail("the test DRAM refuses the range");
    if (end > bytes.size()) bytes.resize(end, 0);
    std::uint64_t at = address;
    for (const std::span<const std::uint8_t> part : parts) {
      std::ranges::copy(part, bytes.begin() + static_cast<std::ptrdiff_t>(at));
      at += part.size();
    }
    return {};
  }
  // One piece, as the definitions of the tests read and write.
  Result<void> read_into(std::uint64_t address, std::span<std::uint8_t> out) {
    return read_into(address, std::span<const std::span<std::uint8_t>>(&out, 1));
  }
  Result<void> write(std::uint64_t address, std::span<const std::uint8_t> data) {
    return write(address, std::span<const std::span<const std::uint8_t>>(&data, 1));
  }
  std::uint64_t length() const { return bytes.size(); }
  bool holds(std::uint64_t address, std::uint64_t size) const {
    return address + size <= bytes.size() && address + size <= refused_from;
  }

  std::vector<std::uint8_t> bytes;
  std::uint64_t refused_from = std::numeric_limits<std::uint64_t>::max();
  int lengthening_reads = 0;

 private:
  template <class Part>
  static std::uint64_t total(std::span<const Part> parts) {
    std::uint64_t size = 0;
    for (const Part& part : parts) size += part.size();
    return size;
  }
};
static_assert(TensorDram<FlatDram>);

}  // namespace npu::testing
