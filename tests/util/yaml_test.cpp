/*
 * Exercises the YAML layer from text to tree, from tree to typed values and back to text. Most
 * tests parse a short text with parse_ok, pass the tree to one reader and compare the value or the
 * complete error message, position included, so a change in wording or column fails here. Several
 * tables flatten success and failure into one string, which lets a row expect either. Records and
 * variants are checked against small sample shapes, and emit is judged by parsing its output
 * again.
 */
#include "util/yaml.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using npu::yaml::Error;
using npu::yaml::Node;

// A parse failure is recorded without ending the test, and a default Node is returned so the
// caller still has something to read. Use it for texts that should parse; tests of parse errors
// call npu::yaml::parse directly.
Node parse_ok(std::string_view text) {
  auto node = npu::yaml::parse(text);
  EXPECT_TRUE(node.has_value()) << (node ? "" : fmt::format("{}", node.error()));
  return node ? *node : Node();
}

// Gives the formatted error, position included, or the value as text, so results of different
// types can be compared with one expected string.
template <class T>
std::string outcome(const std::expected<T, Error>& result) {
  if (!result) return fmt::format("{}", result.error());
  if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else {
    return fmt::format("{}", *result);
  }
}

// The reader is a plain function pointer with a string result, so readers of integers, booleans
// and strings can share one table.
struct ReadCase {
  std::string_view text;
  std::string (*read)(const Node&);
  std::string expected;
};

// Taking the reader as a template argument makes each instantiation an ordinary function:
// run<read_u8> and run<read_bool> have the same type although their readers return different ones.
template <auto Reader>
std::string run(const Node& node) {
  return outcome(Reader(node));
}

TEST(YamlScalars, ReadIntegersAndBooleansByTheCoreSchema) {
  using namespace npu::yaml;
  // Rows sit on both sides of each limit: 255 fits u8, 256 does not. An integer out of range is an
  // "invalid value", another kind of node an "invalid type". A leading zero does not mean octal,
  // so 017 is 17, while 0o17 is 8 + 7 = 15. Quotes or an explicit tag turn a number into a string,
  // which the integer readers refuse.
  const ReadCase cases[] = {
      {"42", run<read_u32>, "42"},
      {"+5", run<read_u32>, "5"},
      {"-3", run<read_i8>, "-3"},
      {"017", run<read_u32>, "17"},
      {"0x1F", run<read_u32>, "31"},
      {"0o17", run<read_u32>, "15"},
      {"-0", run<read_u32>, "0"},
      {"255", run<read_u8>, "255"},
      {"-128", run<read_i8>, "-128"},
      {"18446744073709551615", run<read_u64>, "18446744073709551615"},
      {"-9223372036854775808", run<read_i64>, "-9223372036854775808"},
      {"256", run<read_u8>, "invalid value: integer `256`, expected u8 at line 1 column 1"},
      {"-1", run<read_u32>, "invalid value: integer `-1`, expected u32 at line 1 column 1"},
      {"4294967296", run<read_u32>, "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {"128", run<read_i8>, "invalid value: integer `128`, expected i8 at line 1 column 1"},
      {"-129", run<read_i8>, "invalid value: integer `-129`, expected i8 at line 1 column 1"},
      {"18446744073709551616", run<read_u64>,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
      {"'5'", run<read_u32>, "invalid type: string \"5\", expected u32 at line 1 column 1"},
      {"!!int 5", run<read_u32>, "invalid type: string \"5\", expected u32 at line 1 column 1"},
      {"1.5", run<read_u32>, "invalid type: floating point `1.5`, expected u32 at line 1 column 1"},
      {"1e3", run<read_u16>, "invalid type: floating point `1000.0`, expected u16 at line 1 column 1"},
      {"abc", run<read_u32>, "invalid type: string \"abc\", expected u32 at line 1 column 1"},
      {"0x", run<read_u32>, "invalid type: string \"0x\", expected u32 at line 1 column 1"},
      {"true", run<read_i32>, "invalid type: boolean `true`, expected i32 at line 1 column 1"},
      {"~", run<read_u32>, "invalid type: unit value, expected u32 at line 1 column 1"},
      {"[1]", run<read_u32>, "invalid type: sequence, expected u32 at line 1 column 1"},
      {"{a: 1}", run<read_u32>, "invalid type: map, expected u32 at line 1 column 1"},
      {"true", run<read_bool>, "true"},
      {"false", run<read_bool>, "false"},
      {"True", run<read_bool>, "invalid type: string \"True\", expected a boolean at line 1 column 1"},
      {"yes", run<read_bool>, "invalid type: string \"yes\", expected a boolean at line 1 column 1"},
      {"'true'", run<read_bool>, "invalid type: string \"true\", expected a boolean at line 1 column 1"},
      {"1", run<read_bool>, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"abc", run<read_string>, "abc"},
      {"'5'", run<read_string>, "5"},
      {"5", run<read_string>, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"~", run<read_string>, "invalid type: unit value, expected a string at line 1 column 1"},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(c.read(parse_ok(c.text)), c.expected) << c.text;
  }
}

TEST(YamlScalars, ListsAndArraysCheckShapeAndElements) {
  // An expected equals a plain value only when it holds a value, so an error result fails this
  // comparison too.
  EXPECT_EQ(npu::yaml::read_u64_list(parse_ok("[3, 0x10]")), (std::vector<std::uint64_t>{3, 16}));
  EXPECT_EQ(fmt::format("{}", npu::yaml::read_u64_list(parse_ok("7")).error()),
            "invalid type: integer `7`, expected a sequence at line 1 column 1");
  EXPECT_EQ(npu::yaml::read_u32_array(parse_ok("[1, 0, 3]"), 3), (std::vector<std::uint32_t>{1, 0, 3}));

  // A wrong shape or length is reported at the start of the node, a bad element at its own
  // position: in "[1, -1, 0]" the -1 begins at column 5.
  const std::pair<std::string_view, std::string> failures[] = {
      {"1.0.0", "invalid type: string \"1.0.0\", expected an array of length 3 at line 1 column 1"},
      {"[1, 0]", "invalid length 2, expected an array of length 3 at line 1 column 1"},
      {"[1, 0, 0, 0]", "invalid length 4, expected an array of length 3 at line 1 column 1"},
      {"[1, -1, 0]", "invalid value: integer `-1`, expected u32 at line 1 column 5"},
  };
  for (const auto& [text, message] : failures) {
    auto result = npu::yaml::read_u32_array(parse_ok(text), 3);
    // This has to be fatal, because calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(fmt::format("{}", result.error()), message);
  }
}

TEST(YamlDocuments, TextMustHoldExactlyOneValidDocument) {
  // The first three failures and the last two differ in kind: problems with the text as a whole
  // carry no position, syntax and alias errors do. The recursive alias is reported at column 5,
  // where *a stands inside the sequence it names.
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: 1\n\xff\n", "input is not valid UTF-8"},
      {"a: [1, 2\n", "end of sequence flow not found at line 2 column 1"},
      {"&a [*a]", "recursive alias at line 1 column 5"},
  };
  for (const auto& [text, message] : cases) {
    auto result = npu::yaml::parse(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(fmt::format("{}", result.error()), message) << text;
  }
  // A document marker with nothing after it counts as one null document, whereas empty text is an
  // error.
  EXPECT_TRUE(parse_ok("---\n").is_null());
}

TEST(YamlDocuments, HostileNestingAndAliasExpansionFailInsteadOfExhaustingMemory) {
  // The brackets are never closed, yet the error must be about depth, which shows that the limit
  // stops the parser before it reaches the missing end.
  auto deep = npu::yaml::parse(std::string(10'000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().message.starts_with("nesting deeper than")) << deep.error().message;

  // Each level holds ten aliases to the level below, so a has 10 scalars, b stands for 100 and h
  // for 100,000,000, all from eight short lines.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level) {
    const char below = static_cast<char>(level - 1);
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", level, below);
  }
  auto expanded = npu::yaml::parse(bomb);
  ASSERT_FALSE(expanded.has_value());
  // Only the start of the message is compared, so the limit can change without touching this test.
  EXPECT_TRUE(expanded.error().message.starts_with("aliases expand into more than")) << expanded.error().message;
}

TEST(YamlDocuments, AliasReadsAsTheNodeItNames) {
  const Node root = parse_ok("base: &size 0x20\nlimits: &pair [1, 2]\nsize: *size\ncopy: *pair\n");
  ASSERT_NE(root.find("size"), nullptr);
  EXPECT_EQ(npu::yaml::read_u32(*root.find("size")), 32u);
  ASSERT_NE(root.find("copy"), nullptr);
  // The alias compares equal to the anchored sequence, so neither the anchor name nor the use of
  // an alias affects equality.
  EXPECT_EQ(*root.find("copy"), *root.find("limits"));
}

TEST(YamlNode, FindAndSetUseTheLastEntryOfAKey) {
  // The tree keeps both entries for a; refusing duplicates is left to read_record.
  Node root = parse_ok("a: 1\nb: 2\na: 3\n");
  ASSERT_NE(root.find("a"), nullptr);
  EXPECT_EQ(root.find("a")->text(), "3");
  EXPECT_EQ(root.find("c"), nullptr);

  // Setting a changes its last entry, at index 2, and leaves the 1 at index 0 alone. The missing c
  // is appended, which takes the mapping from three entries to four.
  root.set("a", Node::integer(9));
  root.set("c", Node::boolean(true));
  ASSERT_EQ(root.entries().size(), 4u);
  EXPECT_EQ(root.entries()[0].second.text(), "1");
  EXPECT_EQ(root.entries()[2].second.text(), "9");
  EXPECT_EQ(root.entries()[3].first.text(), "c");
  EXPECT_EQ(npu::yaml::read_bool(root.entries()[3].second), true);
}

constexpr std::array<std::string_view, 4> FIELDS = {"alpha", "beta", "gamma", "delta"};
// The 2 is the number of leading fields that must be present: alpha and beta are required, gamma
// and delta may be absent.
constexpr npu::yaml::RecordShape SHAPE{"struct Sample", FIELDS, 2};

// Reads a record of four u32 fields, the last two optional.
std::string read_sample(std::string_view text) {
  std::array<std::optional<std::uint32_t>, 4> values;
  // The callback receives the index of the field in FIELDS, not its place in the text, so delta
  // lands in slot 3 even when written first. An error returned here ends the read and becomes its
  // result. Both returns spell out the same type because the lambda's return type is deduced.
  auto result = npu::yaml::read_record(parse_ok(text), SHAPE, [&values](std::size_t field, const Node& value) {
    auto number = npu::yaml::read_u32(value);
    if (!number) return std::expected<void, Error>(std::unexpected(number.error()));
    values.at(field) = *number;
    return std::expected<void, Error>();
  });
  if (!result) return fmt::format("{}", result.error());
  std::string seen;
  // Absent fields print as a dash, and the trailing space is part of the expected strings: alpha,
  // beta and delta alone give "1 2 - 4 ".
  for (const auto& value : values) seen += value ? fmt::format("{} ", *value) : "- ";
  return seen;
}

TEST(YamlRecord, MappingFormMatchesKeysExactlyAndChecksPresence) {
  // Keys are case-sensitive, and unknown ones such as Alpha or extra are skipped whatever they
  // hold. The first missing field in declaration order is named, and a duplicate is reported at
  // its second key. With "alpha: x" the bad value wins over the missing beta.
  const std::pair<std::string_view, std::string> cases[] = {
      {"alpha: 1\nbeta: 2\n", "1 2 - - "},
      {"delta: 4\nbeta: 2\nalpha: 1\n", "1 2 - 4 "},
      {"alpha: 1\nAlpha: [x]\nextra: {deep: [1, 2]}\nbeta: 2\n", "1 2 - - "},
      {"gamma: 3\n", "missing field `alpha` at line 1 column 1"},
      {"alpha: 1\ngamma: 3\n", "missing field `beta` at line 1 column 1"},
      {"alpha: 1\nbeta: 2\nalpha: 3\n", "duplicate field `alpha` at line 3 column 1"},
      {"alpha: x\n", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      {"[1]: 1\n", "invalid type: sequence, expected field identifier at line 1 column 1"},
      {"~", "invalid type: unit value, expected struct Sample at line 1 column 1"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_sample(text), expected) << text;
}

TEST(YamlRecord, SequenceFormTakesValuesInFieldOrder) {
  // Two values are enough because the rest are optional. Too short and too long have different
  // messages, and only the former names the full count of 4.
  const std::pair<std::string_view, std::string> cases[] = {
      {"[1, 2]", "1 2 - - "},
      {"[1, 2, 3, 4]", "1 2 3 4 "},
      {"[1]", "invalid length 1, expected struct Sample with 4 elements at line 1 column 1"},
      {"[1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in sequence at line 1 column 1"},
      {"[1, x]", "invalid type: string \"x\", expected u32 at line 1 column 5"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_sample(text), expected) << text;
}

// The order matters, since read_variant returns the position of the name in this list.
constexpr std::array<std::string_view, 3> COLOURS = {"Red", "Green", "Blue"};

TEST(YamlVariant, NamesAVariantAsStringOrAsOneEntryMapping) {
  auto plain = npu::yaml::read_variant(parse_ok("Green"), "enum Colour", COLOURS);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->index, 1u);
  EXPECT_EQ(plain->content, nullptr);

  // The tree is held in a variable so that it is still alive when content, a pointer, is examined
  // below.
  const Node mapping = parse_ok("Blue: [1, 2]");
  auto with_content = npu::yaml::read_variant(mapping, "enum Colour", COLOURS);
  ASSERT_TRUE(with_content.has_value());
  EXPECT_EQ(with_content->index, 2u);
  ASSERT_NE(with_content->content, nullptr);
  EXPECT_TRUE(with_content->content->is_sequence());
}

TEST(YamlVariant, RefusesUnknownNamesAndOtherForms) {
  constexpr std::array<std::string_view, 1> ONE = {"Only"};
  constexpr std::array<std::string_view, 2> TWO = {"Pretty", "Json"};
  struct Case {
    std::string_view text;
    std::span<const std::string_view> variants;
    std::string expected;
  };
  // The list of choices is worded by its size: one name alone, two joined by "or", three or more
  // after "one of". Names match case exactly, so json is not Json. A mapping must have a single
  // entry, and a key that is not a string is reported at the key itself, column 3 in the last row.
  const Case cases[] = {
      {"json", TWO, "unknown variant `json`, expected `Pretty` or `Json` at line 1 column 1"},
      {"Other", ONE, "unknown variant `Other`, expected `Only` at line 1 column 1"},
      {"red", COLOURS, "unknown variant `red`, expected one of `Red`, `Green`, `Blue` at line 1 column 1"},
      {"Pink: 1", COLOURS, "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at line 1 column 1"},
      {"{Red: 1, Blue: 2}", COLOURS, "invalid type: map, expected enum Colour at line 1 column 1"},
      {"[Red]", COLOURS, "invalid type: sequence, expected enum Colour at line 1 column 1"},
      {"~", COLOURS, "invalid type: unit value, expected enum Colour at line 1 column 1"},
      {"? [Red]\n: 1\n", COLOURS, "invalid type: sequence, expected variant identifier at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto result = npu::yaml::read_variant(parse_ok(c.text), "enum Colour", c.variants);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(fmt::format("{}", result.error()), c.expected) << c.text;
  }
}

TEST(YamlEmit, WrittenTextReadsBackAsTheSameTree) {
  // Strings that look like other types, such as 'true', "5" and '', check that emit keeps them
  // strings.
  const std::string_view texts[] = {
      "num_pe: 2\nversion: [1, 0, 3]\nname: 'true'\ncount: \"5\"\nempty: ~\nnested: {a: [x, {b: ''}], c: []}\n",
      "[1, -2, 0x1F, 1.5, true, plain text, 'quoted: text', \"line\\nbreak\", {}]",
      "? [1, 2]\n: composite key\n",
      "~",
  };
  for (std::string_view text : texts) {
    const Node original = parse_ok(text);
    const std::string written = npu::yaml::emit(original);
    // Trees are compared rather than text, so emit is free to choose another layout or quoting
    // style.
    EXPECT_EQ(parse_ok(written), original) << written;
  }

  Node built = Node::mapping({});
  // 17179869184 is 2 to the power 34, too large for 32 bits, so it also checks that wide integers
  // survive the trip.
  built.set("size_dram", Node::integer(17179869184));
  // The false marks the text as a string instead of a plain scalar. Written without quotes, 0x10
  // would read back as the integer 16 and read_string would refuse it.
  built.set("label", Node::scalar("0x10", false));
  const Node read_back = parse_ok(npu::yaml::emit(built));
  EXPECT_EQ(read_back, built);
  EXPECT_EQ(npu::yaml::read_u64(*read_back.find("size_dram")), 17179869184u);
  EXPECT_EQ(npu::yaml::read_string(*read_back.find("label")), "0x10");
}

TEST(YamlError, DisplaysThePositionWhenKnown) {
  EXPECT_EQ(fmt::format("{}", Error{"missing field `x`", {3, 7}}), "missing field `x` at line 3 column 7");
  // An empty position drops the whole "at line" suffix instead of printing zeros.
  EXPECT_EQ(fmt::format("{}", Error{"EOF while parsing a value", {}}), "EOF while parsing a value");
}

}  // namespace
