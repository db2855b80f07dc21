/* The single-thread rule: with SINGLE_THREAD_EXECUTOR present at the first
 * check of the process, a call from a thread other than the creating one
 * aborts. The variable is read once per process, so each case runs in a
 * child process of its own that sets it up first. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_check.h"
#include "npu/npu.h"

static const char REFUSAL[] = "libnpu APIs should be called by a single thread.";

static void* get_config_elsewhere(void* npu) {
  Config config;
  const int32_t code = npu_get_config((Npu*)npu, &config);
  return code == 0 ? npu : NULL;
}

/* Creates a device, asks for the configuration from another thread and exits 0 when that succeeded. */
static void create_then_call_elsewhere(int check_on_main_first, const char* set_after_first_check) {
  Npu* npu = NULL;
  if (create_npu(NULL, &npu) != 0) _exit(2);
  if (check_on_main_first) {
    Config config;
    if (npu_get_config(npu, &config) != 0) _exit(3);
  }
  if (set_after_first_check != NULL) setenv("SINGLE_THREAD_EXECUTOR", set_after_first_check, 1);
  pthread_t other;
  void* result = NULL;
  if (pthread_create(&other, NULL, get_config_elsewhere, npu) != 0) _exit(4);
  pthread_join(other, &result);
  destroy_npu(npu);
  _exit(result == npu ? 0 : 5);
}

struct Outcome {
  int exited;  /* exit code, or -1 when ended by a signal */
  int aborted; /* ended by SIGABRT */
  char output[4096];
};

static struct Outcome run_child(const char* variable, int check_on_main_first, const char* set_after_first_check) {
  struct Outcome outcome;
  memset(&outcome, 0, sizeof outcome);
  int fds[2];
  if (pipe(fds) != 0) abort();
  const pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    if (variable != NULL) {
      setenv("SINGLE_THREAD_EXECUTOR", variable, 1);
    } else {
      unsetenv("SINGLE_THREAD_EXECUTOR");
    }
    create_then_call_elsewhere(check_on_main_first, set_after_first_check);
  }
  close(fds[1]);
  size_t length = 0;
  ssize_t n;
  while (length + 1 < sizeof outcome.output &&
         (n = read(fds[0], outcome.output + length, sizeof outcome.output - 1 - length)) > 0) {
    length += (size_t)n;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exited = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  return outcome;
}

int main(void) {
  /* Present, even empty: the other thread's call aborts with the rule's message. */
  const struct Outcome empty = run_child("", 0, NULL);
  CHECK(empty.aborted);
  CHECK(strstr(empty.output, REFUSAL) != NULL);
  const struct Outcome set = run_child("1", 1, NULL);
  CHECK(set.aborted);

  /* Absent: any thread may call. */
  const struct Outcome absent = run_child(NULL, 0, NULL);
  CHECK(absent.exited == 0);
  /* Read once: setting it after the first check changes nothing. */
  const struct Outcome late = run_child(NULL, 1, "1");
  CHECK(late.exited == 0);
  return CHECK_DONE();
}
