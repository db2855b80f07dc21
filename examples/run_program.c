/*
 * A host program in C11 that uses nothing but the public header npu/npu.h and
 * libnpu.so: it reads a program binary from a file, as a compiler would have
 * written it, loads it into a device, runs task 0 on PEs 0 and 1 (PE 0 alone
 * on a configuration of one PE) and prints what the task stored in SRAM.
 *
 * The program is one of the build's programs/NAME.bin, the one written for
 * the configuration in use (program/write_program.cpp).
 * Its task takes the scalar operands n, x, a and b (a and b as float bit
 * patterns) and stores five words at the start of slice 0: 1 + 2 + ... + n,
 * 9 x, x read as a fixed-point number with 23 integer bits, a / b and sqrt(a).
 *
 * Usage: run_program PROGRAM
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "npu/npu.h"

enum { MAX_PES = 2, RESULTS = 5 };

/* The start of the data window: PE addresses from here reach every slice's SRAM. */
static const uint32_t DATA_WINDOW = 0x08000000u;

/* The whole file in a buffer of malloc's, or NULL. */
static uint8_t* read_file(const char* path, uint32_t* size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  uint8_t* bytes = NULL;
  size_t used = 0;
  size_t capacity = 0;
  for (;;) {
    if (used == capacity) {
      capacity = capacity == 0 ? 4096 : 2 * capacity;
      uint8_t* grown = realloc(bytes, capacity);
      if (grown == NULL) break;
      bytes = grown;
    }
    const size_t got = fread(bytes + used, 1, capacity - used, file);
    used += got;
    if (got == 0) break;
  }
  const int failed = ferror(file) || used == 0 || used > UINT32_MAX;
  fclose(file);
  if (failed) {
    free(bytes);
    return NULL;
  }
  *size = (uint32_t)used;
  return bytes;
}

static uint32_t float_bits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

static double as_float(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

static uint32_t word_at(const uint8_t* bytes) {
  return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

/* Which configuration the library loads: the environment names it, or else the built-in default. */
static void print_configuration(const Config* config) {
  const char* variable = "NPU_GLOBAL_CONFIG_PATH";
  const char* name = getenv(variable);
  if (name == NULL) {
    variable = "ZEK_CONFIG_PATH";
    name = getenv(variable);
  }
  if (name == NULL) {
    printf("configuration: dunmar, the built-in default");
  } else {
    printf("configuration: %s=%s", variable, name);
  }
  printf(" (%u %s, %u slices)\n", (unsigned)config->num_pe, config->num_pe == 1 ? "PE" : "PEs",
         (unsigned)config->num_slices);
}

static int run(Npu* device, const uint8_t* program, uint32_t size) {
  Config config;
  if (npu_get_config(device, &config) != 0) return 1;
  print_configuration(&config);
  const uint16_t pes = config.num_pe < MAX_PES ? (uint16_t)config.num_pe : MAX_PES;
  int32_t code = npu_program_binary(device, program, size);
  if (code != 0) {
    fprintf(stderr, "npu_program_binary: result code %d\n", (int)code);
    return 1;
  }

  const struct {
    uint32_t n, x;
    float a, b;
  } inputs[MAX_PES] = {{100, 1234, 10.0f, 3.0f}, {37, 77, 2.0f, 7.0f}};
  for (uint16_t pe = 0; pe < pes; ++pe) {
    code = npu_send_operand_triple(device, pe, 0, inputs[pe].n, inputs[pe].x, float_bits(inputs[pe].a));
    if (code == 0) code = npu_send_operand_scalar(device, pe, 0, 3, float_bits(inputs[pe].b));
    if (code != 0) {
      fprintf(stderr, "sending the operands of PE%u: result code %d\n", (unsigned)pe, (int)code);
      return 1;
    }
  }

  /* A read gets the first mac_width bytes of every slice, slice 0 first, and
   * is served once the PE's task has ended. */
  const uint32_t read_size = config.num_slices * config.mac_width;
  uint8_t* sram = malloc(read_size);
  if (sram == NULL) return 1;
  int failed = 0;
  for (uint16_t pe = 0; pe < pes; ++pe) {
    code = npu_read_from_sram(device, pe, DATA_WINDOW, read_size, sram);
    if (code != 0) {
      fprintf(stderr, "reading the SRAM of PE%u: result code %d\n", (unsigned)pe, (int)code);
      failed = 1;
      break;
    }
    uint32_t words[RESULTS];
    for (int i = 0; i < RESULTS; ++i) words[i] = word_at(sram + 4 * i);
    printf("PE%u: 1 + ... + %u = %u, 9 x %u = %u, %u as fixed point = %.9g, %g / %g = %.9g, sqrt %g = %.9g\n",
           (unsigned)pe, (unsigned)inputs[pe].n, (unsigned)words[0], (unsigned)inputs[pe].x, (unsigned)words[1],
           (unsigned)inputs[pe].x, as_float(words[2]), (double)inputs[pe].a, (double)inputs[pe].b, as_float(words[3]),
           (double)inputs[pe].a, as_float(words[4]));
  }
  free(sram);
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
    return 2;
  }
  uint32_t size = 0;
  uint8_t* program = read_file(argv[1], &size);
  if (program == NULL) {
    fprintf(stderr, "cannot read the program binary %s\n", argv[1]);
    return 1;
  }
  Npu* device = NULL;
  const int32_t code = create_npu(NULL, &device);
  if (code != 0) {
    fprintf(stderr, "create_npu: result code %d\n", (int)code);
    free(program);
    return 1;
  }
  const int failed = run(device, program, size);
  destroy_npu(device);
  free(program);
  return failed;
}
