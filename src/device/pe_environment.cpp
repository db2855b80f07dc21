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
  Result<PendingReply<Bytes>> request = subsystem_.request(ReadDram{address, size});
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
  return subsystem_.try_post(CommitToHost{address, size.into_raw()});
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
                          const SlicePosition first = sram_address_to_slice_offset(read.begin);
                          DataMemoryForTu view(data_memory_.store());
                          view.pwrite(first.slice, first.offset, memory_region_num_slices(read.begin, read.end),
                                      *bytes);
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
  return subsystem_.try_post(StoreProfile{pe, id, value});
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
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const std::uint64_t dram_offset = checked_mul(network, record.network_dram_offset);
    Bytes buffer;
    auto addresses = dram_addresses(record.read);
    while (const std::optional<std::int64_t> generated = addresses.next()) {
      Result<Bytes> piece = read_dram_piece(checked_add(dram_address(*generated), dram_offset));
      if (!piece) return std::unexpected(std::move(piece.error()));
      buffer.insert(buffer.end(), piece->begin(), piece->end());
    }
    if (Result<void> written = write_sequence(data_memory_, checked_mul(network, record.network_sram_offset),
                                              record.write, config.mac_width, buffer);
        !written) {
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
  std::vector<Bytes> chunks;
  for (std::uint64_t network = 0; network < record.network; ++network) {
    Result<Bytes> chunk =
        read_sequence(data_memory_, checked_mul(network, record.network_sram_offset), record.read, config.mac_width);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    chunks.push_back(std::move(*chunk));
  }
  auto addresses = dram_addresses(record.write);
  for (std::uint64_t from = 0; const std::optional<std::int64_t> generated = addresses.next(); from += bulk) {
    const std::uint64_t a = dram_address(*generated);
    for (std::uint64_t network = 0; network < record.network; ++network) {
      const Bytes& chunk = chunks[network];
      if (checked_add(from, bulk) > chunk.size()) {
        fatal("range end index {} out of range for slice of length {}", from + bulk, chunk.size());
      }
      Bytes piece(chunk.begin() + static_cast<std::ptrdiff_t>(from),
                  chunk.begin() + static_cast<std::ptrdiff_t>(from + bulk));
      if (Result<void> written =
              write_dram_piece(checked_add(checked_mul(network, record.network_dram_offset), a), std::move(piece));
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
  for (std::uint64_t network = 0; network < record.network; ++network) {
    Result<Bytes> data =
        read_sequence(data_memory_, checked_mul(network, record.network_src_offset), record.read, config.mac_width);
    if (!data) return std::unexpected(std::move(data.error()));
    const std::uint64_t destination_offset = checked_mul(network, record.network_dest_offset);
    InstructionImage image{instruction_memory_};
    Result<void> written = to_sram
                               ? write_sequence(data_memory_, destination_offset, record.write, config.mac_width, *data)
                               : write_sequence(image, destination_offset, record.write, config.mac_width, *data);
    if (!written) return written;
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
