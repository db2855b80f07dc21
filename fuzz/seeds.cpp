// Writes the seed corpus of the fuzz targets: `fuzz_seeds <directory>` fills
// <directory>/program_binary/, task_stream/ and c_calls/ with small inputs
// that reach past the first checks: programs shaped like those of the tests
// (scalar code, loops, commits, DRAM traffic, PE-to-PE transfers, the tensor
// unit's loads and runs, debug payloads) and call scripts that load, start,
// wait, move bytes and profile. Run under the default configuration, like the
// smoke run; the checked-in corpus is its output.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "c_call_script.hpp"
#include "config/config.hpp"
#include "fuzz_input.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/sfr/register_map.hpp"
#include "support/program_builder.hpp"
#include "support/task_program.hpp"
#include "task_run.hpp"
#include "util/fatal.hpp"

namespace npu::fuzz {
namespace {

namespace fs = std::filesystem;

// Builds small inputs in memory and writes each one to a file named after the case it covers. main
// runs three generators, one per subdirectory: the first assembles program binaries with
// ProgramBuilder, the second encodes instruction lists into task runs, and the third strings calls
// and their arguments together through Script. Addresses, transfer sizes and per-task counts come
// from global_config(), so the bytes written depend on the configuration in force. Call scripts
// carry no field names, so the order and width of every append must match what their reader takes.
constexpr std::uint8_t PASS_THROUGH = 0x23;  // fetch unit and commit sequencer

using testing::Code;
using testing::jump_if;
using testing::reg;
using testing::set_sfrs;
using testing::value;

const Config& config() { return global_config(); }

// All three arguments are register numbers, size included. The program must have put the address
// halves and the byte count into those registers before the commit runs.
insn::CommitMemory commit(std::uint8_t low, std::uint8_t high, std::uint8_t size) {
  return insn::CommitMemory{reg<DramAddressLow>(low), reg<DramAddressHigh>(high), reg<std::uint32_t>(size)};
}

// Offset at which the last slice's address space begins: 4 slices of 0x1000 bytes would give 3 *
// 0x1000 = 0x3000. At least one slice is required, as the unsigned subtraction wraps at zero.
std::uint32_t last_word_of_slices() { return (config().num_slices - 1) * config().size_sram_slice_address_space; }

// Every slice streams `words` SRAM words from offset 0 and commits them from 0x1000 on.
RegisterMap word_stream(std::uint16_t words) {
  const std::uint32_t word_bytes = config().sram_access_width;
  RegisterMap map = RegisterMap::clear();
  FetchUnit& fetch = map.fetch_unit;
  fetch.last_dim = 1;
  fetch.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word_bytes);
  // The word count sits in the second dimension, and the same position in strides moves one SRAM
  // word per step. Every other dimension runs once with stride 0. Four words of 32 bytes are thus
  // read at 0, 32, 64 and 96.
  fetch.limits = {1, words, 1, 1, 1, 1, 1, 1};
  fetch.strides = {0, static_cast<std::int32_t>(word_bytes), 0, 0, 0, 0, 0, 0};
  fetch.words_per_packet = 1;
  fetch.topology = static_cast<std::uint8_t>(FetchTopology::direct);
  CommitSequencer& sequencer = map.commit_sequencer;
  sequencer.slice_enable_bitmap_mask.words.fill(0xFFFFFFFF);
  sequencer.base = 0x1000;
  // Here the count sits in the first dimension, unlike in the fetch unit, but limit and stride
  // must describe the same number and width of words as the fetch. Four words of 32 bytes land at
  // 0x1000, 0x1020, 0x1040 and 0x1060.
  sequencer.limits = {words, 1, 1, 1, 1, 1, 1, 1};
  sequencer.strides = {static_cast<std::int32_t>(word_bytes), 0, 0, 0, 0, 0, 0, 0};
  return map;
}

// Repeatable filler: 3, 10, 17 and so on, wrapping modulo 256 (index 36 gives 255, index 37 gives
// 6). As 7 is odd, the sequence passes through all 256 byte values before it repeats, so shifted
// data shows.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + 3);
  return bytes;
}

// Replaces an existing file of the same name. A failed open leaves the stream in a failed state
// through the write, so the one check at the end catches that case too.
void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fatal("cannot write {}", path.string());
}

// ---- Program binaries.

std::vector<std::uint8_t> one_pe(const Code& code, std::vector<std::uint8_t> data = {}) {
  testing::ProgramBuilder builder;
  builder.pe(0)
      .task(1, static_cast<std::uint32_t>(task_section_bytes()))
      .fill_tasks()
      .instructions(code.records())
      .data(std::move(data));
  return builder.build();
}

void program_binary_seeds(const fs::path& dir) {
  write(dir / "no_sections", testing::ProgramBuilder().build());
  write(dir / "exit", one_pe(Code().add(insn::Nop{}).add(insn::Exit{})));
  {
    testing::ProgramBuilder builder;
    builder.pe(0).task(2, 0, true).fill_tasks().instructions({insn::Exit{}}).data(pattern(64));
    builder.pe(1).task(4, static_cast<std::uint32_t>(task_section_bytes())).fill_tasks().instructions({insn::Exit{}});
    write(dir / "two_pes_with_data", builder.build());
  }
  {
    testing::ProgramBuilder builder;
    // Both sections name PE 1, but the second holds two instructions against one, so the repeat is
    // not a mere copy of the first.
    builder.pe(1).fill_tasks().instructions({insn::Exit{}});
    builder.pe(1).fill_tasks().instructions({insn::Nop{}, insn::Exit{}});
    write(dir / "same_pe_twice", builder.build());
  }
  {
    std::vector<std::uint8_t> payloads;
    const auto append = [&](const BaseInstruction& instruction, std::size_t payload_bytes) {
      // The encoder appends the word to payloads, so it has to run before the insert below: each
      // payload must directly follow the debug word it belongs to.
      if (!encode_instruction_word(instruction, payloads)) fatal("seed: a debug word always encodes");
      const std::vector<std::uint8_t> payload = pattern(payload_bytes);
      payloads.insert(payloads.end(), payload.begin(), payload.end());
    };
    append(insn::DebugTensorDMARegisterMap{}, sizeof(TensorDMARegisterMap));
    append(insn::DebugRegisterMap{}, RegisterMap::SIZE);
    // The immediate 3 goes with the 12 payload bytes, four for each unit, so change them together.
    // The result of try_from is dereferenced unchecked, which requires 8 to be a valid index.
    append(insn::DebugRegisterMapBuffer{*SfrIndex::try_from(8), value<UnsignedImmediateValue16>(3)}, 12);
    testing::ProgramBuilder builder;
    // The raw run goes in ahead of Exit, so a decoder reaches Exit only if it steps over each
    // payload by its right length.
    builder.pe(0).fill_tasks().raw_instructions(payloads).instructions({insn::Exit{}});
    write(dir / "debug_payloads", builder.build());
  }
  {
    Code code;
    set_sfrs(code, word_stream(4)).add(insn::ExecuteTensorUnit{value<UnsignedImmediateValue25>(PASS_THROUGH)});
    code.add(insn::Exit{});
    write(dir / "tensor_unit", one_pe(code, pattern(256)));
  }
  {
    testing::ProgramBuilder builder;
    // The section really holds one Exit and no data, while its header claims 64 and 16 bytes. This
    // aims at the checks of declared sizes against the bytes present.
    builder.pe(0).fill_tasks().instructions({insn::Exit{}}).declare_instruction_bytes(64).declare_data_bytes(16);
    write(dir / "sizes_beyond_the_bytes", builder.build());
  }
}

// ---- Task runs.

TaskRun::Pe pe_run(const Code& code, std::vector<std::uint32_t> operands = {0}, std::vector<std::uint8_t> data = {}) {
  return TaskRun::Pe{false, std::move(operands), std::move(data),
                     stream_of_records(testing::encode_records(code.records()))};
}

void task_stream_seeds(const fs::path& dir) {
  // Wraps a single PE's run as a whole task run and writes it under the given name. Seeds that
  // need two PEs build their TaskRun themselves.
  const auto one = [&](const char* name, TaskRun::Pe pe) {
    write(dir / name, write_task_run(TaskRun{{std::move(pe)}}));
  };
  using RO = RegisterOperatorIndex;
  using IO = ImmediateOperatorIndex;
  {
    Code code;
    // Registers 0 and 1 are never set here; the operands 7 and 3 supply them, so the product is
    // 21. FloatDiv then takes the integers as raw bits, and -5 is 0xFFFFFFFB, a NaN pattern in
    // single precision. The load uses the same base register and offset as the store, so it reads
    // where the store wrote.
    code.add(insn::MovRegister{reg<std::int32_t>(4), value<ImmediateValue20>(-5)})
        .add(insn::RegisterOperator{reg(5), reg(0), reg(1), RO::Multiply, value<UnsignedImmediateValue3>(0)})
        .add(insn::RegisterOperator{reg(6), reg(5), reg(4), RO::FloatDiv, value<UnsignedImmediateValue3>(0)})
        .add(insn::ImmediateOperator{reg(7), reg(6), IO::FloatSqrt, value<ImmediateValue11>(0)})
        .add(insn::ImmediateOperator{reg(8), reg(7), IO::CountLeadingZero, value<ImmediateValue11>(0)})
        .add(insn::StoreRegister{reg(8), reg<std::int32_t>(3), value<UnsignedImmediateValue1>(0),
                                 value<UnsignedImmediateValue2>(2), value<ImmediateValue12>(16)})
        .add(insn::LoadRegister{reg(9), reg<std::int32_t>(3), value<UnsignedImmediateValue1>(1),
                                value<UnsignedImmediateValue2>(0), value<ImmediateValue12>(16)})
        .add(insn::Exit{});
    one("scalar_code", pe_run(code, {7, 3, 0, 0}));
  }
  {
    Code code;
    // Adds the counter to register 2 and lowers it by register 1 until it is zero: 100 + 99 + ...
    // + 1 = 5050. The jump offset counts instructions from the jump itself, so -2 lands on the Add
    // and leaves the initial move outside the loop.
    code.add(insn::MovRegister{reg<std::int32_t>(2), value<ImmediateValue20>(0)})
        .add(insn::RegisterOperator{reg(2), reg(2), reg(0), RO::Add, value<UnsignedImmediateValue3>(0)})
        .add(insn::RegisterOperator{reg(0), reg(0), reg(1), RO::Subtract, value<UnsignedImmediateValue3>(0)})
        .add(jump_if(JumpConditionIndex::NotZero, 0, 3, -2))
        .add(insn::Exit{});
    one("counted_loop", pe_run(code, {100, 1, 0}));
  }
  {
    Code code;
    // Operand 0 is the loop count, so 64 commits go out, each one bulk further on: 0x2000, 0x2000
    // + bulk, up to 0x2000 + 63 * bulk. The offset -3 returns to the commit; inserting an
    // instruction into the loop means adjusting it.
    code.set(6, 0x2000).set(7, config().size_dram_bulk).set(4, 0).set(2, 1);
    code.add(commit(6, 4, 7))
        .add(insn::RegisterOperator{reg(6), reg(6), reg(7), RO::Add, value<UnsignedImmediateValue3>(0)})
        .add(insn::RegisterOperator{reg(0), reg(0), reg(2), RO::Subtract, value<UnsignedImmediateValue3>(0)})
        .add(jump_if(JumpConditionIndex::NotZero, 0, 4, -3))
        .add(insn::Exit{});
    one("commit_burst", pe_run(code, {64}));
  }
  {
    const std::uint32_t end = last_word_of_slices();
    Code code;
    // Register 3 serves twice, as the low DRAM address and as the value ParallelMemSet writes.
    // Register 2 is both the end address and, in the final commit, the size.
    code.set(1, 0).set(2, end).set(3, 0x10000).set(4, 0).set(5, 3);
    // The wait before ParallelMemSet keeps the fill from overlapping a load still in flight. It
    // also frees completion id 3 for the store, which has its own wait before the commit.
    code.add(insn::ParallelLoadMemory{reg<ByteAddress<MacAligned>>(1), reg<ByteAddress<FetchWordAligned>>(2),
                                      reg<DramAddressLow>(3), reg<DramAddressHigh>(4), reg<CompletionId>(5)})
        .add(insn::WaitForCompletion{reg<CompletionId>(5)})
        .add(insn::ParallelMemSet{reg<ByteAddress<FetchWordAligned>>(1), reg<ByteAddress<FetchWordAligned>>(2),
                                  reg<RegisterValue>(3)})
        .add(insn::ParallelStoreMemory{reg<ByteAddress<MacAligned>>(1), reg<ByteAddress<FetchWordAligned>>(2),
                                       reg<DramAddressLow>(3), reg<DramAddressHigh>(4), reg<CompletionId>(5)})
        .add(insn::WaitForCompletion{reg<CompletionId>(5)})
        .add(commit(3, 4, 2))
        .add(insn::Exit{});
    one("dram_round_trip", pe_run(code));
  }
  {
    Code code;
    set_sfrs(code, word_stream(4)).add(insn::ExecuteTensorUnit{value<UnsignedImmediateValue25>(PASS_THROUGH)});
    code.add(insn::Exit{});
    one("tensor_pass_through", pe_run(code, {0}, pattern(256)));
  }
  {
    const std::uint32_t word_bytes = config().sram_access_width;
    Code code;
    // Registers 1 to 5 are refilled before each load and change meaning with the instruction that
    // reads them. The index in register 4 works out as 228 / 4 = 57.
    code.set(1, 0x200).set(2, word_bytes).set(3, config().num_slices).set(4, (196 + 32) / 4).set(5, 4);
    code.add(insn::LoadSfr{reg<ByteAddress<FetchWordAligned>>(1), reg<std::uint32_t>(2), reg<std::uint32_t>(3),
                           reg<SfrIndex>(4), reg<DataOffsetSize>(5)});
    // The shift binds tighter than the OR, so register 2 holds two 16-bit halves of 32 each,
    // 0x00200020.
    code.set(1, 0x400).set(2, 32U << 16 | 32).set(3, 0).set(4, config().num_slices).set(5, 0);
    code.add(insn::LoadRegisterFile{reg<ByteAddress<FetchWordAligned>>(1), reg<FetchWriteSize>(2), reg<DataRfOffset>(3),
                                    reg<std::uint32_t>(4), reg<std::int8_t>(5)});
    // Packed the same way: 1 in the upper half and 512 in the lower, 0x00010200.
    code.set(1, 0x800).set(2, 1U << 16 | 512).set(3, 1);
    code.add(insn::LoadAccumulator{reg<ByteAddress<FetchWordAligned>>(1), reg<DataConcatLimitSize>(2),
                                   reg<std::uint32_t>(3)});
    // The stream's registers are set after the loads, so what LoadSfr brought in from SRAM does
    // not replace them. The mask 0x7F includes all the bits of PASS_THROUGH and adds others.
    set_sfrs(code, word_stream(2)).add(insn::ExecuteTensorUnit{value<UnsignedImmediateValue25>(0x7F)});
    code.add(insn::Exit{});
    one("tensor_loads", pe_run(code, {0}, pattern(0x1000)));
  }
  {
    Code sender;
    // Each side names the other: the sender targets PE 1 and the receiver expects PE 0. That
    // follows their order in the TaskRun below, so swapping the entries breaks the pairing.
    sender.set(1, 0).set(2, last_word_of_slices()).set(3, 1).set(4, 6);
    sender
        .add(insn::SendMemory{reg<ByteAddress<MacAligned>>(1), reg<ByteAddress<FetchWordAligned>>(2), reg<PeId>(3),
                              reg<CompletionId>(4)})
        .add(insn::WaitForCompletion{reg<CompletionId>(4)})
        .add(insn::Exit{});
    Code receiver;
    // The destination starts one MAC width in, not at the sender's offset 0. Register 2 stays
    // unset because ReceiveMemory takes no end address.
    receiver.set(1, config().mac_width).set(3, 0).set(4, 6);
    receiver.add(insn::ReceiveMemory{reg<ByteAddress<MacAligned>>(1), reg<PeId>(3), reg<CompletionId>(4)})
        .add(insn::WaitForCompletion{reg<CompletionId>(4)})
        .add(insn::Exit{});
    write(dir / "pe_to_pe", write_task_run(TaskRun{{pe_run(sender, {0}, pattern(64)), pe_run(receiver)}}));
  }
  {
    Code code;
    // An offset of 0 jumps to itself, so this program never reaches an end; whoever runs it must
    // bound the run.
    code.add(insn::Jump{value<ImmediateValue25>(0)});
    one("endless_loop", pe_run(code));
  }
}

// ---- Call scripts.

class Script {
 public:
  // Id and flags share one byte, so a flag may only use bits that the ids leave clear. Returning
  // the script lets calls without arguments be chained.
  Script& call(CallId id, std::uint8_t flags = 0) {
    out_.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(id) | flags));
    return *this;
  }
  // Hands out the underlying output, so a chain that goes through args() can only append fields;
  // the next call has to start from the script again.
  FuzzOutput& args() { return out_; }
  const std::vector<std::uint8_t>& data() const { return out_.data(); }

 private:
  FuzzOutput out_;
};

// A program binary call: PE mask and shape, then for each PE of the mask the
// shape's own parameters and the operand count of every task.
void load_shape(Script& script, std::uint8_t pe_mask, std::uint8_t shape, const std::vector<std::uint8_t>& parameters,
                std::uint8_t operands = 3) {
  script.call(CallId::ProgramBinary).args().u8(pe_mask).u8(shape);
  // Walks the eight bits of the mask, whatever the number of PEs. Mask 3 gives blocks for PEs 0
  // and 1 and nothing for the rest.
  for (std::uint32_t pe = 0; pe < 8; ++pe) {
    if ((pe_mask >> pe & 1) == 0) continue;
    script.args().bytes(parameters);
    // One count byte per configured task, even if the script starts only task 0. Under another
    // num_tasks the same bytes would split differently and shift all later calls.
    for (std::uint32_t task = 0; task < config().num_tasks; ++task) script.args().u8(operands);
  }
}

// Appends the wait calls to the script; nothing waits here. Zero adds none.
void wait(Script& script, std::uint8_t times) {
  for (std::uint8_t k = 0; k < times; ++k) script.call(CallId::WaitForCommit).args().u8(3);
}

void c_call_seeds(const fs::path& dir) {
  const std::uint32_t bulk = config().size_dram_bulk;
  {
    Script script;
    load_shape(script, 1, 1, {});
    // PE 0 (selected by a byte, not a raw id), task 0, commit (0x4000, 0, bulk).
    script.call(CallId::SendTriple).args().u8(0).u8(0).u8(0).u8(0).u32(0x4000).u32(0).u32(bulk);
    wait(script, 2);
    script.call(CallId::ReadPc).args().u8(0).u8(0);
    write(dir / "commit_and_wait", script.data());
  }
  {
    Script script;
    // Low byte first, the two parameter bytes make 0x03E8, or 1000. Mask 3 loads both PEs that the
    // loop below sends to.
    load_shape(script, 3, 2, {0xE8, 0x03});
    for (std::uint8_t pe = 0; pe < 2; ++pe) {
      script.call(CallId::SendTriple).args().u8(0).u8(pe).u8(0).u8(0).u32(0x8000).u32(0).u32(bulk);
    }
    script.call(CallId::WaitForCommitAll).args().u8(32).u8(3);
    script.call(CallId::Interrupt);
    wait(script, 4);
    write(dir / "commit_bursts", script.data());
  }
  {
    Script script;
    script.call(CallId::WriteDram).args().u8(0).u16(4).u8(1).u8(4);
    // The length must match the count of 4 bulks that ends the argument list above. A shorter run
    // would let the reader take the following calls as data.
    script.args().bytes(pattern(4 * bulk));
    script.call(CallId::ReadDram).args().u8(0).u16(4).u8(1).u8(4);
    script.call(CallId::DramAlloc).args().u8(0).u16(4096);
    // At the range just allocated: two buffers of two bulks and one.
    script.call(CallId::WriteDramVector).args().u8(3).u8(0).u8(2);
    // Each buffer is its two descriptor bytes followed at once by its data, two bulks and then
    // one. The read below repeats the descriptors without data.
    script.args().u8(1).u8(2).bytes(pattern(2 * bulk)).u8(1).u8(1).bytes(pattern(bulk));
    script.call(CallId::ReadDramVector).args().u8(3).u8(0).u8(2).u8(1).u8(2).u8(1).u8(1);
    // The free comes last, since both vector calls work on the allocated range.
    script.call(CallId::DramFree).args().u8(3).u8(0);
    write(dir / "dram_traffic", script.data());
  }
  {
    Script script;
    const std::uint8_t rows = 2;
    // Payload of the write below: with 64 slices and a MAC width of 8, two rows take 2 * 64 * 8 =
    // 1024 bytes.
    const std::uint32_t bytes = rows * config().num_slices * config().mac_width;
    script.call(CallId::WriteSram).args().u8(0).u8(0).u8(1).u16(0).u8(2).u8(rows).bytes(pattern(bytes));
    script.call(CallId::ReadSram).args().u8(0).u8(0).u8(1).u16(0).u8(2).u8(rows);
    // This form ends in a 16-bit length, where the row form above ends in an 8-bit row count.
    script.call(CallId::ReadSram).args().u8(0).u8(1).u8(0).u16(0).u8(0).u16(256);
    // The 4 operands per task match the four scalar calls below, which supply operands 0 to 3 one
    // at a time.
    load_shape(script, 1, 3, {5}, 4);
    script.call(CallId::SendScalar).args().u8(0).u8(0).u8(0).u8(0).u8(0).u32(0);
    script.call(CallId::SendScalar).args().u8(0).u8(0).u8(0).u8(0).u8(1).u32(last_word_of_slices());
    script.call(CallId::SendScalar).args().u8(0).u8(0).u8(0).u8(0).u8(2).u32(0x20000);
    script.call(CallId::SendScalar).args().u8(0).u8(0).u8(0).u8(0).u8(3).u32(0);
    // Same arguments as the first read, so the region is read once before the task is sent its
    // operands and once after.
    script.call(CallId::ReadSram).args().u8(0).u8(0).u8(1).u16(0).u8(2).u8(rows);
    write(dir / "sram_and_round_trip", script.data());
  }
  {
    Script script;
    script.call(CallId::ProfileAlloc).args().u8(0).u8(0).u8(0).u8(0).u8(0).u16(64);
    script.call(CallId::ProfileBase).args().u8(0).u8(0).u8(0).u8(0);
    load_shape(script, 1, 5, pattern(24));
    script.call(CallId::SendTriple).args().u8(0).u8(0).u8(0).u8(0).u32(0).u32(0).u32(0);
    script.call(CallId::ReadSram).args().u8(0).u8(0).u8(0).u16(0).u8(0).u16(4);
    script.call(CallId::ProfilePop).args().u8(0).u8(0).u8(0).u8(0);
    script.call(CallId::ProfileDealloc).args().u8(0).u8(0).u8(0).u8(0);
    // Pops once more after the dealloc, to cover a queue that is no longer there.
    script.call(CallId::ProfilePop).args().u8(0).u8(0).u8(0).u8(0);
    write(dir / "profile_queue", script.data());
  }
  {
    Script script;
    script.call(CallId::GetConfig).call(CallId::Info).call(CallId::Idle);
    script.call(CallId::GetParam).args().u32(7);
    script.call(CallId::SetParam).args().u32(7).u32(9);
    // In single precision these are 1.0 and 3.0, whose quotient has no exact result and must be
    // rounded; the root below is of 2.0, also inexact.
    script.call(CallId::Fp32Divide).args().u32(0x3F800000).u32(0x40400000);
    script.call(CallId::Fp32Sqrt).args().u32(0x40000000);
    script.call(CallId::BufferAlloc).args().u32(4096);
    script.call(CallId::BufferFree).args().u8(0).u8(0);
    script.call(CallId::Recreate);
    // Comes after Recreate and sets the flag bit in the call byte, so the same id is tried in both
    // forms within one script.
    script.call(CallId::GetConfig, NULL_DEVICE);
    write(dir / "small_calls", script.data());
  }
}

}  // namespace
}  // namespace npu::fuzz

// Returns 2 unless given exactly one argument. The generators share no state and write to separate
// directories, so their order is free; files already there under other names are left in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  npu::fuzz::program_binary_seeds(root / "program_binary");
  npu::fuzz::task_stream_seeds(root / "task_stream");
  npu::fuzz::c_call_seeds(root / "c_calls");
  return 0;
}
