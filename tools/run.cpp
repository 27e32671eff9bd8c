/*
 * Runs a driver on a simulated machine and measures how its clients' vertical blank waits went.
 * run_job boots the session, registers the refusals, loads and starts the driver, then gives each
 * published device a client thread in its own team; once the threads are joined it turns the
 * clients' reports, the register logs and the kernel's trace into a RunReport. RunCommand::run
 * stands in front of it: it resolves files and refusals first, then writes the trace, the page and
 * the report and picks the exit status. The client threads share with run_job the CardRun entries,
 * a finished count under a mutex, and the atomic scopes and counts of the refusals.
 */
#include "tools/run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "sim/board/board.h"
#include "sim/kernel/clock.h"
#include "sim/kernel/status_names.h"
#include "sim/user/user_exports.h"
#include "sim/user/user_team.h"
#include "tools/driver_path.h"
#include "tools/escape.h"
#include "tools/html_report.h"
#include "tools/port_notes.h"
#include "tools/run_output.h"
#include "tools/session.h"
#include "tools/trace_events.h"

namespace zelk_host {
namespace {

namespace fs = std::filesystem;
using ClientEntry = status_t (*)(const client_request*, client_report*);

// The symbol run_client looks up in the client add-on. It is cast to ClientEntry unchecked, so a
// client must export it with exactly that signature.
constexpr const char* kClientEntry = "zelk_client_run";

// The statuses a --refuse option may name.
constexpr status_t kNamedStatuses[] = {
    B_OK,
    B_ERROR,
    B_NO_MEMORY,
    B_IO_ERROR,
    B_PERMISSION_DENIED,
    B_BAD_INDEX,
    B_BAD_TYPE,
    B_BAD_VALUE,
    B_MISMATCHED_VALUES,
    B_NAME_NOT_FOUND,
    B_NAME_IN_USE,
    B_TIMED_OUT,
    B_INTERRUPTED,
    B_WOULD_BLOCK,
    B_CANCELED,
    B_NO_INIT,
    B_BUSY,
    B_NOT_ALLOWED,
    B_BAD_SEM_ID,
    B_NO_MORE_SEMS,
    B_BAD_THREAD_ID,
    B_BAD_TEAM_ID,
    B_BAD_ADDRESS,
    B_NO_MORE_AREAS,
    B_DEV_INVALID_IOCTL,
    B_ENTRY_NOT_FOUND,
    B_FILE_ERROR,
};

// The calls a --refuse may name: the kernel's exports and the bus modules' hooks.
constexpr const char* kBusModuleCalls[] = {
    "pci.get_nth_pci_info", "pci.read_pci_config", "pci.write_pci_config", "isa.read_io_8",
    "isa.write_io_8",       "isa.read_io_16",      "isa.write_io_16",      "isa.read_io_32",
    "isa.write_io_32",      "agp.agp_info_at",     "agp.agp_set_command",
};

std::vector<std::string> refusable_calls()
{
  std::vector<std::string> calls = sim::Kernel::kernel_export_names();
  calls.insert(calls.end(), std::begin(kBusModuleCalls), std::end(kBusModuleCalls));
  // Sorted for the reader: parse_refusal prints the whole list in its error. Its own lookup is
  // linear and does not need the order.
  std::sort(calls.begin(), calls.end());
  return calls;
}

// "01:00.0" (hex bus, device and function, as lspci writes a slot).
std::optional<sim::PciSlot> parse_slot(const std::string& text)
{
  unsigned bus = 0, device = 0, function = 0;
  char tail = 0;
  // The trailing %c must find nothing, so a result of exactly 3 means the three numbers used up
  // the text. The limits are the 5 bits of a PCI device and the 3 bits of a function: "01:1f.7"
  // passes, "01:20.0" does not.
  if (text.size() != 7 || std::sscanf(text.c_str(), "%2x:%2x.%1x%c", &bus, &device, &function, &tail) != 3 ||
      device > 0x1f || function > 7)
    return std::nullopt;
  return sim::PciSlot{static_cast<uint8_t>(bus), static_cast<uint8_t>(device),
                      static_cast<uint8_t>(function)};
}

// Names are tried before numbers, and a name matches only in full and in the same case. The sign
// is not judged here; parse_refusal turns away what is not an error.
sim::Result<status_t> parse_status(const std::string& text)
{
  for (status_t status : kNamedStatuses)
    if (sim::status_name(status) == text)
      return status;
  // A number in any base strtoll reads (0x8000000A, -2147483643), whole.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  // The empty text is tested apart because strtoll would leave end on its terminator, as for a
  // number read whole. The range takes both spellings of a 32-bit status: 0x8000000A reads as
  // 2147483658 and wraps to -2147483638, the same value that can be written with its sign.
  if (!text.empty() && errno == 0 && *end == '\0' && value >= INT32_MIN && value <= UINT32_MAX)
    return static_cast<status_t>(static_cast<uint32_t>(value));
  return sim::fail("\"" + text + "\" is neither a status name (B_NO_MEMORY) nor a number");
}

// One client in its own team: loads the client add-on into the team, binds
// the thread's user calls to it and runs the client's entry point. The
// clients run at once from their opens on: a port request switches off the
// decoding of every other card the driver serves, opened or not, so none
// waits for the others' opens.
void run_client(sim::Kernel& kernel, sim::UserTeam& team, const std::string& client_file,
                const client_request& request, CardRun& card)
{
  // Noted before anything can fail, because run_job later finds this client's port accesses,
  // printed lines and thread name by this id, also when the add-on did not load.
  card.client_thread = kernel.threads().current().id;
  sim::Result<std::unique_ptr<sim::LoadedImage>> image = sim::load_user_addon(client_file);
  if (!image) {
    card.load_error = image.error().message();
    return;
  }
  auto entry = reinterpret_cast<ClientEntry>((*image)->symbol(kClientEntry));
  if (entry == nullptr) {
    card.load_error = client_file + ": exports no " + kClientEntry;
    return;
  }
  // Locals are destroyed in reverse order, so the binding ends before image does, and image holds
  // the add-on through the whole entry call.
  sim::UserCallsBinding binding(kernel, team);
  card.result = entry(&request, card.report.get());
}

// The wakes of one card's waits, as the client noted them.
std::vector<int64_t> wakes_of(const client_report& report)
{
  // The count is the client's own, so it is capped before it bounds the read of wake_times, at the
  // same limit run_job puts on the request.
  uint32_t woken = std::min<uint32_t>(uint32_t(report.vblanks_woken), CLIENT_MAX_VBLANKS);
  return std::vector<int64_t>(report.wake_times, report.wake_times + woken);
}

// The status register of head 0 and head 1, which the handler acknowledges.
constexpr uint32_t kHeadStatus[] = {sim::REG_CRTC1_INTR_STATUS, sim::REG_CRTC2_INTR_STATUS};

// A card's waits measured against its vertical blanks and the register
// accesses of its handler (those made on a thread that ran interrupts).
void measure(const std::vector<sim::VerticalBlank>& blanks, const std::vector<sim::RegisterAccess>& accesses,
             const std::set<int32_t>& interrupt_threads, CardRun& card)
{
  const client_report& report = *card.report;
  std::vector<int64_t> wakes = wakes_of(report);
  // The times are in microseconds, and n wakes span n - 1 intervals: 61 wakes over 1000000 us give
  // 60 Hz. A single wake, or wakes all at one time, have no rate and would divide by zero, so
  // rate_hz is left as it was.
  if (wakes.size() >= 2 && wakes.back() > wakes.front())
    card.rate_hz = (wakes.size() - 1) * 1e6 / static_cast<double>(wakes.back() - wakes.front());
  std::vector<int64_t> blank_times;
  for (const sim::VerticalBlank& blank : blanks)
    blank_times.push_back(blank.time);
  // blank_times holds the blanks of all heads together, so a wake is timed from the latest blank
  // of whichever head came last before it.
  card.latency_us = wake_latencies(blank_times, wakes);
  card.wake_latencies_us = wake_latency_series(blank_times, wakes);

  for (int head = 0; head < std::min<int>(report.accuracy_heads, CLIENT_HEADS); head++) {
    uint32_t woken = std::min<uint32_t>(report.accuracy_woken[head], CLIENT_MAX_ACCURACY_WAITS);
    std::vector<int64_t> head_wakes(report.accuracy_wakes[head], report.accuracy_wakes[head] + woken);
    // A device may list fewer rates than the client measured heads; the default rate then stands
    // in. The period passed on is in microseconds, about 16667 for 60 Hz. Heads count from 0 here
    // and from 1 in the result.
    double hz = head < static_cast<int>(card.device->head_refresh_hz.size())
                    ? card.device->head_refresh_hz[head]
                    : sim::kDefaultRefreshHz;
    card.accuracy.push_back(
        head_accuracy(head + 1, 1e6 / hz, report.accuracy_start[head], head_wakes, blanks));
  }

  // Without waits there is no window from wait_start to wait_end to count in, so heads and
  // wakes_after are left unfilled.
  if (report.vblanks_waited == 0)
    return;
  // Both ends belong to the window, and blanks and acknowledgements are counted over the same one,
  // so the two numbers of a head can be compared.
  auto waiting = [&](int64_t time) { return time >= report.wait_start && time <= report.wait_end; };
  for (int head = 0; head < (card.second_head ? 2 : 1); head++) {
    HeadRun run;
    run.refresh_hz = head < static_cast<int>(card.device->head_refresh_hz.size())
                         ? card.device->head_refresh_hz[head]
                         : sim::kDefaultRefreshHz;
    for (const sim::VerticalBlank& blank : blanks)
      run.blanks += blank.head == head && waiting(blank.time);
    // An acknowledgement is a write that sets the vertical blank bit in this head's own status
    // register, made on a thread that delivered interrupts. The same write from a thread without
    // deliveries, such as one made while the driver starts, is not counted.
    for (const sim::RegisterAccess& access : accesses)
      run.acknowledged += access.write && access.offset == kHeadStatus[head] &&
                          (access.value & sim::kVerticalBlankBit) && interrupt_threads.count(access.thread) &&
                          waiting(access.time);
    card.heads.push_back(run);
  }
  card.wakes_after = wake_causes(blanks, report.wait_start, wakes);
}

// The lines a client printed, from its printf calls in the trace.
std::vector<std::string> printed_lines(const std::vector<sim::KernelCall>& calls, int32_t thread)
{
  // The pieces are joined before they are split, since one line may come from several printf
  // calls: "a" and then "b\n" make the single line "ab".
  std::string text;
  for (const sim::KernelCall& call : calls)
    if (call.name == "user.printf" && call.thread == thread && !call.arg_values.empty()) {
      const std::string& quoted = call.arg_values[0];
      if (quoted.size() >= 2 && quoted.front() == '"')
        text += quoted.substr(1, quoted.size() - 2);
    }
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    // A text that ends without a newline still gives its last line, a newline at the very end adds
    // no empty one, and empty lines in between are kept.
    size_t end = text.find('\n', begin);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Every thread that appears in the timeline, by its name in the kernel
// ("interrupt controller", "kernel thread", ...).
std::map<int32_t, std::string> thread_names(sim::Kernel& kernel, const Timeline& timeline)
{
  std::map<int32_t, std::string> names;
  // The first sighting of a thread settles its name; negative ids are passed over. A thread the
  // kernel has no name for is called by its number, as in "thread 12".
  auto name = [&](int32_t thread) {
    if (thread < 0 || names.count(thread))
      return;
    thread_info info{};
    names[thread] = kernel.threads().info(thread, info) && info.name[0] ? std::string(info.name)
                                                                        : "thread " + std::to_string(thread);
  };
  for (const sim::KernelCall& call : timeline.calls)
    name(call.thread);
  for (const CardRegisterAccess& access : timeline.register_accesses)
    name(access.access.thread);
  for (const sim::DeliveryRecord& delivery : timeline.deliveries)
    name(delivery.thread);
  return names;
}

}  // namespace

// Takes the text apart from its right end: first "=status", then "@slot", then ":number", and what
// is left must be a known call. The order matters because a slot holds a colon itself: in
// "pci.read_pci_config:3@01:00.0=B_ERROR" the search for ':' finds the one before 3 only once
// "@01:00.0" is cut off. A part that is absent leaves its field at the default; run_job reads nth
// 0 as every call.
sim::Result<Refusal> parse_refusal(const std::string& text)
{
  Refusal refusal;
  refusal.text = text;
  std::string rest = text;
  if (size_t equals = rest.find('='); equals != std::string::npos) {
    refusal.status = TRY(parse_status(rest.substr(equals + 1)));
    if (refusal.status >= B_OK)
      return sim::fail("--refuse " + text + ": only an error status (a negative one) can be forced; " +
                       rest.substr(equals + 1) +
                       " is none, and a faked success would leave the call's results unset");
    rest.erase(equals);
  }
  if (size_t at = rest.find('@'); at != std::string::npos) {
    std::optional<sim::PciSlot> slot = parse_slot(rest.substr(at + 1));
    if (!slot)
      return sim::fail("--refuse " + text + ": \"" + rest.substr(at + 1) + "\" is no card's slot (01:00.0)");
    refusal.card = slot;
    rest.erase(at);
  }
  if (size_t colon = rest.find(':'); colon != std::string::npos) {
    std::string nth = rest.substr(colon + 1);
    // The number must use up the whole text after the colon: "3x", "0" and an empty text are all
    // turned away. Zero has to be, as it would otherwise mean every call.
    auto [end, ec] = std::from_chars(nth.data(), nth.data() + nth.size(), refusal.nth);
    if (ec != std::errc() || end != nth.data() + nth.size() || refusal.nth < 1)
      return sim::fail("--refuse " + text + ": the call's number must be 1 or more");
    rest.erase(colon);
  }
  if (rest.empty())
    return sim::fail("--refuse " + text + ": no call named");
  // Checked here because the predicate in run_job only compares names: a misspelt call would
  // simply never match.
  std::vector<std::string> calls = refusable_calls();
  if (std::find(calls.begin(), calls.end(), rest) == calls.end()) {
    std::string list;
    for (const std::string& call : calls)
      list += (list.empty() ? "" : ", ") + call;
    return sim::fail("--refuse " + text + ": the kernel has no call " + rest + "; its calls are " + list);
  }
  refusal.call = rest;
  return refusal;
}

// Notes do not count against a run. A run whose two driver statuses are B_OK but which published
// nothing has no cards to fail, so it passes when there are no faults and no leaks.
bool RunReport::ok() const
{
  if (init_hardware != B_OK || init_driver != B_OK || !faults.empty() || !leaks.empty())
    return false;
  for (const CardRun& card : cards)
    if (!failure(card).empty())
      return false;
  return true;
}

// Empty means the card's client succeeded, and ok() relies on that. The load error comes first
// because the client then never ran, and its result and report say nothing. The client's own
// failed text is worded to follow "failed to".
std::string RunReport::failure(const CardRun& card) const
{
  if (!card.load_error.empty())
    return "its client could not be loaded";
  if (card.result == B_OK)
    return "";
  return std::string("its client failed to ") + card.report->failed + ": " + status_text(card.result);
}

// Sorts each wake by the heads that blanked since the wake before it; wakes must be in rising
// order, since next only moves forward. With start 100, head 0 blanking at 90 and 120, head 1 at
// 110, and wakes at 112 and 125: the blank at 90 is pending and joins the one at 110, so the first
// wake counts as both; the second sees only 120 and counts as head1_only. The counters number the
// heads from 1, the blanks from 0.
WakeCauses wake_causes(const std::vector<sim::VerticalBlank>& blanks, int64_t start,
                       const std::vector<int64_t>& wakes)
{
  std::vector<sim::VerticalBlank> sorted = blanks;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const sim::VerticalBlank& a, const sim::VerticalBlank& b) { return a.time < b.time; });
  WakeCauses causes;
  // The first blank later than start; one at exactly start still counts as pending.
  auto next =
      std::upper_bound(sorted.begin(), sorted.end(), start,
                       [](int64_t time, const sim::VerticalBlank& blank) { return time < blank.time; });
  // A blank from before the heads were switched on leaves its status bit
  // pending, so switching the head on raises the interrupt at once: it
  // counts for the first wake.
  bool pending[2] = {false, false};
  for (auto it = sorted.begin(); it != next; ++it)
    if (it->head == 0 || it->head == 1)
      pending[it->head] = true;
  for (int64_t wake : wakes) {
    // Pending blanks are spent on the first wake, so a later wake is judged only by the blanks
    // between it and its predecessor.
    bool heads[2] = {pending[0], pending[1]};
    pending[0] = pending[1] = false;
    for (; next != sorted.end() && next->time <= wake; ++next)
      if (next->head == 0 || next->head == 1)
        heads[next->head] = true;
    if (heads[0] && heads[1])
      causes.both++;
    else if (heads[0])
      causes.head1_only++;
    else if (heads[1])
      causes.head2_only++;
    else
      causes.neither++;
  }
  return causes;
}

// Each wake's distance from the latest blank at or before it. Blanks at 1000 and 17667 with wakes
// at 990, 1012 and 17700 give 12 and 33: the wake at 990 has no blank before it and is left out.
// The series can thus be shorter than wakes, and its indexes need not match theirs.
std::vector<int64_t> wake_latency_series(const std::vector<int64_t>& vblanks,
                                         const std::vector<int64_t>& wakes)
{
  std::vector<int64_t> sorted_vblanks = vblanks;
  std::sort(sorted_vblanks.begin(), sorted_vblanks.end());
  std::vector<int64_t> latencies;
  for (int64_t wake : wakes) {
    // upper_bound finds the first blank after the wake, so the one before it is at or before the
    // wake; a wake at the very time of a blank has latency 0.
    auto after = std::upper_bound(sorted_vblanks.begin(), sorted_vblanks.end(), wake);
    if (after == sorted_vblanks.begin())
      continue;
    latencies.push_back(wake - *(after - 1));
  }
  return latencies;
}

std::optional<Latencies> wake_latencies(const std::vector<int64_t>& vblanks,
                                        const std::vector<int64_t>& wakes)
{
  return ranks(wake_latency_series(vblanks, wakes));
}

// A failed boot or driver load ends in an error, but a driver whose init_hardware or init_driver
// fails still gives a report: nothing is published, no client is started, and the statuses tell
// why. progress is called on the calling thread, with the mutex of the finished count held.
sim::Result<RunReport> run_job(Session& session, const RunOptions& options, const Progress& progress)
{
  RunReport report;
  report.driver = options.driver;
  report.client = options.client;
  report.boot_dir = options.boot_dir;

  report.machine = session.machine().name;
  // A --settings file that cannot be read is no settings file, and the note says why.
  report.settings_note = session.settings_note();
  report.settings_file = session.settings_file();
  report.listing_notes = session.machine().notes;
  report.settings_notes = session.settings_file_notes();
  TRY(session.boot());
  sim::Kernel& kernel = session.kernel();
  // Refusals count only the calls of their scope: the card's client team,
  // and without a card, the entry points on this thread and the first
  // card's client; so the count does not depend on how the clients' threads
  // interleave. The teams are known once the cards are published.
  const int32_t kernel_thread = kernel.threads().current().id;
  // Shared with the predicates, because those are handed to the session's kernel, which outlives
  // this call. The vectors get their full size at once, as atomics cannot be moved. The counts are
  // raised from several client threads at a time.
  auto scopes = std::make_shared<std::vector<std::atomic<team_id>>>(options.refusals.size());
  auto counts = std::make_shared<std::vector<std::atomic<int>>>(options.refusals.size());
  for (auto& scope : *scopes)
    scope = -1;
  for (size_t i = 0; i < options.refusals.size(); i++) {
    const Refusal refusal = options.refusals[i];
    // A refusal with neither a number nor a card needs no scope. Its entry in counts stays 0,
    // which RunCommand::run never reports, since an nth of 0 is not above it.
    if (refusal.nth == 0 && !refusal.card) {
      kernel.inject().fail_nth(refusal.call, 1, refusal.status, true);
      continue;
    }
    kernel.inject().fail_if(
        [&kernel, refusal, scopes, counts, i, kernel_thread](const sim::KernelCall& call) {
          // Calls made in interrupt context are neither refused nor counted, whichever thread they
          // land on.
          if (call.name != refusal.call || sim::Threads::in_interrupt())
            return false;
          sim::ThreadRecord caller = kernel.threads().current();
          bool counted = caller.team == (*scopes)[i].load() || (!refusal.card && caller.id == kernel_thread);
          if (!counted)
            return false;
          // The atomic increment gives each counted call its own number, so exactly one can be the
          // nth. With nth 3, calls 1 and 2 pass, the third is refused and the fourth passes again.
          int n = ++(*counts)[i];
          return refusal.nth == 0 || n == refusal.nth;
        },
        refusal.status);
  }
  TRY(session.load_driver());

  // As the kernel does: no init_driver for a driver that finds no card.
  report.init_hardware = session.init_hardware();
  if (report.init_hardware == B_OK)
    report.init_driver = session.init_driver();
  if (report.init_hardware == B_OK && report.init_driver == B_OK)
    report.published = session.publish();

  // Both vectors are sized once and must not grow later: each request's path points into the
  // string at the same index of dev_paths, and the clients hold references to their requests.
  std::vector<client_request> requests(report.published.size());
  std::vector<std::string> dev_paths(report.published.size());
  std::vector<std::unique_ptr<sim::UserTeam>> teams;
  for (size_t i = 0; i < report.published.size(); i++) {
    CardRun card;
    card.path = report.published[i];
    card.device = session.device_of(card.path);
    card.second_head = card.device && card.device->head_refresh_hz.size() >= 2;
    // The report is large (every wake's time): kept off the stack.
    card.report = std::make_shared<client_report>();
    // All cards are added before the first client starts, because each thread keeps a reference to
    // its entry and a growing vector would move it.
    report.cards.push_back(std::move(card));
    dev_paths[i] = "/dev/" + report.published[i];
    requests[i].path = dev_paths[i].c_str();
    requests[i].vblanks = std::min<uint32_t>(options.vblanks, CLIENT_MAX_VBLANKS);
    requests[i].second_head = report.cards[i].second_head;
    requests[i].wait_timeout = options.wait_timeout;
    requests[i].accuracy_waits = std::min<uint32_t>(options.accuracy_waits, CLIENT_MAX_ACCURACY_WAITS);
    requests[i].opened = nullptr;
    requests[i].opened_context = nullptr;
    teams.push_back(
        std::make_unique<sim::UserTeam>(kernel, session.devices(), "client " + report.published[i]));
  }
  // Must come before the clients start, or their first calls would go uncounted. A refusal without
  // a card belongs to the first card's client; one whose card was not published keeps -1.
  for (size_t r = 0; r < options.refusals.size(); r++)
    for (size_t i = 0; i < report.cards.size(); i++)
      if (options.refusals[r].card
              ? report.cards[i].device && report.cards[i].device->slot == *options.refusals[r].card
              : i == 0)
        (*scopes)[r] = teams[i]->id();

  // Each card's vertical blanks in real time, at head 1's rate (and head 2's
  // with it when the card has one).
  std::vector<sim::NvRegisters*> refreshes(report.cards.size(), nullptr);
  // The blanks start before the clients do, so some can fall before a client's wait_start;
  // wake_causes allows for them. Entries without a device or registers stay null and are skipped
  // from here on.
  for (size_t i = 0; i < report.cards.size(); i++)
    if (report.cards[i].device)
      if (sim::NvRegisters* registers = sim::card_registers(kernel, report.cards[i].device->slot)) {
        registers->start_refresh(report.cards[i].second_head ? 2 : 1);
        refreshes[i] = registers;
      }

  // All cards at once, each client in a thread of its own team.
  std::mutex mutex;
  std::condition_variable finished;
  size_t done = 0;
  std::vector<std::thread> threads;
  // i is captured by value, since the loop goes on while the threads run; everything else is
  // shared by reference and outlives them because they are joined below. A client that fails to
  // load returns normally and is still counted as done.
  for (size_t i = 0; i < teams.size(); i++) {
    threads.push_back(teams[i]->spawn("client", [&, i] {
      run_client(kernel, *teams[i], options.client, requests[i], report.cards[i]);
      std::lock_guard lock(mutex);
      done++;
      finished.notify_all();
    }));
  }
  {
    std::unique_lock lock(mutex);
    // The condition is tested again after every wakeup, so a spurious one does no harm; the 100 ms
    // limit is there to keep progress going while no client finishes.
    while (done < threads.size()) {
      finished.wait_for(lock, std::chrono::milliseconds(100));
      if (progress) {
        // A card's blanks join the total only once its client reports irq_installed, so the total
        // can grow during the run: with two cards of 60 waits each and one installed, it is 60.
        uint32_t woken = 0, wanted = 0;
        for (size_t i = 0; i < report.cards.size(); i++) {
          woken += report.cards[i].report->vblanks_woken;
          wanted += report.cards[i].report->irq_installed ? requests[i].vblanks : 0;
        }
        progress(woken, wanted);
      }
    }
  }
  for (std::thread& thread : threads)
    thread.join();
  // The teams end only after their threads are joined, and the blanks go on until the teams have
  // ended, so whatever the driver does for an ending team still runs with the refresh on.
  for (auto& team : teams)
    team->end();
  for (sim::NvRegisters* refresh : refreshes)
    if (refresh)
      refresh->stop_refresh();

  // Stopped before the trace, the deliveries, the held objects and the faults are read, so what
  // happens while the session stops is in the report too.
  session.stop();
  report.notes = session.rom_dump_notes(report.published);
  for (CardRun& card : report.cards)
    if (card.device)
      card.port_notes = port_notes(kernel.bus_modules().port_log(), card.client_thread, card.device->slot);
  report.answers = session.display_answers(report.published);
  // In the order of options.refusals; RunCommand::run pairs the two by index.
  for (auto& count : *counts)
    report.refusal_counts.push_back(count.load());

  Timeline& timeline = report.timeline;
  timeline.calls = kernel.trace().calls();
  timeline.deliveries = kernel.interrupts().deliveries();
  timeline.deliveries_dropped = kernel.interrupts().deliveries_dropped();
  for (const CardRun& card : report.cards) {
    if (!card.device)
      continue;
    // A list for each line, since several cards can share one interrupt line.
    timeline.line_cards[card.device->interrupt_line].push_back(card.path);
    if (sim::NvRegisters* registers = sim::card_registers(kernel, card.device->slot))
      for (const sim::RegisterAccess& access : registers->accesses())
        timeline.register_accesses.push_back({card.path, access});
  }
  timeline.thread_names = thread_names(kernel, timeline);
  // These are the threads measure() takes for the handler's, so the set must be complete before
  // the loop that calls it.
  std::set<int32_t> interrupt_threads;
  for (const sim::DeliveryRecord& delivery : timeline.deliveries)
    interrupt_threads.insert(delivery.thread);
  for (size_t i = 0; i < report.cards.size(); i++) {
    // Set after thread_names() to replace the kernel's name: all clients were spawned under the
    // same one and could not be told apart.
    timeline.thread_names[report.cards[i].client_thread] = "client of " + report.cards[i].path;
    // A refresh exists only for a card with a device, which is why measure() can read card.device
    // without testing it.
    if (!refreshes[i])
      continue;
    // Every blank of the card's running heads times the waits, and is an
    // instant on the card's own track.
    std::vector<sim::VerticalBlank> blanks = refreshes[i]->blank_log();
    for (const sim::VerticalBlank& vblank : blanks) {
      sim::KernelCall blank;
      blank.name = "vertical blank";
      blank.thread = vblank.thread;
      blank.start = blank.end = vblank.time * 1000;  // the call records keep nanoseconds
      blank.numbers = {vblank.head};
      timeline.calls.push_back(blank);
      timeline.thread_names[vblank.thread] = "vertical blanks of " + report.cards[i].path;
      timeline.blank_cards[vblank.thread] = report.cards[i].path;
    }
    measure(blanks, refreshes[i]->accesses(), interrupt_threads, report.cards[i]);
  }
  for (CardRun& card : report.cards)
    card.printed = printed_lines(timeline.calls, card.client_thread);
  for (const sim::KernelObject& object : kernel.held_by_addon())
    report.leaks.push_back(sim::to_string(object));
  report.faults = kernel.take_faults();
  return report;
}

// ---- The command -------------------------------------------------------------

namespace {

#ifndef ZELK_DEFAULT_CLIENT
#error "ZELK_DEFAULT_CLIENT must name the sample client the build makes"
#endif

bool is_file(const fs::path& path)
{
  // With an error code, a path that is missing or cannot be examined is simply no file, instead of
  // an exception.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// --client, else $ZELK_CLIENT, else the build's, else beside the tool.
sim::Result<std::string> find_client(const std::optional<std::string>& option)
{
  // The first source that is set decides: a file named by --client or ZELK_CLIENT that does not
  // exist is an error, and the search does not go on to the next place. An empty ZELK_CLIENT
  // counts as unset.
  if (option)
    return is_file(*option) ? sim::Result<std::string>(*option)
                            : sim::fail("client file " + *option + " (from --client) not found");
  if (const char* variable = std::getenv("ZELK_CLIENT"); variable && *variable)
    return is_file(variable)
               ? sim::Result<std::string>(std::string(variable))
               : sim::fail(std::string("client file ") + variable + " (from ZELK_CLIENT) not found");
  if (is_file(ZELK_DEFAULT_CLIENT))
    return std::string(ZELK_DEFAULT_CLIENT);
  std::error_code ec;
  // If the link cannot be read, beside shrinks to the bare file name, which would be looked up in
  // the working directory; the test of ec prevents that.
  fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "zelk-client.addon";
  if (!ec && is_file(beside))
    return beside.string();
  return sim::fail(std::string("zelk-client.addon not found: looked for ") + ZELK_DEFAULT_CLIENT +
                   "; name it with --client or ZELK_CLIENT");
}

// The message on the error stream, and the status it ends with.
int fail(const std::string& message, int status)
{
  std::cerr << "zelk-host: " << printable(message) << "\n";
  return status;
}

}  // namespace

// What is found wrong before the run ends in kExitUsage, and a failed run or unwritable output in
// kExitFailed. The one late usage error is a refusal whose number was never reached, known only
// when the run is over.
int RunCommand::run() const
{
  // Everything the command line names is checked before the run starts.
  RunOptions options;
  options.machine_file = machine;
  options.lspci_file = lspci;
  options.settings_file = settings;
  options.vblanks = vblanks;
  options.accuracy_waits = accuracy_waits;
  sim::Result<std::string> driver_file = find_driver(driver);
  if (!driver_file)
    return fail(driver_file.error().message(), kExitUsage);
  options.driver = *driver_file;
  sim::Result<std::string> client_file = find_client(client);
  if (!client_file)
    return fail(client_file.error().message(), kExitUsage);
  options.client = *client_file;
  for (const std::string& text : refuse) {
    sim::Result<Refusal> refusal = parse_refusal(text);
    if (!refusal)
      return fail(refusal.error().message(), kExitUsage);
    options.refusals.push_back(*refusal);
  }
  sim::Result<Session> session = Session::prepare(
      {.machine_file = machine, .lspci_file = lspci, .settings_file = settings, .driver = *driver_file});
  if (!session)
    return fail(session.error().message(), kExitUsage);
  // parse_refusal checks only how a slot is written; whether the machine has a device there can be
  // asked only once the session is prepared.
  for (const Refusal& refusal : options.refusals)
    if (refusal.card && std::none_of(session->machine().devices.begin(), session->machine().devices.end(),
                                     [&](const sim::PciDeviceDesc& d) { return d.slot == *refusal.card; }))
      return fail("--refuse " + refusal.text + ": the machine has no device at " +
                      sim::format_slot(*refusal.card),
                  kExitUsage);
  // The trace file and the report page first, so that no run is lost to a
  // path that cannot be written.
  std::ofstream trace_out;
  if (trace) {
    trace_out.open(*trace, std::ios::binary | std::ios::trunc);
    if (!trace_out)
      return fail("cannot write " + *trace + ": " + std::strerror(errno), kExitUsage);
  }
  std::ofstream html_out;
  if (html) {
    html_out.open(*html, std::ios::binary | std::ios::trunc);
    if (!html_out)
      return fail("cannot write " + *html + ": " + std::strerror(errno), kExitUsage);
  }
  sim::Result<fs::path> boot_dir = boot_folder(boot);
  if (!boot_dir)
    return fail(boot_dir.error().message(), kExitUsage);
  if (sim::Status made = session->make_boot_volume(*boot_dir); !made)
    return fail(made.error().message(), kExitUsage);
  options.boot_dir = *boot_dir;

  // The progress line is for a person watching a terminal.
  bool terminal = isatty(STDERR_FILENO) == 1;
  // Left empty when the error stream is no terminal, and run_job then skips the reporting. Each
  // update starts with a carriage return to overwrite the last one.
  Progress progress;
  if (terminal)
    progress = [](uint32_t woken, uint32_t wanted) {
      if (wanted > 0)
        std::fprintf(stderr, "\rwaiting for vertical blanks: %u of %u", woken, wanted);
    };
  sim::Result<RunReport> report = run_job(*session, options, progress);
  // Wipes the progress line, before the error return too, so that the next message starts on an
  // empty line.
  if (terminal)
    std::fprintf(stderr, "\r\033[K");
  if (!report)
    return fail(report.error().message(), kExitFailed);

  if (trace) {
    trace_out << trace_events_json(report->timeline);
    // Closed before the test, because a write error may show only when the buffer is flushed, as
    // on a full disk. The report page is handled the same way.
    trace_out.close();
    if (!trace_out)
      return fail("cannot write the trace to " + *trace, kExitFailed);
  }
  if (html) {
    html_out << run_html(*report);
    html_out.close();
    if (!html_out)
      return fail("cannot write the report page to " + *html, kExitFailed);
  }
  if (!report->settings_note.empty())
    std::cerr << "zelk-host: note: " << printable(report->settings_note) << "\n";
  // The document holds the notes too; the error stream has them as probe's.
  if (json) {
    for (const sim::Error& note : report->listing_notes)
      std::cerr << "zelk-host: note: " << printable(note.message()) << "\n";
    for (const sim::Error& note : report->settings_notes)
      std::cerr << "zelk-host: note: " << printable(note.message()) << "\n";
  }
  std::cout << (json ? run_json(*report) : run_text(*report));
  // Flushed for the same reason, so that a report that did not get out is not answered with
  // success.
  std::cout.flush();
  if (!std::cout)
    return fail("cannot write the report", kExitFailed);
  // A count the run never reached was a wrong command: the run did not test what was asked.
  int status = report->ok() ? kExitOk : kExitFailed;
  // Runs after the report is printed, so the user has both. With nth 5 and 3 calls counted, the
  // message is written and the usage status replaces whatever ok() gave; each unreached refusal
  // gets its own message.
  for (size_t i = 0; i < options.refusals.size(); i++) {
    const Refusal& refusal = options.refusals[i];
    if (refusal.nth > report->refusal_counts[i])
      status = fail("--refuse " + refusal.text + " was never reached: the run made " +
                        std::to_string(report->refusal_counts[i]) + " such calls",
                    kExitUsage);
  }
  return status;
}

}  // namespace zelk_host
