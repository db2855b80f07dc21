// Random and mutated program binaries: whatever the bytes, parse_program
// returns a program or a report; it never raises a fatal error, and what it
// returns keeps the format's rules.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/program/program_binary.hpp"
#include "support/program_builder.hpp"

namespace {

using npu::testing::ProgramBuilder;

constexpr int CASES = 20000;
constexpr std::uint32_t SEED = 0x5EED1234;

void append_word(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (std::uint32_t shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

// Records of every payload kind: plain words encoded for the configured
// register width, then the debug instructions with their payloads.
std::vector<std::uint8_t> mixed_instructions(std::mt19937& random) {
  using npu::RegisterIndex;
  std::vector<std::uint8_t> bytes = npu::testing::encode_records(std::vector<npu::InstructionWithPayload>{
      npu::testing::record_of(npu::insn::Mov{.destination = RegisterIndex<std::int32_t>::from_raw(3),
                                             .source = RegisterIndex<std::int32_t>::from_raw(4)}),
      npu::testing::record_of(npu::insn::Jump{.relative_address = npu::ImmediateValue25::from_raw(-2).value()}),
  });
  append_word(bytes, 0xFA000003);  // DebugRegisterMapBuffer, 3 words
  for (int i = 0; i < 3; ++i) append_word(bytes, random());
  append_word(bytes, 0xF8000000);  // DebugTensorDMARegisterMap, 112 bytes
  for (int i = 0; i < 112 / 4; ++i) append_word(bytes, random());
  append_word(bytes, 0xFC000000);  // DebugRegisterMap, 880 bytes
  for (int i = 0; i < 880 / 4; ++i) append_word(bytes, random());
  append_word(bytes, 0x02000000);  // Exit
  return bytes;
}

std::vector<std::vector<std::uint8_t>> seed_images(std::mt19937& random) {
  const auto entry = static_cast<std::uint32_t>(npu::task_section_bytes());
  const std::uint32_t operands = npu::global_config().num_operands;
  std::vector<std::vector<std::uint8_t>> seeds;
  {
    ProgramBuilder builder;
    builder.pe(0)
        .task(operands, entry, true)
        .fill_tasks()
        .instructions({npu::insn::Nop{}, npu::insn::Exit{}})
        .data({1, 2, 3});
    seeds.push_back(builder.build());
  }
  {
    ProgramBuilder builder;
    builder.pe(1).fill_tasks().raw_instructions(mixed_instructions(random)).data(std::vector<std::uint8_t>(40, 7));
    builder.pe(63).task(1, entry).fill_tasks().instructions({npu::insn::Exit{}});
    builder.pe(1).fill_tasks().instructions({npu::insn::Exit{}}).data({9});
    seeds.push_back(builder.build());
  }
  {
    ProgramBuilder builder;
    builder.pe(5).fill_tasks().instructions({npu::insn::Exit{}}).declare_data_bytes(0xFFFFFFFF).data({4, 5});
    seeds.push_back(builder.build());
  }
  return seeds;
}

constexpr std::array<std::uint32_t, 10> INTERESTING_WORDS = {
    0, 1, 3, 4, 28, 63, 64, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
};

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> image, std::mt19937& random) {
  const int rounds = 1 + static_cast<int>(random() % 4);
  for (int round = 0; round < rounds && !image.empty(); ++round) {
    const std::size_t at = random() % image.size();
    switch (random() % 6) {
      case 0: image[at] = static_cast<std::uint8_t>(random()); break;
      case 1: image[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
      case 2: {
        // A header field or any other aligned word set to a boundary value.
        const std::size_t word = (at / 4) * 4;
        if (word + 4 > image.size()) break;
        const std::uint32_t value = INTERESTING_WORDS[random() % INTERESTING_WORDS.size()];
        for (std::size_t i = 0; i < 4; ++i) image[word + i] = static_cast<std::uint8_t>(value >> (8 * i));
        break;
      }
      case 3: image.resize(at); break;
      case 4: image.insert(image.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random())); break;
      default: image.erase(image.begin() + static_cast<std::ptrdiff_t>(at)); break;
    }
  }
  return image;
}

// Random bytes behind a small section count, so that most reach the bodies.
std::vector<std::uint8_t> random_image(std::mt19937& random) {
  std::vector<std::uint8_t> image;
  append_word(image, random() % 4);
  const std::size_t length = random() % 320;
  for (std::size_t i = 0; i < length; ++i) image.push_back(static_cast<std::uint8_t>(random()));
  return image;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// What every parsed program satisfies, whatever its input.
void expect_well_formed(const npu::ProgramBinary& binary, std::size_t input_size) {
  const npu::Config& config = npu::global_config();
  for (const auto& [pe_id, program] : binary.programs()) {
    EXPECT_LT(pe_id.into_raw(), npu::PeId::COUNT);
    EXPECT_EQ(program.tasks.size(), config.num_tasks);
    for (const npu::TaskInfo& task : program.tasks) EXPECT_LE(task.operands.size(), config.num_operands);
    std::uint64_t byte_size = 0;
    for (const npu::InstructionWithPayload& record : program.instructions.records) byte_size += record.binary_size();
    EXPECT_EQ(program.instructions.byte_size, byte_size);
    EXPECT_LE(program.instructions.byte_size + program.data.bytes.size(), input_size);
  }
}

void fuzz_parse_program(int cases) {
  std::mt19937 random(SEED);
  const std::vector<std::vector<std::uint8_t>> seeds = seed_images(random);
  for (const std::vector<std::uint8_t>& seed : seeds) ASSERT_TRUE(npu::parse_program(seed)) << hex(seed);

  int parsed_count = 0;
  int fatal_count = 0;
  for (int i = 0; i < cases; ++i) {
    const std::vector<std::uint8_t> image =
        i % 4 == 0 ? random_image(random) : mutate(seeds[random() % seeds.size()], random);
    try {
      const npu::Result<npu::ProgramBinary> parsed = npu::parse_program(image);
      if (parsed) {
        ++parsed_count;
        expect_well_formed(*parsed, image.size());
      } else {
        EXPECT_FALSE(parsed.error().message().empty()) << hex(image);
      }
    } catch (const npu::FatalError& error) {
      // Report the first few inputs in full; the count tells the rest.
      if (++fatal_count <= 3) ADD_FAILURE() << "case " << i << ": " << error.message() << "\n" << hex(image);
    }
  }
  EXPECT_EQ(fatal_count, 0);
  // The mutations keep enough inputs valid to reach the end of the reader.
  EXPECT_GT(parsed_count, cases / 20);
}

TEST(ProgramBinaryFuzz, EveryInputGivesAProgramOrAReport) { fuzz_parse_program(CASES); }

// 64 registers: the longest instruction shapes run past their word.
TEST(ProgramBinaryFuzzOnVeltrina, EveryInputGivesAProgramOrAReport) {
  ASSERT_EQ(npu::global_config().num_registers, 64u);
  fuzz_parse_program(CASES / 4);
}

// One task of up to 8 operands.
TEST(ProgramBinaryFuzzOnDunmarB0, EveryInputGivesAProgramOrAReport) {
  ASSERT_EQ(npu::global_config().num_tasks, 1u);
  fuzz_parse_program(CASES / 4);
}

}  // namespace
