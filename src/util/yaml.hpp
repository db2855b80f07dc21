#pragma once
// A strict, typed YAML layer. Text is parsed into our own `Node` tree (the
// parser library stays inside yaml.cpp), and typed readers take values out of
// it by fixed rules:
// - integers are YAML 1.2 core plain scalars: decimal with an optional sign,
//   `0x` hex or `0o` octal (`017` is seventeen); quoted scalars are strings;
// - booleans are `true` and `false` only;
// - record keys are matched exactly, with case; unknown keys are skipped;
//   a key given twice is "duplicate field `{}`", the first absent required
//   field "missing field `{}`";
// - a record may also be written as a sequence of its values in field order;
// - a text holds exactly one document, and must be valid UTF-8.
// Failures are `yaml::Error` values that name what was expected and where.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/debug.hpp"

namespace npu::yaml {

// 1-based position in the text; 0 when unknown (nodes built in code).
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  Mark mark;
};

// "MESSAGE at line L column C", or the message alone without a position.
void display_fmt(std::string& out, const Error& error);
void debug_fmt(DebugOut& out, const Error& error);

class Node {
 public:
  enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };
  using Entry = std::pair<Node, Node>;

  Node() = default;
  static Node null(Mark mark = {});
  // `plain` is false for quoted or explicitly tagged scalars.
  static Node scalar(std::string text, bool plain = true, Mark mark = {});
  static Node integer(std::uint64_t value);
  static Node boolean(bool value);
  static Node sequence(std::vector<Node> items, Mark mark = {});
  static Node mapping(std::vector<Entry> entries, Mark mark = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }
  const std::string& text() const { return text_; }
  bool is_plain() const { return plain_; }
  const std::vector<Node>& items() const { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  Mark mark() const { return mark_; }

  // The value of the last entry whose key is the scalar `key`, or null.
  const Node* find(std::string_view key) const;
  // Sets the value under the scalar `key`: replaces the last entry with that
  // key, or appends a new entry.
  void set(std::string_view key, Node value);

  // The same tree: kinds, texts, plainness, items and entries; marks aside.
  bool operator==(const Node& other) const;

 private:
  Kind kind_ = Kind::Null;
  bool plain_ = true;
  std::string text_;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
  Mark mark_;
};

// Parses a text holding exactly one YAML document.
std::expected<Node, Error> parse(std::string_view text);

// Writes a node as block-style YAML text.
std::string emit(const Node& node);

// Typed readers of plain scalars.
std::expected<std::uint8_t, Error> read_u8(const Node& node);
std::expected<std::uint16_t, Error> read_u16(const Node& node);
std::expected<std::uint32_t, Error> read_u32(const Node& node);
std::expected<std::uint64_t, Error> read_u64(const Node& node);
std::expected<std::int8_t, Error> read_i8(const Node& node);
std::expected<std::int16_t, Error> read_i16(const Node& node);
std::expected<std::int32_t, Error> read_i32(const Node& node);
std::expected<std::int64_t, Error> read_i64(const Node& node);
std::expected<bool, Error> read_bool(const Node& node);
std::expected<std::string, Error> read_string(const Node& node);

// A sequence of unsigned 64-bit integers.
std::expected<std::vector<std::uint64_t>, Error> read_u64_list(const Node& node);

// A sequence of exactly `N` unsigned 32-bit integers; any other form fails
// naming "an array of length N".
std::expected<std::vector<std::uint32_t>, Error> read_u32_array(const Node& node, std::size_t n);

// The shape of a record for read_record.
struct RecordShape {
  // What type errors name as expected, such as "struct Config"; the sequence
  // form's length errors say "{name} with {fields.size()} elements".
  std::string_view name;
  std::span<const std::string_view> fields;  // in field order
  std::size_t required;                      // fields [0, required) must be present
};

// Called once for every field present, with the field's index in the shape.
using FieldReader = std::function<std::expected<void, Error>(std::size_t field, const Node& value)>;

// Reads a record in mapping or sequence form; stops at the first failure.
std::expected<void, Error> read_record(const Node& node, const RecordShape& shape, const FieldReader& read_field);

// An enum value: a plain string naming a variant without content, or a
// mapping with one entry from a variant name to its content.
struct Variant {
  std::size_t index;    // into the names given
  const Node* content;  // null for the plain-string form
};

// `name` is what type errors name as expected, such as "enum OutputFormat";
// a name that is none of `variants` fails with "unknown variant `{}`, expected ...".
std::expected<Variant, Error> read_variant(const Node& node, std::string_view name,
                                           std::span<const std::string_view> variants);

// The reader's type error for `node` when `expected` was wanted, such as
// "invalid type: string \"abc\", expected u32".
Error invalid_type(const Node& node, std::string_view expected);

}  // namespace npu::yaml
