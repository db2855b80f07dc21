#pragma once
// Tensor configurations: the description of one whole tensor-unit operation
// (which fetch, engine and commit settings it uses and the values only that
// operation needs), carried as the payload of an instruction record. A
// `Macro` instruction carries one of the tensor-operation variants; the debug
// instructions carry a register-map image or a list of register-map words.
// The control-flow engine builds the three tensor-transfer variants at run
// time for the tensor load, store and move instructions.
//
// The variant numbers 0 to 19 are an external format (the payload tag of an
// instruction record, where 20 stands for no payload): the alternatives of
// TensorConfig::Variant stand in exactly that order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "isa/sfr/convolutional_sequencer.hpp"
#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/sfr/sequencer.hpp"
#include "isa/sfr/unit_params.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// How the dot-product engine combines a new product with its accumulator.
enum class AccumulationMode : std::uint8_t { Add = 0, Max = 1 };

// "Add" / "Max"; the dot-product engine's assertion messages show it.
void debug_fmt(DebugOut& out, AccumulationMode mode);

// How a column broadcast spreads its column.
enum class BroadcastMode : std::uint32_t { Direct = 0, Transpose = 1, Custom = 2 };

std::string_view name(BroadcastMode mode);
void debug_fmt(DebugOut& out, BroadcastMode mode);

// Settings of the transpose engine.
struct TransposeParams {
  std::uint8_t fetch_in_row_width = 0;
  std::uint8_t fetch_in_rows = 0;
  std::uint8_t fetch_out_rows = 0;
  std::uint64_t data_size_in_bits = 0;

  bool operator==(const TransposeParams&) const = default;
};

void print(std::string& out, const TransposeParams& params, unsigned level);

// ---- The variants, in payload-tag order ----

// 0
struct DotProduct {
  FetchParams fetch{};
  ConvolutionalSequencer conv{};
  GlobalAdderTreeParams gtree{};
  VectorEngineParams ppe{};
  TransposeParams te{};
  CommitParams commit{};
  std::uint8_t dpe_spatial = 0;
  AccumulationMode acc_mode = AccumulationMode::Add;
  std::uint16_t dpe_temporal = 0;
  std::uint8_t reg_read_size = 0;
  std::int32_t acc_init_value = 0;

  bool operator==(const DotProduct&) const = default;
};

// 1
struct BinaryOperation {
  VectorEngineParams ppe{};
  std::uint32_t lhs_addr = 0;
  std::uint32_t rhs_addr = 0;
  std::uint32_t out_addr = 0;
  std::uint32_t size = 0;
  std::int8_t lhs_zero_point = 0;
  std::int8_t rhs_zero_point = 0;
  std::uint32_t last_dim_size = 0;
  std::uint32_t lhs_slice_height = 0;
  std::uint32_t lhs_slice_channel = 0;
  std::uint32_t rhs_slice_height = 0;
  std::uint32_t rhs_slice_channel = 0;

  bool operator==(const BinaryOperation&) const = default;
};

// 2
struct VectorOperation {
  FetchParams fetch{};
  VectorEngineParams ppe{};
  CommitParams commit{};
  std::optional<std::uint64_t> scratchpad_address{};
  bool has_outer_partitions = false;

  bool operator==(const VectorOperation&) const = default;
};

// 3
struct Unspecified {
  bool operator==(const Unspecified&) const = default;
};

// 4: DRAM to SRAM. The flag is carried for the caller and not printed.
struct LoadTensor {
  Sequencer<std::uint64_t> read{};
  Sequencer<std::uint32_t> write{};
  std::uint64_t network = 0;
  std::uint64_t network_sram_offset = 0;
  std::uint64_t network_dram_offset = 0;
  std::uint8_t flag = 0;

  // Both sides must move the same bytes: read points × size_dram_bulk ==
  // write points × mac_width, a fatal equality assertion otherwise.
  static LoadTensor create(Sequencer<std::uint64_t> read, Sequencer<std::uint32_t> write, std::uint32_t network,
                           std::uint32_t network_sram_offset, std::uint32_t network_dram_offset, std::uint8_t flag);

  bool operator==(const LoadTensor&) const = default;
};

// 5: SRAM to DRAM. The flag is carried for the caller and not printed.
struct StoreTensor {
  Sequencer<std::uint32_t> read{};
  Sequencer<std::uint64_t> write{};
  std::uint64_t network = 0;
  std::uint64_t network_sram_offset = 0;
  std::uint64_t network_dram_offset = 0;
  std::uint8_t flag = 0;

  // Both sides must move the same bytes: write points × size_dram_bulk ==
  // read points × mac_width, a fatal equality assertion otherwise.
  static StoreTensor create(Sequencer<std::uint32_t> read, Sequencer<std::uint64_t> write, std::uint32_t network,
                            std::uint32_t network_sram_offset, std::uint32_t network_dram_offset, std::uint8_t flag);

  // Write points × network × mac_width; an overflow is fatal.
  std::uint64_t total_size() const;

  bool operator==(const StoreTensor&) const = default;
};

// 6: SRAM or instruction memory to SRAM or instruction memory. The flags are
// carried for the caller and not printed.
struct MoveTensor {
  Sequencer<std::uint32_t> read{};
  Sequencer<std::uint32_t> write{};
  std::uint64_t network = 0;
  std::uint64_t network_src_offset = 0;
  std::uint64_t network_dest_offset = 0;
  std::uint8_t flag = 0;
  std::uint8_t flag2 = 0;

  // Both sides must move the same number of MAC-width units, a fatal
  // equality assertion otherwise.
  static MoveTensor create(std::uint8_t flag2, Sequencer<std::uint32_t> read, Sequencer<std::uint32_t> write,
                           std::uint32_t network, std::uint32_t network_src_offset, std::uint32_t network_dest_offset,
                           std::uint8_t flag);

  bool operator==(const MoveTensor&) const = default;
};

// 7
struct ColumnBroadcast {
  Sequencer<std::uint32_t> read{};
  Sequencer<std::uint32_t> write{};
  TransposeParams fetch_column{};
  BroadcastMode broadcast = BroadcastMode::Direct;

  bool operator==(const ColumnBroadcast&) const = default;
};

// 8
struct SizedVectorOperation {
  FetchParams fetch{};
  VectorEngineParams ppe{};
  CommitParams commit{};
  std::uint64_t size = 0;
  std::optional<std::uint64_t> scratchpad_address{};
  bool has_outer_partitions = false;

  bool operator==(const SizedVectorOperation&) const = default;
};

// 9
struct GatOperation {
  FetchParams fetch{};
  GlobalAdderTreeParams gat{};
  CommitParams commit{};
  std::uint64_t size = 0;

  bool operator==(const GatOperation&) const = default;
};

// 10
struct GatVectorOperation {
  FetchParams fetch{};
  GlobalAdderTreeParams gat{};
  VectorEngineParams ve{};
  CommitParams commit{};
  SliceBitmap slice_enable_bitmap{};

  bool operator==(const GatVectorOperation&) const = default;
};

// 11: the payload of DebugTensorDMARegisterMap.
struct TensorDmaRegisters {
  TensorDMARegisterMap image{};

  bool operator==(const TensorDmaRegisters&) const = default;
};

// 12: the payload of DebugRegisterMap.
struct RegisterMapImage {
  RegisterMap image{};

  bool operator==(const RegisterMapImage&) const = default;
};

// 13: the payload of DebugRegisterMapBuffer.
struct RegisterMapWords {
  std::vector<std::uint32_t> words{};

  bool operator==(const RegisterMapWords&) const = default;
};

// 14: here ppe holds the transpose engine's settings.
struct TransposeOperation {
  FetchParams fetch{};
  TransposeParams ppe{};
  CommitParams commit{};
  bool last_dim_broadcast = false;

  bool operator==(const TransposeOperation&) const = default;
};

// 15
struct FetchOnly {
  FetchParams fetch{};

  bool operator==(const FetchOnly&) const = default;
};

// 16
struct FetchCommit {
  FetchParams fetch{};
  CommitParams commit{};
  SliceBitmap slice_enable_bitmap{};

  bool operator==(const FetchCommit&) const = default;
};

// 17
struct FetchToScratchpad {
  FetchParams fetch{};
  CommitParams commit{};
  std::uint64_t scratchpad_address = 0;

  bool operator==(const FetchToScratchpad&) const = default;
};

// 18
struct Reserved18 {
  bool operator==(const Reserved18&) const = default;
};

// 19
struct Reserved19 {
  bool operator==(const Reserved19&) const = default;
};

class TensorConfig {
 public:
  using Variant = std::variant<DotProduct, BinaryOperation, VectorOperation, Unspecified, LoadTensor, StoreTensor,
                               MoveTensor, ColumnBroadcast, SizedVectorOperation, GatOperation, GatVectorOperation,
                               TensorDmaRegisters, RegisterMapImage, RegisterMapWords, TransposeOperation, FetchOnly,
                               FetchCommit, FetchToScratchpad, Reserved18, Reserved19>;

  // The variant numbers that describe a tensor-unit operation (0 to 10 and
  // 14 to 19): those a `Macro` instruction may carry.
  static constexpr std::uint32_t TENSOR_OPERATION_VARIANTS = 0xFC7FF;

  // Any variant record converts into its configuration.
  template <class T>
  TensorConfig(T&& value) requires std::is_constructible_v<Variant, T&&> : value_(std::forward<T>(value)) {}

  // The variant number, 0 to 19.
  std::size_t number() const { return value_.index(); }
  bool is_tensor_operation() const { return ((TENSOR_OPERATION_VARIANTS >> number()) & 1u) != 0; }

  const Variant& variant() const { return value_; }
  Variant& variant() { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // Appends the text form at `level`: one labelled line per field, each a
  // line feed, two blanks per level, the label and the value, nested records
  // at the next level. The register-map payloads are written in their
  // multi-line debug form, the word list in its debug list form.
  void print(unsigned level, std::string& out) const;

  bool operator==(const TensorConfig&) const = default;

 private:
  Variant value_;
};

// What LoadRegisterFile places: the fetch of its source data and where in the
// register file the data goes. `extra` is carried for the caller unchecked.
struct RegisterFileLoad {
  FetchParams fetch{};
  std::uint64_t rf_offset = 0;
  std::uint64_t rf_size = 0;
  std::uint16_t extra = 0;

  bool operator==(const RegisterFileLoad&) const = default;
};

// Checks the placement of a register-file load and builds its fetch. A fetch
// size that is not whole aligned fetch-network packets, or a partition
// distance that does not divide num_slices, is a fatal assertion; the
// fetch builder's reports come back unchanged, and the placement failures are
// reports too:
// "rf_offset {} % mac_width {} == 0", "rf_offset {} + rf_size {} <= reg_size {}",
// "rf_size {} % rf_words_width {} == 0".
Result<RegisterFileLoad> place_register_file(std::int64_t source, std::uint16_t rf_size, std::uint16_t size,
                                             std::uint16_t rf_offset, std::uint16_t extra,
                                             std::uint64_t partition_distance, std::uint8_t zero_point);

// Whether a dot-product step takes a new input or keeps the current one.
enum class DpeSelector : std::uint8_t { NewInput = 0, SameInput = 1 };

// One step of the dot-product engine: the input selector with its shift and
// the register-file and accumulator indexes, which the hardware holds in 32 bits.
class DpeParams {
 public:
  // Nothing when either index exceeds 32 bits; the caller decides.
  static std::optional<DpeParams> create(DpeSelector selector, std::uint8_t shift, std::uint64_t first,
                                         std::uint64_t second);

  DpeSelector selector() const { return selector_; }
  std::uint8_t shift() const { return shift_; }
  std::uint32_t base0() const { return base0_; }
  std::uint32_t base1() const { return base1_; }

  bool operator==(const DpeParams&) const = default;

 private:
  DpeParams(DpeSelector selector, std::uint8_t shift, std::uint32_t base0, std::uint32_t base1)
      : selector_(selector), shift_(shift), base0_(base0), base1_(base1) {}

  DpeSelector selector_;
  std::uint8_t shift_;
  std::uint32_t base0_;
  std::uint32_t base1_;
};

}  // namespace npu
