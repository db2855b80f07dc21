/* Waiting for commits with a time-out, interrupts, and the codes of refused waits. */
#include <stdint.h>
#include <string.h>

#include "c_check.h"
#include "npu/npu.h"

int main(void) {
  Npu* npu = NULL;
  CHECK_CODE(create_npu(NULL, &npu), 0);
  CommitRecord records[4];
  memset(records, 0xEE, sizeof records);
  uint32_t count = 77;

  /* Nothing there: a limit of 0 only looks, a short limit runs out. */
  CHECK_CODE(npu_wait_for_commit(npu, records, 0), 13);
  CHECK_CODE(npu_wait_for_commit(npu, records, 5), 13);
  CHECK_CODE(npu_wait_for_commit_all(npu, records, 4, 0, &count), 13);
  CHECK_CODE(npu_wait_for_commit_all(npu, records, 4, 5, &count), 13);
  CHECK(count == 77);

  /* An interrupt ends a wait without limit. */
  CHECK_CODE(npu_interrupt(npu), 0);
  CHECK_CODE(npu_wait_for_commit(npu, records, -1), 10);
  CHECK_CODE(npu_interrupt(npu), 0);
  CHECK_CODE(npu_wait_for_commit_all(npu, records, 4, -1, &count), 10);
  CHECK(count == 1);
  CHECK(records[0].address == 0xEEEEEEEEEEEEEEEEu);

  /* An array without room takes nothing: the interrupt stays for the next wait. */
  CHECK_CODE(npu_interrupt(npu), 0);
  count = 77;
  CHECK_CODE(npu_wait_for_commit_all(npu, records, 0, -1, &count), 12);
  CHECK(count == 77);
  CHECK_CODE(npu_wait_for_commit(npu, records, -1), 10);

  /* A null device. */
  CHECK_CODE(npu_wait_for_commit(NULL, records, 0), 12);
  CHECK_CODE(npu_wait_for_commit_all(NULL, records, 4, 0, &count), 12);
  CHECK_CODE(npu_interrupt(NULL), 30);
  CHECK_CODE(npu_wait_for_commit(npu, NULL, 0), 12);
  CHECK_CODE(npu_wait_for_commit_all(npu, records, 4, 0, NULL), 12);

  /* Items not taken are discarded with the device. */
  CHECK_CODE(npu_interrupt(npu), 0);
  destroy_npu(npu);
  return CHECK_DONE();
}
