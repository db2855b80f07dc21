/*
 * Reads YAML text into a tree of Node values, writes such a tree back as text, and converts nodes
 * into typed values. parse drives the yaml-cpp parser, whose events TreeBuilder assembles into a
 * tree with a stack of open collections. Scalars stay text plus a flag for plain or not; whether
 * one is a number, a boolean or a string is decided only when a reader asks. Failures are returned
 * as an Error with a position; inside the builder they travel as exceptions, which parse catches.
 */
#include "util/yaml.hpp"

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "util/checked.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"

namespace npu::yaml {

namespace {

// Aliases are copied into the tree where they stand, so a small text could
// otherwise expand into an exponentially large tree.
constexpr std::size_t MAX_ALIAS_NODES = 100'000;

Mark mark_of(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return {static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1};
}

Error error_at(std::string message, Mark mark) { return Error{std::move(message), mark}; }

// Counts the node itself and everything below it, keys included: {a: [1, 2]} is 1 for the mapping,
// 1 for the key and 3 for the sequence, so 5.
std::size_t count_nodes(const Node& node) {
  std::size_t count = 1;
  for (const Node& item : node.items()) count += count_nodes(item);
  for (const auto& [key, value] : node.entries()) count += count_nodes(key) + count_nodes(value);
  return count;
}

// A failure found while building the tree; parse() turns it into an Error.
struct BuildError {
  Error error;
};

// Builds one document's tree from the parser's events.
class TreeBuilder final : public YAML::EventHandler {
 public:
  // Call it once: moving from the optional leaves it engaged with a moved-from node. It is empty
  // when no node was completed.
  std::optional<Node> take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(Node::null(mark_of(mark)), anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // The parser rejects unknown anchors, so one not yet complete is an
    // alias inside the node it names.
    if (it == anchors_.end()) throw BuildError{error_at("recursive alias", mark_of(mark))};
    // The size already includes aliases expanded inside the anchored node, and the sum runs over
    // the whole document. It is checked before the copy into the tree is made. A 10-node anchor
    // can be used 10,000 times; the next use is refused.
    alias_nodes_ += it->second.size;
    if (alias_nodes_ > MAX_ALIAS_NODES) {
      throw BuildError{error_at(fmt::format("aliases expand into more than {} nodes", MAX_ALIAS_NODES), mark_of(mark))};
    }
    // The copy defines no anchor of its own. It keeps the marks of the anchored node, so a later
    // error inside it points to the definition and not to the alias.
    add(it->second.node, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The parser tags an untagged plain scalar "?" and a quoted one "!";
    // anything else was tagged explicitly.
    add(Node::scalar(value, tag == "?", mark_of(mark)), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(Open{Node::Kind::Sequence, anchor, mark_of(mark), {}, {}, {}});
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(Open{Node::Kind::Mapping, anchor, mark_of(mark), {}, {}, {}});
  }
  void OnMapEnd() override { close(); }

 private:
  // A collection whose end has not been seen yet. In a mapping, keys and values arrive
  // alternately, and key holds the one still waiting for its value.
  struct Open {
    Node::Kind kind;
    YAML::anchor_t anchor;
    Mark mark;
    std::vector<Node> items;
    std::vector<Node::Entry> entries;
    std::optional<Node> key;
  };
  // The size is stored with the node so that an alias does not have to count the tree again.
  struct Anchored {
    Node node;
    std::size_t size;
  };

  void close() {
    // The collection leaves the stack before it is added, so that add() sees the enclosing
    // collection as the parent. Its anchor is registered only now, which is why an alias inside
    // it, as in &a [*a], finds nothing.
    Open open = std::move(open_.back());
    open_.pop_back();
    if (open.kind == Node::Kind::Sequence) {
      add(Node::sequence(std::move(open.items), open.mark), open.anchor);
    } else {
      add(Node::mapping(std::move(open.entries), open.mark), open.anchor);
    }
  }

  // Puts a finished node where it belongs: the root when nothing is open, else the innermost open
  // collection. The copy for the anchor has to be taken first, since the node is moved away below.
  void add(Node node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, Anchored{node, count_nodes(node)});
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Open& parent = open_.back();
    if (parent.kind == Node::Kind::Sequence) {
      parent.items.push_back(std::move(node));
    } else if (!parent.key) {
      parent.key = std::move(node);
    } else {
      // For {a: 1}, the scalar a was stored as the key and 1 now completes the entry. Repeated
      // keys are kept as separate entries; read_record is what refuses them.
      parent.entries.emplace_back(std::move(*parent.key), std::move(node));
      // Moving the key out leaves the optional engaged, so without the reset the next key would be
      // taken for a value.
      parent.key.reset();
    }
  }

  std::vector<Open> open_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t alias_nodes_ = 0;
  std::optional<Node> root_;
};

// An integer literal of the YAML 1.2 core schema: [-+]?[0-9]+, 0o[0-7]+ or
// 0x[0-9a-fA-F]+. A magnitude beyond 64 bits is kept only as too large.
struct IntegerLiteral {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool too_large = false;
};

// Returns nothing when the text is no integer at all, and a literal marked too_large when it is
// one but exceeds 64 bits. A sign goes with decimal only: in -0x10 the x is not a digit. Leading
// zeros do not mean octal, so 010 is 10, while 0o10 is 8 and 0x1F is 1 * 16 + 15 = 31.
std::optional<IntegerLiteral> parse_integer(std::string_view text) {
  IntegerLiteral literal;
  std::uint64_t base = 10;
  std::string_view digits = text;
  if (text.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (text.starts_with('-') || text.starts_with('+')) {
    literal.negative = text.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters are valued before the base is known to allow them. In 1e3 the e counts as 14, which
    // is not below 10, so the text is left for is_float.
    if (digit >= base) return std::nullopt;
    // The remaining characters are still checked after an overflow, because a bad one means the
    // text is not an integer.
    if (literal.too_large) continue;
    auto scaled = try_mul(literal.magnitude, base);
    auto sum = scaled ? try_add(*scaled, digit) : std::nullopt;
    if (sum) {
      literal.magnitude = *sum;
    } else {
      literal.too_large = true;
    }
  }
  return literal;
}

// Messages show the value in decimal, so 0x10 appears as 16 and -0 as 0. A literal that is too
// large has no usable magnitude and appears as written.
std::string integer_text(const IntegerLiteral& literal, std::string_view text) {
  if (literal.too_large) return std::string(text);
  if (literal.negative && literal.magnitude != 0) return fmt::format("-{}", literal.magnitude);
  return fmt::format("{}", literal.magnitude);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A float of the YAML 1.2 core schema:
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf or .nan.
bool is_float(std::string_view text) {
  // Not-a-number takes no sign: -.nan falls through to the digit checks and fails there.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  std::string_view rest = text;
  if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  const std::size_t exponent = rest.find_first_of("eE");
  std::string_view mantissa = rest.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = rest.substr(exponent + 1);
    if (power.starts_with('-') || power.starts_with('+')) power.remove_prefix(1);
    if (!all_digits(power)) return false;
  }
  const std::size_t point = mantissa.find('.');
  // Plain digits pass as well, so is_float alone does not tell 12 from a float; plain_type has to
  // try parse_integer first.
  if (point == std::string_view::npos) return all_digits(mantissa);
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = mantissa.substr(point + 1);
  // At least one side of the point needs digits: .5 and 1. pass, a lone point does not.
  if (whole.empty()) return all_digits(fraction);
  return all_digits(whole) && (fraction.empty() || all_digits(fraction));
}

// Expects text that is_float has accepted. The sign is taken off first, since std::from_chars
// accepts no leading plus, and is applied again at the end. A number outside the range of double,
// such as 1e999, is returned as written.
std::string float_text(std::string_view text) {
  std::string_view rest = text;
  const bool negative = rest.starts_with('-');
  if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
  double value;
  if (rest.starts_with(".n") || rest.starts_with(".N")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (rest.starts_with(".i") || rest.starts_with(".I")) {
    value = std::numeric_limits<double>::infinity();
  } else {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::string(text);
  }
  return debug_string(negative ? -value : value);
}

// Null is not among these: the parser reports it as its own event, and it becomes a node of kind
// Null instead of a scalar.
enum class PlainType : std::uint8_t { Boolean, Integer, Float, String };

// What a plain scalar stands for under the YAML 1.2 core schema; booleans are
// `true` and `false` only.
PlainType plain_type(std::string_view text) {
  if (text == "true" || text == "false") return PlainType::Boolean;
  if (parse_integer(text)) return PlainType::Integer;
  if (is_float(text)) return PlainType::Float;
  return PlainType::String;
}

// How the reader names what it found, as in "invalid type: {}, expected u32".
std::string unexpected_text(const Node& node) {
  // Only plain scalars are classified, so a quoted "5" is named as a string and an unquoted 5 as
  // an integer.
  switch (node.kind()) {
    case Node::Kind::Null: return "unit value";
    case Node::Kind::Sequence: return "sequence";
    case Node::Kind::Mapping: return "map";
    case Node::Kind::Scalar: break;
  }
  const std::string& text = node.text();
  if (node.is_plain()) {
    switch (plain_type(text)) {
      case PlainType::Boolean: return fmt::format("boolean `{}`", text);
      // parse_integer can be dereferenced here because plain_type answers Integer only when it
      // succeeded on the same text.
      case PlainType::Integer: return fmt::format("integer `{}`", integer_text(*parse_integer(text), text));
      case PlainType::Float: return fmt::format("floating point `{}`", float_text(text));
      case PlainType::String: break;
    }
  }
  return fmt::format("string {}", debug_string(std::string_view(text)));
}

// Separates two failures: a node that is no plain integer gives "invalid type", an integer outside
// the range of T gives "invalid value". Both carry the node's position. The range is checked on
// sign and magnitude before any cast, so nothing is silently cut off.
template <class T>
std::expected<T, Error> read_integer(const Node& node, std::string_view expected) {
  if (!node.is_scalar() || !node.is_plain()) return std::unexpected(invalid_type(node, expected));
  auto literal = parse_integer(node.text());
  if (!literal) return std::unexpected(invalid_type(node, expected));
  using Limits = std::numeric_limits<T>;
  const auto max = static_cast<std::uint64_t>(Limits::max());
  bool fits;
  if (literal->too_large) {
    fits = false;
  } else if (!literal->negative || literal->magnitude == 0) {
    fits = literal->magnitude <= max;
  } else if constexpr (std::is_signed_v<T>) {
    // The negative side reaches one further than the positive: for a signed 8-bit type the limit
    // is 127 + 1, so -128 fits and -129 does not. The sum cannot overflow, as max is at most the
    // largest signed 64-bit value in this branch.
    fits = literal->magnitude <= max + 1;
  } else {
    fits = false;
  }
  if (!fits) {
    return std::unexpected(
        error_at(fmt::format("invalid value: integer `{}`, expected {}", integer_text(*literal, node.text()), expected),
                 node.mark()));
  }
  if (!literal->negative) return static_cast<T>(literal->magnitude);
  // The magnitude of the most negative value has no positive counterpart in T.
  if constexpr (std::is_signed_v<T>) {
    if (literal->magnitude == max + 1) return Limits::min();
    return static_cast<T>(-static_cast<T>(literal->magnitude));
  } else {
    // For an unsigned type the only negative literal that passes the range check is -0.
    return T{0};
  }
}

// Gives the second half of the "unknown variant" message. Two names are joined with "or", three or
// more are listed as "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("expected `{}`", names[0]);
    case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Matches the key's text exactly and reports a miss at the key's position. A null content stands
// for a variant written as a bare name.
std::expected<Variant, Error> variant_named(const Node& key, std::span<const std::string_view> variants,
                                            const Node* content) {
  if (auto index = index_of(variants, key.text())) return Variant{*index, content};
  return std::unexpected(error_at(fmt::format("unknown variant `{}`, {}", key.text(), one_of(variants)), key.mark()));
}

// Writes the tree depth first; keys go through the same function as values, so a key may itself be
// a collection. A scalar that had an explicit tag counts as not plain: it is written quoted and
// without the tag.
void emit_node(YAML::Emitter& out, const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null: out << YAML::Null; return;
    case Node::Kind::Scalar:
      // A string that was quoted stays quoted, so that text such as "5" or
      // "true" reads back as a string and not as a number or a boolean.
      if (!node.is_plain()) out << YAML::DoubleQuoted;
      out << node.text();
      return;
    case Node::Kind::Sequence:
      out << YAML::BeginSeq;
      for (const Node& item : node.items()) emit_node(out, item);
      out << YAML::EndSeq;
      return;
    case Node::Kind::Mapping:
      out << YAML::BeginMap;
      for (const auto& [key, value] : node.entries()) {
        out << YAML::Key;
        emit_node(out, key);
        out << YAML::Value;
        emit_node(out, value);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

void display_fmt(std::string& out, const Error& error) {
  out += error.message;
  if (error.mark.line != 0) out += fmt::format(" at line {} column {}", error.mark.line, error.mark.column);
}

void debug_fmt(DebugOut& out, const Error& error) {
  out.debug_struct("Error")
      .field("message", error.message)
      .field("line", error.mark.line)
      .field("column", error.mark.column)
      .finish();
}

// Sets no kind, so it relies on a default-constructed Node being Null.
Node Node::null(Mark mark) {
  Node node;
  node.mark_ = mark;
  return node;
}

Node Node::scalar(std::string text, bool plain, Mark mark) {
  Node node;
  node.kind_ = Kind::Scalar;
  node.text_ = std::move(text);
  node.plain_ = plain;
  node.mark_ = mark;
  return node;
}

// The number is held as decimal text, the same form a parsed scalar has, so the integer readers
// treat both alike.
Node Node::integer(std::uint64_t value) { return scalar(fmt::format("{}", value)); }

Node Node::boolean(bool value) { return scalar(value ? "true" : "false"); }

Node Node::sequence(std::vector<Node> items, Mark mark) {
  Node node;
  node.kind_ = Kind::Sequence;
  node.items_ = std::move(items);
  node.mark_ = mark;
  return node;
}

Node Node::mapping(std::vector<Entry> entries, Mark mark) {
  Node node;
  node.kind_ = Kind::Mapping;
  node.entries_ = std::move(entries);
  node.mark_ = mark;
  return node;
}

// Searches from the end, so the last of several equal keys wins. Only the text is compared: a
// quoted and an unquoted key match alike, and keys that are collections are passed over. The
// pointer leads into this node's entries, and a later set() that appends can invalidate it.
const Node* Node::find(std::string_view key) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first.is_scalar() && it->first.text() == key) return &it->second;
  }
  return nullptr;
}

// Replaces the same entry that find() would return, leaving its key, its place and any earlier
// duplicates as they are. A new key goes to the end.
void Node::set(std::string_view key, Node value) {
  NPU_ASSERT(is_mapping());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first.is_scalar() && it->first.text() == key) {
      it->second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(scalar(std::string(key)), std::move(value));
}

// Positions are left out, so equal content from different places compares equal. The comparison is
// on text: 16 and 0x10 differ, a quoted "5" differs from a plain 5, and mappings with the same
// entries in another order differ.
bool Node::operator==(const Node& other) const {
  return kind_ == other.kind_ && plain_ == other.plain_ && text_ == other.text_ && items_ == other.items_ &&
         entries_ == other.entries_;
}

std::expected<Node, Error> parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(Error{"input is not valid UTF-8", {}});
  std::istringstream stream{std::string(text)};
  // DeepRecursion derives from YAML::Exception, so its handler has to come first to be reached.
  // BuildError is unrelated to both and needs its own. The depth carried by DeepRecursion is the
  // one that was refused, hence the minus one: a refusal at 500 reports "deeper than 499 levels".
  try {
    YAML::Parser parser(stream);
    TreeBuilder document;
    if (!parser.HandleNextDocument(document)) return std::unexpected(Error{"EOF while parsing a value", {}});
    // A second builder keeps the first document's root from being overwritten. The extra document
    // is parsed in full, so a syntax error in it is reported as that error and not as a second
    // document.
    TreeBuilder next;
    if (parser.HandleNextDocument(next)) {
      return std::unexpected(Error{"deserializing from YAML containing more than one document is not supported", {}});
    }
    auto root = document.take_root();
    // A document that produced no node counts as null.
    return root ? std::move(*root) : Node::null();
  } catch (const YAML::DeepRecursion& error) {
    // The parser's own text for this case ("bad file") does not say what is wrong.
    return std::unexpected(Error{fmt::format("nesting deeper than {} levels", error.depth() - 1), mark_of(error.mark)});
  } catch (const YAML::Exception& error) {
    return std::unexpected(Error{error.msg, mark_of(error.mark)});
  } catch (const BuildError& error) {
    return std::unexpected(error.error);
  }
}

std::string emit(const Node& node) {
  YAML::Emitter out;
  emit_node(out, node);
  std::string text = out.c_str();
  // The emitter does not end the text with a line break, so it is added here.
  text += '\n';
  return text;
}

// The expected text is a phrase that completes the message, as in "invalid type: integer `5`,
// expected a string".
Error invalid_type(const Node& node, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected), node.mark());
}

// The type name passed on appears in the message: reading 256 here gives "invalid value: integer
// `256`, expected u8".
std::expected<std::uint8_t, Error> read_u8(const Node& node) { return read_integer<std::uint8_t>(node, "u8"); }
std::expected<std::uint16_t, Error> read_u16(const Node& node) { return read_integer<std::uint16_t>(node, "u16"); }
std::expected<std::uint32_t, Error> read_u32(const Node& node) { return read_integer<std::uint32_t>(node, "u32"); }
std::expected<std::uint64_t, Error> read_u64(const Node& node) { return read_integer<std::uint64_t>(node, "u64"); }
std::expected<std::int8_t, Error> read_i8(const Node& node) { return read_integer<std::int8_t>(node, "i8"); }
std::expected<std::int16_t, Error> read_i16(const Node& node) { return read_integer<std::int16_t>(node, "i16"); }
std::expected<std::int32_t, Error> read_i32(const Node& node) { return read_integer<std::int32_t>(node, "i32"); }
std::expected<std::int64_t, Error> read_i64(const Node& node) { return read_integer<std::int64_t>(node, "i64"); }

// Exact lower-case spelling is required; True, yes and a quoted "true" are all refused.
std::expected<bool, Error> read_bool(const Node& node) {
  if (node.is_scalar() && node.is_plain()) {
    if (node.text() == "true") return true;
    if (node.text() == "false") return false;
  }
  return std::unexpected(invalid_type(node, "a boolean"));
}

// An unquoted 5 or true is refused and a quoted "5" is accepted. Null is refused too, as it is not
// a scalar node.
std::expected<std::string, Error> read_string(const Node& node) {
  // A plain scalar is a string only when it reads as nothing else.
  if (node.is_scalar() && (!node.is_plain() || plain_type(node.text()) == PlainType::String)) return node.text();
  return std::unexpected(invalid_type(node, "a string"));
}

// Stops at the first item that fails and returns that item's error, which carries the item's own
// position. An empty sequence gives an empty list.
std::expected<std::vector<std::uint64_t>, Error> read_u64_list(const Node& node) {
  if (!node.is_sequence()) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::uint64_t> values;
  values.reserve(node.items().size());
  for (const Node& item : node.items()) {
    auto value = read_u64(item);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(*value);
  }
  return values;
}

std::expected<std::vector<std::uint32_t>, Error> read_u32_array(const Node& node, std::size_t n) {
  const std::string expected = fmt::format("an array of length {}", n);
  if (!node.is_sequence()) return std::unexpected(invalid_type(node, expected));
  // The length is checked before any item is read, so a wrong count is reported even if an item is
  // bad as well.
  if (node.items().size() != n) {
    return std::unexpected(
        error_at(fmt::format("invalid length {}, expected {}", node.items().size(), expected), node.mark()));
  }
  std::vector<std::uint32_t> values;
  values.reserve(n);
  for (const Node& item : node.items()) {
    auto value = read_u32(item);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(*value);
  }
  return values;
}

// Accepts a record either as a sequence, with fields by position, or as a mapping, with fields by
// name. The first shape.required names are the mandatory ones, so optional fields have to come
// last in shape.fields. read_field runs as fields are met, so some may already have been read when
// an error is returned, and it is not called for an absent optional field.
std::expected<void, Error> read_record(const Node& node, const RecordShape& shape, const FieldReader& read_field) {
  const std::size_t num_fields = shape.fields.size();
  if (node.is_sequence()) {
    const std::size_t length = node.items().size();
    // Items are read before the length is judged, so a bad item is reported ahead of a wrong
    // count. With 3 fields of which 2 are required, lengths 2 and 3 pass, 1 is too short, and 4
    // fails after the first three were read.
    for (std::size_t i = 0; i < length && i < num_fields; ++i) {
      auto read = read_field(i, node.items()[i]);
      if (!read) return read;
    }
    if (length < shape.required) {
      return std::unexpected(error_at(
          fmt::format("invalid length {}, expected {} with {} elements", length, shape.name, num_fields), node.mark()));
    }
    if (length > num_fields) {
      return std::unexpected(
          error_at(fmt::format("invalid length {}, expected fewer elements in sequence", length), node.mark()));
    }
    return {};
  }
  if (!node.is_mapping()) return std::unexpected(invalid_type(node, shape.name));

  std::vector<bool> seen(num_fields, false);
  for (const auto& [key, value] : node.entries()) {
    if (!key.is_scalar()) return std::unexpected(invalid_type(key, "field identifier"));
    auto field = index_of(shape.fields, key.text());
    // Unknown keys are skipped together with their values, whatever these hold, and may even
    // repeat.
    if (!field) continue;
    // A repeated known field is an error here, unlike in Node::find, where the last one wins.
    if (seen[*field]) return std::unexpected(error_at(fmt::format("duplicate field `{}`", key.text()), key.mark()));
    seen[*field] = true;
    auto read = read_field(*field, value);
    if (!read) return read;
  }
  // Missing fields can be told only after all entries were seen. The first one in shape order is
  // reported, at the position of the whole mapping.
  for (std::size_t i = 0; i < shape.required && i < num_fields; ++i) {
    if (!seen[i]) return std::unexpected(error_at(fmt::format("missing field `{}`", shape.fields[i]), node.mark()));
  }
  return {};
}

// A variant is written either as a bare name or as a mapping with exactly one entry, name to
// content. An empty mapping or one with two entries gives the type error that names the expected
// type.
std::expected<Variant, Error> read_variant(const Node& node, std::string_view name,
                                           std::span<const std::string_view> variants) {
  if (node.is_scalar()) return variant_named(node, variants, nullptr);
  if (node.is_mapping() && node.entries().size() == 1) {
    const auto& [key, content] = node.entries().front();
    if (!key.is_scalar()) return std::unexpected(invalid_type(key, "variant identifier"));
    // The address is that of the value inside node's entries, so node has to outlive any use of
    // it.
    return variant_named(key, variants, &content);
  }
  return std::unexpected(invalid_type(node, name));
}

}  // namespace npu::yaml
