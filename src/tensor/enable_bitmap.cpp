/*
 * Appends the bitmap in binary; width 8 includes the prefix, leaving six digits.
 */
#include "tensor/enable_bitmap.hpp"

#include <fmt/format.h>

#include <iterator>

namespace npu {

void display_fmt(std::string& out, const EnableBitmap& bitmap) {
  fmt::format_to(std::back_inserter(out), "{:#08b}", bitmap.value());
}

}  // namespace npu
