#include "util/trace.hpp"

namespace npu::trace {

namespace {
thread_local std::vector<SpanData> t_spans;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

const std::vector<SpanData>& current_spans() { return t_spans; }

namespace detail {

// No backend records anything yet: tracing stays off and these are reached
// only if a caller bypasses the enabled() check.
bool admits(Level) { return false; }

void emit(Level, const char*, std::string) {}

void push_span(Level level, std::string_view name, std::initializer_list<Field> fields) {
  SpanData span{level, std::string(name), {}};
  span.fields.reserve(fields.size());
  for (const Field& field : fields) span.fields.emplace_back(std::string(field.name), field.value);
  t_spans.push_back(std::move(span));
}

void pop_span() {
  if (!t_spans.empty()) t_spans.pop_back();
}

}  // namespace detail

IsolatedSpanStack::IsolatedSpanStack() { saved_.swap(t_spans); }

IsolatedSpanStack::~IsolatedSpanStack() { t_spans.swap(saved_); }

}  // namespace npu::trace
