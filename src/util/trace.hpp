#pragma once
// The diagnostic trace API: events with a level, a target (the emitting
// module's path, such as "npu_sim::capi") and a lazily formatted message, and
// spans with a name and typed fields, held on a per-thread stack. Data dumps
// are TRACE events whose text starts with a bracketed prefix ("[register] ").
//
// Contract: while tracing is off (no output installed, the normal case, or
// its writer released) an event or span costs one predictable branch: its
// arguments are not evaluated, nothing is formatted, allocated or locked.
// Call sites use the macros below so that this holds. The macros also keep
// the code that builds and records an event or span out of line, in a cold
// function of its own, so that a trace call does not bloat the interpreter's
// hot loop or keep the compiler from inlining it.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace npu::trace {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

using FieldValue = std::variant<std::int64_t, std::uint64_t, bool, std::string>;

struct Field {
  template <std::integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view field_name, T v) : name(field_name) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
  Field(std::string_view field_name, bool v) : name(field_name), value(v) {}
  Field(std::string_view field_name, std::string v) : name(field_name), value(std::move(v)) {}
  Field(std::string_view field_name, const char* v) : name(field_name), value(std::string(v)) {}

  std::string_view name;
  FieldValue value;
};

// One open span on a thread's stack.
struct SpanData {
  Level level;
  std::string name;  // empty for a span without a name
  std::vector<std::pair<std::string, FieldValue>> fields;
};

class Filter;

namespace detail {

// A thread's open spans and, per depth, the lowest level that the installed
// filter admits there (NOTHING_ADMITTED when none), so that an event's check
// does not walk the stack.
inline constexpr std::uint8_t NOTHING_ADMITTED = 5;
struct SpanStack {
  std::vector<SpanData> spans;
  std::vector<std::uint8_t> lowest_admitted;  // one per span; valid while `filter` is set
  std::uint8_t lowest_admitted_outside = NOTHING_ADMITTED;
  const Filter* filter = nullptr;  // the filter the levels were computed for
};

inline std::atomic<bool> g_enabled{false};
// Whether an event of `level` emitted now on this thread would be recorded.
bool admits(Level level);
void emit(Level level, const char* target, std::string message);
void push_span(Level level, std::string_view name, std::initializer_list<Field> fields);
void pop_span();
}  // namespace detail

inline bool enabled() { return detail::g_enabled.load(std::memory_order_relaxed); }

// The spans open on the calling thread, outermost first.
const std::vector<SpanData>& current_spans();

// An open span: entered when made (while tracing is on), left when destroyed.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view name, std::initializer_list<Field> fields) : active_(true) {
    detail::push_span(level, name, fields);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span(Span&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  Span& operator=(Span&&) = delete;
  ~Span() {
    if (active_) detail::pop_span();
  }

 private:
  bool active_ = false;
};

// Runs the enclosed work with an empty span stack of its own and restores the
// thread's stack afterwards, so that work handed to a pool thread records the
// same context whichever thread runs it.
class IsolatedSpanStack {
 public:
  IsolatedSpanStack();
  IsolatedSpanStack(const IsolatedSpanStack&) = delete;
  IsolatedSpanStack& operator=(const IsolatedSpanStack&) = delete;
  ~IsolatedSpanStack();

 private:
  detail::SpanStack saved_;
};

}  // namespace npu::trace

#define NPU_EVENT(level, target, ...)                                                  \
  do {                                                                                 \
    if (::npu::trace::enabled() && ::npu::trace::detail::admits(level)) [[unlikely]] { \
      [&] [[gnu::noinline, gnu::cold]] () {                                            \
        ::npu::trace::detail::emit(level, target, ::fmt::format(__VA_ARGS__));         \
      }();                                                                             \
    }                                                                                  \
  } while (false)

#define NPU_TRACE(target, ...) NPU_EVENT(::npu::trace::Level::Trace, target, __VA_ARGS__)
#define NPU_DEBUG(target, ...) NPU_EVENT(::npu::trace::Level::Debug, target, __VA_ARGS__)
#define NPU_INFO(target, ...) NPU_EVENT(::npu::trace::Level::Info, target, __VA_ARGS__)
#define NPU_WARN(target, ...) NPU_EVENT(::npu::trace::Level::Warn, target, __VA_ARGS__)
#define NPU_ERROR(target, ...) NPU_EVENT(::npu::trace::Level::Error, target, __VA_ARGS__)

// NPU_SPAN(guard, level, "name", {"field", value}, ...): opens a span for the
// rest of the enclosing scope; the fields are evaluated only while tracing is on.
#define NPU_SPAN(var, level, name, ...)                                                                      \
  ::npu::trace::Span var =                                                                                   \
      ::npu::trace::enabled()                                                                                \
          ? [&] [[gnu::noinline, gnu::cold]] () { return ::npu::trace::Span(level, name, {__VA_ARGS__}); }() \
          : ::npu::trace::Span()
