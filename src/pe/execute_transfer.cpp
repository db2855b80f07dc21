// The operands of the instructions that reach beyond the PE: checked SRAM
// word indexes, DRAM addresses and sizes, PE and completion ids, and the
// tensor DMA's parameter records built from the descriptor in the
// instruction memory.

#include "pe/execute_transfer.hpp"

#include <cstdint>
#include <utility>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/values/byte_address.hpp"
#include "isa/values/byte_cursor.hpp"
#include "isa/values/int_conversion.hpp"
#include "pe/address_windows.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

// Joins the two register halves into an address relative to `dram_base`, then adds the base. For
// example, halves that form 0x1000 with a base of 0x4000 give 0x5000. Every operand builder below
// that needs a DRAM address comes through here, so the base is added in one place and must not be
// added again by a caller.
Result<DramAddress> resolve_dram_address(const RegisterSet& registers, DramAddress dram_base,
                                         RegisterIndex<DramAddressLow> low, RegisterIndex<DramAddressHigh> high) {
  Result<DramAddress> address = into_report(DramAddress::from_parts(registers.read(low), registers.read(high)));
  if (!address) return address;
  // The sum is converted a second time because a valid relative address can still leave the range
  // of DramAddress once the base is added.
  return into_report(DramAddress::try_from(checked_add(address->into_raw(), dram_base.into_raw())));
}

namespace detail {

namespace {

// Signed, because it is multiplied by a signed register value: a descriptor may lie before the
// loading instruction.
constexpr std::int64_t WORD_BYTES = 4;

// The byte address of a MAC-aligned register, as the tensor DMA's SRAM
// sequences take it.
Result<std::uint32_t> sram_base(const RegisterSet& registers, RegisterIndex<ByteAddress<MacAligned>> index) {
  // Called only for its checks; the word index itself is dropped, and the register is read again
  // below for the byte address.
  Result<std::uint32_t> words = word_index(registers, index);
  if (!words) return words;
  return register_word(registers, index);
}

// Derives the transfer's size from the two ends of the SRAM region, and fails when that size is
// not a valid DramSize.
Result<DramSize> region_size(std::uint32_t begin, std::uint32_t end) {
  return into_report(DramSize::try_from(memory_region_size(begin, end)));
}

// The descriptor at byte pc + 4 × R[source], R[source] signed.
Result<TensorDMARegisterMap> tensor_dma_descriptor(const ExecutionState& state, RegisterIndex<std::int32_t> source) {
  // Both operands are widened to 64 bits before the arithmetic, so even the most negative register
  // value, -2^31, multiplies to -2^33 without overflow. With pc = 256 and R[source] = 8 the
  // descriptor starts at byte 288.
  const std::int64_t start =
      checked_add(std::int64_t{state.engine.pc()}, checked_mul(WORD_BYTES, std::int64_t{state.registers.read(source)}));
  // A negative start is reported as an error rather than wrapped to a huge offset: pc = 8 with
  // R[source] = -3 gives -4 and stops here.
  Result<std::uint64_t> offset = into_report(try_int_from<std::uint64_t>(start));
  if (!offset) return std::unexpected(std::move(offset.error()));
  // `end` is exclusive. A 112-byte descriptor at byte 288 ends at 400, so an image of exactly 400
  // bytes still holds it and one of 399 is fatal. The test has to precede the cursor, which starts
  // reading at the offset.
  const std::uint64_t end = checked_add(*offset, std::uint64_t{sizeof(TensorDMARegisterMap)});
  if (end > state.instruction_image.size()) {
    fatal("range end index {} out of range for slice of length {}", end, state.instruction_image.size());
  }
  ByteCursor cursor(state.instruction_image, *offset);
  return TensorDMARegisterMap::from_bytes(cursor);
}

// Combines one side's limits and strides from the descriptor with a base worked out at run time.
// The type of `base` picks the sequencer's type, so callers must pass the width that the record
// expects: the raw DRAM address for a DRAM side, 32 bits for an SRAM address or a move's offset.
template <class Base>
Sequencer<Base> sequence(const std::array<std::uint16_t, SEQUENCER_DIMS>& limits,
                         const std::array<std::int32_t, SEQUENCER_DIMS>& strides, Base base) {
  Sequencer<Base> sequencer;
  sequencer.limits = limits;
  sequencer.indexer.base = base;
  sequencer.indexer.strides = strides;
  return sequencer;
}

// The operands the three tensor transfers share.
struct TensorTransfer {
  TensorDMARegisterMap descriptor;
  // A byte address, not a word index, although the word index was checked on the way.
  std::uint32_t sram_base;
  // Already includes the DRAM base. For a move it is the PE address of the destination, which
  // move_destination still has to resolve.
  DramAddress dram_address;
  CompletionId id;
};

// The SRAM and address registers are passed separately because a move names them differently from
// a load or store, while `source` and `completion_id` are common to all three. Operands are
// checked in the order descriptor, SRAM base, address, id, and the first failure is the one
// reported.
template <class I>
Result<TensorTransfer> tensor_transfer(const I& instruction, RegisterIndex<ByteAddress<MacAligned>> sram_register,
                                       RegisterIndex<DramAddressLow> low, RegisterIndex<DramAddressHigh> high,
                                       const ExecutionState& state, DramAddress dram_base) {
  Result<TensorDMARegisterMap> descriptor = tensor_dma_descriptor(state, instruction.source);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  Result<std::uint32_t> base = sram_base(state.registers, sram_register);
  if (!base) return std::unexpected(std::move(base.error()));
  Result<DramAddress> address = resolve_dram_address(state.registers, dram_base, low, high);
  if (!address) return std::unexpected(std::move(address.error()));
  Result<CompletionId> id = state.registers.read(instruction.completion_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return TensorTransfer{*descriptor, *base, *address, *id};
}

// Where a move writes: which of the two memories, and the byte offset from the start of that
// memory's window.
struct MoveDestination {
  bool to_sram;
  std::uint32_t offset;
};

// The PE address a move writes to. Every address whose top bits name the
// SRAM window goes to the SRAM, even where an instruction memory of 1 GiB
// would reach over it.
Result<MoveDestination> move_destination(std::uint64_t address) {
  const Config& config = global_config();
  // The mask keeps the bits that name the window, so its complement plus one is the window's size:
  // a 32-bit mask of 0xF0000000, for instance, would give 0x10000000. The one is 64 bits wide so
  // that the sum can't wrap at 32 bits.
  const std::uint64_t sram_window_end = std::uint64_t{DATA_WINDOW_BASE} + (~DATA_WINDOW_MASK + std::uint64_t{1});
  if (address >= DATA_WINDOW_BASE && address < sram_window_end) {
    // The window can be larger than the SRAM behind it. An address past the SRAM's end but inside
    // the window skips the instruction memory's branch, which belongs to the outer test, and ends
    // in the failure below.
    if (address < checked_add(std::uint64_t{DATA_WINDOW_BASE}, config.size_sram_address_space())) {
      return MoveDestination{true, static_cast<std::uint32_t>(address - DATA_WINDOW_BASE)};
    }
  } else if (address >= INST_WINDOW_BASE &&
             address < checked_add(std::uint64_t{INST_WINDOW_BASE}, std::uint64_t{config.size_instruction_memory})) {
    // The limit tested above is the configured size of the instruction memory, exclusive, so the
    // offset is always smaller than that size.
    return MoveDestination{false, static_cast<std::uint32_t>(address - INST_WINDOW_BASE)};
  }
  return fail(fmt::format("invalid write address {}", address));
}

}  // namespace

Result<ParallelLoadOperands> parallel_load_operands(const insn::ParallelLoadMemory& instruction,
                                                    const RegisterSet& registers, DramAddress dram_base) {
  Result<std::uint32_t> begin = word_index(registers, instruction.destination_begin);
  if (!begin) return std::unexpected(std::move(begin.error()));
  Result<std::uint32_t> end = word_index(registers, instruction.destination_end);
  if (!end) return std::unexpected(std::move(end.error()));
  // The instruction has no size operand: the amount to load follows from the SRAM region, so the
  // two can't disagree.
  Result<DramSize> size = region_size(*begin, *end);
  if (!size) return std::unexpected(std::move(size.error()));
  Result<DramAddress> address =
      resolve_dram_address(registers, dram_base, instruction.source_low, instruction.source_high);
  if (!address) return std::unexpected(std::move(address.error()));
  Result<CompletionId> id = registers.read(instruction.completion_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return ParallelLoadOperands{*address, *size, *begin, *end, *id};
}

// Takes the whole execution state, not just the registers as the parallel load does, because the
// bytes to store are read from the SRAM here.
Result<ParallelStoreOperands> parallel_store_operands(const insn::ParallelStoreMemory& instruction,
                                                      ExecutionState& state, DramAddress dram_base) {
  Result<std::uint32_t> begin = word_index(state.registers, instruction.source_begin);
  if (!begin) return std::unexpected(std::move(begin.error()));
  Result<std::uint32_t> end = word_index(state.registers, instruction.source_end);
  if (!end) return std::unexpected(std::move(end.error()));
  // The vector owns a copy of the region, so SRAM writes by later instructions don't alter what
  // this store sends. The read comes before the address, size and id are checked; if one of those
  // fails, the copy is simply dropped.
  std::vector<std::uint8_t> data = DataMemoryForTu(state.data_memory.store()).pread(*begin, *end);
  Result<DramAddress> address =
      resolve_dram_address(state.registers, dram_base, instruction.destination_low, instruction.destination_high);
  if (!address) return std::unexpected(std::move(address.error()));
  // Measured from the bytes actually read, so size and data match. It has to be taken before
  // `data` is moved into the result.
  Result<DramSize> size = into_report(DramSize::try_from(std::uint64_t{data.size()}));
  if (!size) return std::unexpected(std::move(size.error()));
  Result<CompletionId> id = state.registers.read(instruction.completion_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return ParallelStoreOperands{*address, *size, std::move(data), *id};
}

Result<LoadTensor> load_tensor_operands(const insn::LoadTensorMemory& instruction, const ExecutionState& state,
                                        DramAddress dram_base) {
  Result<TensorTransfer> transfer = tensor_transfer(instruction, instruction.sram_base, instruction.dram_base_low,
                                                    instruction.dram_base_high, state, dram_base);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  const TensorDMARegisterMap& descriptor = transfer->descriptor;
  // The source's sequence comes first and the destination's second, so a load passes DRAM, then
  // SRAM.
  return LoadTensor::create(
      sequence(descriptor.dram_limits, descriptor.dram_strides, transfer->dram_address.into_raw()),
      sequence(descriptor.sram_limits, descriptor.sram_strides, transfer->sram_base),
      descriptor.enabled_data_memory_network, descriptor.sram_address_offset_per_data_memory_network,
      descriptor.dram_address_offset_per_data_memory_network, transfer->id.into_raw());
}

Result<StoreTensor> store_tensor_operands(const insn::StoreTensorMemory& instruction, const ExecutionState& state,
                                          DramAddress dram_base) {
  Result<TensorTransfer> transfer = tensor_transfer(instruction, instruction.sram_base, instruction.dram_base_low,
                                                    instruction.dram_base_high, state, dram_base);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  const TensorDMARegisterMap& descriptor = transfer->descriptor;
  // Only the two sequences trade places compared with a load. The per-network address offsets stay
  // SRAM first, DRAM second, in all three records.
  return StoreTensor::create(
      sequence(descriptor.sram_limits, descriptor.sram_strides, transfer->sram_base),
      sequence(descriptor.dram_limits, descriptor.dram_strides, transfer->dram_address.into_raw()),
      descriptor.enabled_data_memory_network, descriptor.sram_address_offset_per_data_memory_network,
      descriptor.dram_address_offset_per_data_memory_network, transfer->id.into_raw());
}

// A move starts from the SRAM and writes to a PE address, yet it shares tensor_transfer with the
// loads and stores: the destination takes the place of their DRAM address.
Result<MoveTensor> move_tensor_operands(const insn::MoveTensorMemory& instruction, const ExecutionState& state,
                                        DramAddress dram_base) {
  Result<TensorTransfer> transfer =
      tensor_transfer(instruction, instruction.source_base, instruction.destination_base_low,
                      instruction.destination_base_high, state, dram_base);
  if (!transfer) return std::unexpected(std::move(transfer.error()));
  // The window is chosen from the address after the DRAM base was added, not from the bare
  // register value.
  Result<MoveDestination> destination = move_destination(transfer->dram_address.into_raw());
  if (!destination) return std::unexpected(std::move(destination.error()));
  const TensorDMARegisterMap& descriptor = transfer->descriptor;
  // The descriptor's DRAM limits and strides drive the destination even when it is the SRAM or the
  // instruction memory. Their base is the offset within the chosen window, so the flag in the
  // first argument is the only thing that tells the two memories apart.
  return MoveTensor::create(static_cast<std::uint8_t>(destination->to_sram),
                            sequence(descriptor.sram_limits, descriptor.sram_strides, transfer->sram_base),
                            sequence(descriptor.dram_limits, descriptor.dram_strides, destination->offset),
                            descriptor.enabled_data_memory_network,
                            descriptor.sram_address_offset_per_data_memory_network,
                            descriptor.dram_address_offset_per_data_memory_network, transfer->id.into_raw());
}

// A commit has no completion id and touches no SRAM, so its size comes from a register and is
// refused if it is not a valid DramSize.
Result<CommitOperands> commit_operands(const insn::CommitMemory& instruction, const RegisterSet& registers,
                                       DramAddress dram_base) {
  Result<DramAddress> address =
      resolve_dram_address(registers, dram_base, instruction.source_low, instruction.source_high);
  if (!address) return std::unexpected(std::move(address.error()));
  Result<DramSize> size = into_report(DramSize::try_from(registers.read(instruction.size)));
  if (!size) return std::unexpected(std::move(size.error()));
  return CommitOperands{*address, *size};
}

// Only the ends of the source region are checked and passed on; unlike a parallel store, no bytes
// are read here. The receiver is checked first, so its error wins over those of the region and the
// id.
Result<SendOperands> send_operands(const insn::SendMemory& instruction, const RegisterSet& registers) {
  Result<PeId> receiver = registers.read(instruction.receiver);
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  Result<std::uint32_t> begin = word_index(registers, instruction.source_begin);
  if (!begin) return std::unexpected(std::move(begin.error()));
  Result<std::uint32_t> end = word_index(registers, instruction.source_end);
  if (!end) return std::unexpected(std::move(end.error()));
  Result<CompletionId> id = registers.read(instruction.completion_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return SendOperands{*receiver, *begin, *end, *id};
}

// The instruction gives only where the data begins in the SRAM; no end or size is derived here.
Result<ReceiveOperands> receive_operands(const insn::ReceiveMemory& instruction, const RegisterSet& registers) {
  Result<PeId> sender = registers.read(instruction.sender);
  if (!sender) return std::unexpected(std::move(sender.error()));
  Result<std::uint32_t> destination = word_index(registers, instruction.destination_begin);
  if (!destination) return std::unexpected(std::move(destination.error()));
  Result<CompletionId> id = registers.read(instruction.completion_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return ReceiveOperands{*sender, *destination, *id};
}

// The read does the validation: a register value that is no CompletionId comes back as the error,
// and the caller then doesn't wait.
Result<CompletionId> wait_operand(const insn::WaitForCompletion& instruction, const RegisterSet& registers) {
  return registers.read(instruction.id);
}

std::uint64_t profile_value(const ProfileData& profile, ProfileTypeIndex typ) {
  switch (typ) {
    // Taken from the clock at the moment of the call and not from `profile`, so the difference
    // between two such records is elapsed microseconds, not cycles.
    case ProfileTypeIndex::CycleCount: return timestamp_us();
    case ProfileTypeIndex::InstructionCount: return profile.instruction_count();
    case ProfileTypeIndex::TensorExecutionCount: return profile.tensor_execution_count();
    case ProfileTypeIndex::BranchCount: return profile.branch_count();
    case ProfileTypeIndex::BranchTakenCount: return profile.branch_taken_count();
    case ProfileTypeIndex::DramToSramCount: return profile.dram_to_sram_count();
    case ProfileTypeIndex::SramToDramCount: return profile.sram_to_dram_count();
    // The flag is stored as 1 or 0, since every record holds a 64-bit number.
    case ProfileTypeIndex::LastBranchTaken: return profile.last_branch_taken() ? 1 : 0;
    case ProfileTypeIndex::LastBranchTakenTarget: return profile.last_branch_taken_target();
    // Because of this default, a type added to the enum yields 0 without a compiler warning until
    // it gets a case above.
    default: return 0;
  }
}

std::uint32_t profile_record_id(std::uint32_t uid, std::uint32_t base_uid) {
  // Unsigned addition, so wrapping is well defined: 0xFFFFFFFF + 2 gives 1.
  const std::uint32_t id = uid + base_uid;
  // 0xFFF0 + 0x20 gives 0x10010, which is above the limit and warned about on that architecture;
  // 0xFFFF itself still passes. The warning doesn't change the id that is returned.
  if (id > 0xFFFF && global_config().architecture() == Architecture::VuridiZ0) {
    NPU_WARN(CONTROL_FLOW_ENGINE_TARGET, "BaseInstruction::Profile's uid overflow occurred. uid = {}, base_uid = {}",
             id, base_uid);
  }
  return id;
}

// Gives the sender of a send, the receiving side of a receive and the owner of a profile record.
// The engine holds its id as a raw number; one that doesn't convert is a broken invariant of the
// model, not a mistake of the running program, so it is asserted instead of returned as an error.
PeId own_pe_id(const ControlFlowEngine& engine) {
  const std::expected<PeId, ConvertError> id = PeId::from_raw(engine.pe_id());
  assert_that(id.has_value(), "a PE's own id is a PeId");
  return *id;
}

}  // namespace detail

}  // namespace npu
