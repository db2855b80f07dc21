/*
 * Gives each `ChannelError` two texts: a sentence appended to a string for reports, and the bare
 * enumerator name for debug output.
 */
#include "device/runtime/channel.hpp"

namespace npu {

// Appends, so text already in `out` stays.
void display_fmt(std::string& out, ChannelError error) {
  switch (error) {
    case ChannelError::SendDisconnected: out += "sending on a disconnected channel"; return;
    case ChannelError::ReceiveDisconnected: out += "receiving on an empty and disconnected channel"; return;
  }
}

void debug_fmt(DebugOut& out, ChannelError error) {
  switch (error) {
    case ChannelError::SendDisconnected: out.write("SendDisconnected"); return;
    case ChannelError::ReceiveDisconnected: out.write("ReceiveDisconnected"); return;
  }
}

}  // namespace npu
