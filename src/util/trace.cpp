/*
 * Decides whether an event is recorded and passes formatted events to one process-wide writer.
 * Each thread keeps its own stack of open spans with a cached minimum level per depth, so admits()
 * compares one number instead of walking the stack; push_span and pop_span keep that cache in
 * step. install_output publishes the filter and the output once, and releasing the matching
 * WriterGuard turns tracing off.
 */
#include "util/trace.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "util/trace_output.hpp"

namespace npu::trace {

namespace {

thread_local detail::SpanStack t_stack;

// The installed output lives for the rest of the process once it exists, so
// that threads still emitting while devices go away never see it vanish.
struct Output {
  Filter filter;
  FormatOptions format;
  std::shared_ptr<TraceWriter> writer;
};

std::atomic<const Output*> g_output{nullptr};
// Points into the Output held by g_output, which is not freed. The address also tells a thread
// whether its cached levels belong to the installed filter.
std::atomic<const Filter*> g_filter{nullptr};
std::mutex g_install_mutex;

std::uint8_t as_floor(std::optional<Level> level) {
  // Levels run from 0 to 4, so the 5 that stands for no level fails every comparison in admits().
  return level ? static_cast<std::uint8_t>(*level) : detail::NOTHING_ADMITTED;
}

std::uint8_t lowest_inside(const Filter& filter, std::uint8_t around, const SpanData& span) {
  // A span can lower the floor but not raise it. With the directives "error" and "[run_pe]=debug"
  // the floor is 4 outside and min(4, 1) = 1 inside run_pe; a nested span that matches nothing
  // keeps min(1, 5) = 1.
  return std::min(around, as_floor(filter.lowest_admitted_inside(span)));
}

// Recomputes the cached levels of the thread's stack for `filter`: needed when
// spans were opened before the filter was installed, or on a fresh stack.
void refresh(detail::SpanStack& stack, const Filter& filter) {
  stack.lowest_admitted_outside = as_floor(filter.lowest_admitted_outside());
  stack.lowest_admitted.clear();
  std::uint8_t lowest = stack.lowest_admitted_outside;
  for (const SpanData& span : stack.spans) {
    lowest = lowest_inside(filter, lowest, span);
    stack.lowest_admitted.push_back(lowest);
  }
  stack.filter = &filter;
}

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

const std::vector<SpanData>& current_spans() { return t_stack.spans; }

namespace detail {

bool admits(Level level) {
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  if (filter == nullptr) return false;
  SpanStack& stack = t_stack;
  if (stack.filter != filter) refresh(stack, *filter);
  const std::uint8_t lowest =
      stack.lowest_admitted.empty() ? stack.lowest_admitted_outside : stack.lowest_admitted.back();
  return static_cast<std::uint8_t>(level) >= lowest;
}

void emit(Level level, const char* target, std::string message) {
  const Output* output = g_output.load(std::memory_order_acquire);
  if (output == nullptr) return;
  const Event event{std::chrono::system_clock::now(), level, target, message, t_stack.spans};
  output->writer->write(format_event(output->format, event));
}

void push_span(Level level, std::string_view name, std::initializer_list<Field> fields) {
  SpanData span{level, std::string(name), {}};
  span.fields.reserve(fields.size());
  for (const Field& field : fields) span.fields.emplace_back(std::string(field.name), field.value);
  SpanStack& stack = t_stack;
  // While the cache is valid (a filter is set) it grows with the stack; else
  // the next check rebuilds it.
  if (stack.filter != nullptr) {
    const std::uint8_t around =
        stack.lowest_admitted.empty() ? stack.lowest_admitted_outside : stack.lowest_admitted.back();
    // Must run before the move below, since the filter matches against the span's name and fields.
    stack.lowest_admitted.push_back(lowest_inside(*stack.filter, around, span));
  }
  stack.spans.push_back(std::move(span));
}

void pop_span() {
  SpanStack& stack = t_stack;
  if (stack.spans.empty()) return;
  stack.spans.pop_back();
  if (stack.filter != nullptr) stack.lowest_admitted.pop_back();
}

}  // namespace detail

// The cached levels are swapped along with the spans, and the fresh stack has no filter, so its
// first check computes them anew.
IsolatedSpanStack::IsolatedSpanStack() { std::swap(saved_, t_stack); }

IsolatedSpanStack::~IsolatedSpanStack() { std::swap(t_stack, saved_); }

bool install_output(Filter filter, FormatOptions format, std::shared_ptr<TraceWriter> writer) {
  std::lock_guard lock(g_install_mutex);
  // g_output is not cleared on release, so one install succeeds per process.
  if (g_output.load(std::memory_order_relaxed) != nullptr) return false;
  const Output* output = new Output{std::move(filter), format, std::move(writer)};
  g_filter.store(&output->filter, std::memory_order_release);
  g_output.store(output, std::memory_order_release);
  // Set last; a thread that sees the flag before the pointers drops its event at the null checks
  // in admits() and emit().
  detail::g_enabled.store(true, std::memory_order_release);
  return true;
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void WriterGuard::release() noexcept {
  if (!writer_) return;
  const Output* output = g_output.load(std::memory_order_acquire);
  // A guard whose writer is not the installed one closes its writer but leaves tracing on.
  if (output != nullptr && output->writer == writer_) detail::g_enabled.store(false, std::memory_order_relaxed);
  writer_->close();
  writer_.reset();
}

}  // namespace npu::trace
