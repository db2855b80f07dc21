// A host program that drives the simulator through its C interface alone
// (npu/npu.h and libnpu.so): it creates a device, loads the program binary
// that the build wrote (program/write_program.cpp says what its task
// computes), runs the task on PEs 0 and 1 with scalar operands, reads the
// results back from SRAM and checks them against its own computation.
//
// Usage: npu_example [PROGRAM]   (the build's example_program.bin by default)
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npu/npu.h"

namespace {

constexpr std::uint32_t DATA_WINDOW = 0x08000000;
constexpr std::uint16_t PES = 2;
constexpr std::int32_t FIXED_INTEGER_BITS = 23;

// The configuration the library loads for the process, as the environment names it.
std::string configuration_name() {
  for (const char* variable : {"NPU_GLOBAL_CONFIG_PATH", "ZEK_CONFIG_PATH"}) {
    if (const char* value = std::getenv(variable)) return std::string(variable) + "=" + value;
  }
  return "dunmar, the built-in default";
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

struct Inputs {
  std::uint32_t n, x;
  float a, b;
};

// Runs the task on every PE and compares what it stored; the number of mismatches.
int run_and_check(Npu* device, const Config& config) {
  const Inputs inputs[PES] = {{100, 1234, 10.0F, 3.0F}, {37, 77, 2.0F, 7.0F}};
  int mismatches = 0;
  for (std::uint16_t pe = 0; pe < PES; ++pe) {
    const Inputs& in = inputs[pe];
    if (npu_send_operand_triple(device, pe, 0, in.n, in.x, bits(in.a)) != 0 ||
        npu_send_operand_scalar(device, pe, 0, 3, bits(in.b)) != 0) {
      std::fprintf(stderr, "sending the operands of PE%u failed\n", pe);
      ++mismatches;
    }
  }
  for (std::uint16_t pe = 0; pe < PES; ++pe) {
    const Inputs& in = inputs[pe];
    // The first mac_width bytes of every slice, slice 0 first; a read waits
    // for the task that the PE is running.
    std::vector<std::uint8_t> bytes(std::size_t{config.num_slices} * config.mac_width);
    if (npu_read_from_sram(device, pe, DATA_WINDOW, static_cast<std::uint32_t>(bytes.size()), bytes.data()) != 0) {
      std::fprintf(stderr, "reading the SRAM of PE%u failed\n", pe);
      ++mismatches;
      continue;
    }
    const std::uint32_t a = bits(in.a), b = bits(in.b);
    std::uint32_t quotient = 0, root = 0;
    fp32_divide_model(&a, &b, &quotient);
    fp32_sqrt_model(&a, &root);
    const struct {
      const char* name;
      std::uint32_t expected;
      bool is_float;
    } results[] = {
        {"sum 1..n", in.n * (in.n + 1) / 2, false},
        {"9 x", 9 * in.x, false},
        {"fixed x as float", bits(static_cast<float>(in.x) / static_cast<float>(1U << (31 - FIXED_INTEGER_BITS))),
         true},
        {"a / b", quotient, true},
        {"sqrt a", root, true},
    };
    for (std::size_t i = 0; i < std::size(results); ++i) {
      const std::uint32_t got = word_at(bytes, 4 * i);
      const bool ok = got == results[i].expected;
      mismatches += ok ? 0 : 1;
      if (results[i].is_float) {
        std::printf("PE%u %-17s %.9g%s\n", pe, results[i].name, static_cast<double>(std::bit_cast<float>(got)),
                    ok ? "" : "  MISMATCH");
      } else {
        std::printf("PE%u %-17s %u%s\n", pe, results[i].name, got, ok ? "" : "  MISMATCH");
      }
    }
  }
  return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : NPU_EXAMPLE_PROGRAM;
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> binary((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.is_open() || binary.empty()) {
    std::fprintf(stderr, "cannot read the program binary %s\n", path);
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  Npu* device = nullptr;
  if (create_npu(nullptr, &device) != 0) {
    std::fprintf(stderr, "create_npu failed\n");
    return 1;
  }
  Config config{};
  if (npu_get_config(device, &config) != 0) {
    std::fprintf(stderr, "npu_get_config failed\n");
    destroy_npu(device);
    return 1;
  }
  std::printf("configuration: %s (%u PEs, %u slices, %u registers)\n", configuration_name().c_str(), config.num_pe,
              config.num_slices, config.num_registers);
  int mismatches = 0;
  if (config.num_pe < PES) {
    std::fprintf(stderr, "the program needs %u PEs\n", PES);
    mismatches = 1;
  } else if (npu_program_binary(device, binary.data(), static_cast<std::uint32_t>(binary.size())) != 0) {
    std::fprintf(stderr, "npu_program_binary failed (the program was written for dunmar)\n");
    mismatches = 1;
  } else {
    mismatches = run_and_check(device, config);
  }
  destroy_npu(device);
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%s in %.1f ms\n", mismatches == 0 ? "all results match" : "results differ", elapsed.count());
  return mismatches == 0 ? 0 : 1;
}
