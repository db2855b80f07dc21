/*
 * Builds a simulated device, turns host calls into work for its actors, and takes it down again.
 * Requests for a PE first reserve room in that PE's mailbox on the calling thread, then travel
 * through the subsystem; DRAM reads and writes bypass the actors and go straight to the shared
 * store. Three mutexes guard separate state: the host receiver, the DRAM allocator and the profile
 * tables. Profile calls tie these together, since a ring is a DRAM range whose reader is kept
 * here, while the writer of a device-side ring lives in the subsystem.
 */
#include "device/npu.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "device/npu_subsystem.hpp"
#include "device/profile_queue.hpp"
#include "isa/program/program_binary.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"
#include "util/env.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::npu";

// Read on the first check of any device and kept for the life of the
// process; an empty value counts.
bool single_thread_rule() {
  // A function-local static is initialised once even when several threads arrive together, so no
  // lock is needed. Changing the variable after the first check has no effect.
  static const bool on = env_var("SINGLE_THREAD_EXECUTOR").has_value();
  return on;
}

// A thread as the single-thread assertion shows it.
struct ThreadIdentity {
  std::thread::id id;
  bool operator==(const ThreadIdentity&) const = default;
};

void debug_fmt(DebugOut& out, const ThreadIdentity& thread) {
  // A std::thread::id has no portable numeric value, so its hash is printed. The comparison uses
  // the id itself, not this number.
  out.debug_tuple("ThreadId").field(std::hash<std::thread::id>{}(thread.id)).finish();
}

// A host range that ends beyond 2^64 is refused before it becomes a request.
Result<void> check_dram_range(DramAddress address, std::uint64_t size) {
  // The check works on the sum: address 2^64 - 32 with size 16 passes, while size 64 would wrap
  // round to 32 and look like a low address.
  if (!try_add(address.into_raw(), size)) {
    return fail(fmt::format("DRAM range ends beyond 2^64 (address: {}, size: {})", address.into_raw(), size));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Npu>> Npu::create() {
  const std::uint32_t num_pe = global_config().num_pe;
  std::optional<trace::WriterGuard> trace_guard = init_trace();
  // Taken before any PE thread starts, so the hold spans the whole life of the threads that use
  // the pool.
  auto pool_hold = std::make_unique<SlicePoolHold>();
  auto [host_sender, host_receiver] = unbounded_channel<HostMessage>();
  auto system = std::make_unique<ActorSystem>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The same stop flag is shared by every PE and, further down, by the device object.
  Result<ActorAddresses> actors = start_actor_system(*system, std::move(host_sender), num_pe, stop);
  // On failure the system (whatever started of it), the channel and the guard go, in this order.
  if (!actors) return std::unexpected(std::move(actors.error()));
  NPU_INFO(TARGET, "Npu created with {} PEs", num_pe);

  // The object is made only once the actors run, so no half-started device is handed out and no
  // later step returns an error.
  std::unique_ptr<Npu> npu(new Npu());
  for (std::uint32_t pe = 0; pe < num_pe; ++pe) {
    // The cast loses nothing: the start above has already refused a count that PE ids cannot
    // cover.
    const auto queue_id = static_cast<std::uint16_t>(pe);
    // One entry per PE goes into each table and none is ever removed. A missing entry therefore
    // means that the id names no PE, not that its queue has no ring; the ring tables tell that.
    npu->host_profile_writers_.emplace(queue_id, INITIAL_PROFILE_QUEUE_STATE);
    npu->host_profile_queues_.emplace(queue_id, INITIAL_PROFILE_QUEUE_STATE);
    npu->device_profile_queues_.emplace(queue_id, INITIAL_PROFILE_QUEUE_STATE);
  }
  // Replaces the default flag of the member with the one the PEs hold. Without this, the store in
  // shut_down would reach nobody.
  npu->stop_ = std::move(stop);
  npu->creator_thread_ = std::this_thread::get_id();
  const Config& config = global_config();
  npu->dram_allocator_.emplace(BasicAllocator{config.size_dram, 0, config.dram_alignment(), {}});
  npu->system_ = std::move(system);
  npu->pool_hold_ = std::move(pool_hold);
  npu->subsystem_.emplace(std::move(actors->subsystem));
  npu->pes_ = std::move(actors->pes);
  npu->dram_ = std::move(actors->dram);
  npu->host_receiver_.emplace(std::move(host_receiver));
  npu->trace_guard_ = std::move(trace_guard);
  return npu;
}

std::optional<FatalError> Npu::destroy(std::unique_ptr<Npu> npu) {
  // Called here, ahead of the destructor, because a destructor could not return the error. The
  // destructor then finds the system gone and its own call does nothing. The pointer must not be
  // null.
  std::optional<FatalError> fatal_error = npu->shut_down();
  npu.reset();
  return fatal_error;
}

Npu::~Npu() {
  (void)shut_down();
  // The resets are written out because members are otherwise destroyed in reverse order of
  // declaration, which would drop the trace guard before the tables, the receiver and the DRAM.
  system_.reset();
  subsystem_.reset();
  pes_.clear();
  dram_.reset();
  host_receiver_.reset();
  dram_allocator_.reset();
  host_profile_writers_.clear();
  host_profile_queues_.clear();
  device_profile_queues_.clear();
  host_profile_rings_.clear();
  device_profile_rings_.clear();
  trace_guard_.reset();
}

std::optional<FatalError> Npu::shut_down() {
  // An empty system means that the shutdown has already run, so a second call is harmless and
  // reports no error.
  if (!system_) return std::nullopt;
  // Relaxed order is enough because the flag publishes no other data; the threads only need to see
  // it eventually.
  stop_->store(true, std::memory_order_relaxed);
  // Returns after the actor threads are joined, which is why the system can be destroyed on the
  // next line.
  std::optional<FatalError> fatal_error = stop_actor_system(*system_, *subsystem_);
  system_.reset();
  // The PE threads have ended, and with them all per-slice work: the pool's
  // threads, woken by the stop or idle, end now too.
  pool_hold_.reset();
  NPU_INFO(TARGET, "Npu actor system finished");
  return fatal_error;
}

void Npu::check_thread() const {
  if (!single_thread_rule()) return;
  assert_eq(ThreadIdentity{std::this_thread::get_id()}, ThreadIdentity{creator_thread_},
            "libnpu APIs should be called by a single thread.");
}

Result<std::optional<HostMessage>> Npu::wait_for_commit(WaitLimit limit) {
  check_thread();
  // The limit starts to count only once this lock is held, so a caller queued behind another wait
  // can take longer than its own limit.
  std::lock_guard lock(host_receiver_mutex_);
  if (!limit) {
    Result<HostMessage> item = host_receiver_->receive();
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<HostMessage>(std::move(*item));
  }
  return host_receiver_->receive_for(*limit);
}

Result<std::vector<HostMessage>> Npu::wait_for_commit_all(WaitLimit limit, std::uint64_t capacity) {
  check_thread();
  // Without this check the path without a limit would skip its first loop, find no items and still
  // receive one, which is more than the caller has room for.
  if (capacity == 0) return fail("the record array has room for no commit");
  std::lock_guard lock(host_receiver_mutex_);
  const Receiver<HostMessage>& receiver = *host_receiver_;
  std::vector<HostMessage> items;
  const auto start = std::chrono::steady_clock::now();
  // A limit whose deadline the clock cannot express counts as none.
  if (limit && *limit > std::chrono::steady_clock::time_point::max() - start) limit.reset();
  // Takes what is queued without blocking, and blocks only when that yields nothing. With a
  // capacity of 4 and two items queued it returns both at once; with none queued it waits and
  // returns exactly one.
  if (!limit) {
    while (items.size() < capacity) {
      Result<std::optional<HostMessage>> item = receiver.try_receive();
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) break;
      items.push_back(std::move(**item));
    }
    if (items.empty()) {
      Result<HostMessage> item = receiver.receive();
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }
  // The sum cannot overflow, because a limit longer than the time the clock has left was turned
  // into no limit above.
  const auto deadline = start + *limit;
  // Collects until the deadline unless the array fills first; a limit of 0
  // has passed at the first look, so it takes nothing.
  while (std::chrono::steady_clock::now() - start < *limit) {
    // Each pass waits for the same fixed deadline, so a steady flow of items cannot stretch the
    // total wait.
    Result<std::optional<HostMessage>> item = receiver.receive_until(deadline);
    if (!item) return std::unexpected(std::move(item.error()));
    // Nothing received means that the deadline passed; the items collected so far are still
    // returned.
    if (!*item) break;
    items.push_back(std::move(**item));
    if (items.size() == capacity) break;
  }
  return items;
}

Result<void> Npu::interrupt() {
  check_thread();
  return subsystem_->post(RouterMessage::Interrupt);
}

Result<DramAddress> Npu::dram_alloc(std::uint64_t size) {
  // The allocator cannot hand out an empty range: its start could be the
  // start of a live one.
  if (size == 0) return fail("empty allocation is not allowed");
  std::lock_guard lock(dram_allocator_mutex_);
  return dram_allocator_->alloc(size);
}

Result<void> Npu::dram_free(DramAddress address) {
  std::lock_guard lock(dram_allocator_mutex_);
  Result<std::uint64_t> released = dram_allocator_->free(address);
  if (!released) return std::unexpected(std::move(released.error()));
  return {};
}

std::uint32_t Npu::get_param() const {
  check_thread();
  // One generator per thread lets this const method run on several threads without a lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

Result<void> Npu::program_binary(std::span<const std::uint8_t> binary) {
  check_thread();
  // The whole binary is parsed before any PE is asked, so a malformed one changes no PE.
  Result<ProgramBinary> parsed = parse_program(binary);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  for (auto& [pe, program] : std::move(*parsed).into_parts()) {
    Result<void> loaded = ask_pe(pe, pe_request::LoadProgram{std::move(program)});
    // Stops at the first refusal. PEs handled earlier in the loop keep the program they have just
    // loaded.
    if (!loaded) return loaded;
  }
  return {};
}

Result<void> Npu::write_to_dram(DramAddress address, std::span<const std::uint8_t> data) {
  check_thread();
  if (Result<void> range = check_dram_range(address, data.size()); !range) return range;
  Result<DramStore*> store = dram_->open();
  if (!store) return std::unexpected(std::move(store.error()));
  Result<void> written = (*store)->write(address.into_raw(), data);
  // Only a lack of host memory becomes an exception; every other write error goes back as a
  // result.
  if (!written && written.error().find<DramOutOfMemory>() != nullptr) throw std::bad_alloc();
  return written;
}

Result<void> Npu::read_from_dram(DramAddress address, std::span<std::uint8_t> out) {
  check_thread();
  // The conversion serves purely as the check of the length; the converted value is not used
  // afterwards.
  Result<DramSize> size = into_report(DramSize::try_from(std::uint64_t{out.size()}));
  if (!size) return std::unexpected(std::move(size.error()));
  if (Result<void> range = check_dram_range(address, out.size()); !range) return range;
  Result<DramStore*> store = dram_->open();
  if (!store) {
    return std::unexpected(
        std::move(store.error())
            .context(fmt::format("failed to load memory, address: {}, size: {}", address.into_raw(), out.size())));
  }
  return (*store)->read_into(address.into_raw(), out);
}

Result<void> Npu::write_to_sram(PeId pe, std::uint32_t address, std::span<const std::uint8_t> data) {
  check_thread();
  // The request owns a copy of the bytes, since it is handled on another thread and must not
  // depend on the caller's span.
  return ask_pe(pe, pe_request::WriteSram{address, Bytes(data.begin(), data.end())});
}

Result<void> Npu::read_from_sram(PeId pe, std::uint32_t address, std::span<std::uint8_t> out) {
  check_thread();
  // Does by hand what ask_pe does, because this request has its own message type and its reply
  // carries bytes.
  Result<std::optional<Room<PeMessage>>> room = room_at(pe);
  if (!room) return std::unexpected(std::move(room.error()));
  Result<Bytes> bytes = subsystem_->ask(ReadSram{pe, address, out.size(), std::move(*room)});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Checked before the copy, which writes as many bytes as the reply holds: a longer reply would
  // run past the end of the caller's buffer.
  assert_eq(bytes->size(), out.size(), "an SRAM read replies the bytes asked for");
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

Result<void> Npu::send_operand(PeId pe, TaskIndex task, OperandIndex index, Operand operand) {
  check_thread();
  return ask_pe(pe, pe_request::SendOperand{task.into_raw(), index.into_raw(), std::move(operand)});
}

Result<void> Npu::send_operand_triple(PeId pe, TaskIndex task, Operand first, Operand second, Operand third) {
  check_thread();
  // Gathered in an array so that the loop position serves as the operand index and each operand
  // can be moved out once.
  Operand operands[] = {std::move(first), std::move(second), std::move(third)};
  for (std::uint8_t i = 0; i < 3; ++i) {
    std::expected<OperandIndex, ConvertError> index = OperandIndex::try_from(i);
    if (!index) return fail(index.error());
    Result<void> sent = ask_pe(pe, pe_request::SendOperand{task.into_raw(), index->into_raw(), std::move(operands[i])});
    if (!sent) return sent;
  }
  return {};
}

Result<void> Npu::profile_queue_alloc(std::uint16_t queue_id, bool host_side, std::uint32_t num_entries) {
  check_thread();
  if (Result<void> capacity = check_profile_queue_capacity(num_entries); !capacity) return capacity;
  {
    // Held for the lookup alone. The steps below send requests, and switching the PE on waits for
    // that PE, so the lock must not span them.
    std::lock_guard lock(profile_mutex_);
    if (auto known = try_get(profile_readers(host_side), queue_id); !known) {
      return std::unexpected(std::move(known.error()));
    }
  }
  // At most (2^31 - 1) × 8 bytes before the rounding: no overflow in 64 bits.
  const std::uint64_t size = align_up(std::uint64_t{num_entries} * PROFILE_ENTRY_SIZE, io_alignment());
  Result<DramAddress> base = dram_alloc(size);
  if (!base) return std::unexpected(std::move(base.error()));
  // Past this point a failure gives the range back: nothing else knows of it.
  const auto release = [this, &base](Report report) -> Result<void> {
    (void)dram_free(*base);
    return std::unexpected(std::move(report));
  };
  // Zeroing comes before the announcement, or it could wipe entries already recorded. It also
  // brings the range inside the store's length, which the subsystem checks before it reads a
  // region.
  if (Result<void> zeroed = zero_fill(*base, size); !zeroed) return release(std::move(zeroed.error()));
  if (!host_side) {
    Result<PeId> pe = into_report(PeId::try_from(queue_id));
    if (!pe) return release(std::move(pe.error()));
    // The writer is set before the PE starts recording: the announcement is
    // in the subsystem's mailbox before the switch is sent. It waits for
    // room, which the subsystem, never waiting itself, always makes.
    Result<void> announced = subsystem_->post(InitProfileQueue{*pe, *base, num_entries});
    if (!announced) return release(std::move(announced.error()));
    if (Result<void> on = set_profile_queue(queue_id, true); !on) return release(std::move(on.error()));
  }
  // Index 0 and wrap 0 match what the subsystem gives its writer for this ring, so reader and
  // writer start at the same slot.
  const ProfileQueueState state{base->into_raw(), num_entries, 0, 0};
  // The tables change only now, after the last step that can return an error, so a failed
  // allocation leaves the previous reader and ring in place.
  std::lock_guard lock(profile_mutex_);
  profile_readers(host_side).insert_or_assign(queue_id, state);
  if (host_side) host_profile_writers_.insert_or_assign(queue_id, state);
  // A ring allocated again without a release replaces the earlier one, which stays allocated.
  profile_rings(host_side).insert_or_assign(queue_id, *base);
  return {};
}

Result<void> Npu::zero_fill(DramAddress base, std::uint64_t size) {
  return subsystem_->ask(WriteDramZeros{base, size});
}

Result<void> Npu::profile_queue_dealloc(std::uint16_t queue_id, bool host_side) {
  check_thread();
  std::optional<DramAddress> base;
  {
    std::lock_guard lock(profile_mutex_);
    if (auto known = try_get(profile_readers(host_side), queue_id); !known) {
      return std::unexpected(std::move(known.error()));
    }
    ProfileRings& rings = profile_rings(host_side);
    auto ring = rings.find(queue_id);
    // The recorded base of a queue that holds no ring may start no range, or
    // one that belongs to somebody else: nothing is released.
    if (ring == rings.end()) {
      return fail(
          fmt::format("the {} profile queue {} is not allocated", host_side ? "host-side" : "device-side", queue_id));
    }
    base = ring->second;
    // Taken out now, so that a second release at the same time finds no ring.
    rings.erase(ring);
  }
  if (!host_side) {
    // Recording must be off, with the PE's answer received, before the range is freed: the next
    // allocation may hand the same addresses to another user.
    if (Result<void> off = set_profile_queue(queue_id, false); !off) {
      std::lock_guard lock(profile_mutex_);
      // Puts the ring back so that the release can be tried again. If another allocation
      // registered a ring for this id meanwhile, try_emplace keeps that newer one.
      profile_rings(host_side).try_emplace(queue_id, *base);
      return off;
    }
  }
  return dram_free(*base);
}

Result<ProfileQueueState> Npu::profile_queue_reader(std::uint16_t queue_id, bool host_side) const {
  std::lock_guard lock(profile_mutex_);
  auto reader = try_get(profile_readers(host_side), queue_id);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Copies the state while the lock is held, so the caller gets a snapshot that later pops do not
  // change.
  return reader->get();
}

Result<std::uint64_t> Npu::profile_queue_base(std::uint16_t queue_id, bool host_side) const {
  Result<ProfileQueueState> reader = profile_queue_reader(queue_id, host_side);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reader->base;
}

Result<std::size_t> Npu::profile_queue_pop(std::uint16_t queue_id, bool host_side, std::span<std::uint64_t> entries) {
  check_thread();
  // Held across the requests: the subsystem answers them without waiting for
  // a PE, and so two pops of one queue cannot hand out the same entries.
  std::lock_guard lock(profile_mutex_);
  auto reader = try_get_mut(profile_readers(host_side), queue_id);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The pop needs the writer's position as well as the reader's. A host-side writer is kept in
  // this object; a device-side one belongs to the subsystem and has to be asked for.
  ProfileWriterStatus writer{};
  if (host_side) {
    auto kept = try_get(host_profile_writers_, queue_id);
    if (!kept) return std::unexpected(std::move(kept.error()));
    writer = {kept->get().index, kept->get().wrap};
  } else {
    Result<PeId> pe = into_report(PeId::try_from(queue_id));
    if (!pe) return std::unexpected(std::move(pe.error()));
    Result<ProfileWriterStatus> status = subsystem_->ask(GetProfileQueueWriterStatus{*pe});
    if (!status) return std::unexpected(std::move(status.error()));
    writer = *status;
  }
  std::size_t stored = 0;
  // The reader is passed by reference and advanced here, before any bytes are fetched.
  for (const ProfileRegion& region : ProfileQueue::read_regions(reader->get(), writer.index, writer.wrap)) {
    if (region.empty()) continue;
    // The one slot lets the subsystem put the bytes in without waiting. It does so before it
    // answers the request, so after a successful ask the receive below finds them ready.
    auto [sender, receiver] = bounded_channel<Bytes>(1);
    Result<void> read = subsystem_->ask(ReadProfile{std::move(sender), region.address, region.size});
    if (!read) return std::unexpected(std::move(read.error()));
    Result<Bytes> bytes = receiver.receive();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Each region is decoded behind the entries already stored: if the first gives 3, the second
    // starts at entries[3].
    Result<std::size_t> decoded = ProfileQueue::decode(*bytes, entries.subspan(stored));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    stored += *decoded;
  }
  return stored;
}

Result<void> Npu::set_profile_queue(std::uint16_t queue_id, bool on) {
  check_thread();
  Result<PeId> pe = into_report(PeId::try_from(queue_id));
  if (!pe) return std::unexpected(std::move(pe.error()));
  return ask_pe(*pe, pe_request::SetProfileEnabled{on});
}

Result<std::optional<Room<PeMessage>>> Npu::room_at(PeId pe) const {
  const auto found = pes_.find(pe.into_raw());
  if (found == pes_.end()) return std::optional<Room<PeMessage>>();
  // May block until the PE has room. Blocking here, on the requester's thread, is what spares the
  // subsystem from waiting for a PE.
  Result<Room<PeMessage>> room = found->second.reserve();
  if (!room) return std::unexpected(std::move(room.error()));
  return std::optional<Room<PeMessage>>(std::move(*room));
}

Result<void> Npu::ask_pe(PeId pe, PeRequest request) const {
  Result<std::optional<Room<PeMessage>>> room = room_at(pe);
  if (!room) return std::unexpected(std::move(room.error()));
  // The reply usually comes from the PE itself, since the subsystem passes the reply handle on.
  // For an operand the subsystem answers as soon as it is queued.
  return subsystem_->ask(ForwardToPe{std::move(request), pe, std::move(*room)});
}

}  // namespace npu
