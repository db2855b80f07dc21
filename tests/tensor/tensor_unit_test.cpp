// The tensor-unit state of a task: one SFR image per slice and the tensor-DMA
// block, all zero whenever a task's unit is built.

#include "tensor/tensor_unit.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "config/config.hpp"
#include "isa/indexes.hpp"
#include "isa/register_map.hpp"

namespace npu {
namespace {

SfrIndex sfr(std::uint16_t word) { return *SfrIndex::try_from(std::uint64_t{word}); }

void expect_fresh(const TensorUnit& unit) {
  ASSERT_EQ(unit.register_maps().size(), global_config().num_slices);
  for (const RegisterMap& map : unit.register_maps()) EXPECT_EQ(map, RegisterMap::clear());
  EXPECT_EQ(unit.tensor_dma(), TensorDMARegisterMap{});
  EXPECT_EQ(unit.register_maps().front().vector_engine_data, VectorEngineData::zeroed());
}

TEST(TensorUnit, StartsWithAZeroImagePerSlice) { expect_fresh(TensorUnit()); }

TEST(TensorUnit, ANewUnitKeepsNothingOfAnEarlierOne) {
  TensorUnit earlier;
  RegisterMap::set_word(earlier.register_maps(), sfr(5), 0xDEADBEEF);
  earlier.tensor_dma().enabled_data_memory_network = 3;
  ASSERT_NE(earlier.register_maps().back(), RegisterMap::clear());
  expect_fresh(TensorUnit());
}

TEST(TensorUnit, SlicesHoldImagesOfTheirOwn) {
  TensorUnit unit;
  RegisterMap::set_word(unit.register_maps().subspan(2, 1), sfr(7), 0x12345678);
  for (std::size_t slice = 0; slice < unit.register_maps().size(); ++slice) {
    EXPECT_EQ(unit.register_maps()[slice] == RegisterMap::clear(), slice != 2) << slice;
  }
}

TEST(TensorUnitOnVeltrina, HasOneImagePerSliceOfTheConfiguration) {
  ASSERT_EQ(global_config().architecture(), Architecture::Veltrina);
  expect_fresh(TensorUnit());
}

}  // namespace
}  // namespace npu
