#pragma once
// Debug forms: the `{:?}` texts that messages show, such as `PeId(3)`,
// `AlignmentError { required: 32 }`, `[1, 2]` or `(4, 5)`, and the pretty
// multi-line form (`{:#?}`) that indents nested values by four blanks.
//
// A type takes part by providing, in its own namespace,
//     void debug_fmt(npu::DebugOut& out, const T& value);
// Display forms (`{}`) work the same way through
//     void display_fmt(std::string& out, const T& value);
// which makes the type printable with fmt.

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace npu {

class DebugOut;
class DebugStruct;
class DebugTuple;
class DebugList;

// Built-in forms, declared before DebugOut::value so that they are found for
// element types of every namespace.
void debug_fmt(DebugOut& out, bool value);
void debug_fmt(DebugOut& out, char value);
void debug_fmt(DebugOut& out, std::string_view value);
void debug_fmt(DebugOut& out, const std::string& value);
void debug_fmt(DebugOut& out, const char* value);
void debug_fmt(DebugOut& out, double value);
void debug_fmt(DebugOut& out, float value);
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void debug_fmt(DebugOut& out, T value);
template <class T>
void debug_fmt(DebugOut& out, const std::optional<T>& value);
template <class A, class B>
void debug_fmt(DebugOut& out, const std::pair<A, B>& value);
template <class... T>
void debug_fmt(DebugOut& out, const std::tuple<T...>& value);
template <class T, class Alloc>
void debug_fmt(DebugOut& out, const std::vector<T, Alloc>& value);
template <class T, std::size_t N>
void debug_fmt(DebugOut& out, const std::array<T, N>& value);
template <class T, std::size_t N>
void debug_fmt(DebugOut& out, std::span<T, N> value);

template <class T>
concept HasDebug = requires(DebugOut& out, const T& value) {
  debug_fmt(out, value);
};

class DebugOut {
 public:
  DebugOut(std::string& buffer, bool pretty) : buffer_(buffer), pretty_(pretty) {}

  bool pretty() const { return pretty_; }
  void write(std::string_view text) { buffer_.append(text); }

  template <class T>
  void value(const T& v) {
    debug_fmt(*this, v);
  }

  DebugStruct debug_struct(std::string_view name);
  DebugTuple debug_tuple(std::string_view name);
  DebugList debug_list();

  // Formats `v` on its own and appends it, indenting its inner lines for the
  // pretty form.
  template <class T>
  void nested(const T& v);

 private:
  void append_nested(std::string_view text);

  std::string& buffer_;
  bool pretty_;
};

// `Name { a: 1, b: 2 }`, or `Name` when there are no fields.
class DebugStruct {
 public:
  DebugStruct(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    open_entry();
    out_.write(name);
    out_.write(": ");
    out_.nested(value);
    close_entry();
    return *this;
  }
  void finish();

 private:
  void open_entry();
  void close_entry();
  DebugOut& out_;
  bool has_fields_ = false;
};

// `Name(a, b)`; an empty name gives the tuple form `(a, b)`.
class DebugTuple {
 public:
  DebugTuple(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  template <class T>
  DebugTuple& field(const T& value) {
    open_entry();
    out_.nested(value);
    close_entry();
    return *this;
  }
  void finish();

 private:
  void open_entry();
  void close_entry();
  DebugOut& out_;
  bool has_fields_ = false;
  std::size_t count_ = 0;
  bool named_ = true;
  friend class DebugOut;
};

// `[a, b]`.
class DebugList {
 public:
  explicit DebugList(DebugOut& out) : out_(out) {}
  template <class T>
  DebugList& entry(const T& value) {
    open_entry();
    out_.nested(value);
    close_entry();
    return *this;
  }
  template <class Range>
  DebugList& entries(const Range& range) {
    for (const auto& item : range) entry(item);
    return *this;
  }
  void finish();

 private:
  void open_entry();
  void close_entry();
  DebugOut& out_;
  bool has_entries_ = false;
};

template <class T>
void DebugOut::nested(const T& v) {
  if (!pretty_) {
    value(v);
    return;
  }
  std::string inner;
  DebugOut inner_out(inner, true);
  inner_out.value(v);
  append_nested(inner);
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void debug_fmt(DebugOut& out, T value) {
  out.write(fmt::format("{}", value));
}

template <class T>
void debug_fmt(DebugOut& out, const std::optional<T>& value) {
  if (value) {
    out.debug_tuple("Some").field(*value).finish();
  } else {
    out.write("None");
  }
}

template <class A, class B>
void debug_fmt(DebugOut& out, const std::pair<A, B>& value) {
  out.debug_tuple("").field(value.first).field(value.second).finish();
}

template <class... T>
void debug_fmt(DebugOut& out, const std::tuple<T...>& value) {
  DebugTuple tuple = out.debug_tuple("");
  std::apply([&](const auto&... items) { (tuple.field(items), ...); }, value);
  tuple.finish();
}

template <class T, class Alloc>
void debug_fmt(DebugOut& out, const std::vector<T, Alloc>& value) {
  out.debug_list().entries(value).finish();
}

template <class T, std::size_t N>
void debug_fmt(DebugOut& out, const std::array<T, N>& value) {
  out.debug_list().entries(value).finish();
}

template <class T, std::size_t N>
void debug_fmt(DebugOut& out, std::span<T, N> value) {
  out.debug_list().entries(value).finish();
}

template <class T>
struct DebugRef {
  const T& value;
};

// Wraps a value for fmt: `fmt::format("{:?}")` has no meaning in C++, so
// messages write `fmt::format("{}", npu::debug(x))`, or `{:#}` for the pretty form.
template <class T>
DebugRef<T> debug(const T& value) {
  return DebugRef<T>{value};
}

template <class T>
std::string debug_string(const T& value, bool pretty = false) {
  std::string text;
  DebugOut out(text, pretty);
  out.value(value);
  return text;
}

template <class T>
concept Displayable = requires(std::string& out, const T& value) {
  display_fmt(out, value);
};

template <Displayable T>
std::string display_string(const T& value) {
  std::string text;
  display_fmt(text, value);
  return text;
}

}  // namespace npu

template <class T>
struct fmt::formatter<npu::DebugRef<T>> {
  bool pretty = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid debug format specifier");
    return it;
  }
  template <class Ctx>
  auto format(const npu::DebugRef<T>& ref, Ctx& ctx) const {
    std::string text = npu::debug_string(ref.value, pretty);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <npu::Displayable T>
struct fmt::formatter<T, char, void> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw format_error("invalid display format specifier");
    return it;
  }
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    std::string text = npu::display_string(value);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
