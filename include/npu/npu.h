/*
 * The C interface of the NPU simulator (libnpu.so).
 *
 * Conventions: every function returns a result code (0 on success) unless
 * stated otherwise; output parameters are named `out` and written only on
 * success; the caller keeps ownership of every buffer it passes in.
 * A broken internal rule of the simulator is not turned into a result code:
 * its message goes to stderr and the process aborts.
 */
#ifndef NPU_NPU_H
#define NPU_NPU_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define NPU_API __attribute__((visibility("default")))
#else
#define NPU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* NPU_NPU_H */
