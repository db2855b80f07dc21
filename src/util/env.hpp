#pragma once
// Reading the process environment. A value that is not valid UTF-8 counts as
// unset; an empty value counts as set.

#include <optional>
#include <string>
#include <string_view>

namespace npu {

bool is_valid_utf8(std::string_view bytes);

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

}  // namespace npu
