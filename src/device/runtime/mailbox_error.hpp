#pragma once
// Why a message did not reach an actor, or a request got no answer.
//
// Contract: every delivery failure of the actor runtime (a post, a room, a
// request) is an `npu::Report` carrying a `MailboxError`, found again with
// `report.find<MailboxError>()`; its message is the error's display form.
// A failure that the handler itself answers is not one of them.

#include <cstdint>
#include <string>

#include "util/debug.hpp"

namespace npu {

enum class MailboxError : std::uint8_t { Full, Closed, NoReply };

// "send failed because receiver is full", "send failed because receiver is
// gone", "request dropped without a reply".
void display_fmt(std::string& out, MailboxError error);
// `Full`, `Closed`, `NoReply`.
void debug_fmt(DebugOut& out, MailboxError error);

}  // namespace npu
