#include "tensor/vector_engine/vector_engine.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "config/config.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/vector_engine/bulk_datapath.hpp"
#include "tensor/vector_engine/cycle_counter.hpp"
#include "tensor/vector_engine/functional_units.hpp"
#include "tensor/vector_engine/vector_engine_sfr.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

// The 32-bit results are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace npu {

namespace {

constexpr std::uint64_t BYTES_PER_RESULT = 4;
// In 8-bit output a group of compaction_count × W results takes the room of
// W 32-bit results.
constexpr std::uint64_t MAX_COMPACTION_COUNT = BYTES_PER_RESULT;

// Packs the results of a run into `bytes` as they come, in the form io_mode
// asks for. The buffer is sized once for the most results the input can
// give and trimmed at the end.
class ResultPacker {
 public:
  ResultPacker(const VectorEngine& ve, VeIoMode io, std::uint64_t lanes, std::uint64_t max_results,
               FlatBuffer<std::uint8_t>& bytes)
      : bytes_(bytes) {
    if ((static_cast<std::uint8_t>(io) & 1) != 0) {
      form_ = Form::Words;
      bytes_.resize(convert<std::size_t>(checked_mul(max_results, BYTES_PER_RESULT)));
      return;
    }
    const std::uint64_t compaction_count = ve.compaction_count;
    group_ = checked_mul(compaction_count, lanes);
    if (group_ > checked_mul(MAX_COMPACTION_COUNT, lanes) || group_ == 0) {
      // The packing is refused once every value has run, so that a failure
      // of the values comes first.
      form_ = Form::Refused;
      bytes_.clear();
      return;
    }
    form_ = Form::Compacted;
    padding_ = checked_mul(MAX_COMPACTION_COUNT - compaction_count, lanes);
    const std::uint64_t groups =
        checked_add(checked_div(max_results, group_), std::uint64_t{checked_rem(max_results, group_) != 0});
    bytes_.resize(convert<std::size_t>(checked_mul(groups, checked_mul(BYTES_PER_RESULT, lanes))));
  }

  void put(std::int32_t result) {
    switch (form_) {
      case Form::Words:
        std::memcpy(bytes_.data() + end_, &result, BYTES_PER_RESULT);
        end_ += BYTES_PER_RESULT;
        break;
      case Form::Compacted:
        bytes_[end_++] = static_cast<std::uint8_t>(result);
        if (++filled_ == group_) pad();
        break;
      case Form::Refused: break;
    }
  }

  void put_all(std::span<const std::int32_t> results) {
    switch (form_) {
      case Form::Words:
        if (!results.empty()) std::memcpy(bytes_.data() + end_, results.data(), results.size_bytes());
        end_ += results.size_bytes();
        break;
      case Form::Compacted:
        for (const std::int32_t result : results) put(result);
        break;
      case Form::Refused: break;
    }
  }

  // The output is complete; a last group shorter than the others is padded
  // as they are.
  void finish() {
    if (form_ == Form::Refused) {
      if (group_ != 0) {
        fatal("assertion failed: compaction_count * ve_max_access_width <= 4 * ve_max_access_width");
      }
      fatal("chunk size must be non-zero");
    }
    if (filled_ != 0) pad();
    bytes_.resize(end_);
  }

 private:
  enum class Form : std::uint8_t { Words, Compacted, Refused };

  void pad() {
    std::memset(bytes_.data() + end_, 0, padding_);
    end_ += padding_;
    filled_ = 0;
  }

  FlatBuffer<std::uint8_t>& bytes_;
  Form form_ = Form::Words;
  std::uint64_t group_ = 0;    // results per group
  std::uint64_t padding_ = 0;  // zero bytes after each group
  std::uint64_t filled_ = 0;   // results in the group being filled
  std::size_t end_ = 0;        // bytes written
};

template <class T>
struct ValueList {
  std::span<const T> values;
  // The list is cut into packets of this many values (the last possibly
  // shorter), each of which starts again on lane 0.
  std::size_t packet_length = 0;
  // The marks of the list's rows (empty: all data), value 0 at `first_mark`.
  std::span<const std::uint64_t> made_up;
  std::size_t first_mark = 0;
};

// f(packet, index of its first value in the list) for each packet of `list`,
// taking the list whole when its packets end on whole chunks of `lanes` (not
// 0), as its chunks are then the same.
template <class T, class F>
void each_packet(const ValueList<T>& list, std::size_t lanes, F&& f) {
  const std::size_t size = list.values.size();
  if (list.packet_length == 0 || list.packet_length % lanes == 0) {
    f(list.values, std::size_t{0});
    return;
  }
  for (std::size_t begin = 0; begin < size; begin += list.packet_length) {
    f(list.values.subspan(begin, std::min(list.packet_length, size - begin)), begin);
  }
}

// Lists take one row each (next) or, without marks, as many rows as follow
// one another in memory while each before the last ends on a whole chunk of
// `lanes` (next_run).
class RowLists {
 public:
  RowLists(const OutputRows& rows, std::size_t lanes) : rows_(rows), lanes_(lanes) {}
  std::optional<ValueList<std::int32_t>> next() {
    if (next_ == rows_.size()) return std::nullopt;
    const std::size_t k = next_++;
    const std::span<const std::int32_t> row = rows_.row(k);
    return ValueList<std::int32_t>{row, row.size(), rows_.made_up_bits(), rows_.row_start(k)};
  }
  std::optional<ValueList<std::int32_t>> next_run() {
    std::optional<ValueList<std::int32_t>> list = next();
    if (!list || !list->made_up.empty() || lanes_ == 0) return list;
    while (next_ != rows_.size() && list->values.size() % lanes_ == 0) {
      const std::span<const std::int32_t> row = rows_.row(next_);
      if (row.data() != list->values.data() + list->values.size()) break;
      list->values = std::span(list->values.data(), list->values.size() + row.size());
      ++next_;
    }
    list->packet_length = list->values.size();
    return list;
  }

 private:
  const OutputRows& rows_;
  std::size_t lanes_;
  std::size_t next_ = 0;
};

// Lists take one packet each (next) or a run of packets (next_run).
class PacketLists {
 public:
  explicit PacketLists(FetchStream& stream) : stream_(stream) {}
  std::optional<ValueList<std::int16_t>> next() {
    const std::optional<std::span<const std::int16_t>> packet = stream_.next();
    if (!packet) return std::nullopt;
    return ValueList<std::int16_t>{*packet, packet->size(), {}, 0};
  }
  std::optional<ValueList<std::int16_t>> next_run() {
    const std::optional<FetchStream::PacketRun> run = stream_.next_packets();
    if (!run) return std::nullopt;
    return ValueList<std::int16_t>{run->values, run->packet_length, {}, 0};
  }

 private:
  FetchStream& stream_;
};

// reuse_index after `chunks` more chunks of a cycle of `count` (not 0).
void advance_reuse(VeState& state, std::uint16_t count, std::size_t chunks) {
  if (chunks == 0) return;
  state.reuse_index = next_in_cycle(state.reuse_index, count);
  state.reuse_index = (state.reuse_index + (chunks - 1) % count) % count;
}

// The lists of a run without pairs through the bulk datapath, a packet at a
// time (a run of packets that end on whole chunks at once). Each list is
// done before the next is taken, as a stream's values go when it ends. A
// piece whose values would fail a check runs value by value from its start,
// through `run_list`, so that the failure is the one the hardware meets
// first.
template <class Lists, class RunList>
void run_in_bulk(const VeBulkDatapath& bulk, VeState& state, std::uint16_t reuse_count, Lists& lists,
                 ResultPacker& packer, const RunList& run_list) {
  using List = std::remove_cvref_t<decltype(*lists.next_run())>;
  const std::size_t lanes = bulk.lanes();
  // Values per piece: a whole number of chunks that stays in the caches.
  const std::size_t piece = lanes * (4096 / lanes);
  FlatBuffer<std::int32_t> results(piece);
  const auto flush = [&](const auto values) {
    for (std::size_t begin = 0; begin < values.size(); begin += piece) {
      const auto block = values.subspan(begin, std::min(piece, values.size() - begin));
      const std::span<std::int32_t> out = std::span<std::int32_t>(results).first(block.size());
      if (!bulk.run(block, out)) {
        const auto rest = values.subspan(begin);
        run_list(List{rest, rest.size(), {}, 0}, false);
        return;
      }
      packer.put_all(out);
      advance_reuse(state, reuse_count, (block.size() + lanes - 1) / lanes);
    }
  };
  while (const std::optional<List> list = lists.next_run()) {
    if (!list->made_up.empty()) {
      run_list(*list, false);
      continue;
    }
    each_packet(*list, lanes, [&](const auto packet, std::size_t) { flush(packet); });
  }
}

template <class Lists>
void run(VeState& state, VectorEngine& ve, const VectorEngineData& data, Lists& lists, std::uint64_t max_values,
         FlatBuffer<std::uint8_t>& bytes) {
  const VeIoMode io = io_mode(ve);
  const std::uint64_t lanes = global_config().ve_max_access_width;
  const VeDatapath datapath = VeDatapath::decode(ve, lanes);
  ResultPacker packer(ve, io, lanes, max_values, bytes);
  FlatBuffer<std::uint8_t> chunk_marks(convert<std::size_t>(lanes));

  // The operand-0 pass of a pair gives no output.
  const auto run_list = [&](const auto& list, bool operand1_pass) {
    const bool emits = operand1_pass || !datapath.commits;
    if (lanes == 0) fatal("chunk size must be non-zero");
    each_packet(list, convert<std::size_t>(lanes), [&](const auto packet, std::size_t first) {
      const std::size_t size = packet.size();
      for (std::size_t begin = 0; begin < size;) {
        const std::size_t n = convert<std::size_t>(std::min<std::uint64_t>(lanes, size - begin));
        std::span<const std::uint8_t> made_up;
        if (!list.made_up.empty()) {
          for (std::size_t l = 0; l < n; ++l) {
            chunk_marks[l] = mark_at(list.made_up, list.first_mark + first + begin + l) ? 1 : 0;
          }
          made_up = std::span<const std::uint8_t>(chunk_marks).first(n);
        }
        const auto chunk = packet.subspan(begin, n);
        if (emits) {
          vector_engine_fu_step(state, ve, data, datapath, chunk, made_up, operand1_pass,
                                [&packer](std::int32_t result) { packer.put(result); });
        } else {
          vector_engine_fu_step(state, ve, data, datapath, chunk, made_up, operand1_pass, [](std::int32_t) {});
        }
        begin += n;
      }
    });
  };

  if (!datapath.commits) {
    const std::optional<VeBulkDatapath> bulk = VeBulkDatapath::plan(ve, datapath);
    if (!bulk) {
      while (const auto list = lists.next_run()) run_list(*list, false);
    } else {
      run_in_bulk(*bulk, state, ve.register_reuse_count, lists, packer, run_list);
    }
  } else {
    while (const auto operand0 = lists.next()) {
      const auto operand1 = lists.next();
      if (!operand1) break;
      run_list(*operand0, false);
      run_list(*operand1, true);
    }
  }
  packer.finish();
}

}  // namespace

void run_vector_engine(VeState& state, VectorEngine& ve, const VectorEngineData& data, const OutputRows& rows,
                       FlatBuffer<std::uint8_t>& bytes) {
  RowLists lists(rows, convert<std::size_t>(global_config().ve_max_access_width));
  run(state, ve, data, lists, rows.values().size(), bytes);
}

void run_vector_engine(VeState& state, VectorEngine& ve, const VectorEngineData& data, FetchStream& packets,
                       FlatBuffer<std::uint8_t>& bytes) {
  PacketLists lists(packets);
  run(state, ve, data, lists, packets.value_bound(), bytes);
}

}  // namespace npu
