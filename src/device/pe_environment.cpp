#include "device/pe_environment.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "config/config.hpp"
#include "tensor/data_memory.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/tensor_dma/load.hpp"
#include "tensor/tensor_dma/move.hpp"
#include "tensor/tensor_dma/store.hpp"
#include "tensor/tensor_dma/tensor_dram.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"
#include "util/overloaded.hpp"

namespace npu {

namespace {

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

// The device's DRAM as the tensor DMA reaches it: every access opens it, as
// the PE's other DRAM accesses do. A DRAM that cannot be opened holds
// nothing, and the access that follows fails with the reason.
class PeTensorDram {
 public:
  PeTensorDram(const Address<SubsystemMessage>& subsystem, PendingTransfers& pending)
      : subsystem_(subsystem), pending_(pending) {}

  Result<void> read_into(std::uint64_t address, std::span<const std::span<std::uint8_t>> parts) {
    Result<DramStore*> store = open_dram(subsystem_, pending_);
    if (!store) return std::unexpected(std::move(store.error()));
    return (*store)->read_into(address, parts);
  }
  Result<void> write(std::uint64_t address, std::span<const std::span<const std::uint8_t>> parts) {
    Result<DramStore*> store = open_dram(subsystem_, pending_);
    if (!store) return std::unexpected(std::move(store.error()));
    return (*store)->write(address, parts);
  }
  Result<std::uint64_t> length() {
    Result<DramStore*> store = open_dram(subsystem_, pending_);
    if (!store) return std::unexpected(std::move(store.error()));
    return (*store)->length();
  }
  bool holds(std::uint64_t address, std::uint64_t size) {
    Result<DramStore*> store = open_dram(subsystem_, pending_);
    return store && (*store)->holds(address, size);
  }

 private:
  const Address<SubsystemMessage>& subsystem_;
  PendingTransfers& pending_;
};
static_assert(TensorDram<PeTensorDram>);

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

Result<void> PeCfeEnvironment::load_tensor_memory(const LoadTensor& record) {
  if (Result<void> checked = check_load(record); !checked) return checked;
  if (Result<void> waited = wait_for_completion(CompletionId::from_raw(record.flag).value()); !waited) return waited;
  PeTensorDram dram(subsystem_, pending_);
  return load_tensor(record, data_memory_, dram);
}

Result<void> PeCfeEnvironment::store_tensor_memory(const StoreTensor& record) {
  if (Result<void> checked = check_store(record); !checked) return checked;
  if (Result<void> waited = wait_for_completion(CompletionId::from_raw(record.flag).value()); !waited) return waited;
  PeTensorDram dram(subsystem_, pending_);
  if (Result<void> stored = store_tensor(record, data_memory_, dram); !stored) return stored;
  const std::uint64_t total = checked_mul(checked_mul(record.network, iteration_count(record.write.limits)),
                                          std::uint64_t{global_config().size_dram_bulk});
  return commit(DramAddress::try_from(record.write.indexer.base).value(), DramSize::try_from(total).value());
}

Result<void> PeCfeEnvironment::move_tensor_memory(const MoveTensor& record) {
  if (Result<void> checked = check_move(record); !checked) return checked;
  if (Result<void> waited = wait_for_completion(CompletionId::from_raw(record.flag).value()); !waited) return waited;
  if (record.flag2 != 0) return move_tensor(record, data_memory_, data_memory_);
  InstructionImage image{instruction_memory_};
  return move_tensor(record, data_memory_, image);
}

Result<std::vector<std::uint8_t>> PeTaskHost::read_dram(DramAddress address, DramSize size) {
  Result<DramStore*> store = open_dram(subsystem_, pending_);
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->read(address.into_raw(), size.into_raw());
}

}  // namespace npu
