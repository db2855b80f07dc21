/* The information functions, creating and destroying devices, and the copied configuration. */
#include <stdint.h>
#include <string.h>

#include "c_check.h"
#include "npu/npu.h"

/* An empty string passes, so the caller checks the length as well. */
static int is_lower_hex(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!((*text >= '0' && *text <= '9') || (*text >= 'a' && *text <= 'f'))) return 0;
  }
  return 1;
}

/* A terminator is not a digit, so a string shorter than count ends the loop with 0 before anything
   behind it is read. */
static int is_digits(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return 1;
}

/* "YYYY-MM-DDTHH:MM:SSZ" */
static int is_utc_timestamp(const char* text) {
  /* The length test comes first and, through the short circuit, protects the fixed indexes after
     it. Only the shape is checked: a month of 99 would pass. */
  return strlen(text) == 20 && is_digits(text, 4) && text[4] == '-' && is_digits(text + 5, 2) && text[7] == '-' &&
         is_digits(text + 8, 2) && text[10] == 'T' && is_digits(text + 11, 2) && text[13] == ':' &&
         is_digits(text + 14, 2) && text[16] == ':' && is_digits(text + 17, 2) && text[19] == 'Z';
}

/* Runs before the first device is created and again after two were destroyed, to show that the
   strings do not depend on a device. */
static void check_information(const char* hal_type, const char* version_text) {
  CHECK(strcmp(get_hal_type(), "sim") == 0);
  CHECK(strcmp(version(), "0.10.0-dev") == 0);
  CHECK(strlen(git_short_hash()) == 9 && is_lower_hex(git_short_hash()));
  CHECK(is_utc_timestamp(build_timestamp()));
  /* The same static strings on every call. */
  CHECK(get_hal_type() == hal_type);
  /* Compares the pointers, not the text: a copy with equal contents would fail. */
  CHECK(version() == version_text);
}

int main(void) {
  const char* hal_type = get_hal_type();
  const char* version_text = version();
  check_information(hal_type, version_text);

  Npu* first = NULL;
  Npu* second = NULL;
  CHECK_CODE(create_npu(NULL, &first), 0);
  CHECK_CODE(create_npu(NULL, &second), 0);
  CHECK(first != NULL && second != NULL && first != second);

  Config a;
  Config b;
  /* The two records start with different bytes, so the memcmp below can succeed only if both calls
     wrote every byte, padding included. */
  memset(&a, 0x11, sizeof a);
  memset(&b, 0x22, sizeof b);
  /* Pins the size of the record, which C callers compile into their programs. */
  CHECK(sizeof(Config) == 216);
  CHECK_CODE(npu_get_config(first, &a), 0);
  CHECK_CODE(npu_get_config(second, &b), 0);
  CHECK(memcmp(&a, &b, sizeof a) == 0);
  CHECK(a.num_pe >= 1 && a.size_dram_bulk != 0 && a.num_slices != 0);
  CHECK(a.version[0] == 1 && a.version[1] == 0);

  /* A null device is refused, and leaves the record as it was. */
  Config untouched;
  memset(&untouched, 0x33, sizeof untouched);
  CHECK_CODE(npu_get_config(NULL, &untouched), 23);
  CHECK(((const unsigned char*)&untouched)[0] == 0x33);

  destroy_npu(first);
  destroy_npu(second);
  check_information(hal_type, version_text);

  /* Devices come and go. */
  for (int i = 0; i < 3; ++i) {
    Npu* npu = NULL;
    CHECK_CODE(create_npu(NULL, &npu), 0);
    destroy_npu(npu);
  }
  return CHECK_DONE();
}
