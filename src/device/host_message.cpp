/*
 * Renders host channel items as debug text; the variant prints as whichever item it holds and adds
 * no name of its own.
 */
#include "device/host_message.hpp"

namespace npu {

namespace host_message {

void debug_fmt(DebugOut& out, const Commit& commit) {
  out.debug_struct("Commit").field("address", commit.address).field("size", commit.size).finish();
}

void debug_fmt(DebugOut& out, const Interrupt&) { out.write("Interrupt"); }

}  // namespace host_message

void debug_fmt(DebugOut& out, const HostMessage& message) {
  std::visit([&out](const auto& item) { out.value(item); }, message);
}

}  // namespace npu
