#include "tensor/random_values.hpp"

#include <random>

namespace npu {

namespace {

// xorshift64*: fast, and uniform enough for values that only stand in for
// what the hardware's idle lanes happen to hold.
class Generator {
 public:
  Generator() {
    std::random_device device;
    state_ = (std::uint64_t{device()} << 32 | device()) | 1;
  }
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }

 private:
  std::uint64_t state_;
};

}  // namespace

void fill_random(std::span<std::int16_t> values) {
  thread_local Generator generator;
  std::size_t k = 0;
  while (k < values.size()) {
    std::uint64_t bits = generator.next();
    for (int part = 0; part < 4 && k < values.size(); ++part, bits >>= 16) {
      values[k++] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
    }
  }
}

}  // namespace npu
