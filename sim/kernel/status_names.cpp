/*
 * Turns a status code into text through one switch whose cases a local macro generates, with the
 * decimal number as fallback; it keeps no state, so threads may call it freely.
 */
#include "sim/kernel/status_names.h"

namespace sim {

std::string status_name(status_t status)
{
  switch (status) {
// The # operator takes the argument's spelling unexpanded, so label and text cannot drift apart;
// two names with equal values would not compile.
#define NAME(code)                                                                                           \
  case code:                                                                                                 \
    return #code;
    NAME(B_OK)
    NAME(B_ERROR)
    NAME(B_NO_MEMORY)
    NAME(B_IO_ERROR)
    NAME(B_PERMISSION_DENIED)
    NAME(B_BAD_INDEX)
    NAME(B_BAD_TYPE)
    NAME(B_BAD_VALUE)
    NAME(B_MISMATCHED_VALUES)
    NAME(B_NAME_NOT_FOUND)
    NAME(B_NAME_IN_USE)
    NAME(B_TIMED_OUT)
    NAME(B_INTERRUPTED)
    NAME(B_WOULD_BLOCK)
    NAME(B_CANCELED)
    NAME(B_NO_INIT)
    NAME(B_BUSY)
    NAME(B_NOT_ALLOWED)
    NAME(B_BAD_SEM_ID)
    NAME(B_NO_MORE_SEMS)
    NAME(B_BAD_THREAD_ID)
    NAME(B_BAD_TEAM_ID)
    NAME(B_BAD_ADDRESS)
    NAME(B_NO_MORE_AREAS)
    NAME(B_DEV_INVALID_IOCTL)
    NAME(B_FILE_ERROR)
    NAME(B_ENTRY_NOT_FOUND)
#undef NAME
  }
  // Reached only when no case matched, since each case returns.
  return std::to_string(status);
}

}  // namespace sim
