// The extern "C" functions of libnpu.so. Each is a thin wrapper that checks
// its arguments, calls the device and turns a failure into its result code,
// inside at_c_boundary.
#include "npu/npu.h"

#include "capi/boundary.hpp"
