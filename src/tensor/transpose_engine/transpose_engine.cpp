#include "tensor/transpose_engine/transpose_engine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "config/config.hpp"
#include "tensor/transpose_engine/transpose_engine_sfr.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

// The word-at-a-time transposition reads rows as little-endian words.
static_assert(std::endian::native == std::endian::little);

namespace npu {

namespace {

// The 8 x 8 byte matrix of eight little-endian rows, transposed in place by
// swapping ever smaller blocks: the two off-diagonal 4 x 4 blocks, then the
// 2 x 2 blocks inside each, then single bytes.
void transpose_8x8(std::array<std::uint64_t, 8>& rows) {
  for (std::size_t r = 0; r < 4; ++r) {
    const std::uint64_t a = rows[r];
    const std::uint64_t b = rows[r + 4];
    rows[r] = (a & 0x00000000FFFFFFFFull) | (b << 32);
    rows[r + 4] = (a >> 32) | (b & 0xFFFFFFFF00000000ull);
  }
  constexpr std::uint64_t PAIRS = 0x0000FFFF0000FFFFull;
  for (const std::size_t r : {0, 1, 4, 5}) {
    const std::uint64_t a = rows[r];
    const std::uint64_t b = rows[r + 2];
    rows[r] = (a & PAIRS) | ((b & PAIRS) << 16);
    rows[r + 2] = ((a >> 16) & PAIRS) | (b & ~PAIRS);
  }
  constexpr std::uint64_t BYTES = 0x00FF00FF00FF00FFull;
  for (const std::size_t r : {0, 2, 4, 6}) {
    const std::uint64_t a = rows[r];
    const std::uint64_t b = rows[r + 1];
    rows[r] = (a & BYTES) | ((b & BYTES) << 8);
    rows[r + 1] = ((a >> 8) & BYTES) | (b & ~BYTES);
  }
}

}  // namespace

std::vector<std::uint8_t> run_transpose_engine(const TransposeEngine& sfr, std::span<const std::uint8_t> input) {
  FlatBuffer<std::uint8_t> output;
  run_transpose_engine(sfr, input, output);
  return std::vector<std::uint8_t>(output.begin(), output.end());
}

void run_transpose_engine(const TransposeEngine& sfr, std::span<const std::uint8_t> input,
                          FlatBuffer<std::uint8_t>& output) {
  assert_that(is_enabled(sfr), "sfr.is_enabled()");
  const Config& config = global_config();
  const std::size_t row_width = sfr.fetch_in_row_width;
  const std::size_t in_rows = sfr.fetch_in_rows;
  const std::size_t out_rows = sfr.fetch_out_rows;
  const std::size_t access_width = config.sram_access_width;
  const std::size_t buffer_width = config.te_buffer_width();

  const std::size_t block_size = input_size(sfr);
  assert_that(checked_rem(input.size(), block_size) == 0, "input.len() % input_size == 0");
  const std::size_t blocks = input.size() / block_size;
  assert_that(checked_rem(std::size_t{config.mac_width}, row_width) == 0, "mac_width % fetch_in_row_width == 0");
  // The buffer has sram_access_width rows of te_buffer_width bytes: each input
  // row goes into a buffer row, and each output row is one buffer column.
  assert_that(in_rows <= access_width, "fetch_in_rows <= sram_access_width");
  assert_that(out_rows <= buffer_width, "fetch_out_rows <= te_buffer_width");
  if (row_width > buffer_width) {
    fatal("range end index {} out of range for slice of length {}", row_width, buffer_width);
  }

  const std::size_t out_block_size = checked_mul(out_rows, access_width);
  // Zero-filled: the buffer's bytes beyond the input rows and columns are
  // zero, so every output byte the loop below does not reach is too.
  const std::size_t output_size = checked_mul(blocks, out_block_size);
  const std::size_t columns = std::min(row_width, out_rows);
  // Eight rows of eight bytes into eight words of eight: the common shape,
  // done a word at a time.
  const bool square_bytes = in_rows == 8 && access_width == 8 && columns == 8;
  if (square_bytes && out_rows == 8) {
    output.resize(output_size);  // every byte is written below
  } else {
    output.assign(output_size, 0);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* in_block = input.data() + b * block_size;
    std::uint8_t* out_block = output.data() + b * out_block_size;
    if (square_bytes) {
      std::array<std::uint64_t, 8> rows;
      for (std::size_t r = 0; r < 8; ++r) std::memcpy(&rows[r], in_block + r * row_width, 8);
      transpose_8x8(rows);
      std::memcpy(out_block, rows.data(), sizeof(rows));
      continue;
    }
    for (std::size_t r = 0; r < in_rows; ++r) {
      for (std::size_t c = 0; c < columns; ++c) out_block[c * access_width + r] = in_block[r * row_width + c];
    }
  }
}

}  // namespace npu
