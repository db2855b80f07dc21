/* DRAM and SRAM traffic through the C interface, with the codes of refused arguments. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "npu/npu.h"

#define INST_WINDOW 0x00100000u
#define DATA_WINDOW 0x08000000u

static uint8_t* counting(size_t size, uint8_t first) {
  uint8_t* bytes = malloc(size == 0 ? 1 : size);
  for (size_t i = 0; i < size; ++i) bytes[i] = (uint8_t)(first + i);
  return bytes;
}

static int all_equal(const uint8_t* bytes, size_t size, uint8_t value) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return 0;
  }
  return 1;
}

static void dram_single(Npu* npu, const Config* config) {
  const uint32_t bulk = config->size_dram_bulk;
  uint8_t* data = counting(256, 1);
  uint8_t out[256];
  CHECK_CODE(npu_write_to_dram(npu, 4 * bulk, data, 256), 0);
  CHECK_CODE(npu_read_from_dram(npu, 4 * bulk, 256 - 256 % bulk, out), 0);
  CHECK(memcmp(out, data, 256 - 256 % bulk) == 0);
  CHECK_CODE(npu_write_to_dram(npu, 0, NULL, 0), 0);

  /* The address is checked before the device. */
  CHECK_CODE(npu_write_to_dram(NULL, 1, data, 4), 3);
  CHECK_CODE(npu_read_from_dram(NULL, bulk + 1, bulk, out), 3);
  CHECK_CODE(npu_write_to_dram(NULL, 0, data, 4), 26);
  CHECK_CODE(npu_read_from_dram(NULL, 0, bulk, out), 27);

  memset(out, 0xEE, sizeof out);
  CHECK_CODE(npu_read_from_dram(npu, 0, bulk + 1, out), 27);
  CHECK(all_equal(out, sizeof out, 0xEE));
  CHECK_CODE(npu_write_to_dram(npu, 0, NULL, 4), 26);
  CHECK_CODE(npu_read_from_dram(npu, 0, bulk, NULL), 27);
  /* A range that would end beyond 2^64 is refused, and the device goes on. */
  CHECK_CODE(npu_write_to_dram(npu, UINT64_MAX - (bulk - 1), data, 2 * bulk), 26);
  CHECK_CODE(npu_read_from_dram(npu, 4 * bulk, bulk, out), 0);
  free(data);
}

static void dram_vector(Npu* npu, const Config* config) {
  const uint32_t bulk = config->size_dram_bulk;
  const uint64_t base = 1024 * (uint64_t)bulk;
  uint8_t* first = counting(bulk, 10);
  uint8_t* second = counting(bulk + 1, 100);
  HostBuffer items[2] = {{first, bulk}, {second, bulk + 1}};

  CHECK_CODE(npu_write_to_dram_vector(npu, base, items, 0), 0);
  CHECK_CODE(npu_write_to_dram_vector(npu, base + 1, items, 0), 3);
  CHECK_CODE(npu_write_to_dram_vector(NULL, base + 1, items, 0), 26);
  CHECK_CODE(npu_write_to_dram_vector(npu, base, NULL, 2), 26);

  /* The second buffer is written, then its end is found off the granule. */
  CHECK_CODE(npu_write_to_dram_vector(npu, base, items, 2), 26);
  uint8_t* back = malloc(3 * bulk);
  CHECK_CODE(npu_read_from_dram(npu, base, 2 * bulk, back), 0);
  CHECK(memcmp(back, first, bulk) == 0 && memcmp(back + bulk, second, bulk) == 0);

  /* A first buffer off the granule is written alone. */
  HostBuffer odd_first[2] = {{second, bulk + 1}, {first, bulk}};
  memset(back, 0x55, 3 * bulk);
  CHECK_CODE(npu_write_to_dram(npu, base + 4 * bulk, back, 3 * bulk), 0);
  CHECK_CODE(npu_write_to_dram_vector(npu, base + 4 * bulk, odd_first, 2), 26);
  CHECK_CODE(npu_read_from_dram(npu, base + 4 * bulk, 3 * bulk, back), 0);
  CHECK(memcmp(back, second, bulk + 1) == 0);
  CHECK(all_equal(back + bulk + 1, 2 * bulk - 1, 0x55));

  /* Reading back into two buffers; a size off the granule stops the read at that buffer. */
  uint8_t* a = malloc(bulk);
  uint8_t* b = malloc(bulk);
  memset(a, 0, bulk);
  memset(b, 0xEE, bulk);
  HostBuffer reads[2] = {{a, bulk}, {b, bulk - 1}};
  CHECK_CODE(npu_read_from_dram_vector(npu, base, reads, 2), 27);
  CHECK(memcmp(a, first, bulk) == 0);
  CHECK(all_equal(b, bulk, 0xEE));
  HostBuffer good_reads[2] = {{a, bulk}, {b, bulk}};
  CHECK_CODE(npu_read_from_dram_vector(npu, base, good_reads, 2), 0);
  CHECK(memcmp(b, second, bulk) == 0);
  CHECK_CODE(npu_read_from_dram_vector(npu, base + 1, good_reads, 2), 3);
  free(a);
  free(b);
  free(back);
  free(first);
  free(second);
}

static void sram(Npu* npu, const Config* config) {
  const uint32_t row = config->mac_width * config->num_slices;
  uint8_t* data = counting(row, 3);
  uint8_t* out = malloc(row);

  CHECK_CODE(npu_write_to_sram(npu, 0, DATA_WINDOW, data, row), 0);
  CHECK_CODE(npu_read_from_sram(npu, 0, DATA_WINDOW, row, out), 0);
  CHECK(memcmp(out, data, row) == 0);
  CHECK_CODE(npu_write_to_sram(npu, 0, INST_WINDOW + 16, data, 8), 0);
  CHECK_CODE(npu_read_from_sram(npu, 0, INST_WINDOW + 16, 8, out), 0);
  CHECK(memcmp(out, data, 8) == 0);
  /* Nothing was ever written at the other PE. */
  CHECK_CODE(npu_read_from_sram(npu, (uint16_t)(config->num_pe - 1 == 0 ? 0 : 1), DATA_WINDOW + row, row, out), 0);

  /* The PE id is checked before the device. */
  CHECK_CODE(npu_write_to_sram(NULL, 64, DATA_WINDOW, data, row), 2);
  CHECK_CODE(npu_read_from_sram(NULL, 64, DATA_WINDOW, row, out), 2);
  CHECK_CODE(npu_write_to_sram(NULL, 0, DATA_WINDOW, data, row), 28);
  CHECK_CODE(npu_read_from_sram(NULL, 0, DATA_WINDOW, row, out), 29);
  if (config->num_pe < 64) {
    CHECK_CODE(npu_write_to_sram(npu, (uint16_t)config->num_pe, DATA_WINDOW, data, row), 28);
    CHECK_CODE(npu_read_from_sram(npu, (uint16_t)config->num_pe, DATA_WINDOW, row, out), 29);
  }

  memset(out, 0xEE, row);
  /* Outside both windows. */
  CHECK_CODE(npu_write_to_sram(npu, 0, 0x00000000, data, 8), 28);
  CHECK_CODE(npu_read_from_sram(npu, 0, 0x10000000, 8, out), 29);
  /* An offset off the fetch word, and a length off the MAC width. */
  CHECK_CODE(npu_write_to_sram(npu, 0, DATA_WINDOW + 1, data, row), 28);
  CHECK_CODE(npu_read_from_sram(npu, 0, DATA_WINDOW + 1, row, out), 29);
  CHECK_CODE(npu_write_to_sram(npu, 0, DATA_WINDOW, data, config->mac_width / 2), 28);
  if (config->num_slices > 1) {
    /* One MAC row cannot be shared by all slices. */
    CHECK_CODE(npu_write_to_sram(npu, 0, DATA_WINDOW, data, config->mac_width), 28);
    CHECK_CODE(npu_read_from_sram(npu, 0, DATA_WINDOW, config->mac_width, out), 29);
  }
  /* Past the end of each slice. */
  CHECK_CODE(npu_read_from_sram(npu, 0, DATA_WINDOW + config->size_actual_sram_slice, row, out), 29);
  CHECK_CODE(npu_write_to_sram(npu, 0, DATA_WINDOW, NULL, row), 28);
  CHECK_CODE(npu_read_from_sram(npu, 0, DATA_WINDOW, row, NULL), 29);
  CHECK(all_equal(out, row, 0xEE));

  /* The refusals left the PE serving and its bytes as they were. */
  CHECK_CODE(npu_read_from_sram(npu, 0, DATA_WINDOW, row, out), 0);
  CHECK(memcmp(out, data, row) == 0);
  free(data);
  free(out);
}

int main(void) {
  Npu* npu = NULL;
  CHECK_CODE(create_npu(NULL, &npu), 0);
  Config config;
  CHECK_CODE(npu_get_config(npu, &config), 0);
  dram_single(npu, &config);
  dram_vector(npu, &config);
  sram(npu, &config);
  destroy_npu(npu);
  return CHECK_DONE();
}
