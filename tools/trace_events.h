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
  std::map<int32_t, std::string> blank_cards;  // each card's vertical blanks' thread, and the card
};

// A link the trace draws as a flow arrow: a vertical blank (an index into
// calls) to the run of handlers that served it (an index into deliveries),
// or such a run to a wait it ended (an index into calls).
struct Flow {
  enum Kind { blank_to_delivery, delivery_to_wake } kind;
  size_t from;
  size_t to;
  bool operator==(const Flow&) const = default;
};

// The flows of a timeline: each vertical blank to the first run of its
// card's line from its time on; each successful wait to the run that made
// the last release of its semaphore before the wait returned, when a run
// made it.
std::vector<Flow> trace_flows(const Timeline& timeline);

// The whole document: {"traceEvents": [...], "displayTimeUnit": "ms"}.
std::string trace_events_json(const Timeline& timeline);

}  // namespace zelk_host
