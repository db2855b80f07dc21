// The vector engine's views of its SFR block: the io_mode and the numbering
// of its functional units.

#include "tensor/vector_engine/vector_engine_sfr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "support/fatal_message.hpp"

namespace {

using npu::testing::fatal_message;

// The codes sit on both sides of the edge between 3 and 4, and 8 is the first one refused.
// is_binary_mode fails with the same message as io_mode instead of answering false.
TEST(VectorEngineIoMode, BinaryFromFourToSevenEightAndAboveFatal) {
  struct Case {
    std::uint8_t code;
    bool binary;
  } cases[] = {{0, false}, {3, false}, {4, true}, {7, true}};
  npu::VectorEngine ve;
  for (const Case& c : cases) {
    ve.io_mode = c.code;
    EXPECT_EQ(npu::io_mode(ve), static_cast<npu::VeIoMode>(c.code));
    EXPECT_EQ(npu::is_binary_mode(ve), c.binary) << unsigned{c.code};
  }
  ve.io_mode = 8;
  EXPECT_EQ(fatal_message([&] { (void)npu::io_mode(ve); }), "invalid ve inout mode:8");
  EXPECT_EQ(fatal_message([&] { (void)npu::is_binary_mode(ve); }), "invalid ve inout mode:8");
}

TEST(VeFunctionalUnit, NumbersTheSixUnits) {
  // from_index returns an optional, dereferenced here without a test because 0 to 5 must all be
  // accepted. The way back through index() shows that no two numbers share a unit.
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(npu::VeFunctionalUnit::from_index(i)->index(), i);
  EXPECT_EQ(npu::VeFunctionalUnit::from_index(6), std::nullopt);
}

}  // namespace
