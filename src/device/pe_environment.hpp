#pragma once
// The environment of one task run on a PE (`PeCfeEnvironment`) and the
// PE's side of a task run (`PeTaskHost`): DRAM reads and writes in place in
// the device's DRAM, commits and profile records through the NPU subsystem,
// transfers between PEs through the rendezvous channels, and the PE's queue
// of pending transfers.
//
// Contract: both live on the PE's thread for the length of one task run and
// hold references to the PE's state, which outlives them. The pending queue
// belongs to the PE: no task end drains it, and a later task's wait
// completes what an earlier task left queued, against the SRAM of that time.
// DRAM is reached on the PE's thread: a transfer from DRAM takes its bytes
// when it is issued, a transfer to DRAM writes them when it is issued, and a
// commit record is posted only once its bytes are in DRAM. Commit and
// profile records are posted to the subsystem and wait for room in its
// mailbox: the subsystem never waits for a PE, so room always comes, and a
// record is never lost to a busy subsystem. Only a closed mailbox refuses
// them, at once. A profile record's entry is in DRAM before the PE's next
// DRAM access.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "device/dram_store.hpp"
#include "device/runtime/address.hpp"
#include "device/runtime/channel.hpp"
#include "device/subsystem_messages.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_set.hpp"
#include "pe/cfe_environment.hpp"
#include "pe/instruction_memory.hpp"
#include "tensor/pe_data_memory.hpp"
#include "util/report.hpp"

namespace npu {

// The stop signal of a device's PEs: set once when the device is torn down,
// read by every running task between two instructions.
using StopSignal = std::shared_ptr<std::atomic<bool>>;

// One transfer that has been issued and waits for its completion id. The
// DRAM ones are done already and keep how they went (a read its bytes);
// the PE-to-PE ones hold their end of the pair's channel. SRAM positions are
// word indexes.
struct PendingTransfer {
  struct DramWrite {
    Result<void> written;
  };
  struct DramRead {
    std::uint32_t begin;
    std::uint32_t end;
    Result<Bytes> bytes;
  };
  struct Send {
    std::uint32_t begin;
    std::uint32_t end;
    Sender<Bytes> channel;
  };
  struct Receive {
    std::uint32_t destination;
    Receiver<Bytes> channel;
  };

  std::variant<DramWrite, DramRead, Send, Receive> transfer;
  CompletionId id;
};

// What a PE keeps of its transfers from one task run to the next: the
// transfers not yet waited for, and its way into the device's DRAM.
struct PendingTransfers {
  // Appended at the back, completed from the front.
  std::deque<PendingTransfer> queue;
  // Asked of the subsystem at the PE's first DRAM access.
  std::shared_ptr<DeviceDram> dram;
  // A posted record writes DRAM (a profile entry) that the PE's next DRAM
  // access must see: that access first fences the subsystem's writes.
  bool posted_dram_writes_unfenced = false;
};

class PeCfeEnvironment {
 public:
  PeCfeEnvironment(const Address<SubsystemMessage>& subsystem, InstructionMemory& instruction_memory,
                   RegisterSet& registers, PeDataMemory& data_memory, PendingTransfers& pending,
                   std::vector<std::uint8_t>& operand_memory)
      : subsystem_(subsystem),
        instruction_memory_(instruction_memory),
        registers_(registers),
        data_memory_(data_memory),
        pending_(pending),
        operand_memory_(operand_memory) {}
  PeCfeEnvironment(const PeCfeEnvironment&) = delete;
  PeCfeEnvironment& operator=(const PeCfeEnvironment&) = delete;

  RegisterSet& registers() { return registers_; }
  PeDataMemory& data_memory() { return data_memory_; }
  std::span<const std::uint8_t> instruction_image() const { return instruction_memory_.image(); }
  DramAddress dram_base() const { return dram_base_; }
  void set_dram_base(DramAddress address) { dram_base_ = address; }
  std::uint32_t base_uid() const { return base_uid_; }
  void set_base_uid(std::uint32_t uid) { base_uid_ = uid; }

  Result<void> parallel_load_memory(DramAddress address, DramSize size, std::uint32_t begin, std::uint32_t end,
                                    CompletionId id);
  // The commit record is posted behind the write; how the write went is
  // told by the wait for its id. A refused post (a closed mailbox) leaves
  // the write queued.
  Result<void> parallel_store_memory(DramAddress address, DramSize size, std::vector<std::uint8_t> data,
                                     CompletionId id);
  // The tensor DMA (tensor/tensor_dma/) between the device's DRAM, the SRAM
  // and the instruction image, once the transfers of the instruction's
  // completion id are complete.
  Result<void> load_tensor_memory(const LoadTensor& record);
  // One commit record for the whole transfer, after the last write.
  Result<void> store_tensor_memory(const StoreTensor& record);
  Result<void> move_tensor_memory(const MoveTensor& record);
  Result<void> commit(DramAddress address, DramSize size);
  Result<void> send_memory(PeId sender, PeId receiver, std::uint32_t begin, std::uint32_t end, CompletionId id);
  Result<void> receive_memory(PeId sender, PeId receiver, std::uint32_t destination, CompletionId id);
  // Completes the queue from the front up to the oldest entry with `id`,
  // in issue order; nothing when no entry has it. The first failure ends the
  // wait: the entries taken out behind the failed one are dropped, those
  // behind the searched one stay queued.
  Result<void> wait_for_completion(CompletionId id);
  // Posted without a reply: the subsystem's answer reaches nobody.
  Result<void> store_profile(PeId pe, std::uint32_t id, std::uint64_t value);

  // The memory operands of the task, each at a multiple of the DRAM bulk span.
  std::span<const std::uint8_t> operand_memory() const { return operand_memory_; }
  const Address<SubsystemMessage>& subsystem() const { return subsystem_; }

 private:
  Result<void> complete(PendingTransfer& entry);
  // The device's DRAM (see PendingTransfers).
  Result<DramStore*> dram();

  DramAddress dram_base_ = DramAddress::from_raw(0).value();
  const Address<SubsystemMessage>& subsystem_;
  InstructionMemory& instruction_memory_;
  RegisterSet& registers_;
  PeDataMemory& data_memory_;
  PendingTransfers& pending_;
  std::vector<std::uint8_t>& operand_memory_;
  std::uint32_t base_uid_ = 0;
};

static_assert(CfeEnvironment<PeCfeEnvironment>);

// What a task run on this PE gets from the device.
class PeTaskHost {
 public:
  PeTaskHost(const Address<SubsystemMessage>& subsystem, InstructionMemory& instruction_memory,
             PeDataMemory& data_memory, PendingTransfers& pending, const std::atomic<bool>& stop)
      : subsystem_(subsystem),
        instruction_memory_(instruction_memory),
        data_memory_(data_memory),
        pending_(pending),
        stop_(stop) {}

  // Reads the bytes in place on the PE's thread.
  Result<std::vector<std::uint8_t>> read_dram(DramAddress address, DramSize size);
  PeCfeEnvironment environment(RegisterSet& registers, std::vector<std::uint8_t>& operand_memory) {
    return PeCfeEnvironment(subsystem_, instruction_memory_, registers, data_memory_, pending_, operand_memory);
  }
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  const Address<SubsystemMessage>& subsystem_;
  InstructionMemory& instruction_memory_;
  PeDataMemory& data_memory_;
  PendingTransfers& pending_;
  const std::atomic<bool>& stop_;
};

}  // namespace npu
