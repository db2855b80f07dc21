#pragma once
// A device for the fuzz targets, through the C interface alone. A device that
// cannot be created, or a configuration that cannot be read, is a finding:
// the target aborts, and libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#include "npu/npu.h"

namespace npu::fuzz {

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

class FuzzDevice {
 public:
  FuzzDevice() {
    if (create_npu(nullptr, &npu_) != 0) finding("create_npu failed");
    if (npu_get_config(npu_, &config_) != 0) finding("npu_get_config failed");
  }
  ~FuzzDevice() { destroy_npu(npu_); }
  FuzzDevice(const FuzzDevice&) = delete;
  FuzzDevice& operator=(const FuzzDevice&) = delete;

  ::Npu* get() const { return npu_; }
  const ::Config& config() const { return config_; }

 private:
  ::Npu* npu_ = nullptr;
  ::Config config_{};
};

}  // namespace npu::fuzz
