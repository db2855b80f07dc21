/* Compiled as C11 with -pedantic -Werror: the public header is plain C. */
#include "npu/npu.h"

int main(void) { return 0; }
