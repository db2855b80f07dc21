#include "device/pe_environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "tensor/data_memory.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

// The element step of a tensor-DMA sequence: its first stride.
template <class Base>
std::int64_t first_stride(const Sequencer<Base>& sequence) {
  return at(sequence.indexer.strides, 0);
}

// The DRAM addresses of a sequence, in walk order.
StridedAddressGenerator<std::int32_t> dram_addresses(const Sequencer<std::uint64_t>& sequence) {
  return make_address_generator(std::span<const Limit>(sequence.limits), sequence.indexer.strides,
                                convert<std::int64_t>(sequence.indexer.base));
}

// A generated address must not be negative (fatal).
std::uint64_t dram_address(std::int64_t generated) {
  return static_cast<std::uint64_t>(wrap_generated_address(generated, 0));
}

// The instruction image as a move's destination: writes change the bytes
// the running task fetches from then on, and never the image's length (a
// write beyond it is fatal).
struct InstructionImage {
  InstructionMemory& memory;

  Result<std::vector<std::uint8_t>> read(std::uint64_t address, std::uint64_t size) const {
    const std::span<const std::uint8_t> bytes = memory.read_in_place(address, size);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  Result<void> write(std::uint64_t address, std::span<const std::uint8_t> bytes) {
    memory.write_in_place(address, bytes);
    return {};
  }
};
static_assert(DataMemory<InstructionImage>);

// The most bytes a tensor transfer gathers before it writes any: what the
// PE's SRAM holds. A transfer that gathers no more is done as a whole, every
// read before the first write. One that moves more (its walks must revisit
// addresses or read the zeros of unbacked windows) moves one element at a
// time, so that a descriptor's limits never size an allocation; should it
// fail part of the way, the elements before the failure stay moved.
std::uint64_t gather_limit() { return global_config().size_actual_sram(); }

// The most DRAM bytes a transfer moved element by element reads in one access.
constexpr std::uint64_t MAX_RUN_BYTES = 64 * 1024;

// Bytes [from, from + size) of what reading the walk's elements of
// `element` bytes, moved by `base`, one after the other would give.
template <DataMemory M>
Result<Bytes> walk_bytes(const M& memory, const Sequencer<std::uint32_t>& sequence, std::uint64_t base,
                         std::uint64_t from, std::uint64_t size, std::uint64_t element) {
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  const std::uint64_t end = checked_add(from, size);
  for (std::uint64_t at = from; at < end;) {
    const std::uint64_t offset = checked_rem(at, element);
    const std::int64_t generated = detail::sequence_addresses(sequence).value_at(checked_div(at, element));
    Result<Bytes> read = memory.read(detail::sequence_address(generated, base), element);
    if (!read) return std::unexpected(std::move(read.error()));
    const std::uint64_t count = std::min(element - offset, end - at);
    bytes.insert(bytes.end(), read->begin() + static_cast<std::ptrdiff_t>(offset),
                 read->begin() + static_cast<std::ptrdiff_t>(offset + count));
    at += count;
  }
  return bytes;
}

// Where a region of the SRAM lands slice by slice: its first slice and
// offset, its slice count, the share of each slice and how many of its
// slices, from the first on, exist and can take their share.
struct Landing {
  SlicePosition first;
  std::uint64_t slices;
  std::uint64_t share;
  std::uint64_t held;
};

Landing landing_of(PeDataMemory& memory, std::uint32_t begin, std::uint32_t end) {
  const SlicePosition first = sram_address_to_slice_offset(begin);
  const SlicePosition last = sram_address_to_slice_offset(end);
  const RegionExtent extent = memory_region_extent(first.slice, first.offset, last.slice, last.offset);
  const DataMemoryForTu view(memory.store());
  return Landing{first, extent.num_slices, extent.bytes_per_slice,
                 view.slices_holding(first.slice, first.offset, extent.num_slices, extent.bytes_per_slice)};
}

Result<void> check_first_strides(std::int64_t sram_stride, std::int64_t dram_stride) {
  const Config& config = global_config();
  if (sram_stride != config.mac_width) {
    return fail(fmt::format("sram_seq last({}) should be {}", sram_stride, config.mac_width));
  }
  if (dram_stride != config.size_dram_bulk) {
    return fail(fmt::format("dram_seq last({}) should be {}", dram_stride, config.size_dram_bulk));
  }
  return {};
}

// The fence that orders the PE's DRAM accesses behind the DRAM writes of
// the records it posted (profile entries), which the subsystem makes.
//
// Contract: once it succeeds, every record the PE posted before it is
// written, and `pending.dram` is the device's DRAM. It is one ShareDram
// asked of the subsystem, which handles its mailbox in order and so answers
// only after those records. The PE fences at its first DRAM access and at
// the first one behind such a post, never otherwise.
Result<void> fence_posted_dram_writes(const Address<SubsystemMessage>& subsystem, PendingTransfers& pending) {
  Result<std::shared_ptr<DeviceDram>> shared = subsystem.ask(ShareDram{});
  if (!shared) return std::unexpected(std::move(shared.error()));
  pending.dram = std::move(*shared);
  pending.posted_dram_writes_unfenced = false;
  return {};
}

// The device's DRAM for one access of the PE.
Result<DramStore*> open_dram(const Address<SubsystemMessage>& subsystem, PendingTransfers& pending) {
  if (pending.dram == nullptr || pending.posted_dram_writes_unfenced) {
    if (Result<void> fenced = fence_posted_dram_writes(subsystem, pending); !fenced) {
      return std::unexpected(std::move(fenced.error()));
    }
  }
  return pending.dram->open();
}

// The base of a walk as its address generator takes it.
std::int64_t walk_base(const Sequencer<std::uint64_t>& sequence) {
  return convert<std::int64_t>(sequence.indexer.base);
}
std::int64_t walk_base(const Sequencer<std::uint32_t>& sequence) { return std::int64_t{sequence.indexer.base}; }

// Consecutive points of a walk's first dimension: the first one's generated
// address and how many there are, each one step (the first stride) on.
struct Row {
  std::int64_t first;
  std::uint64_t points;
};

// A tensor-DMA walk in rows of its first dimension, whose stride (checked
// before) is positive. The points of a row follow each other, so a row
// moves as one block. A walk whose arithmetic, moved by `offset`, could reach
// the limits of 64 bits is walked point by point instead, rows of one point,
// so that a broken rule is met exactly where the plain walk meets it; a
// walk by rows meets one only as a negative address, at a row's first point.
template <class Base>
class RowWalk {
 public:
  RowWalk(const Sequencer<Base>& sequence, std::uint64_t offset)
      : points_(make_address_generator(std::span<const Limit>(sequence.limits), sequence.indexer.strides,
                                       walk_base(sequence))),
        count_(points_.remaining()),
        row_points_(sequence.limits[0]) {
    if (!within_reach(sequence, offset)) return;
    rows_.emplace(make_address_generator(std::span<const Limit>(sequence.limits).subspan(1),
                                         std::span<const std::int32_t>(sequence.indexer.strides).subspan(1),
                                         walk_base(sequence)));
  }

  std::optional<Row> next() {
    if (!rows_) {
      const std::optional<std::int64_t> point = points_.next();
      if (!point) return std::nullopt;
      return Row{*point, 1};
    }
    const std::optional<std::int64_t> first = rows_->next();
    if (!first) return std::nullopt;
    return Row{*first, row_points_};
  }

  // The points of the whole walk.
  std::uint64_t count() const { return count_; }
  bool by_rows() const { return rows_.has_value(); }

 private:
  // No sum of the walk's arithmetic, and no address moved by `offset`, can
  // leave 64 bits: every stride times its last index, summed, stays within
  // the room above the base. (Limits and strides keep that sum below 2^50.)
  bool within_reach(const Sequencer<Base>& sequence, std::uint64_t offset) const {
    if (count_ == 0) return false;
    std::uint64_t reach = 0;
    for (std::size_t d = 0; d < SEQUENCER_DIMS; ++d) {
      const std::int64_t stride = sequence.indexer.strides[d];
      reach += static_cast<std::uint64_t>(stride < 0 ? -stride : stride) * (std::uint64_t{sequence.limits[d]} - 1);
    }
    const std::optional<std::uint64_t> top = try_add(static_cast<std::uint64_t>(walk_base(sequence)), reach);
    return top && *top <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           try_add(*top, offset).has_value();
  }

  StridedAddressGenerator<std::int32_t> points_;
  std::optional<StridedAddressGenerator<std::int32_t>> rows_;
  std::uint64_t count_;
  std::uint64_t row_points_;
};

// Whether `size` bytes from SRAM address `address` lie in the backed part of
// one slice: one store access then does what one per element would.
bool within_one_slice(std::uint64_t address, std::uint64_t size) {
  const Config& config = global_config();
  const std::uint64_t window = config.size_sram_slice_address_space;
  return address / window < config.num_slices && address % window + size <= config.size_actual_sram_slice;
}

// read_sequence (see tensor/data_memory.hpp), appending to `out`, with each
// row that lies in one slice copied at once. The caller reserves `out`.
Result<void> read_rows(const PeDataMemory& memory, std::uint64_t base, const Sequencer<std::uint32_t>& sequence,
                       std::uint64_t element, Bytes& out) {
  RowWalk<std::uint32_t> walk(sequence, base);
  while (const std::optional<Row> row = walk.next()) {
    const std::uint64_t first = detail::sequence_address(row->first, base);
    const std::uint64_t size = row->points * element;
    if (within_one_slice(first, size)) {
      const std::span<const std::uint8_t> bytes = memory.store().subspan(
          static_cast<std::size_t>(PeDataMemory::physical_offset(first)), static_cast<std::size_t>(size));
      out.insert(out.end(), bytes.begin(), bytes.end());
      continue;
    }
    for (std::uint64_t point = 0; point < row->points; ++point) {
      Result<Bytes> read = memory.read(first + point * element, element);
      if (!read) return std::unexpected(std::move(read.error()));
      out.insert(out.end(), read->begin(), read->end());
    }
  }
  return {};
}

// write_sequence (see tensor/data_memory.hpp) along `walk`, with each row
// that lies in one slice written at once while no trace records writes: a
// trace has one record for every element.
Result<void> write_rows(PeDataMemory& memory, std::uint64_t base, RowWalk<std::uint32_t>& walk, std::uint64_t element,
                        std::span<const std::uint8_t> data) {
  assert_that(element != 0, "element_size != 0");
  const std::uint64_t address_count = walk.count();
  const std::uint64_t piece_count = checked_add(checked_div(std::uint64_t{data.size()}, element),
                                                std::uint64_t{checked_rem(std::uint64_t{data.size()}, element) != 0});
  const bool traced = trace::enabled();
  std::span<const std::uint8_t> rest = data;
  for (;;) {
    const std::optional<Row> row = walk.next();
    if (!row && rest.empty()) return {};
    if (!row || rest.empty()) {
      fatal("the address sequence and the data differ in length (addresses: {}, pieces: {})", address_count,
            piece_count);
    }
    const std::uint64_t first = detail::sequence_address(row->first, base);
    const std::uint64_t pieces =
        std::min(row->points, checked_add(checked_div(std::uint64_t{rest.size()}, element),
                                          std::uint64_t{checked_rem(std::uint64_t{rest.size()}, element) != 0}));
    const std::size_t size = static_cast<std::size_t>(std::min(std::uint64_t{rest.size()}, pieces * element));
    if (!traced && within_one_slice(first, size)) {
      if (Result<void> written = memory.write(first, rest.first(size)); !written) return written;
      rest = rest.subspan(size);
    } else {
      for (std::uint64_t point = 0; point < pieces; ++point) {
        const std::size_t piece = static_cast<std::size_t>(std::min(std::uint64_t{rest.size()}, element));
        if (Result<void> written = memory.write(first + point * element, rest.first(piece)); !written) return written;
        rest = rest.subspan(piece);
      }
    }
    if (pieces < row->points) {
      fatal("the address sequence and the data differ in length (addresses: {}, pieces: {})", address_count,
            piece_count);
    }
  }
}

// Whether a tensor store may write network after network, each network's
// pieces in runs, with the outcome of the piece order (every network's piece
// of one address before the next address): no step on the way can fail, and
// no two networks write the same byte.
bool stores_network_after_network(const StoreTensor& record, std::uint64_t chunk_size) {
  const std::uint64_t bulk = global_config().size_dram_bulk;
  if (record.network == 0) return false;
  const std::optional<std::uint64_t> last_offset = try_mul(record.network - 1, record.network_dram_offset);
  const std::optional<std::uint64_t> reach = last_offset ? try_add(*last_offset, bulk) : std::nullopt;
  if (!reach) return false;
  RowWalk<std::uint64_t> walk(record.write, *reach);
  const std::optional<std::uint64_t> moved = try_mul(walk.count(), bulk);
  if (!walk.by_rows() || !moved || *moved > chunk_size) return false;
  const auto step = static_cast<std::int64_t>(bulk);
  const std::int64_t row_span = static_cast<std::int64_t>(record.write.limits[0] - 1) * step;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  std::int64_t highest = 0;
  while (const std::optional<Row> row = walk.next()) {
    if (row->first < 0 || row->first % step != 0) return false;
    lowest = std::min(lowest, row->first);
    highest = std::max(highest, row->first + row_span);
  }
  if (record.network == 1) return true;
  return record.network_dram_offset % bulk == 0 &&
         record.network_dram_offset >= static_cast<std::uint64_t>(highest + step - lowest);
}

}  // namespace

Result<void> PeCfeEnvironment::parallel_load_memory(DramAddress address, DramSize size, std::uint32_t begin,
                                                    std::uint32_t end, CompletionId id) {
  // The registers may name a region far larger than the SRAM, which lands
  // in the slices that can take their shares and then fails: only the bytes
  // of those slices are read.
  const Landing landing = landing_of(data_memory_, begin, end);
  const std::uint64_t landed = checked_mul(landing.held, landing.share);
  const DramSize asked =
      landed == size.into_raw() ? size : DramSize::try_from(align_up(landed, global_config().size_dram_bulk)).value();
  Result<DramStore*> store = dram();
  if (!store) return std::unexpected(std::move(store.error()));
  // Taken now: a later store of this PE to the same bytes must not show in them.
  Result<Bytes> bytes = (*store)->read(address.into_raw(), asked.into_raw());
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.queue.push_back(PendingTransfer{PendingTransfer::DramRead{begin, end, std::move(bytes)}, id});
  return {};
}

Result<void> PeCfeEnvironment::parallel_store_memory(DramAddress address, DramSize size, std::vector<std::uint8_t> data,
                                                     CompletionId id) {
  Result<DramStore*> store = dram();
  if (!store) return std::unexpected(std::move(store.error()));
  Result<void> written = (*store)->write(address.into_raw(), data);
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.queue.push_back(PendingTransfer{PendingTransfer::DramWrite{std::move(written)}, id});
  return commit(address, size);
}

Result<DramStore*> PeCfeEnvironment::dram() { return open_dram(subsystem_, pending_); }

Result<void> PeCfeEnvironment::commit(DramAddress address, DramSize size) {
  return subsystem_.post(CommitToHost{address, size.into_raw()});
}

Result<void> PeCfeEnvironment::send_memory(PeId sender, PeId receiver, std::uint32_t begin, std::uint32_t end,
                                           CompletionId id) {
  Result<Sender<Bytes>> channel = subsystem_.ask(RegisterSendMemory{sender, receiver});
  if (!channel) return std::unexpected(std::move(channel.error()));
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.queue.push_back(PendingTransfer{PendingTransfer::Send{begin, end, std::move(*channel)}, id});
  return {};
}

Result<void> PeCfeEnvironment::receive_memory(PeId sender, PeId receiver, std::uint32_t destination, CompletionId id) {
  Result<Receiver<Bytes>> channel = subsystem_.ask(RegisterReceiveMemory{sender, receiver});
  if (!channel) return std::unexpected(std::move(channel.error()));
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.queue.push_back(PendingTransfer{PendingTransfer::Receive{destination, std::move(*channel)}, id});
  return {};
}

Result<void> PeCfeEnvironment::wait_for_completion(CompletionId id) {
  std::deque<PendingTransfer>& queue = pending_.queue;
  const auto found = std::ranges::find(queue, id, &PendingTransfer::id);
  if (found == queue.end()) return {};
  std::vector<PendingTransfer> due;
  due.reserve(static_cast<std::size_t>(std::distance(queue.begin(), found)) + 1);
  std::move(queue.begin(), std::next(found), std::back_inserter(due));
  queue.erase(queue.begin(), std::next(found));
  // Entries behind a failed one go when `due` does, uncompleted.
  for (PendingTransfer& entry : due) {
    if (Result<void> completed = complete(entry); !completed) return completed;
  }
  return {};
}

Result<void> PeCfeEnvironment::complete(PendingTransfer& entry) {
  return std::visit(Overloaded{
                        [](PendingTransfer::DramWrite& write) { return std::move(write.written); },
                        [this](PendingTransfer::DramRead& read) -> Result<void> {
                          Result<Bytes>& bytes = read.bytes;
                          if (!bytes) return std::unexpected(std::move(bytes.error()));
                          const Landing landing = landing_of(data_memory_, read.begin, read.end);
                          const SlicePosition first = landing.first;
                          DataMemoryForTu view(data_memory_.store());
                          view.pwrite(first.slice, first.offset, landing.held,
                                      std::span<const std::uint8_t>(*bytes).first(
                                          static_cast<std::size_t>(landing.held * landing.share)));
                          if (landing.held < landing.slices) {
                            view.check_part(first.slice + landing.held, first.offset, landing.share);
                          }
                          return {};
                        },
                        [this](PendingTransfer::Send& send) -> Result<void> {
                          Bytes region = DataMemoryForTu(data_memory_.store()).pread(send.begin, send.end);
                          return send.channel.send(std::move(region));
                        },
                        [this](PendingTransfer::Receive& receive) -> Result<void> {
                          Result<Bytes> bytes = receive.channel.receive();
                          if (!bytes) return std::unexpected(std::move(bytes.error()));
                          const SlicePosition first = sram_address_to_slice_offset(receive.destination);
                          DataMemoryForTu view(data_memory_.store());
                          view.pwrite(first.slice, first.offset, global_config().num_slices, *bytes);
                          return {};
                        },
                    },
                    entry.transfer);
}

Result<void> PeCfeEnvironment::store_profile(PeId pe, std::uint32_t id, std::uint64_t value) {
  Result<void> posted = subsystem_.post(StoreProfile{pe, id, value});
  if (posted) pending_.posted_dram_writes_unfenced = true;
  return posted;
}

Result<void> PeCfeEnvironment::write_dram_piece(std::uint64_t address, std::span<const std::uint8_t> piece) {
  Result<DramAddress> checked = into_report(DramAddress::try_from(address));
  if (!checked) return std::unexpected(std::move(checked.error()));
  Result<DramStore*> store = dram();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->write(address, piece);
}

Result<void> PeCfeEnvironment::load_tensor_memory(const LoadTensor& record) {
  if (Result<void> checked = check_first_strides(first_stride(record.write), first_stride(record.read)); !checked) {
    return checked;
  }
  if (Result<void> waited = wait_for_completion(CompletionId::from_raw(record.flag).value()); !waited) return waited;
  const Config& config = global_config();
  const std::uint64_t element = config.mac_width;
  const std::uint64_t bulk = config.size_dram_bulk;
  const bool whole = checked_mul(iteration_count(record.read.limits), bulk) <= gather_limit();
  // A transfer moved element by element reads at most this much DRAM ahead of its SRAM writes.
  const std::uint64_t run_limit =
      whole ? std::numeric_limits<std::uint64_t>::max() : std::max<std::uint64_t>(1, MAX_RUN_BYTES / bulk);
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const std::uint64_t dram_offset = checked_mul(network, record.network_dram_offset);
    const std::uint64_t sram_offset = checked_mul(network, record.network_sram_offset);
    // Whole: every byte of the network, all read before the first write.
    // Else: the bytes of the elements not written yet.
    Bytes buffer;
    if (whole) buffer.reserve(static_cast<std::size_t>(checked_mul(iteration_count(record.read.limits), bulk)));
    RowWalk<std::uint64_t> sources(record.read, dram_offset);
    std::optional<RowWalk<std::uint32_t>> rows;
    std::optional<StridedAddressGenerator<std::int32_t>> targets;
    if (whole) {
      rows.emplace(record.write, sram_offset);
    } else {
      targets.emplace(detail::sequence_addresses(record.write));
    }
    // Every element whose bytes are all there goes to its SRAM address now.
    const auto place = [&]() -> Result<void> {
      if (whole) return {};
      std::size_t taken = 0;
      for (; buffer.size() - taken >= element; taken += static_cast<std::size_t>(element)) {
        const std::optional<std::int64_t> target = targets->next();
        assert_that(target.has_value(), "both walks of a tensor load move the same bytes");
        const std::span<const std::uint8_t> bytes(buffer.data() + taken, static_cast<std::size_t>(element));
        if (Result<void> written = data_memory_.write(detail::sequence_address(*target, sram_offset), bytes);
            !written) {
          return written;
        }
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
      return {};
    };
    // The pieces of a run below what DRAM holds come in one access; those
    // beyond it one by one, each lengthening DRAM with its own warning.
    const auto read_run = [&](std::uint64_t address, std::uint64_t pieces) -> Result<void> {
      const auto failed_at = [bulk](std::uint64_t at, Report report) -> Result<void> {
        return std::unexpected(
            std::move(report).context(fmt::format("failed to load memory, address: {}, size: {}", at, bulk)));
      };
      Result<DramAddress> checked = into_report(DramAddress::try_from(address));
      if (!checked) return std::unexpected(std::move(checked.error()));
      Result<DramStore*> store = dram();
      if (!store) return failed_at(address, std::move(store.error()));
      const std::uint64_t length = (*store)->length();
      const std::uint64_t held = length <= address ? 0 : std::min(pieces, (length - address) / bulk);
      for (std::uint64_t piece = 0; piece < pieces;) {
        const std::uint64_t at = address + piece * bulk;
        const std::uint64_t count = piece < held ? held : 1;
        const std::size_t filled = buffer.size();
        buffer.resize(filled + static_cast<std::size_t>(count * bulk));
        if (Result<void> read = (*store)->read_into(at, std::span(buffer).subspan(filled)); !read) {
          return failed_at(at, std::move(read.error()));
        }
        if (Result<void> placed = place(); !placed) return placed;
        piece += count;
      }
      return {};
    };
    std::optional<std::pair<std::uint64_t, std::uint64_t>> run;  // address, pieces
    for (;;) {
      std::optional<Row> row;
      std::uint64_t first = 0;
      try {
        row = sources.next();
        if (row) first = detail::sequence_address(row->first, dram_offset);
      } catch (const FatalError&) {
        // The plain walk would have moved the pieces before the broken rule.
        if (run) {
          if (Result<void> read = read_run(run->first, run->second); !read) return read;
        }
        throw;
      }
      if (!row) break;
      for (std::uint64_t done = 0; done < row->points;) {
        const std::uint64_t at = first + done * bulk;
        const std::optional<std::uint64_t> run_end = run ? try_add(run->first, run->second * bulk) : std::nullopt;
        if (!run_end || at != *run_end || run->second == run_limit) {
          if (run) {
            if (Result<void> read = read_run(run->first, run->second); !read) return read;
          }
          run.emplace(at, 0);
        }
        const std::uint64_t taken = std::min(row->points - done, run_limit - run->second);
        run->second += taken;
        done += taken;
      }
    }
    if (run) {
      if (Result<void> read = read_run(run->first, run->second); !read) return read;
    }
    if (!whole) {
      assert_that(buffer.empty() && targets->remaining() == 0, "both walks of a tensor load move the same bytes");
      continue;
    }
    if (Result<void> written = write_rows(data_memory_, sram_offset, *rows, element, buffer); !written) {
      return written;
    }
  }
  return {};
}

Result<void> PeCfeEnvironment::store_tensor_memory(const StoreTensor& record) {
  if (Result<void> checked = check_first_strides(first_stride(record.read), first_stride(record.write)); !checked) {
    return checked;
  }
  if (Result<void> waited = wait_for_completion(CompletionId::from_raw(record.flag).value()); !waited) return waited;
  const Config& config = global_config();
  const std::uint64_t bulk = config.size_dram_bulk;
  const std::uint64_t element = config.mac_width;
  // Every network's chunk holds the same number of bytes.
  const std::uint64_t chunk_size = checked_mul(iteration_count(record.read.limits), element);
  const std::optional<std::uint64_t> gathered_size = try_mul(chunk_size, record.network);
  const bool whole = gathered_size && *gathered_size <= gather_limit();
  // The networks' chunks back to back.
  Bytes gathered;
  if (whole) gathered.reserve(static_cast<std::size_t>(*gathered_size));
  for (std::uint64_t network = 0; whole && network < record.network; ++network) {
    if (Result<void> read =
            read_rows(data_memory_, checked_mul(network, record.network_sram_offset), record.read, element, gathered);
        !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (whole && stores_network_after_network(record, chunk_size)) {
    if (Result<void> written = store_by_runs(record, chunk_size, gathered); !written) return written;
  } else {
    auto addresses = dram_addresses(record.write);
    for (std::uint64_t from = 0; const std::optional<std::int64_t> generated = addresses.next(); from += bulk) {
      const std::uint64_t a = dram_address(*generated);
      for (std::uint64_t network = 0; network < record.network; ++network) {
        if (checked_add(from, bulk) > chunk_size) {
          fatal("range end index {} out of range for slice of length {}", from + bulk, chunk_size);
        }
        Result<Bytes> walked;
        std::span<const std::uint8_t> piece;
        if (whole) {
          piece = std::span<const std::uint8_t>(gathered).subspan(
              static_cast<std::size_t>(checked_add(checked_mul(network, chunk_size), from)),
              static_cast<std::size_t>(bulk));
        } else {
          walked = walk_bytes(data_memory_, record.read, checked_mul(network, record.network_sram_offset), from, bulk,
                              element);
          if (!walked) return std::unexpected(std::move(walked.error()));
          piece = *walked;
        }
        if (Result<void> written =
                write_dram_piece(checked_add(checked_mul(network, record.network_dram_offset), a), piece);
            !written) {
          return written;
        }
      }
    }
  }
  const std::uint64_t total = checked_mul(checked_mul(record.network, iteration_count(record.write.limits)), bulk);
  return commit(DramAddress::try_from(record.write.indexer.base).value(), DramSize::try_from(total).value());
}

Result<void> PeCfeEnvironment::store_by_runs(const StoreTensor& record, std::uint64_t chunk_size,
                                             std::span<const std::uint8_t> gathered) {
  const std::uint64_t bulk = global_config().size_dram_bulk;
  // A run: DRAM address, position in `gathered`, bytes. Runs that meet in
  // DRAM and in `gathered` become one, across networks too.
  std::optional<std::array<std::uint64_t, 3>> run;
  const auto flush = [&]() -> Result<void> {
    if (!run) return {};
    const auto [address, from, size] = *run;
    return write_dram_piece(address, gathered.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(size)));
  };
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const std::uint64_t dram_offset = checked_mul(network, record.network_dram_offset);
    RowWalk<std::uint64_t> walk(record.write, dram_offset);
    std::uint64_t from = checked_mul(network, chunk_size);
    while (const std::optional<Row> row = walk.next()) {
      const std::uint64_t address = detail::sequence_address(row->first, dram_offset);
      const std::uint64_t size = row->points * bulk;
      if (run && (*run)[0] + (*run)[2] == address && (*run)[1] + (*run)[2] == from) {
        (*run)[2] += size;
      } else {
        if (Result<void> written = flush(); !written) return written;
        run = {address, from, size};
      }
      from += size;
    }
  }
  return flush();
}

Result<void> PeCfeEnvironment::move_tensor_memory(const MoveTensor& record) {
  const Config& config = global_config();
  const std::int64_t source_stride = first_stride(record.read);
  if (source_stride != config.mac_width) {
    return fail(fmt::format("sram_seq last({}) should be {}", source_stride, config.mac_width));
  }
  const std::int64_t destination_stride = first_stride(record.write);
  if (destination_stride != source_stride) {
    return fail(fmt::format("sram_seq last({}) should be {}", destination_stride, config.mac_width));
  }
  if (Result<void> waited = wait_for_completion(CompletionId::from_raw(record.flag).value()); !waited) return waited;
  const bool to_sram = record.flag2 != 0;
  const std::uint64_t element = config.mac_width;
  const bool whole = checked_mul(iteration_count(record.read.limits), element) <= gather_limit();
  InstructionImage image{instruction_memory_};
  const auto write = [&](std::uint64_t base, std::span<const std::uint8_t> data) {
    return to_sram ? write_sequence(data_memory_, base, record.write, element, data)
                   : write_sequence(image, base, record.write, element, data);
  };
  const auto write_at = [&](std::uint64_t address, std::span<const std::uint8_t> data) {
    return to_sram ? data_memory_.write(address, data) : image.write(address, data);
  };
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const std::uint64_t source_offset = checked_mul(network, record.network_src_offset);
    const std::uint64_t destination_offset = checked_mul(network, record.network_dest_offset);
    if (whole) {
      Result<Bytes> data = read_sequence(data_memory_, source_offset, record.read, element);
      if (!data) return std::unexpected(std::move(data.error()));
      if (Result<void> written = write(destination_offset, *data); !written) return written;
      continue;
    }
    auto sources = detail::sequence_addresses(record.read);
    auto targets = detail::sequence_addresses(record.write);
    while (const std::optional<std::int64_t> source = sources.next()) {
      Result<Bytes> data = data_memory_.read(detail::sequence_address(*source, source_offset), element);
      if (!data) return std::unexpected(std::move(data.error()));
      const std::optional<std::int64_t> target = targets.next();
      assert_that(target.has_value(), "both walks of a tensor move move the same bytes");
      if (Result<void> written = write_at(detail::sequence_address(*target, destination_offset), *data); !written) {
        return written;
      }
    }
    assert_that(targets.remaining() == 0, "both walks of a tensor move move the same bytes");
  }
  return {};
}

Result<std::vector<std::uint8_t>> PeTaskHost::read_dram(DramAddress address, DramSize size) {
  Result<DramStore*> store = open_dram(subsystem_, pending_);
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->read(address.into_raw(), size.into_raw());
}

}  // namespace npu
