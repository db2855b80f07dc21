#include "isa/sfr/unit_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <source_location>

#include "isa/sfr/tensor_config_text.hpp"
#include "util/fatal.hpp"

namespace npu {

using detail::print_label;
using detail::print_list;
using detail::print_value;

namespace {

Report invalid_value(std::uint8_t byte, std::source_location location = std::source_location::current()) {
  return Report(fmt::format("invalid value: 0b{:08b}", byte), location);
}

}  // namespace

std::string_view name(VeIoMode mode) {
  switch (mode) {
    case VeIoMode::unary_i9_to_i8: return "unary_i9_to_i8";
    case VeIoMode::unary_i9_to_i32: return "unary_i9_to_i32";
    case VeIoMode::unary_i32_to_i8: return "unary_i32_to_i8";
    case VeIoMode::unary_i32_to_i32: return "unary_i32_to_i32";
    case VeIoMode::binary_i9_to_i8: return "binary_i9_to_i8";
    case VeIoMode::binary_i9_to_i32: return "binary_i9_to_i32";
    case VeIoMode::binary_i32_to_i8: return "binary_i32_to_i8";
    case VeIoMode::binary_i32_to_i32: return "binary_i32_to_i32";
  }
  fatal("invalid ve inout mode:{}", static_cast<unsigned>(mode));
}

void debug_fmt(DebugOut& out, VeIoMode mode) { out.write(name(mode)); }

void print(std::string& out, const VectorEngineParams& params, unsigned level) {
  print_label(out, level, "io_mode: ");
  out += name(params.io_mode);
  print_value(out, level, "register_access_width: ", params.register_access_width);
  print_value(out, level, "operand0_commit_fu: ", params.operand0_commit_fu);
  print_value(out, level, "register_sets: ", params.register_sets);
  print_value(out, level, "register_reuse_count: ", params.register_reuse_count);
  print_value(out, level, "compaction_count: ", params.compaction_count);
  print_value(out, level, "fu_register_bitmap: ", params.fu_register_bitmap);
  print_value(out, level, "fu_register_stride: ", params.fu_register_stride);
  print_list<std::uint16_t>(out, level, "fu_register_bases: ", params.fu_register_bases);
  print_list<std::uint8_t>(out, level, "fu_instructions: ", params.fu_instructions);
  print_value(out, level, "clip_mode: ", params.clip_mode);
  print_value(out, level, "clip_min: ", params.clip_min);
  print_value(out, level, "clip_max: ", params.clip_max);
  print_value(out, level, "zero_point: ", params.zero_point);
  print_list<std::int32_t>(out, level, "fu_private_registers: ", params.fu_private_registers);
  print_list<std::int32_t>(out, level, "register_file_from_config: ", params.register_file_from_config);
}

void print(std::string& out, const GlobalAdderTreeParams& params, unsigned level) {
  print_value(out, level, "spatial_config: ", params.spatial_config);
  print_label(out, level, "sequencer: ");
  print(out, params.sequencer, level + 1);
}

void print(std::string& out, const CommitSequencerParams& params, unsigned level) {
  print_label(out, level, "sequencer: ");
  print(out, params.sequencer, level + 1);
}

void print(std::string& out, const CommitParams& params, unsigned level) {
  print_label(out, level, "sequencer: ");
  print(out, params.sequencer, level + 1);
}

bool FuInstruction::is_unary() const {
  switch (byte_) {
    case 0x01:
    case 0x11:
    case 0x21:
    case 0x31: return true;
    case 0x03:
    case 0x13:
    case 0x23:
    case 0x33: return false;
    default: fatal("not implemented");
  }
}

void detail::require_fu_option(std::uint8_t byte, std::span<const std::uint8_t> accepted) {
  if (std::find(accepted.begin(), accepted.end(), byte) == accepted.end()) {
    fatal(fmt::format("{}", debug(invalid_value(byte))));
  }
}

Result<ClipMode> ClipMode::try_from(std::uint8_t byte) {
  switch (byte) {
    case 0: return ClipMode{Kind::Off};
    case 1: return ClipMode{Kind::On};
    default: return std::unexpected(invalid_value(byte));
  }
}

}  // namespace npu
