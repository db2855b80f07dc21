#include "isa/values/dram_address.hpp"

#include <optional>

#include "config/config.hpp"
#include "isa/values/int_conversion.hpp"
#include "util/checked.hpp"

namespace npu {

namespace {

// An access granule of 0 is a broken configuration: the check divides by it.
std::optional<UtilsError> bulk_misalignment(std::uint64_t value) {
  const std::uint64_t bulk = global_config().size_dram_bulk;
  if (checked_rem(value, bulk) != 0) return alignment_error(bulk);
  return std::nullopt;
}

}  // namespace

std::expected<DramAddress, UtilsError> DramAddress::try_from(std::uint64_t address) {
  if (auto error = bulk_misalignment(address)) return std::unexpected(*error);
  return DramAddress(address);
}

std::expected<DramAddress, UtilsError> DramAddress::from_parts(DramAddressLow low, DramAddressHigh high) {
  return try_from((std::uint64_t{high.into_raw()} << 32) | low.into_raw());
}

Result<std::uint32_t> DramAddress::to_u32() const { return into_report(try_int_from<std::uint32_t>(raw_)); }

std::expected<DramSize, UtilsError> DramSize::try_from(std::uint32_t size) { return try_from(std::uint64_t{size}); }

std::expected<DramSize, UtilsError> DramSize::try_from(std::uint64_t size) {
  if (auto error = bulk_misalignment(size)) return std::unexpected(*error);
  return DramSize(size);
}

std::expected<std::uint32_t, UtilsError> checked_u32_from_u64(std::uint64_t value) {
  if (value > 0xFFFFFFFFu) return std::unexpected(UtilsError::try_from_error());
  return static_cast<std::uint32_t>(value);
}

std::uint64_t dram_bulk_span() { return global_config().dram_alignment(); }

std::uint64_t io_alignment() { return global_config().io_alignment; }

void display_fmt(std::string& out, const DramAddress& value) { out += fmt::format("{}", value.into_raw()); }
void display_fmt(std::string& out, const DramSize& value) { out += fmt::format("{}", value.into_raw()); }

void debug_fmt(DebugOut& out, const DramAddressLow& value) {
  out.debug_tuple("DramAddressLow").field(value.into_raw()).finish();
}
void debug_fmt(DebugOut& out, const DramAddressHigh& value) {
  out.debug_tuple("DramAddressHigh").field(value.into_raw()).finish();
}
void debug_fmt(DebugOut& out, const DramAddress& value) {
  out.debug_tuple("DramAddress").field(value.into_raw()).finish();
}
void debug_fmt(DebugOut& out, const DramSize& value) { out.debug_tuple("DramSize").field(value.into_raw()).finish(); }

}  // namespace npu
