// What an accelerant sees of the system: the user-side calls of the
// platform (descriptors, areas, semaphores, time) and their constants, by
// the platform's own names. Code written against this header and shared/
// builds for the real system as it builds for the simulator, which binds
// the same names when it loads the add-on into a user team.
#pragma once

#include "user_calls.h"

extern "C" {
#define ZELK_DECLARE_USER_CALL(ret, name, params) ret name params;
ZELK_USER_CALLS(ZELK_DECLARE_USER_CALL)
#undef ZELK_DECLARE_USER_CALL
}

// A failed call answers -1 and leaves the status in errno.
#define errno (*_errnop())

// Open modes.
enum : int {
  O_RDONLY = 0x0000,
  O_WRONLY = 0x0001,
  O_RDWR = 0x0002,
};
