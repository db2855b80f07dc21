/*
 * Runs the transpose engine on small byte arrays and compares its output and its refusals with
 * expected results for words of 8 bytes. The input is read as blocks of fetch_in_row_width ×
 * fetch_in_rows bytes, and each output row is one word holding a column of a block. engine()
 * builds the SFR block for a shape, counting() supplies bytes that rise from 1, and fatal_message
 * returns the text of a refusal. The last test asserts another MAC width than the first one, so
 * the two cannot pass under the same configuration.
 */
#include "tensor/transpose_engine/transpose_engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/fatal_message.hpp"
#include "support/walks.hpp"

namespace {

using npu::TransposeEngine;
using npu::testing::counting;
using npu::testing::fatal_message;
using Bytes = std::vector<std::uint8_t>;

// The default configuration: words of 8 bytes, a MAC row of 32 bytes and a
// transpose buffer as wide.
constexpr std::size_t WORD = 8;
constexpr std::size_t MAC_WIDTH = 32;

TransposeEngine engine(std::uint8_t row_width, std::uint8_t in_rows, std::uint8_t out_rows) {
  TransposeEngine sfr;
  sfr.fetch_in_row_width = row_width;
  sfr.fetch_in_rows = in_rows;
  sfr.fetch_out_rows = out_rows;
  return sfr;
}

// The expected bytes below are written out for these sizes; under another configuration this test
// names the cause of the other failures.
TEST(TransposeEngine, DefaultGeometryIsAssumedByTheseTests) {
  ASSERT_EQ(npu::global_config().sram_access_width, WORD);
  ASSERT_EQ(npu::global_config().mac_width, MAC_WIDTH);
  ASSERT_EQ(npu::global_config().te_buffer_width(), MAC_WIDTH);
}

TEST(TransposeEngine, TurnsInputColumnsIntoZeroPaddedOutputWords) {
  struct Case {
    const char* name;
    TransposeEngine sfr;
    Bytes input;
    Bytes output;
  };
  // In the first case the rows are 1 2, 3 4 and 5 6. Column 0 gives 1 3 5 and column 1 gives 2 4
  // 6, each padded with zeros to 8 bytes. Every further block adds its own fetch_out_rows words
  // behind those of the block before.
  const std::vector<Case> cases = {
      {"three rows of two",
       engine(2, 3, 2),
       {1, 2, 3, 4, 5, 6},
       {1, 3, 5, 0, 0, 0, 0, 0,  //
        2, 4, 6, 0, 0, 0, 0, 0}},
      {"blocks are transposed one by one", engine(2, 3, 2), counting(12), {1, 3,  5,  0, 0, 0, 0, 0,  //
                                                                           2, 4,  6,  0, 0, 0, 0, 0,  //
                                                                           7, 9,  11, 0, 0, 0, 0, 0,  //
                                                                           8, 10, 12, 0, 0, 0, 0, 0}},
      {"output rows beyond the row width are zero", engine(2, 2, 4), {1, 2, 3, 4}, {1, 3, 0, 0, 0, 0, 0, 0,  //
                                                                                    2, 4, 0, 0, 0, 0, 0, 0,  //
                                                                                    0, 0, 0, 0, 0, 0, 0, 0,  //
                                                                                    0, 0, 0, 0, 0, 0, 0, 0}},
      {"columns beyond the output rows are dropped",
       engine(4, 2, 1),
       counting(16),
       {1, 5, 0, 0, 0, 0, 0, 0,  //
        9, 13, 0, 0, 0, 0, 0, 0}},
      {"as many rows as a word is wide fill it", engine(1, 8, 1), counting(8), counting(8)},
      {"an empty input gives an empty output", engine(2, 3, 2), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(npu::run_transpose_engine(c.sfr, c.input), c.output);
  }
}

TEST(TransposeEngine, TakesRowsAsWideAsTheMacArray) {
  const Bytes input = counting(2 * MAC_WIDTH);
  // Both the row width and the number of output rows are at the largest value that the default
  // configuration accepts.
  const Bytes output = npu::run_transpose_engine(engine(MAC_WIDTH, 2, MAC_WIDTH), input);
  ASSERT_EQ(output.size(), MAC_WIDTH * WORD);
  for (std::size_t o = 0; o < MAC_WIDTH; ++o) {
    Bytes word(WORD, 0);
    word[0] = input[o];
    word[1] = input[MAC_WIDTH + o];
    EXPECT_EQ(Bytes(output.begin() + o * WORD, output.begin() + (o + 1) * WORD), word) << "output row " << o;
  }
}

TEST(TransposeEngine, FullWordBlocksGoColumnForColumnIntoOutputWords) {
  // Eight input rows fill a word, so no byte of padding is needed. The shapes take all columns,
  // drop 8 of 16, drop 4 of 16, and ask for two rows more than there are columns, which must come
  // out as zero.
  const struct { std::uint8_t row_width, out_rows; } shapes[] = {{8, 8}, {16, 8}, {16, 12}, {8, 10}};
  for (const auto& shape : shapes) {
    const std::size_t in_rows = 8;
    const std::size_t blocks = 3;
    Bytes input(blocks * shape.row_width * in_rows);
    // The step of 7 is odd, so values repeat only after 256 bytes. The largest block has 16 × 8 =
    // 128 bytes, hence no two bytes of a block are equal and a misplaced one is seen.
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<std::uint8_t>(k * 7 + 1);
    const Bytes output = npu::run_transpose_engine(engine(shape.row_width, 8, shape.out_rows), input);
    ASSERT_EQ(output.size(), blocks * shape.out_rows * WORD);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t o = 0; o < shape.out_rows; ++o) {
        for (std::size_t j = 0; j < WORD; ++j) {
          const std::uint8_t expected =
              o < shape.row_width ? input[b * shape.row_width * in_rows + j * shape.row_width + o] : 0;
          ASSERT_EQ(output[(b * shape.out_rows + o) * WORD + j], expected)
              << "width " << unsigned{shape.row_width} << ", block " << b << ", row " << o << ", byte " << j;
        }
      }
    }
  }
}

// Each rule is checked before any output exists, so an empty input is refused too.
TEST(TransposeEngine, RefusesAShapeItCannotTranspose) {
  struct Case {
    TransposeEngine sfr;
    std::size_t input_size;
    std::string message;
  };
  // The first broken rule decides the message. A width of 64 fails like a width of 3, because 32 %
  // 64 is 32 and not zero. Nine rows with no input pass the size check, as 0 % 9 is 0, and are
  // stopped by the row limit.
  const std::vector<Case> cases = {
      {engine(2, 3, 0), 6, "assertion failed: sfr.is_enabled()"},
      {engine(0, 3, 1), 6, "attempt to calculate the remainder with a divisor of zero"},
      {engine(2, 0, 1), 0, "attempt to calculate the remainder with a divisor of zero"},
      {engine(2, 3, 1), 7, "assertion failed: input.len() % input_size == 0"},
      {engine(3, 1, 1), 3, "assertion failed: mac_width % fetch_in_row_width == 0"},
      {engine(64, 1, 1), 64, "assertion failed: mac_width % fetch_in_row_width == 0"},
      {engine(1, 9, 1), 9, "assertion failed: fetch_in_rows <= sram_access_width"},
      {engine(1, 9, 1), 0, "assertion failed: fetch_in_rows <= sram_access_width"},
      {engine(1, 1, 33), 1, "assertion failed: fetch_out_rows <= te_buffer_width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Bytes input = counting(c.input_size);
    EXPECT_EQ(fatal_message([&] { npu::run_transpose_engine(c.sfr, input); }), c.message);
  }
}

// On this architecture the buffer is int_acc_width (32) bytes wide while the
// MAC row is 64 bytes: the buffer, not the MAC row, bounds both a row and the
// number of output rows.
TEST(TransposeEngineOnVeltrina, IsBoundedByTheBufferWidthNotTheMacWidth) {
  ASSERT_EQ(npu::global_config().mac_width, 64u);
  ASSERT_EQ(npu::global_config().te_buffer_width(), 32u);
  // A width of 64 divides the MAC width of 64, so it passes the check that stops it in the default
  // configuration and fails only when the row is put into the 32-byte buffer.
  EXPECT_EQ(fatal_message([] { npu::run_transpose_engine(engine(64, 1, 1), counting(64)); }),
            "range end index 64 out of range for slice of length 32");
  EXPECT_EQ(fatal_message([] { npu::run_transpose_engine(engine(32, 1, 33), counting(32)); }),
            "assertion failed: fetch_out_rows <= te_buffer_width");
  const Bytes output = npu::run_transpose_engine(engine(32, 1, 32), counting(32));
  ASSERT_EQ(output.size(), 32 * WORD);
  // With one input row each output word holds a single byte; the last one is 32 because counting
  // starts at 1.
  EXPECT_EQ(Bytes(output.end() - WORD, output.end()), (Bytes{32, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
