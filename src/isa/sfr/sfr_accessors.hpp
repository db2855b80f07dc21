#pragma once
// The checked views through which the engines of the tensor unit read the
// blocks of a slice's SFR image: fields decoded into their enumerations, the
// address sequences the engines walk, and the dot-product engine's step
// schedule; and the ExecuteTensorUnit enable bitmap that selects the tensor
// operation. Fields not listed here are read as stored.
//
// Each accessor is a free function overloaded on the block it reads (the
// block's fields keep their image names, several of which these share). It
// reads that block and nothing else, besides the hardware configuration where
// stated, and returns a new value, so the slices' engines call them
// concurrently without locks. Every failure is a fatal error: an image field
// out of its range is a broken rule of the program.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/sfr/unit_params.hpp"

namespace npu {

// ---- Fetch unit ----

// FetchUnit::from_params (declared with the block) programs the block from a
// fetch-parameter record: the packet count of its walk, its packet width, its
// padding, zero points, walk and topology; the reserved fields and
// custom_snoop_bitmap_mask stay zero. A walk that fetch_count refuses is fatal
// with that report's message; a packet width of 256 or more does not fit its
// register and is fatal too.

// base + Σ strides × index over `limits`, unwrapped.
StridedAddressGenerator<std::int32_t> sequencer(const FetchUnit& block);

// The number of bytes of one fetched word that carry data, for the word at
// `index` of the fetch unit's walk; W (sram_access_width) unless:
// - with Zero padding, the word at index[0] = 0 and index[last_dim] = 0 is a
//   zero word (0 bytes);
// - at the last position of `last_dim`, the word holds what is left of
//   `rightmost_valid_count` after the index[0] whole words before it, at most W;
// - with padding, at the position before the last, the word that closes
//   dimension 0 holds what is left of it after one word, at most W.
struct ValidBytesPerWord {
  std::uint32_t access_width = 0;  // sram_access_width
  std::uint8_t last_dim = 0;
  std::uint8_t rightmost_valid_count = 0;
  FetchPad pad = FetchPad::None;
  std::array<std::uint16_t, SEQUENCER_DIMS> limits{};

  // last_dim of 8 or more, or a zero limit where the rule needs limit - 1, is fatal.
  std::uint32_t operator()(std::span<const std::uint16_t> index) const;
};

// The valid-byte count of every word of the walk over `limits`, paired
// element by element with sequencer(). last_dim_pad of 3 or more is the
// fatal "invalid fetch pad: {}"; reads sram_access_width.
AddressGenerator<ValidBytesPerWord> last_dim_padding(const FetchUnit& block);

// 7 or more is the fatal "invalid fetch topology: {}".
FetchTopology topology(const FetchUnit& block);

// ---- Dot-product engine ----

// How an adder tree combines its inputs.
enum class AdderTreeOperation : std::uint8_t { Add = 0, Max = 1 };

// The dot-product engine's operation per step; 6 has no engine behaviour.
enum class DpeOperation : std::uint8_t {
  Accumulate = 0,
  InitAccumulate = 1,
  Maximum = 2,
  InitMaximum = 3,
  Lookup = 4,
  PackBytes = 5,
  Unassigned = 6,
};

// 2 or more is the fatal "invalid local adder tree operation: {}".
AdderTreeOperation local_adder_tree_operation(const DotProductEngine& block);
// 7 or more is the fatal "invalid dpe operation: {}".
DpeOperation operation(const DotProductEngine& block);
// The product of the 8 `iter_seq_limits`; an overflow is fatal.
std::uint64_t iteration_count(const DotProductEngine& block);
// The product of `iter_seq_limits`[pop_dim .. 8] (1 for pop_dim 8); pop_dim
// above 8 is fatal.
std::uint64_t pop_interval(const DotProductEngine& block);

// The step schedule of the dot-product engine. The engine advances `index`
// once per step and ends the run at `total`; step k takes a new input (with
// `initial_shift`) when k mod pop_period is 0, else shifts by `shift_stride`
// when k mod shift_period is 0. A period of 0 is the engine's fatal division
// by zero.
struct DpeStepCounter {
  std::uint64_t index = 0;
  std::uint64_t total = 0;         // product of all 8 iter_seq_limits
  std::uint64_t pop_period = 1;    // product of the first pop_dim limits
  std::uint64_t shift_period = 1;  // product of the first shift_dim limits
  // The block the schedule was made from; it must outlive the counter.
  const DotProductEngine* block = nullptr;

  bool operator==(const DpeStepCounter&) const = default;
};

// pop_dim or shift_dim above 8 is fatal.
DpeStepCounter step_counter(const DotProductEngine& block);

// The accumulator index of every step: `acc_indexer_base` + Σ
// `acc_indexer_strides` × index over `iter_seq_limits`, wrapped into the
// accumulator window of a group of `mac_rows` rows
// (Config::accumulator_entries_per_group; 0, no wrap, when mac_rows exceeds
// the MAC array; mac_rows 0 is fatal).
StridedAddressGenerator<std::int8_t> acc_indexer(const DotProductEngine& block);

// What the engine consumes together, one element of each per step.
struct DpeIndexers {
  // `reg_indexer_base` + Σ `reg_indexer_strides` × index, unwrapped.
  StridedAddressGenerator<std::int16_t> reg_indexer;
  DpeStepCounter step_counter;
  StridedAddressGenerator<std::int8_t> acc_indexer;
};

// Fatal as step_counter and acc_indexer are.
DpeIndexers indexers(const DotProductEngine& block);

// ---- Global adder tree ----

// 2 or more is the fatal "invalid global adder tree operation: {}".
AdderTreeOperation operation(const GlobalAdderTree& block);
// base + Σ strides × index over `limits`, unwrapped.
StridedAddressGenerator<std::int8_t> sequencer(const GlobalAdderTree& block);

// ---- Commit sequencer ----

// The slice's bit of `slice_enable_bitmap_mask`; 256 or more is the fatal
// "assertion failed: slice_idx < MAX_NUM_OF_SLICES".
bool is_slice_enabled(const CommitSequencer& block, std::size_t slice);
// base + Σ strides × index over `limits`, unwrapped.
StridedAddressGenerator<std::int32_t> sequencer(const CommitSequencer& block);

// ---- Transpose engine ----

// The engine runs only when it produces output rows.
inline bool is_enabled(const TransposeEngine& block) { return block.fetch_out_rows != 0; }
// fetch_in_row_width × fetch_in_rows (at most 65025).
inline std::uint32_t input_size(const TransposeEngine& block) {
  return std::uint32_t{block.fetch_in_row_width} * std::uint32_t{block.fetch_in_rows};
}

// ---- Vector engine ----

// 8 or more is the fatal "invalid ve inout mode:{}".
VeIoMode io_mode(const VectorEngine& block);
// Whether the engine takes a second operand (io_mode 4 to 7); fatal as io_mode.
bool is_binary_mode(const VectorEngine& block);

// One of the vector engine's functional units, which the engine walks in
// order; `fu_instructions` and `fu_register_bases` are indexed by it.
class VeFunctionalUnit {
 public:
  // The unit numbered `index`, or nothing past the last one.
  static constexpr std::optional<VeFunctionalUnit> from_index(std::uint64_t index) {
    if (index >= VE_NUM_FUNCTIONAL_UNITS) return std::nullopt;
    return VeFunctionalUnit(static_cast<std::uint8_t>(index));
  }
  constexpr std::size_t index() const { return index_; }

  auto operator<=>(const VeFunctionalUnit&) const = default;

 private:
  explicit constexpr VeFunctionalUnit(std::uint8_t index) : index_(index) {}
  std::uint8_t index_;
};

// ---- Enable bitmap ----

// The operand of ExecuteTensorUnit, kept as given. Its low three bits enter
// the operation masks; the stage bits switch the engines after the
// dot-product engine on or off.
class EnableBitmap {
 public:
  static constexpr std::uint32_t GLOBAL_ADDER_TREE = 0x08;
  static constexpr std::uint32_t TRANSPOSE_ENGINE = 0x10;
  static constexpr std::uint32_t DPE_OUTPUT = 0x20;
  static constexpr std::uint32_t VECTOR_ENGINE = 0x40;

  // The tensor operations, in the order in which the masks are tried: the
  // masks overlap (0x23 lies within 0x2B and 0x63, 0x07 meets all of them),
  // so the first that matches decides.
  enum class Operation : std::uint8_t { Execute, GatOperation, VectorOperation, Transpose };

  explicit constexpr EnableBitmap(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const { return value_; }

  constexpr bool is_execute() const { return has_all(0x07); }
  constexpr bool is_gat_operation() const { return has_all(0x2B); }
  constexpr bool is_vector_operation() const { return has_all(0x63); }
  constexpr bool is_transpose() const { return has_all(0x23); }
  // Whether any bit of `stage` is set.
  constexpr bool has(std::uint32_t stage) const { return (value_ & stage) != 0; }

  // The first operation whose mask the bitmap holds, or nothing, which the
  // control-flow engine refuses as "invalid enable bitmap({})".
  constexpr std::optional<Operation> operation() const {
    if (is_execute()) return Operation::Execute;
    if (is_gat_operation()) return Operation::GatOperation;
    if (is_vector_operation()) return Operation::VectorOperation;
    if (is_transpose()) return Operation::Transpose;
    return std::nullopt;
  }

  bool operator==(const EnableBitmap&) const = default;

 private:
  constexpr bool has_all(std::uint32_t mask) const { return (value_ & mask) == mask; }
  std::uint32_t value_;
};

// "0b" and the value in binary, zero-padded to 8 characters in all:
// "0b000111", "0b1100011".
void display_fmt(std::string& out, const EnableBitmap& bitmap);

}  // namespace npu
