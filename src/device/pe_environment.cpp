#include "device/pe_environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "isa/address_generation.hpp"
#include "tensor/data_memory.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"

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
  Result<PendingReply<Bytes>> request = subsystem_.request(ReadDram{address, asked});
  if (!request) return std::unexpected(std::move(request.error()));
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.push_back(PendingTransfer{PendingTransfer::DramRead{begin, end, std::move(*request)}, id});
  return {};
}

Result<void> PeCfeEnvironment::parallel_store_memory(DramAddress address, DramSize size, std::vector<std::uint8_t> data,
                                                     CompletionId id) {
  Result<PendingReply<void>> request = subsystem_.request(WriteDram{address, std::move(data)});
  if (!request) return std::unexpected(std::move(request.error()));
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.push_back(PendingTransfer{PendingTransfer::DramWrite{std::move(*request)}, id});
  return commit(address, size);
}

Result<void> PeCfeEnvironment::commit(DramAddress address, DramSize size) {
  return subsystem_.post(CommitToHost{address, size.into_raw()});
}

Result<void> PeCfeEnvironment::send_memory(PeId sender, PeId receiver, std::uint32_t begin, std::uint32_t end,
                                           CompletionId id) {
  Result<Sender<Bytes>> channel = subsystem_.ask(RegisterSendMemory{sender, receiver});
  if (!channel) return std::unexpected(std::move(channel.error()));
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.push_back(PendingTransfer{PendingTransfer::Send{begin, end, std::move(*channel)}, id});
  return {};
}

Result<void> PeCfeEnvironment::receive_memory(PeId sender, PeId receiver, std::uint32_t destination, CompletionId id) {
  Result<Receiver<Bytes>> channel = subsystem_.ask(RegisterReceiveMemory{sender, receiver});
  if (!channel) return std::unexpected(std::move(channel.error()));
  if (Result<void> waited = wait_for_completion(id); !waited) return waited;
  pending_.push_back(PendingTransfer{PendingTransfer::Receive{destination, std::move(*channel)}, id});
  return {};
}

Result<void> PeCfeEnvironment::wait_for_completion(CompletionId id) {
  const auto found = std::ranges::find(pending_, id, &PendingTransfer::id);
  if (found == pending_.end()) return {};
  std::vector<PendingTransfer> due;
  due.reserve(static_cast<std::size_t>(std::distance(pending_.begin(), found)) + 1);
  std::move(pending_.begin(), std::next(found), std::back_inserter(due));
  pending_.erase(pending_.begin(), std::next(found));
  // Entries behind a failed one go when `due` does, uncompleted.
  for (PendingTransfer& entry : due) {
    if (Result<void> completed = complete(entry); !completed) return completed;
  }
  return {};
}

Result<void> PeCfeEnvironment::complete(PendingTransfer& entry) {
  return std::visit(Overloaded{
                        [](PendingTransfer::DramWrite& write) { return write.reply.wait(); },
                        [this](PendingTransfer::DramRead& read) -> Result<void> {
                          Result<Bytes> bytes = read.reply.wait();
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
  return subsystem_.post(StoreProfile{pe, id, value});
}

Result<Bytes> PeCfeEnvironment::read_dram_piece(std::uint64_t address) {
  const std::uint64_t bulk = global_config().size_dram_bulk;
  Result<DramAddress> checked = into_report(DramAddress::try_from(address));
  if (!checked) return std::unexpected(std::move(checked.error()));
  Result<Bytes> piece = subsystem_.ask(ReadDram{*checked, DramSize::try_from(bulk).value()});
  if (!piece) {
    return std::unexpected(
        std::move(piece.error()).context(fmt::format("failed to load memory, address: {}, size: {}", address, bulk)));
  }
  return piece;
}

Result<void> PeCfeEnvironment::write_dram_piece(std::uint64_t address, Bytes piece) {
  Result<DramAddress> checked = into_report(DramAddress::try_from(address));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return subsystem_.ask(WriteDram{*checked, std::move(piece)});
}

Result<void> PeCfeEnvironment::load_tensor_memory(const LoadTensor& record) {
  if (Result<void> checked = check_first_strides(first_stride(record.write), first_stride(record.read)); !checked) {
    return checked;
  }
  if (Result<void> waited = wait_for_completion(CompletionId::from_raw(record.flag).value()); !waited) return waited;
  const Config& config = global_config();
  const std::uint64_t element = config.mac_width;
  const bool whole =
      checked_mul(iteration_count(record.read.limits), std::uint64_t{config.size_dram_bulk}) <= gather_limit();
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const std::uint64_t dram_offset = checked_mul(network, record.network_dram_offset);
    const std::uint64_t sram_offset = checked_mul(network, record.network_sram_offset);
    Bytes buffer;
    auto addresses = dram_addresses(record.read);
    auto targets = detail::sequence_addresses(record.write);
    while (const std::optional<std::int64_t> generated = addresses.next()) {
      Result<Bytes> piece = read_dram_piece(checked_add(dram_address(*generated), dram_offset));
      if (!piece) return std::unexpected(std::move(piece.error()));
      buffer.insert(buffer.end(), piece->begin(), piece->end());
      if (whole) continue;
      // Every element whose bytes are all there goes to its SRAM address now.
      std::size_t taken = 0;
      for (; buffer.size() - taken >= element; taken += static_cast<std::size_t>(element)) {
        const std::optional<std::int64_t> target = targets.next();
        assert_that(target.has_value(), "both walks of a tensor load move the same bytes");
        const std::span<const std::uint8_t> bytes(buffer.data() + taken, static_cast<std::size_t>(element));
        if (Result<void> written = data_memory_.write(detail::sequence_address(*target, sram_offset), bytes);
            !written) {
          return written;
        }
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (!whole) {
      assert_that(buffer.empty() && targets.remaining() == 0, "both walks of a tensor load move the same bytes");
      continue;
    }
    if (Result<void> written = write_sequence(data_memory_, sram_offset, record.write, element, buffer); !written) {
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
  const std::optional<std::uint64_t> gathered = try_mul(chunk_size, record.network);
  const bool whole = gathered && *gathered <= gather_limit();
  std::vector<Bytes> chunks;
  for (std::uint64_t network = 0; whole && network < record.network; ++network) {
    Result<Bytes> chunk =
        read_sequence(data_memory_, checked_mul(network, record.network_sram_offset), record.read, element);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    chunks.push_back(std::move(*chunk));
  }
  auto addresses = dram_addresses(record.write);
  for (std::uint64_t from = 0; const std::optional<std::int64_t> generated = addresses.next(); from += bulk) {
    const std::uint64_t a = dram_address(*generated);
    for (std::uint64_t network = 0; network < record.network; ++network) {
      if (checked_add(from, bulk) > chunk_size) {
        fatal("range end index {} out of range for slice of length {}", from + bulk, chunk_size);
      }
      Result<Bytes> piece = whole ? Bytes(chunks[network].begin() + static_cast<std::ptrdiff_t>(from),
                                          chunks[network].begin() + static_cast<std::ptrdiff_t>(from + bulk))
                                  : walk_bytes(data_memory_, record.read,
                                               checked_mul(network, record.network_sram_offset), from, bulk, element);
      if (!piece) return std::unexpected(std::move(piece.error()));
      if (Result<void> written =
              write_dram_piece(checked_add(checked_mul(network, record.network_dram_offset), a), std::move(*piece));
          !written) {
        return written;
      }
    }
  }
  const std::uint64_t total = checked_mul(checked_mul(record.network, iteration_count(record.write.limits)), bulk);
  return commit(DramAddress::try_from(record.write.indexer.base).value(), DramSize::try_from(total).value());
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
  Result<Bytes> bytes = subsystem_.ask(ReadDram{address, size});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  assert_eq(bytes->size(), size.into_raw(), "a DRAM read replies the bytes asked for");
  return std::move(*bytes);
}

}  // namespace npu
