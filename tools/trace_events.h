// --trace: a run's timeline in the Chrome trace-event format (JSON), which
// Perfetto's UI and chrome://tracing open. One track per thread: the user
// teams' client threads, the thread that ran the driver's entry points, the
// interrupt controller's thread and each card's vertical blanks. Every traced
// call is a slice from its entry to its return; a semaphore wait that
// returned is marked by a "wake" instant on the waiter's track; every
// register access is an instant on the accessing thread's track; every run
// of a line's handlers is a slice on the controller's track with each
// handler's result. docs/zelk-host.md describes the tracks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/kernel/calls.h"
#include "sim/kernel/interrupt_controller.h"
#include "sim/pci/nv_registers.h"

namespace zelk_host {

// An access to one card's registers.
struct CardRegisterAccess {
  std::string card;  // "graphics/10DE_0110_010000"
  sim::RegisterAccess access;
};

struct Timeline {
  std::vector<sim::KernelCall> calls;  // with the vertical blanks as "vertical blank" calls
  std::vector<CardRegisterAccess> register_accesses;
  std::vector<sim::DeliveryRecord> deliveries;
  uint64_t deliveries_dropped = 0;                         // older than the controller's log keeps
  std::map<int32_t, std::vector<std::string>> line_cards;  // the cards on each interrupt line
  std::map<int32_t, std::string> thread_names;
};

// The whole document: {"traceEvents": [...], "displayTimeUnit": "ms"}.
std::string trace_events_json(const Timeline& timeline);

}  // namespace zelk_host
