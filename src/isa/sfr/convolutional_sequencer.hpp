#pragma once
// The convolutional sequencer: the "conv" part of a dot-product operation,
// which steps the dot-product engine through its register-file and
// accumulator entries.

#include <cstdint>
#include <string>
#include <vector>

#include "isa/sfr/sequencer.hpp"

namespace npu {

// How the dot-product engine shifts its input and when it takes a new one.
struct FeedControl {
  std::uint8_t init_shift = 0;
  std::uint8_t shift = 0;
  std::uint8_t shift_dim = 0;
  std::uint8_t pop_dim = 0;

  bool operator==(const FeedControl&) const = default;
};

struct ConvolutionalEntry {
  std::vector<std::uint16_t> limits;
  FeedControl feed_ctl;
  Indexer<std::uint32_t> reg_indexer;
  Indexer<std::uint32_t> acc_indexer;

  bool operator==(const ConvolutionalEntry&) const = default;
};

struct ConvolutionalSequencer {
  std::uint32_t iter = 0;
  bool iteration_dim_is_last_dim = false;
  std::uint8_t mac_rows = 0;
  std::vector<ConvolutionalEntry> entries;

  bool operator==(const ConvolutionalSequencer&) const = default;
};

// Text forms, by the rule of the sequencer printers; the entries follow
// their label at the next level:
//     iter: 2
//     iteration_dim_is_last_dim: false
//     mac_rows: 4
//     entries:
//       iter: 3, 1,
//       feed_ctl: (init_shift: 1 shift: 2 shift_dim: 3 pop_dim: 4)
//       reg_indexer:
//         base: 0
//         ...
void print(std::string& out, const ConvolutionalEntry& entry, unsigned level);
void print(std::string& out, const ConvolutionalSequencer& sequencer, unsigned level);

}  // namespace npu
