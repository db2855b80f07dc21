// Sequences of C calls with random arguments on a fresh device. The input is
// a call script (c_call_script.hpp): each call's byte, then the function's
// arguments, read by the function's method below. Addresses and sizes lean
// towards the values that pass the checks (aligned, inside a window,
// allocated before), and sizes of host buffers stay small, so that the
// library, not the script, decides what happens.
//
// Every call must return one of the codes its declaration lists and leave
// the out-parameters of a failure untouched. A call that blocks (an SRAM
// access behind a task, a load) waits at most for tasks of the bounded
// shapes of c_call_programs.hpp; waits take a limit of a few milliseconds.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "c_call_programs.hpp"
#include "c_call_script.hpp"
#include "fuzz_device.hpp"
#include "fuzz_input.hpp"
#include "npu/npu.h"

namespace {

using namespace npu::fuzz;

// The bases of the two PE address windows that sram_address aims at.
constexpr std::uint32_t INSTRUCTION_WINDOW = 0x00100000;
constexpr std::uint32_t DATA_WINDOW = 0x08000000;
// Byte runs of host buffers, so that a script costs the host little.
constexpr std::uint32_t MAX_TRANSFER = 256 * 1024;
constexpr std::uint32_t MAX_HOST_BUFFER = 1024 * 1024;
// A pop needs a host buffer of 8 bytes per entry, so this bounds it at 8 MiB; profile_pop skips
// queues that would need more.
constexpr std::uint32_t MAX_POP_ENTRIES = 1 << 20;
constexpr std::uint32_t MAX_RECORDS = 32;
constexpr std::uint32_t MAX_VECTOR_ITEMS = 4;
constexpr std::int64_t MAX_WAIT_MS = 3;
// The byte that output memory holds before a call. A failed call must leave it in place, which is
// how a stray write shows.
constexpr std::uint8_t CANARY = 0xA5;

// The lists hold raw result codes, with 0 for success. The function name and the code are printed
// before the finding is reported, so that the log tells which call broke its contract.
void expect_code(std::int32_t code, std::initializer_list<std::int32_t> codes, const char* function) {
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
    std::fprintf(stderr, "%s returned %d\n", function, code);
    finding("a code outside the function's contract");
  }
}

// Compares whole objects byte by byte, padding included, so it holds only for an object that
// fill_canary filled in place before the call.
template <class T>
void expect_untouched(const T& out, const char* function) {
  T canary;
  std::memset(&canary, CANARY, sizeof(T));
  if (std::memcmp(&out, &canary, sizeof(T)) != 0) {
    std::fprintf(stderr, "%s wrote its out-parameter on failure\n", function);
    finding("an out-parameter written on failure");
  }
}

// Fills an out-parameter in place, padding included, which a copy would not keep.
template <class T>
void fill_canary(T& out) {
  std::memset(&out, CANARY, sizeof(T));
}

// Plays one script against one live device. For each call, run sets the two NULL flags and
// dispatch picks the method, which reads its arguments from the input, calls the library and
// checks the result code. What successful calls return is remembered (DRAM addresses, host
// buffers, profile queue sizes), so that later calls can use it. The NULL flags act through
// device() and pointer(), so a method that is to honour them must pass its arguments through these
// two.
class CallScript {
 public:
  // The device and its configuration must exist before the first call, since the argument methods
  // divide by and scale with values from config_.
  explicit CallScript(FuzzInput& input) : input_(input) { create(); }
  // Host buffers are freed separately because they belong to no device: they outlive a recreate
  // and npu_buffer_free takes no device.
  ~CallScript() {
    if (npu_ != nullptr) destroy_npu(npu_);
    for (void* buffer : host_buffers_) npu_buffer_free(buffer);
  }
  // The object owns the device and the host buffers, so a copy would release both twice.
  CallScript(const CallScript&) = delete;
  CallScript& operator=(const CallScript&) = delete;

  // Each pass consumes at least the call byte, so the loop ends with the input. For example, 0x28
  // has bit 5 set and low bits 8, which is DramAlloc on a NULL device; 0x5E has bit 6 set and low
  // bits 30, which wrap to 0, GetConfig with a NULL pointer.
  void run() {
    while (!input_.empty()) {
      const std::uint8_t call = input_.u8();
      null_device_ = (call & NULL_DEVICE) != 0;
      null_pointer_ = (call & NULL_POINTER) != 0;
      dispatch(static_cast<CallId>((call & CALL_BITS) % CALL_COUNT));
    }
  }

 private:
  // No default is needed: the modulo in run yields only values that have an enumerator. CALL_COUNT
  // is derived from Recreate, so a new call must go before it in the enum and get a case here.
  void dispatch(CallId call) {
    switch (call) {
      case CallId::GetConfig: return get_config();
      case CallId::ProgramBinary: return program_binary();
      case CallId::WriteDram: return write_dram();
      case CallId::ReadDram: return read_dram();
      case CallId::WriteDramVector: return write_dram_vector();
      case CallId::ReadDramVector: return read_dram_vector();
      case CallId::WriteSram: return write_sram();
      case CallId::ReadSram: return read_sram();
      case CallId::DramAlloc: return dram_alloc();
      case CallId::DramFree: return dram_free();
      case CallId::BufferAlloc: return buffer_alloc();
      case CallId::BufferFree: return buffer_free();
      case CallId::SendScalar: return send_scalar();
      case CallId::SendMemory: return send_memory();
      case CallId::SendTriple: return send_triple();
      case CallId::WaitForCommit: return wait_for_commit();
      case CallId::WaitForCommitAll: return wait_for_commit_all();
      case CallId::Interrupt: return interrupt();
      case CallId::ReadPc: return read_pc();
      case CallId::Idle: return idle();
      case CallId::GetParam: return get_param();
      case CallId::SetParam: return set_param();
      case CallId::ProfileAlloc: return profile_alloc();
      case CallId::ProfileDealloc: return profile_dealloc();
      case CallId::ProfileBase: return profile_base();
      case CallId::ProfilePop: return profile_pop();
      case CallId::Fp32Divide: return fp32_divide();
      case CallId::Fp32Sqrt: return fp32_sqrt();
      case CallId::Info: return info();
      case CallId::Recreate: return recreate();
    }
  }

  // Serves the constructor and recreate. It uses npu_ directly, so the NULL flags of the current
  // call have no effect. DRAM addresses and queue sizes belong to the old device and are dropped;
  // host_buffers_ stays, as those buffers are still to be freed.
  void create() {
    if (create_npu(nullptr, &npu_) != 0) finding("create_npu failed");
    if (npu_get_config(npu_, &config_) != 0) finding("npu_get_config failed");
    dram_ranges_.clear();
    pop_capacity_.clear();
  }

  ::Npu* device() const { return null_device_ ? nullptr : npu_; }
  // Serves input data and out-parameters alike. When it yields NULL, the local behind it keeps its
  // canary, so the check for an untouched out-parameter still holds.
  template <class T>
  T* pointer(T* real) const {
    return null_pointer_ ? nullptr : real;
  }

  // ---- Arguments.

  std::uint64_t dram_address() {
    // The four cases are a multiple of the bulk size from address 0, any 64-bit value, a distance
    // back from the end of DRAM, and an address allocated earlier.
    const std::uint64_t bulk = config_.size_dram_bulk;
    switch (input_.u8() % 4) {
      case 0: return input_.u16() * bulk;
      case 1: return input_.u64();
      // Counts k + 1 bulks back from the end, so k = 0 gives the last bulk. The min stops the
      // subtraction at address 0 instead of letting it wrap round on a small DRAM.
      case 2: return config_.size_dram - std::min<std::uint64_t>(config_.size_dram, (input_.u16() + 1ULL) * bulk);
      default: {
        if (dram_ranges_.empty()) return input_.u32();
        return dram_ranges_[input_.u8() % dram_ranges_.size()];
      }
    }
  }

  // Aligned addresses in either window, or any 32-bit value. An input of 3 gives 0x0010000C in the
  // instruction window; in the data window the step is sram_access_width.
  std::uint32_t sram_address() {
    switch (input_.u8() % 3) {
      case 0: return INSTRUCTION_WINDOW + 4U * input_.u16();
      case 1: return DATA_WINDOW + config_.sram_access_width * input_.u16();
      default: return input_.u32();
    }
  }

  // A byte count of at most `limit`: any, whole DRAM bulks, or whole rows of
  // every slice (what the data window takes).
  std::uint32_t size(std::uint32_t limit) {
    // The products are formed in 64 bits, so they cannot wrap before the limit is applied. A
    // clamped size is the limit itself, which need not be a multiple of a bulk or a row.
    std::uint64_t size = 0;
    switch (input_.u8() % 3) {
      case 0: size = input_.u16(); break;
      case 1: size = std::uint64_t{input_.u8()} * config_.size_dram_bulk; break;
      default: size = std::uint64_t{input_.u8()} * config_.num_slices * config_.mac_width; break;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, limit));
  }

  // `size` bytes, from the input as far as it goes.
  std::vector<std::uint8_t> data(std::uint32_t size) {
    // The vector starts as zeros and has the full size whatever the input holds: with 8 bytes
    // asked for and 3 left, the last 5 are zero.
    std::vector<std::uint8_t> bytes(size);
    const std::span<const std::uint8_t> given = input_.bytes(size);
    std::copy(given.begin(), given.end(), bytes.begin());
    return bytes;
  }

  // The flag picks any 16-bit id or one near the valid range. The + 1 lets the first invalid id
  // through: with 8 PEs the result is 0 to 8. task_id and queue_id work the same way.
  std::uint16_t pe_id() {
    return input_.flag() ? input_.u16() : static_cast<std::uint16_t>(input_.u8() % (config_.num_pe + 1));
  }
  std::uint16_t task_id() {
    return input_.flag() ? input_.u16() : static_cast<std::uint16_t>(input_.u8() % (config_.num_tasks + 1));
  }
  // Reaches two past the last valid index, so the range check is met from both sides.
  std::uint8_t operand_index() { return static_cast<std::uint8_t>(input_.u8() % (config_.num_operands + 2)); }
  // From 0 to 3 ms, and not negative, so a wait for a commit that does not come still ends soon.
  std::int64_t wait_limit() { return input_.u8() % (MAX_WAIT_MS + 1); }

  // ---- The calls.

  void get_config() {
    ::Config out;
    fill_canary(out);
    const std::int32_t code = npu_get_config(device(), pointer(&out));
    expect_code(code, {0, 23}, "npu_get_config");
    if (code != 0) expect_untouched(out, "npu_get_config");
  }

  void program_binary() {
    // Arguments are read into locals first, here and below, because C++ leaves the order in which
    // function arguments are evaluated open. At most one argument in a call may read the input, or
    // the same script could mean different calls under different compilers.
    const std::uint8_t pe_mask = input_.u8();
    const std::uint8_t shape = input_.u8();
    const std::vector<std::uint8_t> binary = npu::fuzz::call_program(pe_mask, shape, input_);
    expect_code(npu_program_binary(device(), pointer(binary.data()), static_cast<std::uint32_t>(binary.size())),
                {0, 25}, "npu_program_binary");
  }

  void write_dram() {
    const std::uint64_t address = dram_address();
    // A size of 0 gives an empty vector, whose data() may itself be null, so the library can see a
    // null pointer with size 0 even without the NULL flag.
    const std::vector<std::uint8_t> bytes = data(size(MAX_TRANSFER));
    expect_code(npu_write_to_dram(device(), address, pointer(bytes.data()), static_cast<std::uint32_t>(bytes.size())),
                {0, 3, 26}, "npu_write_to_dram");
  }

  void read_dram() {
    const std::uint64_t address = dram_address();
    // Filling the buffer with the canary first makes a partial copy before a failure visible, not
    // just a complete one.
    std::vector<std::uint8_t> out(size(MAX_TRANSFER), CANARY);
    const std::int32_t code =
        npu_read_from_dram(device(), address, static_cast<std::uint32_t>(out.size()), pointer(out.data()));
    expect_code(code, {0, 3, 27}, "npu_read_from_dram");
    if (code != 0 && std::any_of(out.begin(), out.end(), [](std::uint8_t byte) { return byte != CANARY; })) {
      finding("npu_read_from_dram wrote its buffer on failure");
    }
  }

  // Up to MAX_VECTOR_ITEMS buffers of small sizes, filled from the input for a write.
  std::vector<std::vector<std::uint8_t>> vector_buffers(bool filled) {
    // From 0 to 4 buffers of at most 64 KiB each, so a whole vector stays within MAX_TRANSFER.
    std::vector<std::vector<std::uint8_t>> buffers(input_.u8() % (MAX_VECTOR_ITEMS + 1));
    for (auto& buffer : buffers) {
      const std::uint32_t bytes = size(MAX_TRANSFER / MAX_VECTOR_ITEMS);
      buffer = filled ? data(bytes) : std::vector<std::uint8_t>(bytes, CANARY);
    }
    return buffers;
  }
  // The items point into `buffers` without owning it, so it must outlive the call and not be
  // resized. The NULL flag nulls the pointer in each item and leaves the list pointer alone.
  std::vector<HostBuffer> items(std::vector<std::vector<std::uint8_t>>& buffers) {
    std::vector<HostBuffer> items;
    for (auto& buffer : buffers) {
      items.push_back(HostBuffer{pointer(buffer.data()), static_cast<std::uint32_t>(buffer.size())});
    }
    return items;
  }

  void write_dram_vector() {
    const std::uint64_t address = dram_address();
    std::vector<std::vector<std::uint8_t>> buffers = vector_buffers(true);
    const std::vector<HostBuffer> list = items(buffers);
    // An empty list goes in as a null pointer with a count of 0, since data() of an empty vector
    // may or may not be null.
    expect_code(npu_write_to_dram_vector(device(), address, list.empty() ? nullptr : list.data(), list.size()),
                {0, 3, 26}, "npu_write_to_dram_vector");
  }

  void read_dram_vector() {
    const std::uint64_t address = dram_address();
    std::vector<std::vector<std::uint8_t>> buffers = vector_buffers(false);
    const std::vector<HostBuffer> list = items(buffers);
    expect_code(npu_read_from_dram_vector(device(), address, list.empty() ? nullptr : list.data(), list.size()),
                {0, 3, 27}, "npu_read_from_dram_vector");
  }

  void write_sram() {
    const std::uint16_t pe = pe_id();
    const std::uint32_t address = sram_address();
    const std::vector<std::uint8_t> bytes = data(size(MAX_TRANSFER));
    expect_code(
        npu_write_to_sram(device(), pe, address, pointer(bytes.data()), static_cast<std::uint32_t>(bytes.size())),
        {0, 2, 28}, "npu_write_to_sram");
  }

  void read_sram() {
    const std::uint16_t pe = pe_id();
    const std::uint32_t address = sram_address();
    // As in read_dram, the canary shows whether a refused read touched the host buffer.
    std::vector<std::uint8_t> out(size(MAX_TRANSFER), CANARY);
    const std::int32_t code =
        npu_read_from_sram(device(), pe, address, static_cast<std::uint32_t>(out.size()), pointer(out.data()));
    expect_code(code, {0, 2, 29}, "npu_read_from_sram");
    if (code != 0 && std::any_of(out.begin(), out.end(), [](std::uint8_t byte) { return byte != CANARY; })) {
      finding("npu_read_from_sram wrote its buffer on failure");
    }
  }

  void dram_alloc() {
    std::uint64_t out;
    fill_canary(out);
    const std::uint32_t size = input_.flag() ? input_.u32() : input_.u16();
    const std::int32_t code = npu_dram_alloc(device(), size, pointer(&out));
    expect_code(code, {0, 18}, "npu_dram_alloc");
    if (code != 0) expect_untouched(out, "npu_dram_alloc");
    // Kept so that dram_address can return it to later transfers, frees and operands.
    if (code == 0) dram_ranges_.push_back(out);
  }

  // The address may be one that was not allocated. It also stays in dram_ranges_ after the free,
  // so later calls can use a freed address or free it again.
  void dram_free() { npu_dram_free(device(), dram_address()); }

  void buffer_alloc() {
    void* out;
    fill_canary(out);
    // The size runs from 0 to 1 MiB inclusive. There is no device argument, so the NULL device
    // flag has no effect here.
    const std::int32_t code = npu_buffer_alloc(input_.u32() % (MAX_HOST_BUFFER + 1), pointer(&out));
    expect_code(code, {0, 19}, "npu_buffer_alloc");
    if (code != 0) expect_untouched(out, "npu_buffer_alloc");
    if (code == 0) host_buffers_.push_back(out);
  }

  void buffer_free() {
    if (null_pointer_) return npu_buffer_free(nullptr);
    // A pointer the library never handed out is ignored.
    if (host_buffers_.empty() || input_.flag()) return npu_buffer_free(&config_);
    // The entry is erased after the free, so that neither a later call nor the destructor frees
    // the same buffer again.
    const std::size_t index = input_.u8() % host_buffers_.size();
    npu_buffer_free(host_buffers_[index]);
    host_buffers_.erase(host_buffers_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void send_scalar() {
    const std::uint16_t pe = pe_id();
    const std::uint16_t task = task_id();
    const std::uint8_t index = operand_index();
    expect_code(npu_send_operand_scalar(device(), pe, task, index, input_.u32()), {0, 2, 6, 7, 31},
                "npu_send_operand_scalar");
  }

  void send_memory() {
    const std::uint16_t pe = pe_id();
    const std::uint16_t task = task_id();
    const std::uint8_t index = operand_index();
    const std::uint64_t address = dram_address();
    // The address was read above, which leaves size() as the one argument that reads the input.
    expect_code(npu_send_operand_memory(device(), pe, task, index, address, size(MAX_TRANSFER)), {0, 2, 3, 4, 6, 7, 31},
                "npu_send_operand_memory");
  }

  void send_triple() {
    const std::uint16_t pe = pe_id();
    const std::uint16_t task = task_id();
    const std::uint32_t a = input_.u32();
    const std::uint32_t b = input_.u32();
    expect_code(npu_send_operand_triple(device(), pe, task, a, b, input_.u32()), {0, 2, 6, 31},
                "npu_send_operand_triple");
  }

  void wait_for_commit() {
    CommitRecord out;
    fill_canary(out);
    const std::int32_t code = npu_wait_for_commit(device(), pointer(&out), wait_limit());
    expect_code(code, {0, 10, 12, 13}, "npu_wait_for_commit");
    if (code != 0) expect_untouched(out, "npu_wait_for_commit");
  }

  void wait_for_commit_all() {
    std::array<CommitRecord, MAX_RECORDS> out{};
    std::uint32_t count = 0;
    // At most MAX_RECORDS, the length of the array, so a library that keeps to the capacity stays
    // inside it. A capacity of 0 is tried too.
    const std::uint64_t capacity = input_.u8() % (MAX_RECORDS + 1);
    const std::int64_t limit = wait_limit();
    const std::int32_t code = npu_wait_for_commit_all(device(), pointer(out.data()), capacity, limit, &count);
    expect_code(code, {0, 10, 12, 13}, "npu_wait_for_commit_all");
    // The count is checked for code 10 as well as for 0. It goes in by its real address even when
    // the NULL flag is set, which affects the record array alone.
    if ((code == 0 || code == 10) && count > capacity) finding("npu_wait_for_commit_all took more than its capacity");
  }

  void interrupt() { expect_code(npu_interrupt(device()), {0, 30}, "npu_interrupt"); }

  void read_pc() {
    std::uint32_t out;
    fill_canary(out);
    const std::int32_t code = npu_read_pc(device(), pe_id(), pointer(&out));
    expect_code(code, {0, 2, 23}, "npu_read_pc");
    if (code != 0) expect_untouched(out, "npu_read_pc");
  }

  // Entering and leaving are paired in one call, so that the script does not leave the device
  // idle. Code 0 is expected from both even on a NULL device.
  void idle() {
    expect_code(npu_enter_idle(device()), {0}, "npu_enter_idle");
    expect_code(npu_exit_idle(device()), {0}, "npu_exit_idle");
  }

  void get_param() {
    Param param{input_.u32(), 0};
    expect_code(npu_get_param(device(), pointer(&param)), {0, 23}, "npu_get_param");
  }

  void set_param() {
    // Braced initialisers are evaluated from left to right, so two reads in one expression are in
    // a fixed order here, unlike in a function call.
    const Param param{input_.u32(), input_.u32()};
    expect_code(npu_set_param(device(), pointer(&param)), {0, 23}, "npu_set_param");
  }

  std::uint16_t queue_id() {
    return input_.flag() ? input_.u16() : static_cast<std::uint16_t>(input_.u8() % (config_.num_pe + 1));
  }
  // Either 0 or 1, or any 32-bit value. pop_capacity_ treats all nonzero values as the same side.
  std::uint32_t host_side() { return input_.flag() ? input_.u32() : input_.u8() % 2; }

  void profile_alloc() {
    const std::uint16_t queue = queue_id();
    const std::uint32_t side = host_side();
    std::uint32_t entries = 0;
    switch (input_.u8() % 3) {
      case 0: entries = input_.u16(); break;
      case 1: entries = input_.u32(); break;
      // From 0x7FFFFF00 to 0x7FFFFFFF, sizes just below the limit of a signed 32-bit integer.
      default: entries = 0x7FFFFFFF - input_.u8(); break;
    }
    const std::int32_t code = npu_profile_queue_alloc(device(), queue, side, entries);
    expect_code(code, {0, 35}, "npu_profile_queue_alloc");
    if (code == 0) {
      // A new key starts at 0, so the first allocation sets the value. Later ones can only raise
      // it, which keeps the pop buffer large enough whichever ring is in place.
      std::uint32_t& capacity = pop_capacity_[{queue, side != 0}];
      capacity = std::max(capacity, entries);
    }
  }

  void profile_dealloc() {
    const std::uint16_t queue = queue_id();
    // The recorded capacity is left as it is, so a later pop still gets room for the largest ring
    // seen.
    expect_code(npu_profile_queue_dealloc(device(), queue, host_side()), {0, 36}, "npu_profile_queue_dealloc");
  }

  void profile_base() {
    std::uint64_t out;
    fill_canary(out);
    const std::uint16_t queue = queue_id();
    const std::int32_t code = npu_get_profile_queue_base(device(), queue, host_side(), pointer(&out));
    expect_code(code, {0, 42}, "npu_get_profile_queue_base");
    if (code != 0) expect_untouched(out, "npu_get_profile_queue_base");
  }

  void profile_pop() {
    const std::uint16_t queue = queue_id();
    const std::uint32_t side = host_side();
    // Room for the largest ring the queue ever had; 256 entries before the first.
    const auto known = pop_capacity_.find({queue, side != 0});
    // npu_profile_queue_pop takes no capacity, so the buffer must be large enough beforehand.
    // After allocations of 100 and 5000 entries it holds 5000; after 100 alone it holds 256.
    const std::uint32_t capacity = known == pop_capacity_.end() ? 256 : std::max<std::uint32_t>(known->second, 256);
    // The queue and side have been read by now, so skipping the call leaves the input at the next
    // call byte.
    if (capacity > MAX_POP_ENTRIES) return;
    std::vector<std::uint64_t> entries(capacity);
    std::uint32_t count;
    fill_canary(count);
    const std::int32_t code = npu_profile_queue_pop(device(), queue, side, pointer(entries.data()), &count);
    expect_code(code, {0, 37, 38}, "npu_profile_queue_pop");
    if (code != 0) expect_untouched(count, "npu_profile_queue_pop");
    if (code == 0 && count > capacity) finding("npu_profile_queue_pop took more than the ring holds");
  }

  void fp32_divide() {
    const std::uint32_t a = input_.u32();
    const std::uint32_t b = input_.u32();
    std::uint32_t z = 0;
    // Runs without a device. The NULL flag reaches the divisor only, and the quotient is not
    // compared with anything: the call just has to return.
    fp32_divide_model(&a, pointer(&b), &z);
  }

  void fp32_sqrt() {
    const std::uint32_t a = input_.u32();
    std::uint32_t z = 0;
    // Here the NULL flag falls on the output, while the operand is a real pointer.
    fp32_sqrt_model(&a, pointer(&z));
  }

  void info() {
    // These take no arguments, so neither flag matters and no input is read.
    for (const char* text : {get_hal_type(), version(), git_short_hash(), build_timestamp()}) {
      if (text == nullptr || std::strlen(text) == 0) finding("an information string is empty");
    }
  }

  // A new device in place of the old one; NULL for either side asks for the refusals.
  void recreate() {
    // Tested first, so with both flags set only this call is made. The live device stays in use
    // after either refusal.
    if (null_device_) return destroy_npu(nullptr);
    if (null_pointer_) {
      expect_code(create_npu(nullptr, nullptr), {23}, "create_npu");
      return;
    }
    destroy_npu(npu_);
    // Cleared before create, so that a failed creation cannot leave the destructor with a device
    // that has been destroyed already.
    npu_ = nullptr;
    create();
  }

  // A reference, so the FuzzInput must outlive the script.
  FuzzInput& input_;
  ::Npu* npu_ = nullptr;
  ::Config config_{};
  // Both flags hold for one call and are set again by run from the next call byte.
  bool null_device_ = false;
  bool null_pointer_ = false;
  // Start addresses without their sizes, freed ones included.
  std::vector<std::uint64_t> dram_ranges_;
  std::vector<void*> host_buffers_;
  // Keyed by queue id and whether the side is nonzero; holds the largest entry count allocated on
  // this device.
  std::map<std::pair<std::uint16_t, bool>, std::uint32_t> pop_capacity_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is declared before the script, so it is destroyed after it and the script's
  // reference stays valid. Each run builds its own device, so allocations and loaded programs do
  // not carry over between inputs.
  FuzzInput input({data, size});
  CallScript script(input);
  script.run();
  return 0;
}
