/*
 * Holds the program's bytes and, beside them, the records decoded from those bytes, so that a
 * repeated fetch need not decode again. Records at aligned addresses within the loaded program
 * live in words_, with a hot form at the same index in hot_; records at other addresses live in
 * others_. A write changes the image first and then marks each cached record it overlaps as stale,
 * and the next fetch of such a record decodes it anew. This rests on longest_ being at least the
 * length of the longest cached record, since it tells a write how far back to search.
 */
#include "pe/instruction_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "config/config.hpp"
#include "isa/instructions/instruction_checks.hpp"
#include "isa/values/byte_cursor.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::pe";
constexpr std::uint64_t WORD_BYTES = InstructionMemory::WORD_BYTES;
// What the all-zero word decodes to, for the zero fill behind the program.
const InstructionWithPayload NOP_RECORD{BaseInstruction{}};

std::unexpected<Report> invalid_address(std::uint64_t address) {
  return fail(fmt::format("invalid instruction address: {}", address));
}

// The end of [offset, offset + size), which must lie within `length` bytes.
std::uint64_t checked_range_end(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  const std::uint64_t end = checked_add(offset, size);
  // An end equal to the length is allowed: offset 8 and size 8 fit into 16 bytes, size 9 is fatal.
  if (end > length) fatal("range end index {} out of range for slice of length {}", end, length);
  return end;
}

bool is_zero_word(std::span<const std::uint8_t> image, std::uint64_t address) {
  // The first test keeps the subtraction from wrapping. Address 6 in an image of 8 bytes leaves 2,
  // too few for a word.
  if (address > image.size() || image.size() - address < WORD_BYTES) return false;
  const std::span<const std::uint8_t> word = image.subspan(address, WORD_BYTES);
  return std::all_of(word.begin(), word.end(), [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

Result<void> InstructionMemory::load(std::uint8_t pe_id, std::vector<TaskInfo> tasks,
                                     std::vector<InstructionWithPayload> instructions) {
  std::vector<std::uint8_t> program;
  // The task table comes first, at the front of the image, because read_task_info finds an entry
  // by its number alone.
  for (const TaskInfo& task : tasks) write_task_info(task, program);
  std::vector<std::uint64_t> starts;
  starts.reserve(instructions.size());
  for (const InstructionWithPayload& record : instructions) {
    // Encoded records differ in length, so each start is noted before its bytes are appended.
    starts.push_back(program.size());
    if (Result<void> encoded = encode_instruction(record, program); !encoded) return encoded;
  }
  // Cutting the program to fit would run whatever instruction the cut left
  // behind; refusing it keeps the old program intact instead.
  const std::uint64_t memory_size = global_config().size_instruction_memory;
  if (program.size() > memory_size) {
    return fail(fmt::format("program of {} bytes does not fit into the instruction memory of {} bytes", program.size(),
                            memory_size));
  }

  // The new image is built aside, and the members stay untouched until every step that can return
  // an error is over.
  LazyBuffer image(convert<std::size_t>(memory_size));
  std::copy(program.begin(), program.end(), image.bytes().begin());

  // Decoding the bytes, not keeping the records as given, makes a fetch see
  // exactly what the image holds (a tensor operation, for one, has no byte
  // form and reads back without it).
  std::vector<Decoded> words(checked_add<std::size_t>(program.size(), WORD_BYTES - 1) / WORD_BYTES);
  std::uint64_t longest = 0;
  for (const std::uint64_t start : starts) {
    // A record at an unaligned start has no slot here; fetch_slow decodes it into others_ when it
    // is reached.
    if (start % WORD_BYTES != 0) continue;
    ByteCursor cursor(image.bytes(), start);
    Result<InstructionWithPayload> decoded = read_instruction_with_payload(cursor);
    // A record that does not read back fails when it is fetched.
    if (!decoded) continue;
    Decoded& slot = words[start / WORD_BYTES];
    slot.set(std::move(*decoded), convert<std::uint32_t>(cursor.position() - start));
    longest = std::max<std::uint64_t>(longest, slot.size);
  }

  image_ = std::move(image);
  pe_id_ = pe_id;
  words_ = std::move(words);
  hot_.assign(words_.size(), HotInstruction{});
  hot_register_count_ = global_config().num_registers;
  // The refresh reads words_, hot_ and hot_register_count_, so it must follow their assignment.
  // Slots without a decoded record get the Generic form.
  for (std::uint64_t word = 0; word < words_.size(); ++word) refresh_hot_form(word);
  // These records were decoded from the old image and would otherwise answer fetches from the new
  // one.
  others_.clear();
  longest_ = longest;
  return {};
}

Result<TaskInfo> InstructionMemory::read_task_info(std::uint8_t task) const {
  const std::uint64_t offset = std::uint64_t{task} * WORD_BYTES;
  if (image_.size() < offset) return invalid_address(offset);
  ByteCursor cursor(image_.bytes(), offset);
  return npu::read_task_info(cursor);
}

Result<const InstructionWithPayload*> InstructionMemory::fetch_instruction(std::uint32_t pc) {
  Result<Fetched> fetched = fetch(pc);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return fetched->record;
}

void InstructionMemory::Decoded::set(InstructionWithPayload decoded, std::uint32_t length) {
  record = std::move(decoded);
  size = length;
  current = true;
  // A slot is reused when its bytes change, so the failure of the previous record must go before
  // the new one is checked. A failed check does not reject the record: the report is kept beside
  // it for the step that executes it, and denies it a hot form.
  static_failure.reset();
  if (Result<void> checked = validate_static(record); !checked) [[unlikely]] {
    static_failure = std::make_unique<Report>(std::move(checked.error()));
  }
}

// Looks for a slot in words_ first, then in others_, and decodes only when there is none or the
// slot is stale.
Result<InstructionMemory::Fetched> InstructionMemory::fetch_slow(std::uint32_t pc) {
  const std::uint64_t address = pc;
  if (image_.size() < address) return invalid_address(address);
  Decoded* slot = nullptr;
  if (address % WORD_BYTES == 0 && address / WORD_BYTES < words_.size()) {
    slot = &words_[address / WORD_BYTES];
  } else if (auto found = others_.find(address); found != others_.end()) {
    slot = &found->second;
  } else if (is_zero_word(image_.bytes(), address)) {
    // Answered from the shared record without a cache entry, so a later write to these bytes has
    // nothing to invalidate.
    return Fetched{&NOP_RECORD, static_cast<std::uint32_t>(WORD_BYTES)};
  } else {
    // Decoded into a local first, so that an address that fails to decode leaves no entry behind.
    Decoded fresh;
    if (Result<const InstructionWithPayload*> decoded = decode_into(fresh, address); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    slot = &others_.emplace(address, std::move(fresh)).first->second;
    return slot->fetched();
  }
  // Also true of a word that load could not decode or that lies inside a longer record. If
  // decoding fails, the slot stays stale and the next fetch tries again.
  if (!slot->current) {
    if (Result<const InstructionWithPayload*> decoded = decode_into(*slot, address); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    // The form was Generic while the slot was stale; from here on the run loop can take the
    // shortcut again.
    if (address % WORD_BYTES == 0 && address / WORD_BYTES < words_.size()) refresh_hot_form(address / WORD_BYTES);
  }
  return slot->fetched();
}

Result<const InstructionWithPayload*> InstructionMemory::decode_into(Decoded& slot, std::uint64_t pc) {
  ByteCursor cursor(image_.bytes(), pc);
  Result<InstructionWithPayload> decoded = read_instruction_with_payload(cursor);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  slot.set(std::move(*decoded), convert<std::uint32_t>(cursor.position() - pc));
  // Only grows between loads: a value too large merely widens the search in invalidate, while one
  // too small would miss long records.
  longest_ = std::max<std::uint64_t>(longest_, slot.size);
  return &slot.record;
}

std::vector<std::uint8_t> InstructionMemory::read_window(std::uint64_t offset, std::uint64_t size) const {
  const std::uint64_t end = checked_add(offset, size);
  // The buffer starts zeroed, so the part beyond the image reads as zeros: offset 12 and size 8
  // over 16 bytes give 4 bytes copied and 4 zeros, with a warning.
  std::vector<std::uint8_t> bytes(convert<std::size_t>(size));
  const std::span<const std::uint8_t> image = image_.bytes();
  if (offset < image.size()) {
    const std::uint64_t present = std::min<std::uint64_t>(end, image.size()) - offset;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), present, bytes.begin());
  }
  if (end > image.size()) NPU_WARN(TARGET, "Read to uninitialized memory occurs");
  return bytes;
}

void InstructionMemory::write_window(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = checked_add<std::uint64_t>(offset, bytes.size());
  // Growing comes first, because write_in_place treats a range beyond the image as fatal. words_
  // keeps its size, so records in the added part are cached in others_.
  image_.grow_to(convert<std::size_t>(end));
  write_in_place(offset, bytes);
}

std::span<const std::uint8_t> InstructionMemory::read_in_place(std::uint64_t offset, std::uint64_t size) const {
  checked_range_end(offset, size, image_.size());
  return image_.bytes().subspan(offset, size);
}

void InstructionMemory::write_in_place(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = checked_range_end(offset, bytes.size(), image_.size());
  std::copy(bytes.begin(), bytes.end(), image_.bytes().begin() + static_cast<std::ptrdiff_t>(offset));
  // Without this the loop would go on executing records and hot forms of the overwritten bytes.
  invalidate(offset, end);
}

void InstructionMemory::invalidate(std::uint64_t begin, std::uint64_t end) {
  if (longest_ == 0 || begin >= end) return;
  // A record that the write touches starts less than `longest_` bytes before it.
  const std::uint64_t first = begin >= longest_ ? begin - longest_ + 1 : 0;
  // With longest_ 12 and a write to [40, 44), first is 29 and the scan covers words 7 to 10. Word
  // 7 starts at 28, a little too early, and mark_stale sorts it out.
  const std::uint64_t last_word = std::min<std::uint64_t>(checked_add(end, WORD_BYTES - 1) / WORD_BYTES, words_.size());
  for (std::uint64_t word = first / WORD_BYTES; word < last_word; ++word) {
    if (mark_stale(words_[word], word * WORD_BYTES, begin, end)) refresh_hot_form(word);
  }
  // Entries here have no hot form, so the result of mark_stale is not needed.
  for (auto it = others_.lower_bound(first); it != others_.end() && it->first < end; ++it) {
    mark_stale(it->second, it->first, begin, end);
  }
}

bool InstructionMemory::mark_stale(Decoded& slot, std::uint64_t address, std::uint64_t begin, std::uint64_t end) {
  // Both ranges are half open: against a write that begins at 40, a record of 12 bytes at 28 ends
  // at 40 and stays, while one at 32 ends at 44 and goes stale.
  if (!slot.current || address >= end || address + slot.size <= begin) return false;
  slot.current = false;
  return true;
}

// Must run whenever a slot of words_ changes state. A stale slot gets Generic, which sends the
// loop to the generic step, whose fetch decodes the new bytes and restores a form if they allow
// one.
void InstructionMemory::refresh_hot_form(std::uint64_t word) {
  const Decoded& slot = words_[word];
  hot_[word] = slot.current
                   ? hot_form(slot.record, word * WORD_BYTES, slot.static_failure == nullptr, hot_register_count_)
                   : HotInstruction{};
}

}  // namespace npu
