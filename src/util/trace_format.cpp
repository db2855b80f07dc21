/*
 * Turns one trace event into text, either a single JSON line or a record of several lines meant
 * for reading. format_event picks the layout, and both layouts take their time text from
 * utc_timestamp. The JSON path builds an ordered object so that keys come out in the order they
 * were set, then dumps it. The pretty path appends formatted pieces to one string and walks the
 * spans backwards, because the event stores them outermost first.
 */
#include "util/trace_format.hpp"

#include <fmt/format.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

namespace npu::trace {

namespace {

// Division truncates toward zero, so a time before 1970 leaves a negative fraction, which is moved
// into range by borrowing a second. For example, -1 microsecond gives second 0 and fraction -1,
// then second -1 and fraction 999999, printed as 1969-12-31T23:59:59.999999Z.
std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const time_t whole = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

nlohmann::ordered_json json_value(const FieldValue& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

nlohmann::ordered_json json_span(const SpanData& span) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // Assigning by key means a repeated field keeps its first position and its last value. The
  // span's own name is set afterwards, so it replaces a field called "name".
  for (const auto& [name, value] : span.fields) object[name] = json_value(value);
  if (!span.name.empty()) object["name"] = span.name;
  return object;
}

std::string json_line(const Event& event) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = utc_timestamp(event.time);
  line["level"] = level_name(event.level);
  line["fields"] = {{"message", event.message}};
  line["target"] = event.target;
  if (!event.spans.empty()) line["span"] = json_span(event.spans.back());
  nlohmann::ordered_json spans = nlohmann::ordered_json::array();
  for (const SpanData& span : event.spans) spans.push_back(json_span(span));
  line["spans"] = std::move(spans);
  // Messages are the system's own texts, but a dump must never stop the trace:
  // bytes that are not UTF-8 are replaced instead of failing the record.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The dump is compact and escapes line breaks inside strings, so this is the only line break in
  // the record.
  text += '\n';
  return text;
}

struct Style {
  bool ansi;
  // Without ansi both calls yield empty text, so one format string serves coloured and plain
  // output.
  std::string_view begin(std::string_view code) const { return ansi ? code : std::string_view{}; }
  std::string_view end() const { return ansi ? "\x1b[0m" : std::string_view{}; }
};

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view BOLD = "\x1b[1m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void append_field_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Strings are quoted and escaped, which keeps the text "5" apart from the number 5 and a
        // line break from splitting the span's line.
        if constexpr (std::is_same_v<T, std::string>) {
          out += fmt::format("{:?}", v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

std::string pretty_record(const Event& event, bool ansi) {
  const Style style{ansi};
  std::string out;
  // The width of 5 applies to the level name alone; the escape sequences are separate arguments
  // and do not upset the alignment.
  out += fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}\n", style.begin(DIM), utc_timestamp(event.time), style.end(),
                     style.begin(level_colour(event.level)), level_name(event.level), style.end(), style.begin(DIM),
                     event.target, style.end(), event.message);
  for (auto span = event.spans.rbegin(); span != event.spans.rend(); ++span) {
    out += fmt::format("    {}in{} {}{}{}", style.begin(DIM), style.end(), style.begin(BOLD),
                       span->name.empty() ? std::string_view("<unnamed>") : std::string_view(span->name), style.end());
    // The first field is introduced by " with" and later ones by a comma, so fields a=1 and b=true
    // on span load give "in load with a: 1, b: true".
    for (std::size_t i = 0; i < span->fields.size(); ++i) {
      out += fmt::format("{}{}{}{} {}: ", i == 0 ? " " : "", style.begin(DIM), i == 0 ? "with" : ",", style.end(),
                         span->fields[i].first);
      append_field_value(out, span->fields[i].second);
    }
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace

std::string format_event(const FormatOptions& options, const Event& event) {
  return options.layout == Layout::Json ? json_line(event) : pretty_record(event, options.ansi);
}

}  // namespace npu::trace
