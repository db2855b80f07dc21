#pragma once
// The instruction memory of a PE: one byte image holding the task words of
// the PE's tasks followed by the encoded instructions, and the decoded form
// of those instructions.
//
//     0 .. 4 × num_tasks     one task word per task, task i at byte 4 × i
//     4 × num_tasks ..       the instructions' byte forms, back to back
//     .. size_instruction_memory   zero bytes (a zero word is Nop)
//
// Instructions are decoded when they are loaded, not when they run: a fetch
// at an instruction's address returns its decoded record without decoding.
// Whatever changes the image (a host write through the instruction window, a
// task copying data into it) makes the records it touches stale, and the
// next fetch there decodes the bytes anew, so a fetch always yields exactly
// what decoding the image at that address gives.
//
// The image is reserved zeroed and lazily backed, so an image of 1 GiB costs
// only the pages that hold a program.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "isa/instructions/instruction_codec.hpp"
#include "isa/program/program_binary.hpp"
#include "pe/hot_instruction.hpp"
#include "tensor/lazy_buffer.hpp"
#include "util/report.hpp"

namespace npu {

// Contract: the PE owns its instruction memory and uses it on its own thread
// only. A record returned by `fetch_instruction` stays valid, and unchanged,
// until the next fetch or load, whatever is written into the image in the
// meantime; the run loop may therefore execute it while the instruction
// rewrites the image.
class InstructionMemory {
 public:
  // The grid of instruction words; a record on it is found without a lookup.
  static constexpr std::uint64_t WORD_BYTES = 4;

  // An empty image of PE 0.
  InstructionMemory() = default;

  // Replaces the image by the task words of `tasks` and the byte forms of
  // `instructions`, zero-filled to `size_instruction_memory` bytes. A record
  // that does not encode fails with the encoder's report, and a program
  // longer than the instruction memory fails with "program of {} bytes does
  // not fit into the instruction memory of {} bytes"; on failure the image
  // and the pe id stay as they were.
  Result<void> load(std::uint8_t pe_id, std::vector<TaskInfo> tasks, std::vector<InstructionWithPayload> instructions);

  // The id of the PE whose program the image holds; 0 until the first load.
  std::uint8_t pe_id() const { return pe_id_; }
  std::span<const std::uint8_t> image() const { return image_.bytes(); }

  // The record of task `task`, from its word at 4 × task: "invalid
  // instruction address: {}" when the image ends before that byte, the
  // reader's "failed to fill whole buffer" when the word is cut by the end.
  // Its operands are all `Scalar`, as a task word carries only their count.
  Result<TaskInfo> read_task_info(std::uint8_t task) const;

  // The instruction at byte `pc`, never null: "invalid instruction address:
  // {}" when the image ends before pc, and the decoder's reports ("failed to
  // fill whole buffer" at the very end or for an instruction cut by it, "no
  // instruction for opcode {}") otherwise. A fetch at a loaded instruction
  // allocates nothing and takes no lock.
  Result<const InstructionWithPayload*> fetch_instruction(std::uint32_t pc);

  // A fetched record with the length of its byte form, so that the run loop
  // advances the program counter without working the length out again, and
  // the failure of the record's checks that read no register
  // (`validate_static`), made when the record was decoded; null when they
  // pass. The failure belongs to the instruction: the step raises it when
  // the instruction runs, not the fetch.
  struct Fetched {
    const InstructionWithPayload* record;
    std::uint32_t size;
    const Report* static_failure = nullptr;
  };
  // As fetch_instruction, with the record's length and its cached checks.
  Result<Fetched> fetch(std::uint32_t pc) {
    const std::uint64_t word = pc / WORD_BYTES;
    if (pc % WORD_BYTES == 0 && word < words_.size()) {
      const Decoded& slot = words_[word];
      if (slot.current) [[likely]]
        return slot.fetched();
    }
    return fetch_slow(pc);
  }

  // The hot forms of the records on the word grid, index = address / 4, for
  // a register file of `hot_register_count()` registers. Where the record is
  // stale, or has no hot form, the entry is Generic: a fetch there decodes
  // anew and brings the entry up to date. The span stays valid until the
  // next load; its entries change whenever the image does.
  std::span<const HotInstruction> hot_forms() const { return hot_; }
  std::size_t hot_register_count() const { return hot_register_count_; }

  // The host's instruction window. A read returns `size` bytes from
  // `offset`; the part beyond the image reads as zeros, with the warning
  // "Read to uninitialized memory occurs", and the image stays as it was.
  std::vector<std::uint8_t> read_window(std::uint64_t offset, std::uint64_t size) const;
  // A write replaces the bytes from `offset`, first lengthening the image
  // with zeros to the write's end when it ends beyond the image.
  void write_window(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // A running task's access to the image: it never changes the image's
  // length, and a range beyond the image is fatal.
  std::span<const std::uint8_t> read_in_place(std::uint64_t offset, std::uint64_t size) const;
  void write_in_place(std::uint64_t offset, std::span<const std::uint8_t> bytes);

 private:
  // The last decode at one address, kept while the bytes under it stay.
  struct Decoded {
    InstructionWithPayload record{BaseInstruction{}};
    std::uint32_t size = 0;  // bytes of the record's byte form
    bool current = false;    // false until decoded and after its bytes change
    // The failure of validate_static on `record`; rare, so kept out of the
    // slot to keep the slots of a program dense.
    std::unique_ptr<Report> static_failure;

    // Takes a freshly decoded record of `length` bytes and checks it.
    void set(InstructionWithPayload decoded, std::uint32_t length);
    Fetched fetched() const { return Fetched{&record, size, static_failure.get()}; }
  };

  // Every fetch that is not of a current record on the word grid.
  Result<Fetched> fetch_slow(std::uint32_t pc);

  // Decodes at pc (below the image's end) into `slot`.
  Result<const InstructionWithPayload*> decode_into(Decoded& slot, std::uint64_t pc);
  // Marks stale every record whose bytes meet [begin, end).
  void invalidate(std::uint64_t begin, std::uint64_t end);
  // Whether the slot was current and is stale now.
  bool mark_stale(Decoded& slot, std::uint64_t address, std::uint64_t begin, std::uint64_t end);
  // Makes the hot form at `word` that of its slot as it is now.
  void refresh_hot_form(std::uint64_t word);

  LazyBuffer image_;
  std::uint8_t pe_id_ = 0;
  // Records at the word addresses of the loaded program, index = address / 4.
  std::vector<Decoded> words_;
  // One per entry of words_.
  std::vector<HotInstruction> hot_;
  std::size_t hot_register_count_ = 0;
  // Records at every other address where a fetch has decoded an instruction
  // (inside a payload, off the word grid, behind the program). Zero words
  // there are Nop without an entry, so a walk through the zero fill keeps
  // this empty.
  std::map<std::uint64_t, Decoded> others_;
  // The longest record decoded since the load, which bounds how far before
  // a write a record can start that the write touches.
  std::uint64_t longest_ = 0;
};

}  // namespace npu
