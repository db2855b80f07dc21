#pragma once
// Runs a piece of test code in a child process of its own, so that
// process-wide state (the configuration, the log configuration, the trace
// output) starts fresh and the environment can be set for it alone.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace npu::testing {

struct ChildResult {
  // Exit code of the child: 0 when the body returned, FATAL_EXIT when it
  // ended with a FatalError (whose message is then in `output`), or the
  // code the body exited with; -1 when it died by a signal.
  int exit_code = -1;
  int signal = 0;
  std::string output;  // what the child wrote to stdout and stderr
};

inline constexpr int FATAL_EXIT = 101;

// Environment changes for the child: a value sets the variable, nothing unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

ChildResult run_isolated(const std::function<void()>& body, const EnvChanges& env = {});

}  // namespace npu::testing
