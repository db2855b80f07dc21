#include "isa/sfr/convolutional_sequencer.hpp"

#include <fmt/format.h>

#include <iterator>

namespace npu {

void print(std::string& out, const ConvolutionalEntry& entry, unsigned level) {
  detail::start_line(out, level);
  out += "iter: ";
  detail::append_list<std::uint16_t>(out, entry.limits);
  detail::start_line(out, level);
  const FeedControl& feed = entry.feed_ctl;
  fmt::format_to(std::back_inserter(out), "feed_ctl: (init_shift: {} shift: {} shift_dim: {} pop_dim: {})",
                 feed.init_shift, feed.shift, feed.shift_dim, feed.pop_dim);
  detail::start_line(out, level);
  out += "reg_indexer: ";
  print(out, entry.reg_indexer, level + 1);
  detail::start_line(out, level);
  out += "acc_indexer: ";
  print(out, entry.acc_indexer, level + 1);
}

void print(std::string& out, const ConvolutionalSequencer& sequencer, unsigned level) {
  detail::start_line(out, level);
  fmt::format_to(std::back_inserter(out), "iter: {}", sequencer.iter);
  detail::start_line(out, level);
  fmt::format_to(std::back_inserter(out), "iteration_dim_is_last_dim: {}", sequencer.iteration_dim_is_last_dim);
  detail::start_line(out, level);
  fmt::format_to(std::back_inserter(out), "mac_rows: {}", sequencer.mac_rows);
  detail::start_line(out, level);
  out += "entries: ";
  for (const ConvolutionalEntry& entry : sequencer.entries) print(out, entry, level + 1);
}

}  // namespace npu
