#pragma once
// The process-wide trace output: a filter, a record layout and the writer
// that records go to. It is installed at most once per process and turns
// tracing on; it is never replaced or removed.
//
// Contract: the writer guard keeps a writer alive. Releasing it writes out
// everything queued, ends the writer's thread and closes its file; when that
// writer is the installed one, tracing turns off for the rest of the process
// and records emitted from then on, on any thread, are dropped.

#include <memory>

#include "util/trace_filter.hpp"
#include "util/trace_format.hpp"
#include "util/trace_writer.hpp"

namespace npu::trace {

class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<TraceWriter> writer) : writer_(std::move(writer)) {}
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  WriterGuard(WriterGuard&& other) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard() { release(); }

  const std::shared_ptr<TraceWriter>& writer() const { return writer_; }

 private:
  void release() noexcept;

  std::shared_ptr<TraceWriter> writer_;
};

// Installs the process-wide output and turns tracing on. Returns false, and
// changes nothing, when an output was installed before.
bool install_output(Filter filter, FormatOptions format, std::shared_ptr<TraceWriter> writer);

}  // namespace npu::trace
