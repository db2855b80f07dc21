/*
 * Words the delivery failures of the actor runtime, as a sentence appended to a string or as the
 * enumerator's name.
 */
#include "device/runtime/mailbox_error.hpp"

namespace npu {

void display_fmt(std::string& out, MailboxError error) {
  switch (error) {
    case MailboxError::Full: out += "send failed because receiver is full"; return;
    case MailboxError::Closed: out += "send failed because receiver is gone"; return;
    // `push_result` yields only the two cases above; this one concerns a reply handle destroyed
    // unanswered.
    case MailboxError::NoReply: out += "request dropped without a reply"; return;
  }
}

void debug_fmt(DebugOut& out, MailboxError error) {
  switch (error) {
    case MailboxError::Full: out.write("Full"); return;
    case MailboxError::Closed: out.write("Closed"); return;
    case MailboxError::NoReply: out.write("NoReply"); return;
  }
}

}  // namespace npu
