// The kernel calls an add-on may make, declared for the driver. The host's
// C library headers are never included: these are the kernel's functions.
#pragma once

#include "kernel_calls.h"

extern "C" {
#define ZELK_DECLARE_KERNEL_CALL(ret, name, params) ret name params;
ZELK_KERNEL_CALLS(ZELK_DECLARE_KERNEL_CALL)
#undef ZELK_DECLARE_KERNEL_CALL
}
