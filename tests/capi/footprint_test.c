/* Creating and destroying a device keeps the process's peak resident memory
 * low whatever the configuration: SRAM and instruction memory are reserved,
 * not touched. Run once per built-in configuration (NPU_GLOBAL_CONFIG_PATH). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_check.h"
#include "npu/npu.h"

static const long LIMIT_KIB = 256 * 1024;

/* The process's peak resident set in KiB, or -1. */
static long peak_resident_kib(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return -1;
  char line[256];
  long peak = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) sscanf(line + 6, "%ld", &peak);
  }
  fclose(status);
  return peak;
}

int main(void) {
  Npu* npu = NULL;
  CHECK_CODE(create_npu(NULL, &npu), 0);
  Config config;
  CHECK_CODE(npu_get_config(npu, &config), 0);
  destroy_npu(npu);
  const long peak = peak_resident_kib();
  printf("%u PEs, %u slices of %u bytes, %u bytes of instruction memory: peak resident %ld KiB\n", config.num_pe,
         config.num_slices, config.size_actual_sram_slice, config.size_instruction_memory, peak);
  CHECK(peak > 0 && peak < LIMIT_KIB);
  return CHECK_DONE();
}
