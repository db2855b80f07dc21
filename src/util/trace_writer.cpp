#include "util/trace_writer.hpp"

#include <utility>

namespace npu::trace {

TraceWriter::TraceWriter(std::FILE* file) : file_(file), thread_([this] { run(); }) {}

TraceWriter::~TraceWriter() { close(); }

void TraceWriter::write(std::string record) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return closed_ || queue_.size() < MAX_QUEUED; });
  if (closed_) return;
  queue_.push_back(std::move(record));
  queued_.notify_one();
}

void TraceWriter::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
  room_.notify_all();
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
  file_.reset();
}

void TraceWriter::run() {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    batch.swap(queue_);
    lock.unlock();
    room_.notify_all();
    // A failed write has nowhere to be reported; the writer goes on so that
    // the emitting threads are never held up by it.
    for (const std::string& record : batch) std::fwrite(record.data(), 1, record.size(), file_.get());
    std::fflush(file_.get());
    batch.clear();
    lock.lock();
  }
}

}  // namespace npu::trace
