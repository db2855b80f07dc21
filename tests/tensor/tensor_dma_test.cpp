// The tensor DMA's runs and rows, checked against the piece-by-piece order
// of the hardware on a set of walks that each take a path of their own, and
// the DRAM accesses and SRAM records a load makes under a trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "flat_dram.hpp"
#include "isa/sfr/address_generation.hpp"
#include "support/captured_trace.hpp"
#include "support/walks.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/load.hpp"
#include "tensor/tensor_dma/store.hpp"
#include "util/trace.hpp"

namespace npu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FlatDram;
using testing::run_traced;

using testing::counting;
using testing::walk;

// The addresses of a walk, as the hardware visits them.
template <class Base>
std::vector<std::uint64_t> addresses_of(const Sequencer<Base>& sequence) {
  // The networks' offsets are not in these addresses, so a caller adds network times offset to
  // each one. The cast to unsigned takes negative addresses as they come, without wrapping them
  // into range, so the walks used here must stay at or above zero.
  auto generator = make_address_generator(std::span<const Limit>(sequence.limits), sequence.indexer.strides,
                                          static_cast<std::int64_t>(sequence.indexer.base));
  std::vector<std::uint64_t> addresses;
  while (const std::optional<std::int64_t> address = generator.next()) {
    addresses.push_back(static_cast<std::uint64_t>(*address));
  }
  return addresses;
}

// Sets the bytes alone and leaves the other settings of the DRAM at their defaults.
FlatDram dram_with(const Bytes& bytes) {
  FlatDram dram;
  dram.bytes = bytes;
  return dram;
}

// A tensor transfer of `networks` networks, each walk's first stride the element step.
struct TensorCase {
  const char* name;
  Sequencer<std::uint64_t> dram;
  Sequencer<std::uint32_t> sram;
  std::uint32_t networks;
  // Network n works at the walk's addresses plus n times these offsets. They are 64 bits wide here
  // and narrowed to 32 when a record is created, so a case must keep them within that range.
  std::uint64_t network_dram_offset;
  std::uint64_t network_sram_offset;
};

// Cases for the configured geometry: one run; adjacent networks that meet
// in one run; networks whose pieces overlap, so that their order decides
// the result; rows with gaps, descending rows, rows read twice; SRAM rows
// that run past the backed part of a slice.
std::vector<TensorCase> tensor_cases() {
  const Config& config = global_config();
  const std::uint64_t bulk = config.size_dram_bulk;
  const std::uint64_t mac = config.mac_width;
  // The divisions leave no remainder because the byte counts passed in are multiples of `row`,
  // which is a multiple of both sizes.
  const auto pieces = [bulk](std::uint64_t bytes) { return static_cast<Limit>(bytes / bulk); };
  const auto elements = [mac](std::uint64_t bytes) { return static_cast<Limit>(bytes / mac); };
  // For a descending walk the unsigned `-row` wraps modulo 2^64, and the narrowing to 32 bits
  // gives back the negative stride.
  const auto step = [](std::uint64_t bytes) { return static_cast<std::int32_t>(bytes); };
  // Twice the common multiple gives a row at least two pieces and two elements. With pieces of 32
  // bytes and elements of 8, say, a row is 64 bytes: 2 pieces or 8 elements.
  const std::uint64_t row = std::lcm(bulk, mac) * 2;
  const std::uint64_t window = config.size_sram_slice_address_space;
  // Half of a row starting here lies inside the backed part and the other half past its end.
  const std::uint32_t near_end = static_cast<std::uint32_t>(config.size_actual_sram_slice - row / 2);
  // Both walks of a case must cover the same number of bytes: the rows read twice are 2 rows times
  // 2 passes, matched by 4 rows in SRAM. The descending rows start at 4096 + 4 * row and end with
  // the one at 4096 + row. With gaps, a network's last row ends 7 rows after its start, so an
  // offset of 9 rows keeps the two networks apart.
  return {
      {"one run", walk<std::uint64_t>(4096, {pieces(4 * row)}, {step(bulk)}),
       walk<std::uint32_t>(0, {elements(4 * row)}, {step(mac)}), 1, 0, 0},
      {"adjacent networks", walk<std::uint64_t>(4096, {pieces(row)}, {step(bulk)}),
       walk<std::uint32_t>(0, {elements(row)}, {step(mac)}), 4, row, window},
      {"overlapping networks", walk<std::uint64_t>(4096, {pieces(row)}, {step(bulk)}),
       walk<std::uint32_t>(0, {elements(row)}, {step(mac)}), 4, bulk, window},
      {"rows with gaps", walk<std::uint64_t>(4096, {pieces(row), 3}, {step(bulk), step(3 * row)}),
       walk<std::uint32_t>(64, {elements(row), 3}, {step(mac), step(2 * row)}), 2, 9 * row, window},
      {"descending rows", walk<std::uint64_t>(4096 + 4 * row, {pieces(row), 4}, {step(bulk), step(-row)}),
       walk<std::uint32_t>(0, {elements(row), 4}, {step(mac), step(row)}), 1, 0, 0},
      {"rows read twice", walk<std::uint64_t>(4096, {pieces(row), 2, 2}, {step(bulk), step(row), 0}),
       walk<std::uint32_t>(0, {elements(4 * row)}, {step(mac)}), 2, 2 * row, window},
      {"past the backed part", walk<std::uint64_t>(4096, {pieces(row)}, {step(bulk)}),
       walk<std::uint32_t>(near_end, {elements(row)}, {step(mac)}), 2, row, window},
  };
}

class TensorDma : public ::testing::Test {
 protected:
  // Must stay the first member, since the ones below are initialized from it in order of
  // declaration.
  const Config& config_ = global_config();
  const std::uint64_t bulk_ = config_.size_dram_bulk;
  const std::uint64_t mac_ = config_.mac_width;
  const std::uint64_t window_ = config_.size_sram_slice_address_space;
};

TEST_F(TensorDma, LoadFillsSramAsPieceAfterPieceWould) {
  for (const TensorCase& c : tensor_cases()) {
    SCOPED_TRACE(c.name);
    // Has to reach past the last byte of each case's DRAM walk, as the iterators below are not
    // checked against its end.
    const Bytes held = counting(64 * 1024, 3);
    const std::vector<std::uint64_t> sources = addresses_of(c.dram);
    const std::vector<std::uint64_t> targets = addresses_of(c.sram);
    PeDataMemory expected;
    for (std::uint64_t network = 0; network < c.networks; ++network) {
      Bytes bytes;
      for (const std::uint64_t source : sources) {
        const auto piece = held.begin() + static_cast<std::ptrdiff_t>(source + network * c.network_dram_offset);
        bytes.insert(bytes.end(), piece, piece + static_cast<std::ptrdiff_t>(bulk_));
      }
      // Element k takes the bytes from k * mac_ on, wherever the pieces they came from began or
      // ended.
      for (std::size_t k = 0; k < targets.size(); ++k) {
        const std::span<const std::uint8_t> element = std::span<const std::uint8_t>(bytes).subspan(k * mac_, mac_);
        ASSERT_TRUE(expected.write(targets[k] + network * c.network_sram_offset, element));
      }
    }
    FlatDram dram = dram_with(held);
    PeDataMemory sram;
    // The SRAM offset comes before the DRAM offset, although the walks are passed the other way
    // round. Both offsets have the same type, so the compiler would not notice a swap.
    const LoadTensor record =
        LoadTensor::create(c.dram, c.sram, c.networks, static_cast<std::uint32_t>(c.network_sram_offset),
                           static_cast<std::uint32_t>(c.network_dram_offset), 0);
    ASSERT_TRUE(load_tensor(record, sram, dram));
    // Comparing the whole store also catches bytes written outside the targets.
    EXPECT_TRUE(std::ranges::equal(sram.store(), expected.store()));
    EXPECT_EQ(dram.bytes, held);
  }
}

TEST_F(TensorDma, StoreLeavesDramAsPieceAfterPieceWould) {
  for (const TensorCase& c : tensor_cases()) {
    SCOPED_TRACE(c.name);
    PeDataMemory sram;
    const Bytes pattern = counting(mac_, 7);
    // Four slices serve the cases with four networks a window apart. The first two bytes name the
    // slice and the element, so the element at 3 * mac_ in slice 2 starts with 2, 3 and a mix-up
    // shows in DRAM.
    for (std::uint64_t slice = 0; slice < 4; ++slice) {
      for (std::uint64_t at = 0; at < 64 * mac_; at += mac_) {
        Bytes element = pattern;
        element[0] = static_cast<std::uint8_t>(slice);
        element[1] = static_cast<std::uint8_t>(at / mac_);
        ASSERT_TRUE(sram.write(slice * window_ + at, element));
      }
    }
    const std::uint64_t near_end = config_.size_actual_sram_slice - 2 * mac_;
    // Four elements that straddle the end of the first slice's backed part, two on each side, give
    // the rows that run past it something to read.
    ASSERT_TRUE(sram.write(near_end, counting(4 * mac_, 50)));
    FlatDram dram = dram_with(counting(64 * 1024, 5));
    // The hardware's order: for every DRAM address, every network's piece.
    FlatDram expected = dram_with(counting(64 * 1024, 5));
    const std::vector<std::uint64_t> sources = addresses_of(c.sram);
    const std::vector<std::uint64_t> targets = addresses_of(c.dram);
    std::vector<Bytes> chunks(c.networks);
    for (std::uint64_t network = 0; network < c.networks; ++network) {
      for (const std::uint64_t source : sources) {
        const Bytes element = sram.read(source + network * c.network_sram_offset, mac_).value();
        chunks[network].insert(chunks[network].end(), element.begin(), element.end());
      }
    }
    // The nesting decides overlaps. With networks one piece apart, network 1's first piece and
    // network 0's second share an address; network 0 writes it later, at j = 1, and wins. With the
    // loops exchanged, network 1 would win.
    for (std::size_t j = 0; j < targets.size(); ++j) {
      for (std::uint64_t network = 0; network < c.networks; ++network) {
        const std::span<const std::uint8_t> piece =
            std::span<const std::uint8_t>(chunks[network]).subspan(j * bulk_, bulk_);
        ASSERT_TRUE(expected.write(targets[j] + network * c.network_dram_offset, piece));
      }
    }
    const StoreTensor record =
        StoreTensor::create(c.sram, c.dram, c.networks, static_cast<std::uint32_t>(c.network_sram_offset),
                            static_cast<std::uint32_t>(c.network_dram_offset), 0);
    ASSERT_TRUE(store_tensor(record, sram, dram));
    // The comparison covers the length too, so a store that lengthened DRAM differently would
    // fail.
    EXPECT_EQ(dram.bytes, expected.bytes);
  }
}

TEST(TensorDmaTrace, ALoadReadsEachPieceBeyondWhatDramHoldsOnItsOwnAndRecordsEveryElement) {
  const testing::ChildResult child = run_traced([] {
    const Config& config = global_config();
    const std::uint64_t bulk = config.size_dram_bulk;
    const std::uint64_t mac = config.mac_width;
    // DRAM holds 3 pieces; the load reads 8 from the first on.
    FlatDram dram = dram_with(Bytes(3 * bulk, 1));
    // Rounded up to whole elements: exactly 8 pieces if `mac` divides 8 * bulk, otherwise more.
    // The counts are therefore printed for the parent to read rather than assumed there.
    const std::uint64_t bytes = std::lcm(8 * bulk, mac);
    PeDataMemory sram;
    const LoadTensor record = LoadTensor::create(
        walk<std::uint64_t>(0, {static_cast<Limit>(bytes / bulk)}, {static_cast<std::int32_t>(bulk)}),
        walk<std::uint32_t>(0, {static_cast<Limit>(bytes / mac)}, {static_cast<std::int32_t>(mac)}), 1, 0, 0, 0);
    NPU_INFO("test", "-- load of {} pieces and {} elements", bytes / bulk, bytes / mac);
    // A failure has to reach the parent through the exit code, which is checked before the output
    // is parsed.
    if (!load_tensor(record, sram, dram)) std::abort();
    // Logged between the two loads, so the count belongs to the first one.
    NPU_INFO("test", "-- {} reads lengthened DRAM", dram.lengthening_reads);
    // Again, with all of it in DRAM now.
    if (!load_tensor(record, sram, dram)) std::abort();
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::size_t marker = child.output.find("-- load of ");
  ASSERT_NE(marker, std::string::npos) << child.output;
  unsigned long long pieces = 0;
  unsigned long long elements = 0;
  ASSERT_EQ(std::sscanf(child.output.c_str() + marker, "-- load of %llu pieces and %llu elements", &pieces, &elements),
            2);
  // Searches backwards from the phrase, because the earlier load line begins with the same dashes.
  // If the phrase is absent, this lands on the last such dashes, and the scan below has to find a
  // number there to pass.
  const std::size_t counted = child.output.rfind("-- ", child.output.find(" reads lengthened DRAM"));
  ASSERT_NE(counted, std::string::npos) << child.output;
  int lengthening = 0;
  ASSERT_EQ(std::sscanf(child.output.c_str() + counted, "-- %d reads lengthened DRAM", &lengthening), 1);
  // The first 3 pieces are already held, so a load of 8 lengthens DRAM 5 times.
  EXPECT_EQ(lengthening, static_cast<int>(pieces - 3)) << child.output;
  // With the trace on, every element is its own SRAM write and record,
  // whether DRAM holds the bytes or not.
  int records = 0;
  // Runs over the output of both loads, hence twice the elements below. Resuming at `at + 1` moves
  // past the match just counted.
  for (std::size_t at = child.output.find("TRACE npu_sim::data_memory: [data memory] "); at != std::string::npos;
       at = child.output.find("TRACE npu_sim::data_memory: [data memory] ", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 2 * static_cast<int>(elements)) << child.output;
}

}  // namespace
}  // namespace npu
