#pragma once
// Running out of memory, or of address space to reserve: no broken rule of
// the system but a limit of the machine it runs on. It is a std::bad_alloc,
// so whoever handles a failed allocation handles it too, and it says what
// could not be had.

#include <memory>
#include <new>
#include <string>
#include <utility>

namespace npu {

class OutOfMemoryError : public std::bad_alloc {
 public:
  explicit OutOfMemoryError(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}
  const char* what() const noexcept override { return message_->c_str(); }

 private:
  // Shared, so that copying the exception never allocates.
  std::shared_ptr<const std::string> message_;
};

}  // namespace npu
