// --trace: a run's timeline in the Chrome trace-event format (JSON), which
// Perfetto's UI and chrome://tracing open. One track per thread: the user
// teams' client threads, the thread that ran the driver's entry points and
// the interrupt controller's thread. Every traced call is a slice from its
// entry to its return; a semaphore wait that returned is marked by a "wake"
// instant on the waiter's track. docs/zelk-host.md describes the tracks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/kernel/calls.h"

namespace zelk_host {

// The whole document: {"traceEvents": [...], "displayTimeUnit": "ms"}.
std::string trace_events_json(const std::vector<sim::KernelCall>& calls,
                              const std::map<int32_t, std::string>& thread_names);

}  // namespace zelk_host
