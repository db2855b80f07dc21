#pragma once
// How much memory a piece of code makes resident, however briefly: the
// peak resident size of this process, reset when the measure starts, so
// that a buffer allocated, filled and freed again still counts.

#include <cstddef>
#include <fstream>
#include <string>

namespace npu::testing {

// ThreadSanitizer keeps a shadow of every byte the program touches, several
// times its size, in the same resident figure: there a peak says nothing of
// the program's own memory, and the checks that bound one are left out.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool PEAK_RESIDENT_IS_THE_PROGRAMS = false;
#else
inline constexpr bool PEAK_RESIDENT_IS_THE_PROGRAMS = true;
#endif

class PeakResident {
 public:
  // Resets the process's peak to its resident size now.
  PeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = status_bytes("VmRSS:");
  }

  // How far the peak rose above the resident size at the start, in bytes.
  std::size_t growth() const {
    const std::size_t peak = status_bytes("VmHWM:");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  // A "<key> <n> kB" line of /proc/self/status, in bytes.
  static std::size_t status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string word; status >> word;) {
      if (word == key) {
        std::size_t kib = 0;
        status >> kib;
        return kib * 1024;
      }
    }
    return 0;
  }

  std::size_t start_ = 0;
};

}  // namespace npu::testing
