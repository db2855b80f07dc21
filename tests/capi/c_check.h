/* Checks for the C tests of the public header: each failed check is reported
 * with its line, and the program's exit code counts the failures. */
#ifndef NPU_TESTS_C_CHECK_H
#define NPU_TESTS_C_CHECK_H

#include <stdio.h>

/* Being static, the counter is private to each C file that includes this header, so CHECK_DONE
   must be used in the file whose checks it sums up. */
static int check_failures = 0;

/* A failed check is counted and the test goes on. The do/while wrapper makes the macro one
   statement, so it can stand in an if/else without braces. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++check_failures;                                                             \
    }                                                                               \
  } while (0)

/* A call's result code. */
#define CHECK_CODE(call, code)                                                                                       \
  do {                                                                                                               \
    const int32_t check_result = (call);                                                                             \
    if (check_result != (code)) {                                                                                    \
      fprintf(stderr, "%s:%d: %s returned %d, not %d\n", __FILE__, __LINE__, #call, (int)check_result, (int)(code)); \
      ++check_failures;                                                                                              \
    }                                                                                                                \
  } while (0)

/* Three failures still give 1. A raw count would be cut to eight bits as a POSIX exit status, and
   256 failures would then read as success. */
#define CHECK_DONE() (check_failures == 0 ? 0 : 1)

#endif /* NPU_TESTS_C_CHECK_H */
