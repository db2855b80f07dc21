/*
 * Forks a child that applies the environment changes, runs the body and turns its outcome into an
 * exit code, while the parent collects the child's stdout and stderr through one pipe and then
 * reaps it.
 */
#include "support/subprocess.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "util/fatal.hpp"

namespace npu::testing {

ChildResult run_isolated(const std::function<void()>& body, const EnvChanges& env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::abort();
  // Text still buffered at the fork would be copied into the child and turn up in its captured
  // output.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[1]);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    int code = 0;
    try {
      body();
    } catch (const FatalError& error) {
      std::fprintf(stderr, "%s", error.what());
      code = FATAL_EXIT;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "unexpected exception: %s", error.what());
      code = FATAL_EXIT + 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  // While the parent holds a write end, read never sees end of file. Reading before waitpid keeps
  // a child with much output from blocking on a full pipe.
  close(pipe_fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace npu::testing
