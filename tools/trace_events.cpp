#include "tools/trace_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "platform/device_hooks.h"
#include "shared/control.h"
#include "sim/kernel/status_names.h"
#include "sim/util/text.h"

namespace zelk_host {
namespace {

using json = nlohmann::ordered_json;

constexpr int kProcess = 1;  // the simulated machine

// A user thread's wait on a semaphore (the driver's own benaphore waits
// are slices only).
bool is_wait(const std::string& name) { return name == "user.acquire_sem_etc" || name == "user.acquire_sem"; }

// What a call answers: a status, an id that is a status when negative, or
// a value (a count, an address, a register's contents) that is never one.
enum class Answers { status, id, value };

// A traced call's arguments by name, in the order its record keeps them
// (the calls leave out the pointers they only write through).
struct CallShape {
  const char* name;
  std::vector<const char*> params;
  Answers answers;
};

const std::vector<CallShape>& call_shapes()
{
  static const std::vector<CallShape> shapes = {
      {"get_module", {"path"}, Answers::status},
      {"put_module", {"path"}, Answers::status},
      {"load_driver_settings", {"name"}, Answers::value},
      {"unload_driver_settings", {"handle"}, Answers::status},
      {"get_driver_parameter", {"handle", "key", "unknown_value", "no_arg_value"}, Answers::value},
      {"get_driver_boolean_parameter", {"handle", "key", "unknown_value", "no_arg_value"}, Answers::value},
      {"calloc", {"count", "size"}, Answers::value},
      {"malloc", {"size"}, Answers::value},
      {"free", {"block"}, Answers::value},
      {"create_area", {"name", "address_spec", "size", "lock", "protection"}, Answers::id},
      {"delete_area", {"area"}, Answers::status},
      {"get_memory_map", {"address", "size", "count"}, Answers::status},
      {"map_physical_memory",
       {"name", "physical_address", "size", "address_spec", "protection"},
       Answers::id},
      {"create_sem", {"count", "name"}, Answers::id},
      {"delete_sem", {"sem"}, Answers::status},
      {"acquire_sem", {"sem"}, Answers::status},
      {"acquire_sem_etc", {"sem", "count", "flags", "timeout"}, Answers::status},
      {"release_sem", {"sem"}, Answers::status},
      {"release_sem_etc", {"sem", "count", "flags"}, Answers::status},
      {"get_sem_count", {"sem"}, Answers::status},
      {"set_sem_owner", {"sem", "team"}, Answers::status},
      {"find_thread", {"name"}, Answers::id},
      {"get_thread_info", {"thread"}, Answers::status},
      {"install_io_interrupt_handler", {"irq", "handler", "data", "flags"}, Answers::status},
      {"remove_io_interrupt_handler", {"irq", "handler", "data"}, Answers::status},
      {"atomic_add", {"value", "add"}, Answers::value},
      {"atomic_or", {"value", "bits"}, Answers::value},
      {"atomic_and", {"value", "bits"}, Answers::value},
      {"user_memcpy", {"to", "from", "size"}, Answers::status},
      {"user_strlcpy", {"to", "from", "size"}, Answers::id},
      {"open", {"path", "mode", "permissions"}, Answers::id},
      {"write", {"fd", "buffer", "size"}, Answers::id},
      {"close", {"fd"}, Answers::status},
      {"pci.get_nth_pci_info", {"index"}, Answers::status},
      {"pci.read_pci_config", {"bus", "device", "function", "offset", "size"}, Answers::value},
      {"pci.write_pci_config", {"bus", "device", "function", "offset", "size", "value"}, Answers::value},
      {"isa.read_io_8", {"port"}, Answers::value},
      {"isa.write_io_8", {"port", "value"}, Answers::value},
      {"isa.read_io_16", {"port"}, Answers::value},
      {"isa.write_io_16", {"port", "value"}, Answers::value},
      {"isa.read_io_32", {"port"}, Answers::value},
      {"isa.write_io_32", {"port", "value"}, Answers::value},
      {"agp.agp_info_at", {"index"}, Answers::status},
      {"agp.agp_set_command", {"command"}, Answers::value},
      // The user side's calls. Those of the C library answer -1 and leave
      // the status in errno.
      {"user.open", {"path", "mode"}, Answers::value},
      {"user.close", {"fd"}, Answers::value},
      {"user.ioctl", {"fd", "op", "data", "length"}, Answers::value},
      {"user.clone_area", {"name", "address_spec", "protection", "source"}, Answers::id},
      {"user.delete_area", {"area"}, Answers::status},
      {"user.get_area_info", {"area"}, Answers::status},
      {"user.acquire_sem", {"sem"}, Answers::status},
      {"user.acquire_sem_etc", {"sem", "count", "flags", "timeout"}, Answers::status},
      {"user.printf", {"text"}, Answers::value},
  };
  return shapes;
}

const CallShape* shape_of(const std::string& name)
{
  for (const CallShape& shape : call_shapes())
    if (name == shape.name)
      return &shape;
  return nullptr;
}

// The semaphore calls' flags by name: "B_RELATIVE_TIMEOUT|B_CAN_INTERRUPT".
std::string semaphore_flags(uint32_t flags)
{
  static const std::pair<uint32_t, const char*> names[] = {
      {B_CAN_INTERRUPT, "B_CAN_INTERRUPT"},       {B_DO_NOT_RESCHEDULE, "B_DO_NOT_RESCHEDULE"},
      {B_CHECK_PERMISSION, "B_CHECK_PERMISSION"}, {B_RELATIVE_TIMEOUT, "B_RELATIVE_TIMEOUT"},
      {B_ABSOLUTE_TIMEOUT, "B_ABSOLUTE_TIMEOUT"},
  };
  std::string out;
  for (const auto& [bit, name] : names)
    if (flags & bit) {
      out += (out.empty() ? "" : "|") + std::string(name);
      flags &= ~bit;
    }
  if (flags != 0)
    out += (out.empty() ? "" : "|") + sim::hex32(flags);
  return out.empty() ? "0" : out;
}

// A control request's code by name: CARD_READ_PCI_CONFIG.
std::string control_name(uint32_t op)
{
  static const std::pair<uint32_t, const char*> names[] = {
      {B_GET_ACCELERANT_SIGNATURE, "B_GET_ACCELERANT_SIGNATURE"},
      {CARD_GET_SHARED_AREA, "CARD_GET_SHARED_AREA"},
      {CARD_READ_PCI_CONFIG, "CARD_READ_PCI_CONFIG"},
      {CARD_WRITE_PCI_CONFIG, "CARD_WRITE_PCI_CONFIG"},
      {CARD_GET_DEVICE_PATH, "CARD_GET_DEVICE_PATH"},
      {CARD_SET_VBLANK_INTERRUPT, "CARD_SET_VBLANK_INTERRUPT"},
      {CARD_QUERY_AGP, "CARD_QUERY_AGP"},
      {CARD_AGP_COMMAND, "CARD_AGP_COMMAND"},
      {CARD_ISA_WRITE, "CARD_ISA_WRITE"},
      {CARD_ISA_READ, "CARD_ISA_READ"},
  };
  for (const auto& [code, name] : names)
    if (op == code)
      return name;
  return std::to_string(op);
}

// One argument as its record formatted it: a text without its quotes, NULL
// as null, a decimal as a number; hexadecimal words stay as written.
json argument_value(const std::string& text)
{
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  if (text == "NULL")
    return nullptr;
  if (text == "true" || text == "false")
    return text == "true";
  if (!text.empty() && text.rfind("0x", 0) != 0) {
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end == '\0')
      return value;
  }
  return text;
}

// A call's arguments by name, its result, and its status when it answers one.
json call_args(const sim::KernelCall& call)
{
  const CallShape* shape = shape_of(call.name);
  json args = json::object();
  if (shape == nullptr || shape->params.size() < call.arg_values.size()) {
    args["args"] = call.args;
  } else {
    for (size_t i = 0; i < call.arg_values.size(); i++) {
      std::string name = shape->params[i];
      const std::string& text = call.arg_values[i];
      uint64_t word = std::strtoull(text.c_str(), nullptr, 0);
      if (name == "flags" && call.name.find("_sem") != std::string::npos)
        args[name] = semaphore_flags(static_cast<uint32_t>(word));
      else if (name == "op")
        args[name] = control_name(static_cast<uint32_t>(word));
      else
        args[name] = argument_value(text);
    }
  }
  args["result"] = call.result;
  bool status =
      shape ? shape->answers == Answers::status || (shape->answers == Answers::id && call.result < 0) : false;
  if (status && call.result >= INT32_MIN && call.result <= INT32_MAX)
    args["status"] = sim::status_name(static_cast<status_t>(call.result));
  if (call.injected)
    args["injected"] = true;
  return args;
}

// Nanoseconds as the trace's fractional microseconds.
double micros(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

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

// A run of a line's handlers. The controller stamps it in microseconds;
// its slice reaches to the end of the last call its handlers made, which
// the call records stamp in nanoseconds, so that those calls stay inside it.
struct DeliverySlice {
  const sim::DeliveryRecord* record;
  int64_t start_ns;
  int64_t end_ns;
};

json delivery_event(const DeliverySlice& slice, const std::map<int32_t, std::vector<std::string>>& cards)
{
  const sim::DeliveryRecord& delivery = *slice.record;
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
          {"ts", micros(slice.start_ns)},
          {"dur", micros(slice.end_ns - slice.start_ns)},
          {"args",
           {{"irq", delivery.irq},
            {"cards", on_line == cards.end() ? json::array() : json(on_line->second)},
            {"results", results},
            {"result", handler_result(strongest)}}}};
}

// One arrow of a flow: its start ("s") on one track and its end ("f") on
// another, each bound to the slice around its time.
void add_flow(json& events, uint64_t id, const char* name, int32_t from_thread, int64_t from_ns,
              int32_t to_thread, int64_t to_ns)
{
  events.push_back({{"ph", "s"},
                    {"name", name},
                    {"cat", "flow"},
                    {"id", id},
                    {"pid", kProcess},
                    {"tid", from_thread},
                    {"ts", micros(from_ns)}});
  events.push_back({{"ph", "f"},
                    {"bp", "e"},
                    {"name", name},
                    {"cat", "flow"},
                    {"id", id},
                    {"pid", kProcess},
                    {"tid", to_thread},
                    {"ts", micros(to_ns)}});
}

// The semaphore (or other id) a call names first, or -1.
int64_t first_number(const sim::KernelCall& call)
{
  return call.arg_values.empty() ? -1 : std::strtoll(call.arg_values[0].c_str(), nullptr, 0);
}

}  // namespace

namespace {

// The runs of handlers of each thread in time order (runs on one thread do
// not overlap), to find the one a call was made in.
class RunsByThread {
 public:
  explicit RunsByThread(const std::vector<sim::DeliveryRecord>& deliveries)
  {
    for (size_t i = 0; i < deliveries.size(); i++)
      runs_[deliveries[i].thread].push_back(i);
    for (auto& [thread, order] : runs_)
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return deliveries[a].start < deliveries[b].start; });
    deliveries_ = &deliveries;
  }
  // The run on thread that was going on at ns (the runs' stamps are whole
  // microseconds: a run stamped [a, b] held everything from a to b + 1 us).
  std::optional<size_t> around(int32_t thread, int64_t ns) const
  {
    auto runs = runs_.find(thread);
    if (runs == runs_.end())
      return std::nullopt;
    const std::vector<size_t>& order = runs->second;
    auto after = std::upper_bound(order.begin(), order.end(), ns, [&](int64_t time, size_t run) {
      return time < (*deliveries_)[run].start * 1000;
    });
    if (after == order.begin())
      return std::nullopt;
    size_t run = *(after - 1);
    if (ns >= ((*deliveries_)[run].end + 1) * 1000)
      return std::nullopt;
    return run;
  }

 private:
  const std::vector<sim::DeliveryRecord>* deliveries_ = nullptr;
  std::map<int32_t, std::vector<size_t>> runs_;
};

}  // namespace

std::vector<Flow> trace_flows(const Timeline& timeline)
{
  std::vector<Flow> flows;
  // All deliveries in time order, for the blanks.
  std::vector<size_t> deliveries(timeline.deliveries.size());
  for (size_t i = 0; i < deliveries.size(); i++)
    deliveries[i] = i;
  std::stable_sort(deliveries.begin(), deliveries.end(), [&](size_t a, size_t b) {
    return timeline.deliveries[a].start < timeline.deliveries[b].start;
  });
  auto serves = [&](const sim::DeliveryRecord& delivery, const std::string& card) {
    auto on_line = timeline.line_cards.find(delivery.irq);
    return on_line != timeline.line_cards.end() &&
           std::find(on_line->second.begin(), on_line->second.end(), card) != on_line->second.end();
  };

  // Each vertical blank goes to the first run of its card's line that began
  // at or after it and before the next blank of the same head (a blank
  // while the card's interrupt is off is served by none).
  std::map<std::pair<int32_t, int64_t>, std::vector<size_t>> blanks;  // by thread and head
  for (size_t i = 0; i < timeline.calls.size(); i++) {
    const sim::KernelCall& call = timeline.calls[i];
    if (call.name == "vertical blank" && timeline.blank_cards.count(call.thread))
      blanks[{call.thread, call.numbers.empty() ? 0 : call.numbers[0]}].push_back(i);
  }
  for (auto& [head, order] : blanks) {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return timeline.calls[a].start < timeline.calls[b].start; });
    const std::string& card = timeline.blank_cards.at(head.first);
    for (size_t n = 0; n < order.size(); n++) {
      int64_t from = timeline.calls[order[n]].start / 1000;  // the blank's microsecond
      int64_t until = n + 1 < order.size() ? timeline.calls[order[n + 1]].start / 1000 : INT64_MAX;
      auto first = std::lower_bound(deliveries.begin(), deliveries.end(), from, [&](size_t d, int64_t time) {
        return timeline.deliveries[d].start < time;
      });
      for (auto d = first; d != deliveries.end() && timeline.deliveries[*d].start < until; ++d)
        if (serves(timeline.deliveries[*d], card)) {
          flows.push_back({Flow::blank_to_delivery, order[n], *d});
          break;
        }
    }
  }

  // Each wake goes back to the latest release of its semaphore before it;
  // when that release was made inside a run of handlers, the run woke it.
  std::map<int64_t, std::vector<size_t>> releases;  // by semaphore, in time order
  for (size_t i = 0; i < timeline.calls.size(); i++) {
    const sim::KernelCall& call = timeline.calls[i];
    if ((call.name == "release_sem_etc" || call.name == "release_sem") && call.result == B_OK)
      releases[first_number(call)].push_back(i);
  }
  for (auto& [sem, order] : releases)
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return timeline.calls[a].start < timeline.calls[b].start; });
  RunsByThread runs(timeline.deliveries);
  for (size_t w = 0; w < timeline.calls.size(); w++) {
    const sim::KernelCall& wait = timeline.calls[w];
    if (!is_wait(wait.name) || wait.result != B_OK)
      continue;
    auto of_sem = releases.find(first_number(wait));
    if (of_sem == releases.end())
      continue;
    const std::vector<size_t>& order = of_sem->second;
    auto after = std::upper_bound(order.begin(), order.end(), wait.end,
                                  [&](int64_t time, size_t r) { return time < timeline.calls[r].start; });
    if (after == order.begin())
      continue;
    const sim::KernelCall& latest = timeline.calls[*(after - 1)];
    if (std::optional<size_t> run = runs.around(latest.thread, latest.start))
      flows.push_back({Flow::delivery_to_wake, *run, w});
  }
  return flows;
}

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

  std::vector<DeliverySlice> slices;
  for (const sim::DeliveryRecord& delivery : timeline.deliveries)
    slices.push_back({&delivery, delivery.start * 1000, delivery.end * 1000});
  RunsByThread runs(timeline.deliveries);
  for (const sim::KernelCall& call : timeline.calls) {
    if (call.thread < 0)
      continue;
    if (call.name == "vertical blank") {
      // A slice of one nanosecond, so that its flow has a slice to start from.
      events.push_back({{"ph", "X"},
                        {"name", call.name},
                        {"cat", "card"},
                        {"pid", kProcess},
                        {"tid", call.thread},
                        {"ts", micros(call.start)},
                        {"dur", micros(1)}});
      continue;
    }
    if (std::optional<size_t> run = runs.around(call.thread, call.start))
      slices[*run].end_ns = std::max(slices[*run].end_ns, call.end);
    events.push_back({{"ph", "X"},
                      {"name", call.name},
                      {"cat", call.name.rfind("user.", 0) == 0 ? "user" : "kernel"},
                      {"pid", kProcess},
                      {"tid", call.thread},
                      {"ts", micros(call.start)},
                      {"dur", micros(call.end - call.start)},
                      {"args", call_args(call)}});
    if (is_wait(call.name) && call.result == B_OK)
      events.push_back({{"ph", "i"},
                        {"name", "wake"},
                        {"cat", "semaphore"},
                        {"s", "t"},
                        {"pid", kProcess},
                        {"tid", call.thread},
                        {"ts", micros(call.end)},
                        {"args", {{"sem", first_number(call)}}}});
  }
  for (const CardRegisterAccess& access : timeline.register_accesses)
    if (access.access.thread >= 0)
      events.push_back(access_event(access));
  for (const DeliverySlice& slice : slices)
    events.push_back(delivery_event(slice, timeline.line_cards));

  uint64_t id = 1;
  for (const Flow& flow : trace_flows(timeline)) {
    if (flow.kind == Flow::blank_to_delivery) {
      const sim::KernelCall& blank = timeline.calls[flow.from];
      const DeliverySlice& slice = slices[flow.to];
      add_flow(events, id++, "vertical blank to interrupt", blank.thread, blank.start, slice.record->thread,
               slice.start_ns);
    } else {
      const DeliverySlice& slice = slices[flow.from];
      const sim::KernelCall& wait = timeline.calls[flow.to];
      // Inside the wait's slice, on its last nanosecond.
      add_flow(events, id++, "interrupt to wake", slice.record->thread, slice.start_ns, wait.thread,
               std::max(wait.start, wait.end - 1));
    }
  }
  json document = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
  if (timeline.deliveries_dropped > 0)
    document["otherData"] = {{"interrupt_deliveries_dropped", timeline.deliveries_dropped}};
  return document.dump() + "\n";
}

}  // namespace zelk_host
