#pragma once
// Conversions between single-precision floats and the device's fixed-point
// numbers: an i32 with integer width w (0..=31) stands for the integer divided
// by 2^(31 - w), so it has w integer bits and 31 - w fraction bits besides the
// sign. Width 31 is a plain integer, width 0 a fraction in [-1, 1).
//
// Rounding rules:
//  - float_to_fixed: to nearest with halves away from zero, then saturated to
//    the i32 range (infinities included); a NaN saturates by its sign bit.
//  - fixed_to_float: to 24 significant bits. Veltrina rounds to nearest with
//    ties to even (the IEEE conversion). The first generation (RadezoZ0,
//    VuridiZ0, Id1000) rounds up only when the dropped part is at least three
//    quarters of a unit in the last place and truncates anything less. The
//    architecture of the process-wide configuration is read on every call.

#include <cstdint>

namespace npu {

// Integer widths run from 0 to this; a wider one is fatal in both directions.
inline constexpr std::uint32_t FIXED_POINT_MAX_INTEGER_WIDTH = 31;

std::int32_t float_to_fixed(std::uint32_t integer_width, float x);

// Never yields a subnormal, an infinity or a NaN; 0 gives +0.0.
float fixed_to_float(std::int32_t value, std::uint32_t integer_width);

}  // namespace npu
