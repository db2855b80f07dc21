// Instruction decoding as a program load does it: words per second over a
// mix of instructions that real task programs are made of.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "support/operands.hpp"
#include "util/fatal.hpp"

namespace npu {
namespace {

using testing::imm;
using testing::r;

// One loop body of a typical task: set up addresses and sizes, configure the
// tensor unit through SFRs, load and run it, move data, count and branch.
std::vector<BaseInstruction> task_mix() {
  using RV = RegisterValue;
  using FW = ByteAddress<FetchWordAligned>;
  using MA = ByteAddress<MacAligned>;
  return {
      insn::MovRegister{r<std::int32_t>(1), imm<ImmediateValue20>(4096)},
      insn::MovRegisterH{r<std::int32_t>(1), imm<ImmediateValue20>(2)},
      insn::ImmediateOperator{r<RV>(2), r<RV>(1), ImmediateOperatorIndex::Add, imm<ImmediateValue11>(64)},
      insn::SetSfrFromImmediateL{*SfrIndex::from_raw(12), imm<UnsignedImmediateValue16>(0x1234)},
      insn::SetSfrFromImmediateH{*SfrIndex::from_raw(12), imm<UnsignedImmediateValue16>(0xABCD)},
      insn::SetSfrFromRegister{r<std::uint32_t>(2), *SfrIndex::from_raw(40)},
      insn::LoadSfr{r<FW>(1), r<std::uint32_t>(2), r<std::uint32_t>(3), r<SfrIndex>(4), r<DataOffsetSize>(5)},
      insn::LoadRegisterFile{r<FW>(1), r<FetchWriteSize>(6), r<DataRfOffset>(7), r<std::uint32_t>(3),
                             r<std::int8_t>(8)},
      insn::ExecuteTensorUnit{imm<UnsignedImmediateValue25>(0x6F)},
      insn::ParallelLoadMemory{r<MA>(9), r<FW>(10), r<DramAddressLow>(11), r<DramAddressHigh>(12), r<CompletionId>(13)},
      insn::WaitForCompletion{r<CompletionId>(13)},
      insn::LoadRegister{r<RV>(14), r<std::int32_t>(1), imm<UnsignedImmediateValue1>(1),
                         imm<UnsignedImmediateValue2>(2), imm<ImmediateValue12>(-16)},
      insn::RegisterOperator{r<RV>(15), r<RV>(14), r<RV>(2), RegisterOperatorIndex::Multiply,
                             imm<UnsignedImmediateValue3>(0)},
      insn::Profile{ProfileTypeIndex::InstructionCount, imm<UnsignedImmediateValue20>(0x12345)},
      insn::ConditionalJump{r<RV>(15), r<RV>(16), JumpConditionIndex::Less, imm<ImmediateValue11>(-14)},
      insn::Exit{},
  };
}

std::vector<std::uint32_t> encoded_words(std::size_t copies) {
  const std::uint32_t register_width = register_index_width();
  std::vector<std::uint32_t> words;
  for (std::size_t copy = 0; copy < copies; ++copy) {
    for (const BaseInstruction& instruction : task_mix()) {
      Result<std::uint32_t> word = encode_word(instruction, register_width);
      if (!word) fatal("cannot encode a benchmark instruction: {}", word.error().message());
      words.push_back(*word);
    }
  }
  return words;
}

// The word decoder alone, at the configured register-field width.
void BM_DecodeWord(benchmark::State& state) {
  const std::vector<std::uint32_t> words = encoded_words(64);
  const std::uint32_t register_width = register_index_width();
  for (auto _ : state) {
    for (std::uint32_t word : words) {
      Result<BaseInstruction> instruction = decode_word(word, register_width);
      benchmark::DoNotOptimize(instruction);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_DecodeWord);

// Reading instruction records from a little-endian image, as program loading
// and instruction memory do.
void BM_DecodeImage(benchmark::State& state) {
  const std::vector<std::uint32_t> words = encoded_words(64);
  std::vector<std::uint8_t> image;
  for (std::uint32_t word : words) {
    for (std::uint32_t shift = 0; shift < 32; shift += 8) image.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  for (auto _ : state) {
    ByteCursor cursor(image);
    while (cursor.remaining() > 0) {
      Result<InstructionWithPayload> record = read_instruction_with_payload(cursor);
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_DecodeImage);

}  // namespace
}  // namespace npu
