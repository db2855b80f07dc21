#pragma once
// The non-blocking trace writer: records, already formatted on the threads
// that emit them, are queued to a thread of the writer's own, which appends
// them to the file in the order it received them. Emitting threads never wait
// for the disk; they wait only while the queue holds MAX_QUEUED records, so
// that no record is lost to a slow disk.
//
// Records reach the file's descriptor in write(2) calls of whole records, never
// through the stream's buffer. On a file opened for appending each call lands
// at the end of the file in one piece, so processes that append to the same
// file (trace set-ups in the same second share a file name) never split each
// other's records.
//
// Contract: a record is whole lines (it ends with a line break). After close()
// every record queued before it is in the file, the writer's thread has ended
// and the file is closed; records written after close() are dropped. write()
// and close() may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace npu::trace {

class TraceWriter {
 public:
  static constexpr std::size_t MAX_QUEUED = 128 * 1024;
  // Records are gathered up to this many bytes per write(2); a longer record
  // goes alone.
  static constexpr std::size_t MAX_WRITE_BYTES = 64 * 1024;

  // Takes ownership of `file`, open for writing (for appending when other
  // processes may write to it), and starts the writer thread.
  explicit TraceWriter(std::FILE* file);
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;
  ~TraceWriter();

  void write(std::string record);
  // Idempotent; must not be called from the writer's own thread.
  void close();

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  void run();
  void write_out(const std::vector<std::string>& batch);

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable room_;
  std::vector<std::string> queue_;
  std::string chunk_;  // the writer thread's own
  bool closed_ = false;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace npu::trace
