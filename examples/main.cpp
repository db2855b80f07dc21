// A host program that drives the simulator through its C interface alone
// (npu/npu.h and libnpu.so): it creates a device, loads the program binary
// that the build wrote for the configuration in use (program/write_program.cpp
// says what its task computes), runs the task on PEs 0 and 1 (PE 0 alone on a
// configuration of one PE) with scalar operands, reads the results back from
// SRAM and checks them against its own computation.
//
// Usage: npu_example [PROGRAM]   (by default the build's programs/NAME.bin for
//                                 the built-in configuration NAME in use)
#include <algorithm>
#include <bit>
#include <cctype>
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
constexpr std::uint16_t MAX_PES = 2;
constexpr std::int32_t FIXED_INTEGER_BITS = 23;

// The variable that names the configuration the library loads for the
// process, as the library chooses it, or nullptr for the built-in default.
const char* configuration_variable() {
  for (const char* variable : {"NPU_GLOBAL_CONFIG_PATH", "ZEK_CONFIG_PATH"}) {
    if (std::getenv(variable) != nullptr) return variable;
  }
  return nullptr;
}

std::string configuration_name() {
  const char* variable = configuration_variable();
  if (variable == nullptr) return "dunmar, the built-in default";
  return std::string(variable) + "=" + std::getenv(variable);
}

// The program the build wrote for the built-in configuration in use; the
// library matches a built-in's name in any case. A configuration file has
// no such program, and the path then names no file.
std::string default_program() {
  const char* variable = configuration_variable();
  std::string name = variable == nullptr ? "dunmar" : std::getenv(variable);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::string(NPU_EXAMPLE_PROGRAMS) + "/" + name + ".bin";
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

// Runs the task on PEs 0 to pes - 1 and compares what they stored; the number of mismatches.
int run_and_check(Npu* device, const Config& config, std::uint16_t pes) {
  const Inputs inputs[MAX_PES] = {{100, 1234, 10.0F, 3.0F}, {37, 77, 2.0F, 7.0F}};
  int mismatches = 0;
  for (std::uint16_t pe = 0; pe < pes; ++pe) {
    const Inputs& in = inputs[pe];
    if (npu_send_operand_triple(device, pe, 0, in.n, in.x, bits(in.a)) != 0 ||
        npu_send_operand_scalar(device, pe, 0, 3, bits(in.b)) != 0) {
      std::fprintf(stderr, "sending the operands of PE%u failed\n", pe);
      ++mismatches;
    }
  }
  for (std::uint16_t pe = 0; pe < pes; ++pe) {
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
  const std::string path = argc > 1 ? argv[1] : default_program();
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> binary((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.is_open() || binary.empty()) {
    std::fprintf(stderr, "cannot read the program binary %s%s\n", path.c_str(),
                 argc > 1 ? "" : " (the build writes one for each built-in configuration; name one for any other)");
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
  const auto pes = static_cast<std::uint16_t>(std::min<std::uint32_t>(MAX_PES, config.num_pe));
  std::printf("configuration: %s (%u %s, %u slices, %u registers)\n", configuration_name().c_str(), config.num_pe,
              config.num_pe == 1 ? "PE" : "PEs", config.num_slices, config.num_registers);
  if (const std::int32_t code = npu_program_binary(device, binary.data(), static_cast<std::uint32_t>(binary.size()));
      code != 0) {
    std::fprintf(stderr,
                 "the device refused the program binary %s (result code %d): it does not parse, or a PE refused its "
                 "program, such as one written for another configuration; with DUMP_SIM_TRACE set, the trace "
                 "names the reason\n",
                 path.c_str(), static_cast<int>(code));
    destroy_npu(device);
    return 1;
  }
  const int mismatches = run_and_check(device, config, pes);
  destroy_npu(device);
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%s in %.1f ms\n", mismatches == 0 ? "all results match" : "results differ", elapsed.count());
  return mismatches == 0 ? 0 : 1;
}
