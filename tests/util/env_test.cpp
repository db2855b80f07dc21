/*
 * Checks UTF-8 validation and the reading of environment variables, where a value that is not
 * valid UTF-8 counts as unset but an empty one as set.
 */
#include "util/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"plain", true}, {"\xC3\xA9", true},  {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},  {"\xFF", false},
      {"\xC3", false}, {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"ok\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(npu::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Environment, EmptyIsSetAndInvalidUtf8IsUnset) {
  // The 1 overwrites an inherited value, and the unsetenv below removes one, so the outer
  // environment cannot change the outcome.
  setenv("NPU_TEST_EMPTY", "", 1);
  setenv("NPU_TEST_BAD", "\xFF\xFE", 1);
  setenv("NPU_TEST_GOOD", "dunmar", 1);
  unsetenv("NPU_TEST_MISSING");
  EXPECT_EQ(npu::env_var("NPU_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(npu::env_var("NPU_TEST_BAD"), std::nullopt);
  EXPECT_EQ(npu::env_var("NPU_TEST_GOOD"), std::optional<std::string>("dunmar"));
  EXPECT_EQ(npu::env_var("NPU_TEST_MISSING"), std::nullopt);
}

}  // namespace
