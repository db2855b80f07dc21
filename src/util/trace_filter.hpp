#pragma once
// The trace filter: which events are recorded, decided from the event's level
// and the spans open on the emitting thread. It is built from directive
// strings:
//   "error"                 a bare level: that level and above, anywhere;
//   "[run_pe]=debug"        inside a span of that name, that level and above;
//   "[{slice_index=3}]"     inside a span whose field has that value, every level
//                           (a level after "=" narrows it as above).
// A span name and a field may be combined ("[pwrite{slice_index=3}]").
// Field values are true/false, decimal integers or else plain text; an integer
// matches a field of either signedness that holds the same number.
//
// Contract: an event is recorded if any directive admits it; "inside" means
// within a span open on the emitting thread at any depth. Spans are never
// recorded on their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/report.hpp"
#include "util/trace.hpp"

namespace npu::trace {

struct Directive {
  // Set for a directive in brackets, which applies only inside matching spans.
  bool inside_span = false;
  std::optional<std::string> span_name;
  std::optional<std::pair<std::string, FieldValue>> field;
  // The lowest level admitted; every level when none is given.
  std::optional<Level> level;

  // The directive in its string form, as parsed.
  std::string to_string() const;
  // Whether the directive applies inside `span`.
  bool matches(const SpanData& span) const;
};

Result<Directive> parse_directive(std::string_view text);

class Filter {
 public:
  // Parses and adds one directive; a directive that does not parse leaves the
  // filter unchanged.
  Result<void> add_directive(std::string_view text);

  const std::vector<Directive>& directives() const { return directives_; }

  // The lowest level recorded outside every span, if any.
  std::optional<Level> lowest_admitted_outside() const;
  // The lowest level that the directives matching `span` admit inside it, if any.
  std::optional<Level> lowest_admitted_inside(const SpanData& span) const;

 private:
  std::vector<Directive> directives_;
};

}  // namespace npu::trace
