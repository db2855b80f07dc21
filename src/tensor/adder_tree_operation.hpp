#pragma once
// How an adder tree combines its inputs, for the local adder trees of the
// dot-product engine and for the global adder tree alike.

#include <cstdint>
#include <string_view>

#include "util/fatal.hpp"

namespace npu {

enum class AdderTreeOperation : std::uint8_t { Add = 0, Max = 1 };

// The operation coded `code` in the SFR field `field`; 2 or more is the fatal
// "invalid {field}: {code}".
inline AdderTreeOperation adder_tree_operation(std::uint8_t code, std::string_view field) {
  if (code > static_cast<std::uint8_t>(AdderTreeOperation::Max)) fatal("invalid {}: {}", field, unsigned{code});
  return static_cast<AdderTreeOperation>(code);
}

}  // namespace npu
