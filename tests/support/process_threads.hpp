#pragma once
// How many threads this process has, for tests that check that a device
// leaves none of its own behind.

#include <dirent.h>

#include <cstddef>
#include <cstdlib>

namespace npu::testing {

inline std::size_t thread_count() {
  std::size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) std::abort();
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

}  // namespace npu::testing
