/*
 * Checks error reports that carry a chain of messages together with the typed value at their root.
 * fail or into_report makes a report from a value, whose text comes from display_fmt, and
 * with_context puts a message on top and moves the previous ones down into the causes. The typed
 * value stays reachable through find however many contexts are added.
 */
#include "util/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ValueError {
  int code;
};
void display_fmt(std::string& out, const ValueError& e) { out += fmt::format("value error {}", e.code); }

// Not put into a report here, so that a lookup by type has something to miss.
struct OtherError {};
[[maybe_unused]] void display_fmt(std::string& out, const OtherError&) { out += "other"; }

npu::Result<int> fails_deep() { return npu::fail(ValueError{7}); }

npu::Result<int> adds_context() { return npu::with_context(fails_deep(), "cannot load config from a file."); }

TEST(Report, ContextBecomesTheTopMessageAndKeepsTheChain) {
  auto result = npu::with_context(adds_context(), "'x' is specified, but failed to load config");
  ASSERT_FALSE(result.has_value());
  const npu::Report& report = result.error();
  EXPECT_EQ(report.message(), "'x' is specified, but failed to load config");
  EXPECT_EQ(fmt::format("{}", report), "'x' is specified, but failed to load config");
  // Causes run from the newest context down to the root and leave out the top message.
  EXPECT_EQ(report.causes(), (std::vector<std::string>{"cannot load config from a file.", "value error 7"}));
}

TEST(Report, LazyContextIsMadeOnlyForAFailure) {
  int made = 0;
  // Passed as a callable, the context is built on demand; the counter shows that a success costs
  // no formatting.
  const auto outer = [&] {
    ++made;
    return fmt::format("execution of PE{} failed.", 3);
  };
  npu::Result<int> passed = npu::with_context(npu::Result<int>(5), outer);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 5);
  EXPECT_EQ(made, 0);

  auto result = npu::with_context(fails_deep(), outer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(result.error().message(), "execution of PE3 failed.");
  EXPECT_EQ(result.error().causes(), (std::vector<std::string>{"value error 7"}));
  EXPECT_NE(result.error().find<ValueError>(), nullptr);
}

TEST(Report, FullFormListsNumberedCausesThenLocation) {
  npu::Report report = npu::Report("root").context("middle").context("top");
  const std::string full = fmt::format("{}", npu::debug(report));
  // Compared only up to the location, whose line number would change with edits to this file.
  EXPECT_EQ(full.substr(0, full.find("Location:")), "top\n\nCaused by:\n    0: middle\n    1: root\n\n");
  EXPECT_NE(full.find("Location:\n    tests/util/report_test.cpp:"), std::string::npos) << full;
}

TEST(Report, ValueErrorsAreFoundByTypeThroughContext) {
  auto result = adds_context();
  ASSERT_FALSE(result.has_value());
  const ValueError* found = result.error().find<ValueError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(result.error().find<OtherError>(), nullptr);
}

TEST(Report, BareValueErrorsLiftIntoReports) {
  // A plain std::expected with its own error type, not yet a Result, as a function without reports
  // would return it.
  std::expected<int, ValueError> bare = std::unexpected(ValueError{3});
  auto lifted = npu::into_report(std::move(bare));
  ASSERT_FALSE(lifted.has_value());
  EXPECT_EQ(lifted.error().message(), "value error 3");
  EXPECT_NE(lifted.error().find<ValueError>(), nullptr);
}

}  // namespace
