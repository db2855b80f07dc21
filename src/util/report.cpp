/*
 * Builds a failure's list of frames and renders it; frames are stored innermost first, so adding
 * context is an append and the causes are read backwards.
 */
#include "util/report.hpp"

#include <fmt/format.h>

namespace npu {

Report::Report(std::string message, std::source_location location) : location_(location) {
  frames_.push_back(Frame{std::move(message), {}});
}

Report Report::context(std::string message) && {
  frames_.push_back(Frame{std::move(message), {}});
  return std::move(*this);
}

Report Report::context(std::string message) const& {
  Report copy = *this;
  return std::move(copy).context(std::move(message));
}

std::vector<std::string> Report::causes() const {
  std::vector<std::string> result;
  // Starts one past the top message, which relies on the frame the constructor puts in. Frames
  // pushed as A, B, C give the causes B, A, so full() numbers B as 0 and the root cause A as 1.
  for (auto it = frames_.rbegin() + 1; it != frames_.rend(); ++it) result.push_back(it->text);
  return result;
}

std::string Report::full() const {
  std::string text = message();
  auto chain = causes();
  if (!chain.empty()) {
    text += "\n\nCaused by:";
    for (std::size_t i = 0; i < chain.size(); ++i) text += fmt::format("\n    {}: {}", i, chain[i]);
  }
  text += fmt::format("\n\nLocation:\n    {}:{}:{}", location_.file_name(), location_.line(), location_.column());
  return text;
}

void display_fmt(std::string& out, const Report& report) { out += report.message(); }

void debug_fmt(DebugOut& out, const Report& report) { out.write(report.full()); }

}  // namespace npu
