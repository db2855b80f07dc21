#include "tensor/transpose_engine/transpose_engine.hpp"

#include <algorithm>
#include <cstddef>

#include "config/config.hpp"
#include "isa/sfr_accessors.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

std::vector<std::uint8_t> run_transpose_engine(const TransposeEngine& sfr, std::span<const std::uint8_t> input) {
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
  std::vector<std::uint8_t> output(checked_mul(blocks, out_block_size));
  const std::size_t columns = std::min(row_width, out_rows);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* in_block = input.data() + b * block_size;
    std::uint8_t* out_block = output.data() + b * out_block_size;
    for (std::size_t r = 0; r < in_rows; ++r) {
      for (std::size_t c = 0; c < columns; ++c) out_block[c * access_width + r] = in_block[r * row_width + c];
    }
  }
  return output;
}

}  // namespace npu
