#include "util/debug.hpp"

namespace npu {

namespace {

void write_escaped_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  out += static_cast<char>(c);
}

std::string float_text(double value, std::string text) {
  if (value != value) return "NaN";
  if (text == "inf" || text == "-inf") return text;
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

void debug_fmt(DebugOut& out, bool value) { out.write(value ? "true" : "false"); }

void debug_fmt(DebugOut& out, char value) {
  std::string text = "'";
  write_escaped_char(text, static_cast<unsigned char>(value), '\'');
  text += '\'';
  out.write(text);
}

void debug_fmt(DebugOut& out, std::string_view value) {
  std::string text = "\"";
  for (char c : value) {
    // Bytes of multi-byte UTF-8 sequences pass through unchanged.
    if (static_cast<unsigned char>(c) >= 0x80) {
      text += c;
    } else {
      write_escaped_char(text, static_cast<unsigned char>(c), '"');
    }
  }
  text += '"';
  out.write(text);
}

void debug_fmt(DebugOut& out, const std::string& value) { debug_fmt(out, std::string_view(value)); }
void debug_fmt(DebugOut& out, const char* value) { debug_fmt(out, std::string_view(value)); }
void debug_fmt(DebugOut& out, double value) { out.write(float_text(value, fmt::format("{}", value))); }
void debug_fmt(DebugOut& out, float value) { out.write(float_text(value, fmt::format("{}", value))); }

DebugStruct DebugOut::debug_struct(std::string_view name) { return DebugStruct(*this, name); }
DebugTuple DebugOut::debug_tuple(std::string_view name) {
  DebugTuple tuple(*this, name);
  tuple.named_ = !name.empty();
  return tuple;
}
DebugList DebugOut::debug_list() { return DebugList(*this); }

void DebugOut::append_nested(std::string_view text) {
  for (char c : text) {
    buffer_ += c;
    if (c == '\n') buffer_ += "    ";
  }
}

void DebugStruct::open_entry() {
  if (out_.pretty()) {
    out_.write(has_fields_ ? "    " : " {\n    ");
  } else {
    out_.write(has_fields_ ? ", " : " { ");
  }
  has_fields_ = true;
}

void DebugStruct::close_entry() {
  if (out_.pretty()) out_.write(",\n");
}

void DebugStruct::finish() {
  if (!has_fields_) return;
  out_.write(out_.pretty() ? "}" : " }");
}

void DebugTuple::open_entry() {
  if (out_.pretty()) {
    out_.write(has_fields_ ? "    " : "(\n    ");
  } else {
    out_.write(has_fields_ ? ", " : "(");
  }
  has_fields_ = true;
  ++count_;
}

void DebugTuple::close_entry() {
  if (out_.pretty()) out_.write(",\n");
}

void DebugTuple::finish() {
  if (!has_fields_) {
    if (!named_) out_.write("()");
    return;
  }
  // A one-element tuple without a name keeps its trailing comma: `(a,)`.
  if (!named_ && count_ == 1 && !out_.pretty()) out_.write(",");
  out_.write(")");
}

void DebugList::open_entry() {
  if (out_.pretty()) {
    out_.write(has_entries_ ? "    " : "[\n    ");
  } else {
    out_.write(has_entries_ ? ", " : "[");
  }
  has_entries_ = true;
}

void DebugList::close_entry() {
  if (out_.pretty()) out_.write(",\n");
}

void DebugList::finish() { out_.write(has_entries_ ? "]" : "[]"); }

}  // namespace npu
