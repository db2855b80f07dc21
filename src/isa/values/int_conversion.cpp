#include "isa/values/int_conversion.hpp"

namespace npu {

void display_fmt(std::string& out, const TryFromIntError&) { out += "out of range integral type conversion attempted"; }

void debug_fmt(DebugOut& out, const TryFromIntError&) { out.write("TryFromIntError(())"); }

}  // namespace npu
