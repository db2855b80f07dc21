/* A configuration of more than 64 PEs cannot be started: create_npu returns
 * 23 and leaves the caller's variable as it was. Run with
 * NPU_GLOBAL_CONFIG_PATH naming such a configuration file. */
#include <stdint.h>

#include "c_check.h"
#include "npu/npu.h"

int main(void) {
  Npu* const sentinel = (Npu*)&check_failures;
  Npu* npu = sentinel;
  CHECK_CODE(create_npu(NULL, &npu), 23);
  CHECK(npu == sentinel);
  /* The refusal leaves nothing behind: the next attempt fails the same way. */
  CHECK_CODE(create_npu(NULL, &npu), 23);
  return CHECK_DONE();
}
