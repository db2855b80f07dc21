/*
 * Refuses an instruction whose payload, immediates or register operands break its rules, and
 * returns the first broken rule as a report. validate runs the payload check, then check_static on
 * the record, then check_registers where the record type has an overload. The register checks read
 * byte addresses, split them into slice and offset with place_of, and compare those parts against
 * the global configuration. Helpers hand a failure up unchanged, so the order of the steps decides
 * which message the caller sees.
 */
#include "isa/instructions/instruction_checks.hpp"

#include <fmt/format.h>

#include <bit>
#include <utility>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "util/checked.hpp"

namespace npu {

namespace {

// The bytes of a register value: the rows of a filled or rectified region are
// whole register values.
constexpr std::uint64_t SIZE_OF_REGISTER_VALUE = 4;

// Shift amounts of the immediate operations lie in 0..31.
constexpr std::uint32_t SHIFT_LIMIT = 32;

struct SramPlace {
  std::uint64_t slice;
  std::uint64_t offset;
};

// With a slice space of 1000 bytes, address 2500 is slice 2, offset 500. The configuration is read
// on each call, so both parts come from the same slice size.
SramPlace place_of(std::uint64_t byte_address) {
  const std::uint64_t slice_space = global_config().size_sram_slice_address_space;
  return SramPlace{.slice = checked_div(byte_address, slice_space), .offset = checked_rem(byte_address, slice_space)};
}

// Register numbers are ceil(log2(num_registers)) bits wide, so with a count
// that is no power of two a decoded number can name a register the file does
// not have.
template <class T>
Result<void> check_in_file(RegisterIndex<T> index, const RegisterSet& registers) {
  // With 200 registers a number is 8 bits wide, so 200..255 can be decoded and are refused here,
  // ahead of the read.
  if (index.into_raw() >= registers.size()) {
    return fail(fmt::format("register r{} does not exist: the register file has {} registers", index.into_raw(),
                            registers.size()));
  }
  return {};
}

// The register must exist before it is read, and the read can itself fail; into_report brings that
// failure into the error type used here. The result is a bare byte offset, so addresses of
// different alignment types can be compared with each other.
template <AlignmentMarker A>
Result<std::uint64_t> read_byte_address(RegisterIndex<ByteAddress<A>> index, const RegisterSet& registers) {
  if (Result<void> present = check_in_file(index, registers); !present) return std::unexpected(present.error());
  Result<ByteAddress<A>> address = into_report(registers.read(index));
  if (!address) return std::unexpected(std::move(address.error()));
  return address->byte_offset();
}

// For operands that are sizes or distances rather than byte addresses; the one check made here is
// that the register exists.
template <class T>
Result<T> read_plain(RegisterIndex<T> index, const RegisterSet& registers) {
  if (Result<void> present = check_in_file(index, registers); !present) return std::unexpected(present.error());
  return registers.read(index);
}

// Reads the begin and end of a region, in this order.
template <class BeginIndex, class EndIndex>
Result<std::pair<std::uint64_t, std::uint64_t>> read_region(BeginIndex begin_index, EndIndex end_index,
                                                            const RegisterSet& registers) {
  // A failing begin returns at once, so the end register is not read and its own failure stays
  // unreported.
  Result<std::uint64_t> begin = read_byte_address(begin_index, registers);
  if (!begin) return std::unexpected(std::move(begin.error()));
  Result<std::uint64_t> end = read_byte_address(end_index, registers);
  if (!end) return std::unexpected(std::move(end.error()));
  return std::pair{*begin, *end};
}

// The limit binds the three shifts alone: an Add of 40 passes, a ShiftLeft of 31 passes and one of
// 32 fails. An amount of -1 becomes 4294967295 and fails.
Result<void> check_shift_amount(ImmediateOperatorIndex func, std::int32_t value) {
  switch (func) {
    case ImmediateOperatorIndex::ShiftLeft:
    case ImmediateOperatorIndex::ShiftRightLogical:
    case ImmediateOperatorIndex::ShiftRightArithmetic:
      // Taken unsigned, so that every negative amount is out of range.
      if (static_cast<std::uint32_t>(value) >= SHIFT_LIMIT) {
        return fail("Valid range of value of ShiftLeft, ShiftRightLogical, ShiftRightArithmetic is [0, 31].");
      }
      return {};
    default: return {};
  }
}

// A transfer between SRAM and DRAM or another PE moves whole rows across
// every slice at once.
template <class BeginIndex, class EndIndex>
Result<void> check_full_width_region(BeginIndex begin_index, EndIndex end_index, const RegisterSet& registers) {
  Result<std::pair<std::uint64_t, std::uint64_t>> region = read_region(begin_index, end_index, registers);
  if (!region) return std::unexpected(std::move(region.error()));
  const auto [begin, end] = *region;
  if (Result<void> ordered = check_region_order(begin, end); !ordered) return ordered;
  // Ordered, so the end slice is not below the begin slice.
  const std::uint64_t covered = checked_add(checked_sub(place_of(end).slice, place_of(begin).slice), std::uint64_t{1});
  // The end address names the last word, not one past it, hence the + 1 above: with 64 slices, a
  // region from slice 0 to slice 63 covers 63 - 0 + 1 = 64 and passes.
  if (covered != global_config().num_slices) return fail("invalid memory region: width should be num_slices.");
  return {};
}

// Fallback for records without a rule on their own fields. The plain overloads below win for their
// exact record types. A new one must be declared above validate: the lambdas there look the name
// up from where they stand, and a later overload would leave its record to this template, which
// accepts everything.
template <class Record>
Result<void> check_static(const Record&) {
  return {};
}

Result<void> check_static(const insn::ImmediateOperator& record) {
  return check_shift_amount(record.func, record.value.into_raw());
}

Result<void> check_static(const insn::ImmediateOperatorWithOption& record) {
  return check_shift_amount(record.func, record.value.into_raw());
}

}  // namespace

Result<void> check_registers(const insn::ParallelMemSet& record, const RegisterSet& registers) {
  Result<std::pair<std::uint64_t, std::uint64_t>> region = read_region(record.begin, record.end, registers);
  if (!region) return std::unexpected(std::move(region.error()));
  const auto [begin, end] = *region;
  // Whole addresses are compared here, so the slice decides first. An end in a later slice but at
  // a smaller offset passes this test and is refused by check_region_height.
  if (end < begin) return fail(fmt::format("end({}) should be greater than or equal to begin({}).", end, begin));
  return check_region_height(begin, end);
}

Result<void> check_registers(const insn::Relu& record, const RegisterSet& registers) {
  Result<std::pair<std::uint64_t, std::uint64_t>> region =
      read_region(record.source_begin, record.source_end, registers);
  if (!region) return std::unexpected(std::move(region.error()));
  // No comparison of whole addresses comes first, unlike the fill above, so a reversed region is
  // reported by its offsets or, if those are in order, by its slices.
  return check_region_height(region->first, region->second);
}

Result<void> check_registers(const insn::ParallelCopy& record, const RegisterSet& registers) {
  Result<std::pair<std::uint64_t, std::uint64_t>> region =
      read_region(record.source_begin, record.source_end, registers);
  if (!region) return std::unexpected(std::move(region.error()));
  const auto [begin, end] = *region;
  // Must come before the slice arithmetic below, which relies on the source's end slice not being
  // below its begin slice.
  if (Result<void> ordered = check_region_order(begin, end); !ordered) return ordered;
  const SramPlace source_begin = place_of(begin);
  const SramPlace source_end = place_of(end);

  Result<std::uint64_t> destination = read_byte_address(record.destination, registers);
  if (!destination) return std::unexpected(std::move(destination.error()));
  const SramPlace target = place_of(*destination);

  // The destination covers as many slices as the source, from its own slice on.
  const std::uint64_t num_slices = global_config().num_slices;
  // Adding before subtracting keeps the unsigned value from going below zero: source slices 2..5
  // copied to slice 0 give 0 + 5 - 2 = 3, while 0 - 2 would underflow.
  const std::uint64_t dst_end_index = checked_sub(checked_add(target.slice, source_end.slice), source_begin.slice);
  // With 64 slices and source slices 2..5, a destination at slice 60 ends at 63 and passes; one at
  // 61 ends at 64 and is refused.
  if (dst_end_index >= num_slices) {
    return fail(fmt::format("dst_end_index({}) should not exceed num_slices({})", dst_end_index, num_slices));
  }

  // In a slice that holds source rows, a destination starting after the
  // first source row and not after the last would overwrite the tail of the
  // source.
  const auto in_source_slices = [&](std::uint64_t slice) {
    return source_begin.slice <= slice && slice <= source_end.slice;
  };
  // Source and destination span equally many slices, so if they share a slice, the first or last
  // destination slice lies within the source; testing the two ends is enough. For source offsets 0
  // to 96, a shared slice refuses a destination offset of 32 but accepts 0 or 128.
  if ((in_source_slices(target.slice) || in_source_slices(dst_end_index)) && source_begin.offset < target.offset &&
      target.offset <= source_end.offset) {
    return fail("in-slice tail overlapping parallel copy is not allowed");
  }

  // The smaller slice is taken from the larger because the values are unsigned.
  const std::uint64_t index_diff =
      source_begin.slice >= target.slice ? source_begin.slice - target.slice : target.slice - source_begin.slice;
  // Zero needs its own test because has_single_bit(0) is false. From slice 5 to slice 1 the
  // distance is 4 and passes; to slice 2 it is 3 and is refused.
  if (index_diff != 0 && !std::has_single_bit(index_diff)) {
    return fail(fmt::format("index_diff({}) should be 0 or a power of two", index_diff));
  }
  return {};
}

Result<void> check_registers(const insn::SendMemory& record, const RegisterSet& registers) {
  return check_full_width_region(record.source_begin, record.source_end, registers);
}

// The region in SRAM is the destination here, whereas the send and the store check their source.
Result<void> check_registers(const insn::ParallelLoadMemory& record, const RegisterSet& registers) {
  return check_full_width_region(record.destination_begin, record.destination_end, registers);
}

Result<void> check_registers(const insn::ParallelStoreMemory& record, const RegisterSet& registers) {
  return check_full_width_region(record.source_begin, record.source_end, registers);
}

// Only the size part of the limit register enters the check. Both registers are read before either
// value is judged, so a missing distance register is reported ahead of a bad size.
Result<void> check_registers(const insn::LoadAccumulator& record, const RegisterSet& registers) {
  Result<DataConcatLimitSize> limit_size = read_plain(record.data_concat_limit_size, registers);
  if (!limit_size) return std::unexpected(std::move(limit_size.error()));
  Result<std::uint32_t> partition_distance = read_plain(record.partition_distance, registers);
  if (!partition_distance) return std::unexpected(std::move(partition_distance.error()));
  return check_memory_region(limit_size->size, *partition_distance);
}

Result<void> check_registers(const insn::LoadSfr& record, const RegisterSet& registers) {
  Result<std::uint32_t> size = read_plain(record.size, registers);
  if (!size) return std::unexpected(std::move(size.error()));
  Result<std::uint32_t> partition_distance = read_plain(record.partition_distance, registers);
  if (!partition_distance) return std::unexpected(std::move(partition_distance.error()));
  return check_memory_region(*size, *partition_distance);
}

Result<void> validate(const InstructionWithPayload& record, const RegisterSet& registers) {
  // A payload that does not fit ends the validation before any register is read.
  if (Result<void> payload = record.check_payload(); !payload) return payload;
  return validate(record.instruction(), registers);
}

Result<void> validate(const BaseInstruction& instruction, const RegisterSet& registers) {
  return instruction.visit([&]<class R>(const R& record) -> Result<void> {
    // The record's own fields come first, so a bad shift amount is reported without touching the
    // register file.
    if (Result<void> fixed = check_static(record); !fixed) return fixed;
    // Decided at compile time for each record type, so a record without a check_registers overload
    // never instantiates the call.
    if constexpr (RegisterChecked<R>) {
      return check_registers(record, registers);
    } else {
      return {};
    }
  });
}

Result<void> validate_static(const InstructionWithPayload& record) {
  if (Result<void> payload = record.check_payload(); !payload) return payload;
  // Goes through the same check_static overloads as validate, which keeps the two in agreement on
  // the fixed rules.
  return record.instruction().visit([](const auto& fields) { return check_static(fields); });
}

Result<void> check_region_order(std::uint64_t begin, std::uint64_t end) {
  const SramPlace first = place_of(begin);
  const SramPlace last = place_of(end);
  // Offsets are compared on their own because a region covers the same offsets in each of its
  // slices. With a slice space of 1000, begin 1500 and end 2400 are refused: the end address is
  // higher, but its offset 400 is below 500. Equal offsets pass, as a region may be one word high.
  if (last.offset < first.offset) {
    return fail(
        fmt::format("end_offset({}) should be greater than or equal to begin_offset({})", last.offset, first.offset));
  }
  if (last.slice < first.slice) {
    return fail(
        fmt::format("end_index({}) should be greater than or equal to begin_index({})", last.slice, first.slice));
  }
  return {};
}

Result<void> check_region_height(std::uint64_t begin, std::uint64_t end) {
  const SramPlace first = place_of(begin);
  const SramPlace last = place_of(end);
  if (first.offset > last.offset) {
    return fail(fmt::format("begin_offset({}) should be <= end_offset({}).", first.offset, last.offset));
  }
  if (last.slice < first.slice) {
    return fail(
        fmt::format("end_index({}) should be greater than or equal to begin_index({})", last.slice, first.slice));
  }
  // Computed only once both orders hold. A height of 32 bytes passes the test below; 30 leaves a
  // remainder of 2 and fails.
  const std::uint64_t height = memory_region_extent(first.slice, first.offset, last.slice, last.offset).bytes_per_slice;
  if (checked_rem(height, SIZE_OF_REGISTER_VALUE) != 0) {
    return fail(fmt::format("height({}) % SIZE_OF_REGISTER_VALUE.", height));
  }
  return {};
}

Result<void> check_memory_region(std::uint64_t size, std::uint64_t partition_distance) {
  const Config& config = global_config();
  const std::uint64_t word = config.sram_access_width;
  // With an access width of 32, a size of 64 passes and 48 leaves 16 and fails. A size of 0
  // passes.
  if (checked_rem(size, word) != 0) {
    return fail(fmt::format("size({}) % sram_access_width({}) should be 0.", size, word));
  }
  const std::uint64_t num_slices = config.num_slices;
  // Zero is tested first so that the remainder never divides by it. With 64 slices, a distance of
  // 16 passes, 24 leaves 16 and fails, and 128 leaves 64 and fails, so no distance above the slice
  // count gets through.
  if (partition_distance == 0 || checked_rem(num_slices, partition_distance) != 0) {
    return fail(fmt::format("num_slices({}) % partition_distance({}) should be 0.", num_slices, partition_distance));
  }
  return {};
}

}  // namespace npu
