/*
 * Loads a file in three steps, reading the bytes, checking them as UTF-8 and parsing them; the
 * first step that fails ends the load with its report.
 */
#include "config/yaml_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "util/env.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// The whole file, or the operating system's error.
Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A directory can pass this check, since opening one read-only succeeds; its error then comes
  // from the first read.
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int code = errno;
      ::close(fd);
      return fail(os_error_text(code));
    }
    // A read may return less than the buffer holds; only 0 means the end of the file.
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<yaml::Node> load_yaml(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto node = yaml::parse(*text);
  if (!node) return fail(std::move(node.error()));
  return std::move(*node);
}

std::filesystem::path to_absolute_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) fatal("cannot read the current working directory: {} (os error {})", error.message(), error.value());
  // Joined without normalising: `../log.yaml` under `/run/sim` becomes `/run/sim/../log.yaml`.
  return cwd / path;
}

}  // namespace npu
