// zelk-host run --trace as Perfetto reads it: each call's arguments by name
// with a status only where the call answers one, times finer than a
// microsecond, and flow arrows from every vertical blank to the run of
// handlers that served it and on to the wake that run caused.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/util/scratch_folder.h"

namespace {

using json = nlohmann::json;

constexpr const char* kCards[] = {"graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"};
constexpr int kVblanks = 4;

// One default run with its JSON report and its trace, shared by the tests.
class TraceOfARun : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    static sim::ScratchFolder scratch = sim::ScratchFolder::create("trace-flow-test").value();
    std::string trace = (scratch.path() / "run.json").string();
    std::string command = std::string(ZELK_HOST) + " run --json --vblanks " + std::to_string(kVblanks) +
                          " --accuracy-waits 0 --boot " + (scratch.path() / "boot").string() + " --trace " +
                          trace + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      out.append(buffer, n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    report_ = new json(json::parse(out));
    std::ifstream in(trace);
    events_ = new json(json::parse(in)["traceEvents"]);
    for (const json& e : *events_)
      if (e["ph"] == "M" && e["name"] == "thread_name") {
        std::string name = e["args"]["name"];
        (*tracks_)[name.substr(0, name.rfind(" ("))] = e["tid"];
      }
  }

  static const json& events() { return *events_; }
  static const json& report() { return *report_; }
  static int track(const std::string& name) { return tracks_->at(name); }
  static const json& card(const std::string& path)
  {
    for (const json& c : report()["cards"])
      if (c["path"] == path)
        return c;
    throw std::runtime_error("no card " + path);
  }

  static json* report_;
  static json* events_;
  static std::map<std::string, int>* tracks_;
};

json* TraceOfARun::report_ = nullptr;
json* TraceOfARun::events_ = nullptr;
std::map<std::string, int>* TraceOfARun::tracks_ = new std::map<std::string, int>;

// The handler's release of a card's waiter, the waiter's wait and its
// requests, each with its arguments by name; statuses only on calls that
// answer one.
TEST_F(TraceOfARun, CallsCarryTheirArgumentsByName)
{
  for (const std::string path : kCards) {
    SCOPED_TRACE(path);
    int sem = card(path)["vblank_sem_id"];
    int client = track("client of " + path);
    std::set<std::string> releases, waits;
    std::vector<std::string> ops;
    for (const json& e : events()) {
      if (e["ph"] != "X")
        continue;
      if (e["name"] == "release_sem_etc" && e["args"]["sem"] == sem)
        releases.insert(e["args"].dump());
      if (e["name"] == "user.acquire_sem_etc" && e["tid"] == client)
        waits.insert(e["args"].dump());
      if (e["name"] == "user.ioctl" && e["tid"] == client)
        ops.push_back(e["args"]["op"]);
    }
    EXPECT_EQ(
        releases,
        (std::set<std::string>{json{
            {"sem", sem}, {"count", 1}, {"flags", "B_DO_NOT_RESCHEDULE"}, {"result", 0}, {"status", "B_OK"}}
                                   .dump()}));
    EXPECT_EQ(waits, (std::set<std::string>{json{
                         {"sem", sem},
                         {"count", 1},
                         {"flags", "B_RELATIVE_TIMEOUT"},
                         {"timeout", 1000000},
                         {"result", 0},
                         {"status", "B_OK"}}.dump()}));
    std::vector<std::string> enables(card(path)["vblank"]["heads"].size(), "CARD_SET_VBLANK_INTERRUPT");
    std::vector<std::string> expected = {
        "B_GET_ACCELERANT_SIGNATURE", "CARD_GET_SHARED_AREA", "CARD_GET_DEVICE_PATH", "CARD_READ_PCI_CONFIG",
        "CARD_READ_PCI_CONFIG",       "CARD_ISA_READ",        "CARD_QUERY_AGP"};
    expected.insert(expected.end(), enables.begin(), enables.end());  // on
    expected.insert(expected.end(), enables.begin(), enables.end());  // and off
    EXPECT_EQ(ops, expected);
  }
}

// A value is not a status: atomic_and's previous word and a configuration
// read's value carry none; a status call carries its status even when B_OK.
TEST_F(TraceOfARun, OnlyCallsThatAnswerAStatusCarryOne)
{
  std::map<std::string, std::set<bool>> has_status;
  for (const json& e : events())
    if (e["ph"] == "X" && e.contains("args") && e["args"].contains("result"))
      has_status[e["name"]].insert(e["args"].contains("status"));
  std::map<std::string, std::set<bool>> seen;
  for (const char* name : {"atomic_and", "atomic_or", "pci.read_pci_config", "isa.read_io_8", "calloc",
                           "get_sem_count", "release_sem_etc", "user.get_area_info", "delete_sem"})
    seen[name] = has_status[name];
  EXPECT_EQ(seen, (std::map<std::string, std::set<bool>>{{"atomic_and", {false}},
                                                         {"atomic_or", {false}},
                                                         {"pci.read_pci_config", {false}},
                                                         {"isa.read_io_8", {false}},
                                                         {"calloc", {false}},
                                                         {"get_sem_count", {true}},
                                                         {"release_sem_etc", {true}},
                                                         {"user.get_area_info", {true}},
                                                         {"delete_sem", {true}}}));
}

// The calls' times are written in fractional microseconds: nanoseconds kept.
TEST_F(TraceOfARun, CallTimesKeepTheirNanoseconds)
{
  size_t calls = 0, fractional = 0;
  for (const json& e : events())
    if (e["ph"] == "X" && e["name"] != "interrupt" && e["name"] != "vertical blank") {
      calls++;
      double ts = e["ts"];
      fractional += ts != std::floor(ts);
    }
  ASSERT_GT(calls, 0u);
  // A whole microsecond is a thousandth of the nanoseconds a call may start on.
  EXPECT_GT(fractional, calls / 2);
}

// Every flow starts ("s") and ends ("f") once; on each card, every wake of its
// client is the end of a flow from a run of its line's handlers, and that
// run is the end of a flow from one of the card's vertical blanks before it.
TEST_F(TraceOfARun, FlowsLeadFromEachVerticalBlankToTheWakeItCaused)
{
  struct End {
    int tid;
    double ts;
  };
  std::map<uint64_t, std::vector<End>> starts, finishes;
  std::map<uint64_t, std::string> names;
  for (const json& e : events()) {
    if (e["ph"] == "s")
      starts[e["id"]].push_back({e["tid"], e["ts"]});
    if (e["ph"] == "f") {
      finishes[e["id"]].push_back({e["tid"], e["ts"]});
      EXPECT_EQ(e["bp"], "e");
    }
    if (e["ph"] == "s" || e["ph"] == "f")
      names[e["id"]] = e["name"];
  }
  ASSERT_FALSE(starts.empty());
  for (const auto& [id, ends] : starts) {
    EXPECT_EQ(ends.size(), 1u) << "flow " << id;
    EXPECT_EQ(finishes[id].size(), 1u) << "flow " << id;
  }
  for (const std::string path : kCards) {
    SCOPED_TRACE(path);
    // The card's blank generator serves the interrupts its blanks raise.
    int controller = track("vertical blanks of " + path);
    int client = track("client of " + path);
    int blanks = track("vertical blanks of " + path);
    std::vector<double> interrupts, releasing, blank_times, wait_ends;
    for (const json& e : events()) {
      if (e["name"] == "interrupt" && e["args"]["cards"] == json({path})) {
        interrupts.push_back(e["ts"]);
        if (e["args"]["result"] == "B_INVOKE_SCHEDULER")
          releasing.push_back(e["ts"]);
      }
      if (e["name"] == "vertical blank" && e["tid"] == blanks)
        blank_times.push_back(e["ts"]);
      if (e["name"] == "user.acquire_sem_etc" && e["tid"] == client && e["args"]["status"] == "B_OK")
        wait_ends.push_back(e["ts"].get<double>() + e["dur"].get<double>());
    }
    // One waiter at a time: each wait was ended by a run of its own that
    // released a waiter, before the wait returned, and the runs follow one
    // another as the waits do. (The last releasing run before a wait's
    // return need not be its own: a slow waiter may return after the next
    // blank's run released its next wait.)
    std::sort(releasing.begin(), releasing.end());
    std::sort(wait_ends.begin(), wait_ends.end());
    std::vector<std::pair<double, double>> into_client;  // (wake, run)
    for (const auto& [id, ends] : finishes)
      if (ends[0].tid == client)
        into_client.push_back({ends[0].ts, starts[id][0].ts});
    std::sort(into_client.begin(), into_client.end());
    EXPECT_EQ(into_client.size(), wait_ends.size()) << "a wait without the flow that ended it";
    for (size_t i = 0; i < into_client.size(); i++) {
      auto [wake, run] = into_client[i];
      EXPECT_TRUE(std::binary_search(releasing.begin(), releasing.end(), run))
          << "wake " << i << " from a run that released nobody";
      EXPECT_LE(run, wake) << "wake " << i;
      if (i > 0) {
        EXPECT_LT(into_client[i - 1].second, run) << "waits " << i - 1 << " and " << i << " from one run";
      }
    }
    auto one_of = [](const std::vector<double>& times, double ts) {
      return std::find(times.begin(), times.end(), ts) != times.end();
    };
    size_t woken = 0;
    for (const auto& [id, ends] : finishes) {
      const End& to = ends[0];
      const End& from = starts[id][0];
      if (to.tid != client)
        continue;
      woken++;
      EXPECT_EQ(names[id], "interrupt to wake");
      EXPECT_EQ(from.tid, controller);
      EXPECT_TRUE(one_of(interrupts, from.ts)) << "flow " << id << " starts at no interrupt of the card";
      // Bound to the wait it ended: within its slice's last microsecond.
      EXPECT_TRUE(std::any_of(wait_ends.begin(), wait_ends.end(),
                              [&](double end) { return to.ts <= end && to.ts > end - 1; }))
          << "flow " << id;
      // The run that woke it was served a vertical blank of this card.
      bool from_blank = false;
      for (const auto& [blank_id, blank_ends] : finishes)
        if (blank_ends[0].tid == controller && blank_ends[0].ts == from.ts &&
            starts[blank_id][0].tid == blanks && one_of(blank_times, starts[blank_id][0].ts) &&
            starts[blank_id][0].ts <= from.ts)
          from_blank = true;
      EXPECT_TRUE(from_blank) << "no vertical blank leads to the interrupt of flow " << id;
    }
    EXPECT_EQ(woken, static_cast<size_t>(kVblanks));
  }
}

}  // namespace
