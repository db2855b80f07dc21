#pragma once
// Benchmarks that compare configurations run once per configuration, each in
// a process of its own, since the configuration is read once per process.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

extern char** environ;

namespace npu::bench {

// Contract: when NPU_GLOBAL_CONFIG_PATH is set, returns false and does
// nothing: the caller runs its benchmarks on that configuration. Otherwise it
// runs this program again with the same arguments once per name, with
// NPU_GLOBAL_CONFIG_PATH set to it, waits for each and returns true; `status`
// is then 0 when every run exited with 0, else 1.
inline bool run_per_configuration(char** argv, std::initializer_list<const char*> npu_ids, int& status) {
  if (getenv("NPU_GLOBAL_CONFIG_PATH") != nullptr) return false;
  status = 0;
  for (const char* npu_id : npu_ids) {
    std::printf("== configuration %s\n", npu_id);
    std::fflush(stdout);
    setenv("NPU_GLOBAL_CONFIG_PATH", npu_id, 1);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
      status = 1;
      return true;
    }
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return true;
}

}  // namespace npu::bench
