#pragma once
// The two layouts of a trace record.
//
// Json: one object per line with the keys "timestamp" (UTC, RFC 3339 with
// microseconds), "level", "fields" (the event's "message"), "target", "span"
// (the innermost open span: its fields and its "name"; absent outside every
// span) and "spans" (the open spans, outermost first). Never coloured, so
// every line stays plain JSON.
//
// Pretty: a line with time, level, target and message (which may itself span
// lines), then one "in" line per open span, innermost first, then a blank
// line. With `ansi` the level, the span names and the dim parts carry colour
// escape sequences; without it the text holds none.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/trace.hpp"

namespace npu::trace {

enum class Layout : std::uint8_t { Pretty, Json };

struct FormatOptions {
  Layout layout = Layout::Pretty;
  bool ansi = false;
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<SpanData>& spans;  // outermost first
};

// The record of `event`, ending in a line break.
std::string format_event(const FormatOptions& options, const Event& event);

}  // namespace npu::trace
