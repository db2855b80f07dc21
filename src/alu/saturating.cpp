#include "alu/saturating.hpp"

#include <limits>

#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
// The doubled product's high word starts at bit 31 of the 64-bit product; the
// hardware takes bit 30 along to round on.
constexpr std::uint32_t HIGH_MUL_PRE_SHIFT = 30;

}  // namespace

std::int32_t signed_add(std::int32_t a, std::int32_t b, bool negate_a, bool negate_b) {
  if (negate_a) a = checked_neg(a);
  if (negate_b) b = checked_neg(b);
  return checked_add(a, b);
}

std::int32_t rounding_doubling_high_mul(std::int32_t a, std::int32_t b, bool round, bool low) {
  const std::int64_t product = std::int64_t{a} * std::int64_t{b};
  if (low) return static_cast<std::int32_t>(static_cast<std::uint32_t>(product));
  if (a == I32_MIN && b == I32_MIN) return I32_MAX;
  const std::int64_t half_up = round ? 1 : 0;
  return static_cast<std::int32_t>(((product >> HIGH_MUL_PRE_SHIFT) + half_up) >> 1);
}

}  // namespace npu
