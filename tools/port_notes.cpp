/*
 * Condenses a log of port accesses into one counted note for each distinct combination of call,
 * port and answer. port_notes drops the entries of other threads and those the card alone
 * answered, groups the rest in a map by their text, then sorts the groups back into the order they
 * first appeared.
 */
#include "tools/port_notes.h"

#include <algorithm>
#include <map>
#include <utility>

#include "sim/util/text.h"

namespace zelk_host {

namespace {

std::string answered_by(const sim::PortAccess& access)
{
  std::string by;
  for (const sim::PciSlot& slot : access.answered_by)
    by += (by.empty() ? "" : " and ") + sim::format_slot(slot);
  if (access.chipset)
    by += by.empty() ? "the chipset" : " and the chipset";
  if (by.empty())
    return access.write ? "answered by nothing: the write went nowhere"
                        : "answered by nothing: the read floated high (all ones)";
  return "answered by " + by + ", not by this card";
}

}  // namespace

std::vector<std::string> port_notes(const std::vector<sim::PortAccess>& log, int32_t client_thread,
                                    sim::PciSlot card)
{
  struct Seen {
    size_t order;
    size_t times;
  };
  std::map<std::string, Seen> seen;
  for (const sim::PortAccess& access : log) {
    if (access.thread != client_thread)
      continue;
    if (access.answered_by.size() == 1 && access.answered_by[0] == card && !access.chipset &&
        !access.unanswered)
      continue;
    // The answer is part of the key, so one port answered by different devices at different times
    // gives separate notes.
    std::string key = access.call + "(" + sim::hex0x(access.port) + "): " + answered_by(access);
    // size() is read before the insertion: the first group gets order 0, the next 1. A known key
    // keeps its order.
    auto [it, added] = seen.try_emplace(key, Seen{seen.size(), 0});
    ++it->second.times;
  }
  std::vector<std::pair<size_t, std::string>> ordered;
  for (const auto& [key, s] : seen) {
    // Splits just after the closing bracket, so the count lands between "isa.read_io_8(0x3cc)" and
    // ": answered by ...".
    size_t colon = key.find("): ") + 1;
    ordered.emplace_back(s.order, key.substr(0, colon) + ", " + std::to_string(s.times) +
                                      (s.times == 1 ? " time" : " times") + key.substr(colon));
  }
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> notes;
  for (auto& [order, text] : ordered)
    notes.push_back(std::move(text));
  return notes;
}

}  // namespace zelk_host
