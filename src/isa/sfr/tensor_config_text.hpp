#pragma once
// Line writers shared by the text forms of tensor configurations and of the
// parameter records inside them. Every line is a line feed, two blanks per
// level, a label and a value; a nested record follows its bare label line at
// the next level.

#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "isa/sfr/sequencer.hpp"

namespace npu::detail {

inline void print_label(std::string& out, unsigned level, std::string_view label) {
  start_line(out, level);
  out += label;
}

// Integers in decimal, signed ones with a leading "-"; booleans as "true" / "false".
template <class T>
requires std::integral<T> || std::same_as<T, std::string_view>
void print_value(std::string& out, unsigned level, std::string_view label, T value) {
  print_label(out, level, label);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// The label, then each element followed by ", " (nothing for an empty list).
template <class T>
void print_list(std::string& out, unsigned level, std::string_view label, std::span<const T> values) {
  print_label(out, level, label);
  append_list(out, values);
}

}  // namespace npu::detail
