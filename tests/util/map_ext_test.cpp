/*
 * Checks the hash used for map keys and the lookups that return an error for a missing key. PeId
 * shows what a key type supplies: equality for the map, fx_hash_key for the hash and debug_fmt for
 * the error text.
 */
#include "util/map_ext.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Shaped like the PE id of the instruction set.
struct PeId {
  std::uint8_t raw;
  bool operator==(const PeId&) const = default;
};
void debug_fmt(npu::DebugOut& out, const PeId& id) { out.debug_tuple("PeId").field(id.raw).finish(); }
std::uint64_t fx_hash_key(const PeId& id) { return id.raw; }

TEST(FxHash, MultipliesTheKeyWordWrapping) {
  const npu::FxHash hash;
  EXPECT_EQ(hash(std::uint16_t{0}), 0u);
  // Key 1 gives the multiplier itself. Key 3 still fits in 64 bits, while key 7 already wraps
  // modulo 2^64.
  EXPECT_EQ(hash(std::uint16_t{1}), 0x517cc1b727220a95u);
  EXPECT_EQ(hash(std::uint16_t{7}), 0x3a694c0211ee4a13u);
  EXPECT_EQ(hash(std::uint16_t{0xFFFF}), 0x703a656ae372f56bu);
  EXPECT_EQ(hash(PeId{3}), 0xf476452575661fbfu);
}

TEST(MapExt, FindsPresentEntriesAndLetsThemBeChanged) {
  npu::FxHashMap<std::uint16_t, std::string> queues{{7, "seven"}};
  auto found = npu::try_get(queues, 7);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), "seven");

  auto entry = npu::try_get_mut(queues, 7);
  ASSERT_TRUE(entry.has_value());
  // The entry refers to the stored value, so the change shows in the map.
  entry->get() = "changed";
  EXPECT_EQ(queues.at(7), "changed");
}

TEST(MapExt, MissingKeyIsReportedWithItsDebugFormAndAddsNothing) {
  npu::FxHashMap<std::uint16_t, int> queues;
  auto by_queue = npu::try_get(queues, 7);
  ASSERT_FALSE(by_queue.has_value());
  EXPECT_EQ(by_queue.error().message(), "no element exists for 7");
  EXPECT_FALSE(npu::try_get_mut(queues, 7).has_value());
  // Unlike operator[], neither failed lookup inserts a default value.
  EXPECT_TRUE(queues.empty());

  npu::FxHashMap<PeId, int> rings{{PeId{1}, 10}};
  auto by_pe = npu::try_get_mut(rings, PeId{3});
  ASSERT_FALSE(by_pe.has_value());
  EXPECT_EQ(by_pe.error().message(), "no element exists for PeId(3)");
  EXPECT_EQ(npu::try_get(rings, PeId{1})->get(), 10);
  EXPECT_EQ(rings.size(), 1u);
}

}  // namespace
