/*
 * Turns directive strings into a filter and answers which levels it admits. parse_directive splits
 * a text into span name, field and level, and add_directive stores the result. The two queries
 * then combine the stored directives by taking the lowest level: one looks at bare levels, the
 * other at bracketed directives that match a given span. Neither knows about enclosing spans, so
 * the caller has to merge the answers over the depth of its stack.
 */
#include "util/trace_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace npu::trace {

namespace {

constexpr std::array<std::pair<std::string_view, Level>, 5> LEVEL_NAMES = {{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
}};

std::optional<Level> parse_level(std::string_view text) {
  for (const auto& [name, level] : LEVEL_NAMES) {
    // Folds ASCII capitals in the input alone, as the table is in lower case; "DEBUG" and "Debug"
    // both give Level::Debug.
    const bool same = std::ranges::equal(
        text, name, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
    if (same) return level;
  }
  return std::nullopt;
}

std::string_view lower_level_name(Level level) {
  for (const auto& [name, value] : LEVEL_NAMES) {
    if (value == level) return name;
  }
  return "trace";
}

template <class T>
std::optional<T> parse_integer(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text. "3x" stops at the x and is refused, so
  // parse_field_value keeps it as plain text; a number too large for T is refused as well.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

FieldValue parse_field_value(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  // Unsigned is tried first, so a signed value results only from text with a minus sign: "3" is
  // stored as unsigned 3 and "-3" as signed -3. same_value relies on this split.
  if (auto value = parse_integer<std::uint64_t>(text)) return *value;
  if (auto value = parse_integer<std::int64_t>(text)) return *value;
  return std::string(text);
}

bool same_value(const FieldValue& wanted, const FieldValue& actual) {
  // Integers compare by number, whatever the signedness each side was stored with.
  const auto as_signed = std::get_if<std::int64_t>(&actual);
  const auto as_unsigned = std::get_if<std::uint64_t>(&actual);
  if (const auto* u = std::get_if<std::uint64_t>(&wanted)) {
    return (as_unsigned && *as_unsigned == *u) ||
           (as_signed && *as_signed >= 0 && static_cast<std::uint64_t>(*as_signed) == *u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&wanted)) return as_signed && *as_signed == *i;
  // Compares type as well as value, so the directive value true does not match a field that holds
  // the string "true".
  return wanted == actual;
}

std::string field_value_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

constexpr std::string_view RESERVED = "[]{}=";

bool is_plain(std::string_view text) { return text.find_first_of(RESERVED) == std::string_view::npos; }

Result<Directive> invalid(std::string_view text, std::string_view why) {
  return fail(fmt::format("invalid trace directive \"{}\": {}", text, why));
}

}  // namespace

std::string Directive::to_string() const {
  std::string text;
  if (inside_span) {
    text += '[';
    if (span_name) text += *span_name;
    if (field) text += fmt::format("{{{}={}}}", field->first, field_value_text(field->second));
    text += ']';
    if (level) text += fmt::format("={}", lower_level_name(*level));
  } else if (level) {
    text += lower_level_name(*level);
  }
  return text;
}

bool Directive::matches(const SpanData& span) const {
  if (!inside_span) return false;
  if (span_name && span.name != *span_name) return false;
  if (field) {
    // When a span repeats a field name, the first one decides and later ones are not looked at.
    const auto found = std::ranges::find_if(span.fields, [&](const auto& f) { return f.first == field->first; });
    if (found == span.fields.end() || !same_value(field->second, found->second)) return false;
  }
  return true;
}

Result<Directive> parse_directive(std::string_view text) {
  Directive directive;
  if (!text.starts_with('[')) {
    directive.level = parse_level(text);
    if (!directive.level) return invalid(text, "expected a level");
    return directive;
  }
  directive.inside_span = true;
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return invalid(text, "missing `]`");
  // The leading bracket puts close at 1 or more, so the length cannot wrap. In "[run_pe]=debug"
  // close is 7, which gives the selector "run_pe" and the rest "=debug".
  std::string_view selector = text.substr(1, close - 1);
  const std::string_view rest = text.substr(close + 1);

  const std::size_t brace = selector.find('{');
  // Without a brace the count is npos and the name is the whole selector; with a brace at 0 the
  // name is empty and the directive matches on the field alone.
  const std::string_view name = selector.substr(0, brace);
  if (!is_plain(name)) return invalid(text, "unexpected character in the span name");
  if (!name.empty()) directive.span_name = std::string(name);
  if (brace != std::string_view::npos) {
    if (!selector.ends_with('}')) return invalid(text, "missing `}`");
    // The closing brace found above lies after the opening one, so the size is at least brace + 2
    // and the subtraction cannot wrap. For "pwrite{slice_index=3}" it is 21 - 6 - 2 = 13, the
    // length of "slice_index=3".
    const std::string_view field = selector.substr(brace + 1, selector.size() - brace - 2);
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) return invalid(text, "expected `field=value`");
    const std::string_view field_name = field.substr(0, equals);
    const std::string_view value = field.substr(equals + 1);
    // The split is at the first equals sign, so a second one lands in the value and is refused
    // here as a reserved character.
    if (field_name.empty() || value.empty() || !is_plain(field_name) || !is_plain(value)) {
      return invalid(text, "expected `field=value`");
    }
    directive.field = std::pair(std::string(field_name), parse_field_value(value));
  }
  if (!directive.span_name && !directive.field) return invalid(text, "empty span selector");

  if (!rest.empty()) {
    if (!rest.starts_with('=')) return invalid(text, "expected `=` and a level after `]`");
    directive.level = parse_level(rest.substr(1));
    if (!directive.level) return invalid(text, "expected a level after `=`");
  }
  return directive;
}

Result<void> Filter::add_directive(std::string_view text) {
  auto directive = parse_directive(text);
  if (!directive) return std::unexpected(std::move(directive.error()));
  directives_.push_back(std::move(*directive));
  return {};
}

namespace {

std::optional<Level> lower(std::optional<Level> a, std::optional<Level> b) {
  // An empty level means that nothing is admitted, so it gives way to the other side instead of
  // counting as the lowest.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<Level> Filter::lowest_admitted_outside() const {
  std::optional<Level> lowest;
  for (const Directive& directive : directives_) {
    if (!directive.inside_span) lowest = lower(lowest, directive.level);
  }
  return lowest;
}

std::optional<Level> Filter::lowest_admitted_inside(const SpanData& span) const {
  std::optional<Level> lowest;
  for (const Directive& directive : directives_) {
    // A matching directive without a level admits everything, hence Trace. Bare levels do not
    // match a span, so they have no part in this result.
    if (directive.matches(span)) lowest = lower(lowest, directive.level.value_or(Level::Trace));
  }
  return lowest;
}

}  // namespace npu::trace
