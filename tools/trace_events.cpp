#include "tools/trace_events.h"

#include <nlohmann/json.hpp>

#include "sim/kernel/status_names.h"

namespace zelk_host {
namespace {

using json = nlohmann::ordered_json;

constexpr int kProcess = 1;  // the simulated machine

// A user thread's wait on a semaphore (the driver's own benaphore waits
// are slices only).
bool is_wait(const std::string& name) { return name == "user.acquire_sem_etc" || name == "user.acquire_sem"; }

}  // namespace

std::string trace_events_json(const std::vector<sim::KernelCall>& calls,
                              const std::map<int32_t, std::string>& thread_names)
{
  json events = json::array();
  events.push_back({{"ph", "M"},
                    {"name", "process_name"},
                    {"pid", kProcess},
                    {"tid", 0},
                    {"args", {{"name", "zelk simulated machine"}}}});
  for (const auto& [thread, name] : thread_names)
    events.push_back({{"ph", "M"},
                      {"name", "thread_name"},
                      {"pid", kProcess},
                      {"tid", thread},
                      {"args", {{"name", name + " (" + std::to_string(thread) + ")"}}}});

  for (const sim::KernelCall& call : calls) {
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
  json document = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
  return document.dump() + "\n";
}

}  // namespace zelk_host
