#include "isa/values/register_set.hpp"

#include <algorithm>

#include "config/config.hpp"

namespace npu {

namespace detail {

void trace_register_write(std::uint8_t number, std::uint32_t word) {
  // The trace filter keeps register dumps by this span field whatever the
  // surrounding spans select.
  NPU_SPAN(span, trace::Level::Trace, "", {"dump_always", true});
  NPU_TRACE("npu_isa::register_set", "[register] r{}: 0x{:08X}", number, word);
}

}  // namespace detail

RegisterSet::RegisterSet(const std::vector<std::uint32_t>& words) : size_(words.size()) {
  if (words.size() > MAX_REGISTERS) fatal_index_out_of_bounds(MAX_REGISTERS, words.size());
  std::copy(words.begin(), words.end(), words_.begin());
}

RegisterSet RegisterSet::zeroed() { return RegisterSet(std::vector<std::uint32_t>(global_config().num_registers, 0)); }

void display_fmt(std::string& out, const RegisterSet& registers) {
  out += "[registers]";
  for (std::size_t i = 0; i < registers.size(); ++i) {
    out += fmt::format("\nr{}: 0x{:08X}", i, registers.words()[i]);
  }
}

}  // namespace npu
