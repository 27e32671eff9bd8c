#include "tools/trace_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "sim/kernel/status_names.h"
#include "sim/util/text.h"

namespace zelk_host {
namespace {

using json = nlohmann::ordered_json;

constexpr int kProcess = 1;  // the simulated machine

// A user thread's wait on a semaphore (the driver's own benaphore waits
// are slices only).
bool is_wait(const std::string& name) { return name == "user.acquire_sem_etc" || name == "user.acquire_sem"; }

// A handler's answer by name: B_HANDLED_INTERRUPT, B_INVOKE_SCHEDULER, ...
std::string handler_result(int32_t result)
{
  switch (result) {
    case B_UNHANDLED_INTERRUPT:
      return "B_UNHANDLED_INTERRUPT";
    case B_HANDLED_INTERRUPT:
      return "B_HANDLED_INTERRUPT";
    case B_INVOKE_SCHEDULER:
      return "B_INVOKE_SCHEDULER";
  }
  return std::to_string(result);
}

json access_event(const CardRegisterAccess& card_access)
{
  const sim::RegisterAccess& access = card_access.access;
  const char* name = sim::register_name(access.offset);
  return {{"ph", "i"},
          {"name", name ? std::string(name) : "register " + sim::hex32(access.offset)},
          {"cat", "register"},
          {"s", "t"},
          {"pid", kProcess},
          {"tid", access.thread},
          {"ts", access.time},
          {"args",
           {{"card", card_access.card},
            {"direction", access.write ? "write" : "read"},
            {"offset", sim::hex32(access.offset)},
            {"width", access.width},
            {"value", sim::hex32(access.value)}}}};
}

json delivery_event(const sim::DeliveryRecord& delivery,
                    const std::map<int32_t, std::vector<std::string>>& cards)
{
  json results = json::array();
  int32_t strongest = B_UNHANDLED_INTERRUPT;
  for (int32_t result : delivery.results) {
    results.push_back(handler_result(result));
    strongest = std::max(strongest, result);
  }
  auto on_line = cards.find(delivery.irq);
  return {{"ph", "X"},
          {"name", "interrupt"},
          {"cat", "interrupt"},
          {"pid", kProcess},
          {"tid", delivery.thread},
          {"ts", delivery.start},
          {"dur", delivery.end - delivery.start},
          {"args",
           {{"irq", delivery.irq},
            {"cards", on_line == cards.end() ? json::array() : json(on_line->second)},
            {"results", results},
            {"result", handler_result(strongest)}}}};
}

}  // namespace

std::string trace_events_json(const Timeline& timeline)
{
  json events = json::array();
  events.push_back({{"ph", "M"},
                    {"name", "process_name"},
                    {"pid", kProcess},
                    {"tid", 0},
                    {"args", {{"name", "zelk simulated machine"}}}});
  for (const auto& [thread, name] : timeline.thread_names)
    events.push_back({{"ph", "M"},
                      {"name", "thread_name"},
                      {"pid", kProcess},
                      {"tid", thread},
                      {"args", {{"name", name + " (" + std::to_string(thread) + ")"}}}});

  for (const sim::KernelCall& call : timeline.calls) {
    if (call.thread < 0)
      continue;
    if (call.name == "vertical blank") {
      events.push_back({{"ph", "i"},
                        {"name", call.name},
                        {"cat", "card"},
                        {"s", "t"},
                        {"pid", kProcess},
                        {"tid", call.thread},
                        {"ts", call.start}});
      continue;
    }
    json args = {{"args", call.args}, {"result", call.result}};
    if (call.result < 0 && call.result >= INT32_MIN)
      args["status"] = sim::status_name(static_cast<status_t>(call.result));
    if (call.injected)
      args["injected"] = true;
    events.push_back({{"ph", "X"},
                      {"name", call.name},
                      {"cat", call.name.rfind("user.", 0) == 0 ? "user" : "kernel"},
                      {"pid", kProcess},
                      {"tid", call.thread},
                      {"ts", call.start},
                      {"dur", call.end - call.start},
                      {"args", args}});
    if (is_wait(call.name) && call.result == B_OK)
      events.push_back({{"ph", "i"},
                        {"name", "wake"},
                        {"cat", "semaphore"},
                        {"s", "t"},
                        {"pid", kProcess},
                        {"tid", call.thread},
                        {"ts", call.end},
                        {"args", {{"call", call.args}}}});
  }
  for (const CardRegisterAccess& access : timeline.register_accesses)
    if (access.access.thread >= 0)
      events.push_back(access_event(access));
  for (const sim::DeliveryRecord& delivery : timeline.deliveries)
    events.push_back(delivery_event(delivery, timeline.line_cards));
  json document = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
  if (timeline.deliveries_dropped > 0)
    document["otherData"] = {{"interrupt_deliveries_dropped", timeline.deliveries_dropped}};
  return document.dump() + "\n";
}

}  // namespace zelk_host
