/*
 * Checks the debug and display text of values formatted through fmt. A type joins in by having a
 * debug_fmt or display_fmt function in its own namespace, where argument-dependent lookup finds
 * it. The builders call the debug form of their fields in turn, so nested types compose, and
 * "{:#}" switches the whole tree to the indented layout.
 */
#include "util/debug.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace demo {

struct PeId {
  std::uint8_t value;
};
// The uint8_t field prints as a number, 3, and not as a character.
void debug_fmt(npu::DebugOut& out, const PeId& id) { out.debug_tuple("PeId").field(id.value).finish(); }
void display_fmt(std::string& out, const PeId& id) { out += fmt::format("${}", id.value); }

struct AlignmentError {
  std::uint64_t required;
};
void debug_fmt(npu::DebugOut& out, const AlignmentError& e) {
  out.debug_struct("AlignmentError").field("required", e.required).finish();
}

struct Unit {};
// With no field added, the record prints as its bare name without braces.
void debug_fmt(npu::DebugOut& out, const Unit&) { out.debug_struct("Unit").finish(); }

struct Nested {
  std::vector<std::uint32_t> version;
  PeId pe;
};
void debug_fmt(npu::DebugOut& out, const Nested& n) {
  out.debug_struct("Nested").field("version", n.version).field("pe", n.pe).finish();
}

}  // namespace demo

namespace {

TEST(DebugForm, RecordsTuplesListsAndScalars) {
  EXPECT_EQ(fmt::format("{}", npu::debug(demo::PeId{3})), "PeId(3)");
  EXPECT_EQ(fmt::format("{}", npu::debug(demo::AlignmentError{32})), "AlignmentError { required: 32 }");
  EXPECT_EQ(fmt::format("{}", npu::debug(demo::Unit{})), "Unit");
  EXPECT_EQ(fmt::format("{}", npu::debug(std::vector<demo::PeId>{{1}, {2}})), "[PeId(1), PeId(2)]");
  EXPECT_EQ(fmt::format("{}", npu::debug(std::vector<int>{})), "[]");
  EXPECT_EQ(fmt::format("{}", npu::debug(std::tuple<int, bool>{4, true})), "(4, true)");
  // The comma marks a tuple of one element, as "(4)" would read as a plain number in parentheses.
  EXPECT_EQ(fmt::format("{}", npu::debug(std::tuple<int>{4})), "(4,)");
  EXPECT_EQ(fmt::format("{}", npu::debug(std::optional<int>{})), "None");
  EXPECT_EQ(fmt::format("{}", npu::debug(std::optional<int>{-2})), "Some(-2)");
  EXPECT_EQ(fmt::format("{}", npu::debug(std::string("a\"b\n"))), R"("a\"b\n")");
  // A whole floating-point value keeps ".0", which tells it from an integer.
  EXPECT_EQ(fmt::format("{}", npu::debug(1.0f)), "1.0");
  EXPECT_EQ(fmt::format("{}", npu::debug(std::uint8_t{200})), "200");
}

TEST(DebugForm, PrettyFormIndentsNestedValuesByFourBlanks) {
  demo::Nested nested{{1, 0, 3}, {5}};
  // Each level adds four blanks, and a comma follows the last item too.
  EXPECT_EQ(fmt::format("{:#}", npu::debug(nested)),
            "Nested {\n"
            "    version: [\n"
            "        1,\n"
            "        0,\n"
            "        3,\n"
            "    ],\n"
            "    pe: PeId(\n"
            "        5,\n"
            "    ),\n"
            "}");
  EXPECT_EQ(fmt::format("{}", npu::debug(nested)), "Nested { version: [1, 0, 3], pe: PeId(5) }");
}

// No npu::debug wrapper is needed here: display_fmt alone makes the type an fmt argument.
TEST(DisplayForm, TypesWithDisplayFmtFormatThroughFmt) { EXPECT_EQ(fmt::format("PE {}", demo::PeId{7}), "PE $7"); }

}  // namespace
