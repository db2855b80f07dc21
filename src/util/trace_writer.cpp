#include "util/trace_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace npu::trace {

namespace {

// A failed write has nowhere to be reported; the writer goes on so that the
// emitting threads are never held up by it. Only a short write (a full disk)
// leaves the rest of the bytes to a further call.
void write_fully(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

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
    write_out(batch);
    batch.clear();
    lock.lock();
  }
}

void TraceWriter::write_out(const std::vector<std::string>& batch) {
  const int descriptor = fileno(file_.get());
  for (const std::string& record : batch) {
    if (!chunk_.empty() && chunk_.size() + record.size() > MAX_WRITE_BYTES) {
      write_fully(descriptor, chunk_);
      chunk_.clear();
    }
    chunk_ += record;
  }
  write_fully(descriptor, chunk_);
  chunk_.clear();
}

}  // namespace npu::trace
