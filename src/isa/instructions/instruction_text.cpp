// The two text forms of an instruction: the assembly-like display form that
// traces and messages show ("itor, r3(i32), -5") and the structured debug
// form ("MovRegister { destination: RegisterIndex(3), value: ImmediateValue20(-5) }").

#include <string>
#include <string_view>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/sfr/tensor_config.hpp"

namespace npu {

namespace {

// `if constexpr` compiles just the branch that applies, so an enumeration needs no display_fmt and
// the other field types need no enum_name.
template <class Field>
void display_field(std::string& out, const Field& field) {
  if constexpr (FieldEnumType<Field>) {
    out += enum_name(field);
  } else {
    display_fmt(out, field);
  }
}

}  // namespace

void display_fmt(std::string& out, const BaseInstruction& instruction) {
  out += instruction.mnemonic();
  instruction.visit([&](const auto& record) {
    // The separator goes before each field, so an instruction without fields prints as its
    // mnemonic alone.
    for_each_field(record, [&](std::string_view, const auto& field) {
      out += ", ";
      display_field(out, field);
    });
  });
}

void debug_fmt(DebugOut& out, const BaseInstruction& instruction) {
  DebugStruct record_out = out.debug_struct(instruction.name());
  // The visitor is generic because each record has its own type; field names come from
  // for_each_field, in the same order in which the display form lists the values.
  instruction.visit([&](const auto& record) {
    for_each_field(record, [&](std::string_view name, const auto& field) { record_out.field(name, field); });
  });
  // Closes the structure, so it has to come after the last field.
  record_out.finish();
}

void display_fmt(std::string& out, const InstructionWithPayload& record) {
  display_fmt(out, record.instruction());
  // A record without payload prints exactly like its bare instruction; no separator is added here
  // before the payload's text.
  if (const TensorConfig* payload = record.payload()) payload->print(2, out);
}

void display_fmt(std::string& out, const UntranspilableError& error) {
  out += "UntranspilableError: ";
  out += debug_string(error.base_instruction);
}

void debug_fmt(DebugOut& out, const UntranspilableError& error) {
  out.debug_struct("UntranspilableError").field("base_instruction", error.base_instruction).finish();
}

}  // namespace npu
