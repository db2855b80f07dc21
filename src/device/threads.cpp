#include "device/threads.hpp"

#include <pthread.h>

#include <array>

namespace npu {

void set_current_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, MAX_THREAD_NAME_LEN));
  // The only failure is a name that is too long, which the cut rules out.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  std::array<char, MAX_THREAD_NAME_LEN + 1> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace npu
