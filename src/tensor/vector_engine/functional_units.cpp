/*
 * Decodes the vector engine's registers into a list of steps, one for each unit with a nonzero
 * instruction byte, in unit order. A bad byte or clip mode does not stop decoding; it is recorded
 * in the result, so a caller can turn to another path, as the bulk plan does, or raise the failure
 * through the detail functions at the end. Those functions pick the message from what decode()
 * stored.
 */
#include "tensor/vector_engine/functional_units.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

// These numbers are positions in fu_instructions, and they also set the order of the steps and
// where a unit's private registers start.
constexpr std::size_t MUL = 0;
constexpr std::size_t LSHIFT_EX = 1;
constexpr std::size_t ADD_SUB = 2;
constexpr std::size_t LSHIFT = 3;
constexpr std::size_t MUL_HIGH = 4;
constexpr std::size_t RSHIFT_EX = 5;

// A running unit's byte has bit 0 set and nothing outside bits 0, 1, 4 and 5.
constexpr std::uint8_t RUNNING_BIT = 0x01;
constexpr std::uint8_t RUNNING_BITS = 0x33;
constexpr std::uint8_t OPTION4 = 0x10;
constexpr std::uint8_t OPTION5 = 0x20;

template <class OptionSet>
bool takes(std::uint8_t byte) {
  // The whole byte is compared, option bits included, so an operation can refuse one combination
  // of options and take another.
  return std::ranges::find(OptionSet::ACCEPTED_BYTES, byte) != OptionSet::ACCEPTED_BYTES.end();
}

// Whether unit u's operation takes the byte. The adder takes all eight
// instructions and the plain shift every unary one.
bool accepted_by(std::size_t unit, std::uint8_t byte) {
  switch (unit) {
    case MUL: return takes<MulOption>(byte);
    case LSHIFT_EX: return takes<LshiftExOption>(byte);
    case MUL_HIGH: return takes<MulHighOption>(byte);
    case RSHIFT_EX: return takes<RshiftExOption>(byte);
    default: return true;
  }
}

using Op = VeDatapath::Op;
using Step = VeDatapath::Step;

Op operation(std::size_t unit, std::uint8_t byte, bool binary) {
  // The three shifters have no binary mode.
  const bool unary_only = unit == LSHIFT_EX || unit == LSHIFT || unit == RSHIFT_EX;
  // Relies on decode() having already sorted out bytes with stray bits; the adder and the plain
  // shift would accept them here.
  if ((binary && unary_only) || !accepted_by(unit, byte)) return Op::Refused;
  switch (unit) {
    // For this unit option 4 selects a different operation, one that uses no private register.
    case MUL: return (byte & OPTION4) != 0 ? Op::Square : Op::Mul;
    case LSHIFT_EX: return Op::LshiftEx;
    case ADD_SUB: return Op::AddSub;
    case LSHIFT: return Op::Lshift;
    case MUL_HIGH: return Op::MulHigh;
    default: return Op::RshiftEx;
  }
}

}  // namespace

VeDatapath VeDatapath::decode(const VectorEngine& ve, std::uint64_t lanes) {
  VeDatapath datapath;
  datapath.lanes = lanes;
  datapath.commits = is_binary_mode(ve);
  const std::optional<VeFunctionalUnit> commit_unit = VeFunctionalUnit::from_index(ve.operand0_commit_fu);
  for (std::size_t u = 0; u < VE_NUM_FUNCTIONAL_UNITS; ++u) {
    const std::uint8_t byte = ve.fu_instructions[u];
    // An idle unit gets no step, so the steps are packed and step.unit, not the step's position,
    // tells which unit it is.
    if (byte == 0) continue;
    Step& step = datapath.steps[datapath.num_steps++];
    step.unit = static_cast<std::uint8_t>(u);
    step.instruction = byte;
    // 0x10 fails for lack of bit 0, and 0x05 for its bit 2. The step keeps its defaults for the
    // fields set further down.
    if ((byte & RUNNING_BIT) == 0 || (byte & ~RUNNING_BITS) != 0) {
      step.op = Op::NotImplemented;
      continue;
    }
    step.binary = !FuInstruction::from_raw(byte).is_unary();
    step.op = operation(u, byte, step.binary);
    step.option4 = (byte & OPTION4) != 0;
    step.option5 = (byte & OPTION5) != 0;
    const std::uint64_t first = checked_mul(std::uint64_t{u}, lanes);
    const std::uint64_t registers = ve.fu_private_registers.size();
    // Counts the registers from this unit's first one to the end of the array, which may exceed
    // the lane count. If there were 48 registers and 10 lanes, unit 4 would start at 40 and have
    // 8, leaving lanes 8 and 9 without one. The comparison keeps the unsigned subtraction from
    // wrapping.
    step.private_lanes = first < registers ? registers - first : 0;
    // An invalid commit index marks each step that gets this far, even when nothing is to be
    // committed.
    if (!commit_unit) {
      step.after = After::NoCommitUnit;
    } else if (datapath.commits && commit_unit->index() == u) {
      step.after = After::Commit;
    }
  }
  switch (ve.clip_mode) {
    case 0: datapath.clip = Clip::Off; break;
    case 1: datapath.clip = Clip::On; break;
    default: datapath.clip = Clip::Invalid; break;
  }
  // The raw mode is kept because refuse_clip() decodes it again for its error text.
  datapath.clip_mode = ve.clip_mode;
  datapath.clip_min = ve.clip_min;
  datapath.clip_max = ve.clip_max;
  datapath.zero_point = ve.zero_point;
  return datapath;
}

// The failure of a unit that cannot run its byte, with the decoder's text
// where the decoder has one.
void detail::refuse(const Step& step) {
  // Comes first because such a byte never reached an operation's own decoder.
  if (step.op == Op::NotImplemented) fatal("not implemented");
  switch (step.unit) {
    // The decoder is called only for the fatal error it raises; its value is dropped. Should it
    // return, the assertion at the end still stops the run.
    case MUL: (void)MulOption::first_flag(step.instruction); break;
    case LSHIFT_EX:
      if (step.binary) fatal("LshiftEx should not be binary mode");
      (void)LshiftExOption::first_flag(step.instruction);
      break;
    case LSHIFT: fatal("Lshift should not be binary mode");
    case MUL_HIGH: (void)MulHighOption::first_flag(step.instruction); break;
    case RSHIFT_EX:
      if (step.binary) fatal("RshiftEx should not be binary mode");
      (void)RshiftExOption::first_flag(step.instruction);
      break;
    default: break;
  }
  fatal("assertion failed: the instruction decoders refuse what the datapath refuses");
}

void detail::private_register_out_of_bounds(const Step& step, std::uint64_t lanes, std::uint64_t lane) {
  // The same layout as in decode(): unit 4 with 10 lanes and lane 8 gives slot 48. The
  // default-built VectorEngine serves only to give the array's length.
  const std::uint64_t slot = checked_add(checked_mul(std::uint64_t{step.unit}, lanes), lane);
  fatal_index_out_of_bounds(VectorEngine{}.fu_private_registers.size(), convert<std::size_t>(slot));
}

void detail::refuse_clip(const VeDatapath& datapath) {
  // With the clip on, the only reason to be here is a minimum above the maximum. Otherwise the
  // mode must be an invalid one, since the text is taken from the decoding error.
  if (datapath.clip == VeDatapath::Clip::On) fatal("assertion failed: min <= max");
  fatal(fmt::format("{}", debug(ClipMode::try_from(datapath.clip_mode).error())));
}

}  // namespace npu
