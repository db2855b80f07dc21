// The tensor DMA against its definition, piece by piece, over many random
// walks: a load reads every DRAM piece of a network in walk order, each its
// own access, and then writes every element in walk order; a store reads
// every network's chunk element by element and then writes, for every DRAM
// address, every network's piece. Walks with gaps, descending and repeated
// rows, overlapping networks, rows past the backed part of a slice or
// beyond the last slice, misaligned and negative addresses, DRAM that holds
// only part of a load and DRAM that refuses part of one: the SRAM, the DRAM
// and the outcome (done, the report, the fatal error) are the definition's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "flat_dram.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/values/dram_address.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/load.hpp"
#include "tensor/tensor_dma/store.hpp"
#include "util/fatal.hpp"

namespace npu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FlatDram;

// How a transfer ended: "" when it was done, else "report: " or "fatal: "
// and the message.
template <class Body>
std::string outcome_of(Body&& body) {
  try {
    Result<void> done = body();
    return done ? "" : "report: " + done.error().message();
  } catch (const FatalError& error) {
    return "fatal: " + error.message();
  }
}

// The addresses of a walk moved by `offset`, in walk order; a negative one
// is fatal when reached, as the hardware meets it.
template <class Base>
class Addresses {
 public:
  Addresses(const Sequencer<Base>& sequence, std::uint64_t offset)
      : generator_(make_address_generator(std::span<const Limit>(sequence.limits), sequence.indexer.strides,
                                          static_cast<std::int64_t>(sequence.indexer.base))),
        offset_(offset) {}
  std::optional<std::uint64_t> next() {
    const std::optional<std::int64_t> generated = generator_.next();
    if (!generated) return std::nullopt;
    return static_cast<std::uint64_t>(wrap_generated_address(*generated, 0)) + offset_;
  }

 private:
  StridedAddressGenerator<std::int32_t> generator_;
  std::uint64_t offset_;
};

Result<void> load_by_definition(const LoadTensor& record, PeDataMemory& sram, FlatDram& dram) {
  const Config& config = global_config();
  for (std::uint64_t network = 0; network < record.network; ++network) {
    Bytes bytes;
    Addresses<std::uint64_t> sources(record.read, network * record.network_dram_offset);
    while (const std::optional<std::uint64_t> address = sources.next()) {
      Result<DramAddress> checked = into_report(DramAddress::try_from(*address));
      if (!checked) return std::unexpected(checked.error());
      Bytes piece(config.size_dram_bulk);
      if (Result<void> read = dram.read_into(*address, std::span<std::uint8_t>(piece)); !read) {
        return std::unexpected(std::move(read.error()).context("failed to load memory"));
      }
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    Addresses<std::uint32_t> targets(record.write, network * record.network_sram_offset);
    for (std::size_t at = 0; const std::optional<std::uint64_t> address = targets.next(); at += config.mac_width) {
      const std::span<const std::uint8_t> element = std::span<const std::uint8_t>(bytes).subspan(at, config.mac_width);
      if (Result<void> written = sram.write(*address, element); !written) return written;
    }
  }
  return {};
}

Result<void> store_by_definition(const StoreTensor& record, const PeDataMemory& sram, FlatDram& dram) {
  const Config& config = global_config();
  std::vector<Bytes> chunks(record.network);
  for (std::uint64_t network = 0; network < record.network; ++network) {
    Addresses<std::uint32_t> sources(record.read, network * record.network_sram_offset);
    while (const std::optional<std::uint64_t> address = sources.next()) {
      Result<Bytes> element = sram.read(*address, config.mac_width);
      if (!element) return std::unexpected(element.error());
      chunks[network].insert(chunks[network].end(), element->begin(), element->end());
    }
  }
  Addresses<std::uint64_t> targets(record.write, 0);
  for (std::size_t at = 0; const std::optional<std::uint64_t> address = targets.next(); at += config.size_dram_bulk) {
    for (std::uint64_t network = 0; network < record.network; ++network) {
      const std::uint64_t piece_address = *address + network * record.network_dram_offset;
      Result<DramAddress> checked = into_report(DramAddress::try_from(piece_address));
      if (!checked) return std::unexpected(checked.error());
      const std::span<const std::uint8_t> piece =
          std::span<const std::uint8_t>(chunks[network]).subspan(at, config.size_dram_bulk);
      if (Result<void> written = dram.write(piece_address, piece); !written) return written;
    }
  }
  return {};
}

// The slices that the walks below reach: the first 24 (four networks two
// slices apart, rows a slice apart, offsets past the backed part of a
// window that land in later slices) and the last two; in each, the first
// and the last EDGE bytes.
constexpr std::size_t EDGE = 16 * 1024;

std::vector<std::uint64_t> reached_slices() {
  const std::uint64_t slices = global_config().num_slices;
  std::vector<std::uint64_t> reached;
  for (std::uint64_t slice = 0; slice < slices; ++slice) {
    if (slice < 24 || slice + 2 >= slices) reached.push_back(slice);
  }
  return reached;
}

std::span<const std::uint8_t> slice_bytes(const PeDataMemory& sram, std::uint64_t slice) {
  const std::uint64_t size = global_config().size_actual_sram_slice;
  return sram.store().subspan(static_cast<std::size_t>(slice * size), static_cast<std::size_t>(size));
}

// Whether the reached parts of both SRAMs hold the same bytes.
bool same_where_reached(const PeDataMemory& sram, const PeDataMemory& expected) {
  for (const std::uint64_t slice : reached_slices()) {
    const std::span<const std::uint8_t> got = slice_bytes(sram, slice);
    const std::span<const std::uint8_t> want = slice_bytes(expected, slice);
    if (!std::equal(got.begin(), got.begin() + EDGE, want.begin()) ||
        !std::equal(got.end() - EDGE, got.end(), want.end() - EDGE)) {
      return false;
    }
  }
  return true;
}

// A small linear congruential generator, as the commit sequencer's test has.
class Dice {
 public:
  explicit Dice(std::uint32_t seed) : seed_(seed) {}
  std::uint64_t roll(std::uint64_t bound) {
    seed_ = seed_ * 1103515245u + 12345u;
    return (seed_ >> 8) % bound;
  }
  template <class T>
  T pick(std::initializer_list<T> choices) {
    return *(choices.begin() + roll(choices.size()));
  }

 private:
  std::uint32_t seed_;
};

// A factor of `count` among the small ones, else 1.
std::uint64_t small_factor(Dice& dice, std::uint64_t count) {
  const std::uint64_t factor = dice.pick<std::uint64_t>({1, 1, 2, 3, 4});
  return count % factor == 0 ? factor : 1;
}

// Walks of both sides moving the same bytes, and the networks.
struct RandomTransfer {
  Sequencer<std::uint64_t> dram;
  Sequencer<std::uint32_t> sram;
  std::uint32_t networks;
  std::uint32_t network_dram_offset;
  std::uint32_t network_sram_offset;
};

RandomTransfer random_transfer(Dice& dice) {
  const Config& config = global_config();
  const std::uint64_t bulk = config.size_dram_bulk;
  const std::uint64_t mac = config.mac_width;
  const std::uint64_t window = config.size_sram_slice_address_space;
  const std::uint64_t total = std::lcm(bulk, mac) * (1 + dice.roll(12));
  RandomTransfer t;
  // DRAM: rows of p0 pieces, p1 rows, p2 times over.
  const std::uint64_t pieces = total / bulk;
  const std::uint64_t p2 = small_factor(dice, pieces);
  const std::uint64_t p1 = small_factor(dice, pieces / p2);
  const std::uint64_t p0 = pieces / p2 / p1;
  const auto row = static_cast<std::int64_t>(p0 * bulk);
  const auto piece = static_cast<std::int64_t>(bulk);
  const auto dram_step = [&] {
    return dice.pick<std::int64_t>({row, row, row + 2 * piece, -row, 0, piece, row + piece / 2});
  };
  t.dram.limits = {static_cast<Limit>(p0), static_cast<Limit>(p1), static_cast<Limit>(p2), 1, 1, 1, 1, 1};
  t.dram.indexer.strides = {static_cast<std::int32_t>(bulk),
                            static_cast<std::int32_t>(dram_step()),
                            static_cast<std::int32_t>(dram_step()),
                            0,
                            0,
                            0,
                            0,
                            0};
  t.dram.indexer.base = bulk * dice.roll(96) + (dice.roll(12) == 0 ? bulk / 2 : 0);
  // SRAM: rows of q0 elements, q1 rows.
  const std::uint64_t elements = total / mac;
  const std::uint64_t q1 = small_factor(dice, elements);
  const std::uint64_t q0 = elements / q1;
  const auto line = static_cast<std::int64_t>(q0 * mac);
  const auto element = static_cast<std::int64_t>(mac);
  t.sram.limits = {static_cast<Limit>(q0), static_cast<Limit>(q1), 1, 1, 1, 1, 1, 1};
  t.sram.indexer.strides = {static_cast<std::int32_t>(mac),
                            static_cast<std::int32_t>(dice.pick<std::int64_t>(
                                {line, line, line + element, -line, 0, static_cast<std::int64_t>(window)})),
                            0,
                            0,
                            0,
                            0,
                            0,
                            0};
  const std::uint64_t slice = dice.pick<std::uint64_t>({0, 0, 1, config.num_slices - 1});
  const std::uint64_t offset = dice.pick<std::uint64_t>(
      {0, mac * dice.roll(64), config.size_actual_sram_slice - mac * (1 + dice.roll(8)), window - mac});
  t.sram.indexer.base = static_cast<std::uint32_t>(slice * window + offset);
  t.networks = static_cast<std::uint32_t>(1 + dice.roll(4));
  t.network_dram_offset =
      static_cast<std::uint32_t>(dice.pick<std::uint64_t>({total, total, total + 3 * bulk, bulk, 0, total + bulk / 2}));
  t.network_sram_offset = static_cast<std::uint32_t>(dice.pick<std::uint64_t>({window, window, mac, 0, 2 * window}));
  return t;
}

constexpr int ROUNDS = 400;

TEST(TensorDmaReference, ALoadEndsAsItsPieceByPieceDefinition) {
  Dice dice(20251);
  int done = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const RandomTransfer t = random_transfer(dice);
    const LoadTensor record =
        LoadTensor::create(t.dram, t.sram, t.networks, t.network_sram_offset, t.network_dram_offset, 0);
    // DRAM holds a part of what the load reads, or all of it, and may refuse a part.
    FlatDram dram;
    dram.bytes.resize(global_config().size_dram_bulk * dice.pick<std::uint64_t>({0, 40, 400, 4000}));
    for (std::size_t k = 0; k < dram.bytes.size(); ++k) dram.bytes[k] = static_cast<std::uint8_t>(k * 7 + 1);
    if (dice.roll(5) == 0) dram.refused_from = global_config().size_dram_bulk * (1 + dice.roll(300));
    FlatDram expected_dram = dram;
    PeDataMemory sram;
    PeDataMemory expected_sram;
    const std::string expected = outcome_of([&] { return load_by_definition(record, expected_sram, expected_dram); });
    const std::string outcome = outcome_of([&] { return load_tensor(record, sram, dram); });
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << expected);
    if (expected.starts_with("report: failed to load memory")) {
      // The run that holds the refused piece is refused from its first piece on.
      ASSERT_TRUE(outcome.starts_with("report: failed to load memory, address: ")) << outcome;
    } else {
      ASSERT_EQ(outcome, expected);
    }
    ASSERT_EQ(dram.bytes, expected_dram.bytes);
    ASSERT_EQ(dram.lengthening_reads, expected_dram.lengthening_reads);
    ASSERT_TRUE(same_where_reached(sram, expected_sram));
    done += expected.empty();
  }
  // Both the transfers that are done and those that fail are many.
  EXPECT_GT(done, ROUNDS / 4);
  EXPECT_LT(done, ROUNDS - ROUNDS / 8);
}

// DRAM here never refuses: a store writes each run in one access, all of
// it or, as the device's store out of memory, none of it.
TEST(TensorDmaReference, AStoreEndsAsItsPieceByPieceDefinition) {
  Dice dice(7321);
  int done = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const RandomTransfer t = random_transfer(dice);
    const StoreTensor record =
        StoreTensor::create(t.sram, t.dram, t.networks, t.network_sram_offset, t.network_dram_offset, 0);
    PeDataMemory sram;
    const std::span<std::uint8_t> store = sram.store();
    for (const std::uint64_t slice : reached_slices()) {
      const std::uint64_t size = global_config().size_actual_sram_slice;
      const auto first = static_cast<std::size_t>(slice * size);
      for (std::size_t k = 0; k < EDGE; ++k) {
        store[first + k] = static_cast<std::uint8_t>(slice * 31 + k);
        store[first + size - 1 - k] = static_cast<std::uint8_t>(slice * 17 + k);
      }
    }
    FlatDram dram;
    dram.bytes.resize(global_config().size_dram_bulk * dice.pick<std::uint64_t>({0, 40, 4000}), 0xEE);
    FlatDram expected_dram = dram;
    const std::string expected = outcome_of([&] { return store_by_definition(record, sram, expected_dram); });
    const std::string outcome = outcome_of([&] { return store_tensor(record, sram, dram); });
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << expected);
    ASSERT_EQ(outcome, expected);
    ASSERT_EQ(dram.bytes, expected_dram.bytes);
    done += expected.empty();
  }
  EXPECT_GT(done, ROUNDS / 4);
  EXPECT_LT(done, ROUNDS - ROUNDS / 8);
}

}  // namespace
}  // namespace npu
