#pragma once
// The message of the fatal error that a piece of code raises.

#include <functional>
#include <string>

#include "util/fatal.hpp"

namespace npu::testing {

inline std::string fatal_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const FatalError& error) {
    return error.message();
  }
  return "<no fatal error>";
}

}  // namespace npu::testing
