// Program binaries from the fuzz input through the parser and the loader of
// a device (npu_program_binary). Whatever the bytes, the call either loads
// them (0) or refuses them (25); after a load the PEs' instruction images
// read back through the instruction window.
//
// One device serves every input: loading replaces programs, and no task runs
// here, so nothing of one input outlives it but the programs it loaded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_device.hpp"
#include "npu/npu.h"

namespace {

using npu::fuzz::finding;
using npu::fuzz::FuzzDevice;

constexpr std::int32_t LOADED = 0;
constexpr std::int32_t REFUSED = 25;
constexpr std::uint32_t INSTRUCTION_WINDOW = 0x00100000;
constexpr std::uint32_t READ_BACK_BYTES = 4096;

FuzzDevice* device = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  device = new FuzzDevice;
  // Stops the device's threads before the process's static objects go.
  std::atexit([] { delete device; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) return -1;
  const std::int32_t code = npu_program_binary(device->get(), data, static_cast<std::uint32_t>(size));
  if (code == REFUSED) return 0;
  if (code != LOADED) finding("npu_program_binary returned a code outside its contract");
  std::vector<std::uint8_t> image(READ_BACK_BYTES);
  for (std::uint32_t pe = 0; pe < device->config().num_pe; ++pe) {
    if (npu_read_from_sram(device->get(), static_cast<std::uint16_t>(pe), INSTRUCTION_WINDOW, READ_BACK_BYTES,
                           image.data()) != 0) {
      finding("a loaded instruction image does not read back");
    }
  }
  return 0;
}
