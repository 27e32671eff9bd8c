// zelk-host run as a user runs it: the built tool, driver and sample client
// on a machine, seen through the exit status, the JSON report (parsed whole
// with nlohmann-json) and the --trace file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/util/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kTool = ZELK_HOST;
const fs::path kExamples = fs::path(ZELK_SOURCE_DIR) / "examples" / "machines";

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run_tool(const std::string& arguments)
{
  Outcome outcome;
  FILE* pipe = popen((kTool + " run " + arguments + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr)
    return outcome;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    outcome.out.append(buffer, n);
  int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class ZelkHostRun : public ::testing::Test {
 protected:
  sim::ScratchFolder scratch = sim::ScratchFolder::create("zelk-host-run-test").value();

  json run_json(const std::string& arguments, int expected_status)
  {
    Outcome outcome = run_tool("--json --boot " + (scratch.path() / "boot").string() + " " + arguments);
    if (expected_status >= 0) {
      EXPECT_EQ(outcome.status, expected_status) << outcome.out;
    }
    json report = json::parse(outcome.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << outcome.out;
    return report;
  }

  // The trace of a run waiting for four vertical blanks per card; the run
  // must succeed and the file parse as trace-event JSON.
  json run_trace()
  {
    fs::path trace = scratch.path() / "trace.json";
    Outcome outcome =
        run_tool("--vblanks 4 --boot " + (scratch.path() / "boot").string() + " --trace " + trace.string());
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    std::ifstream in(trace);
    json document = json::parse(in, nullptr, false);
    EXPECT_FALSE(document.is_discarded());
    return document.is_discarded() ? json::object() : document;
  }

  fs::path write(const std::string& name, const std::string& text)
  {
    fs::path path = scratch.path() / name;
    std::ofstream(path) << text;
    return path;
  }
};

// Every field the report promises for a card served in full.
void expect_served(const json& card, bool with_interrupt, int vblanks)
{
  EXPECT_EQ(card["open"], "B_OK");
  EXPECT_EQ(card["result"], "B_OK");
  EXPECT_EQ(card["close"], "B_OK");
  EXPECT_EQ(card["accelerant"], "zelk.accelerant");
  std::string key = card["path"].get<std::string>().substr(std::string("graphics/").size());
  if (key[0] == '-')
    key.erase(0, 1);
  EXPECT_EQ(card["shared_area"]["name"], key + " shared");
  EXPECT_GE(card["shared_area"]["id"].get<int>(), 0);
  EXPECT_EQ(card["device_path"], card["path"]);
  const json& identity = card["identity"];
  uint32_t word0 = identity["device"].get<uint32_t>() << 16 | identity["vendor"].get<uint32_t>();
  EXPECT_EQ(card["config_word0"].get<uint32_t>(), word0);
  EXPECT_EQ(card["cmd_phys_addr"].get<uint32_t>() % 0x100000, 0u);
  EXPECT_TRUE(card["rom"]["signature"].get<bool>());
  EXPECT_TRUE(card["rom"]["checksum"].get<bool>());
  EXPECT_EQ(card["rom"]["pcir_vendor"], identity["vendor"]);
  EXPECT_EQ(card["rom"]["pcir_device"], identity["device"]);
  EXPECT_EQ(card["irq_installed"].get<int>(), with_interrupt ? 1 : 0);
  const json& vblank = card["vblank"];
  if (with_interrupt) {
    EXPECT_GE(card["vblank_sem_id"].get<int>(), 0);
    EXPECT_FALSE(vblank["skipped"].get<bool>());
    EXPECT_EQ(vblank["waited"], vblanks);
    EXPECT_EQ(vblank["woken"], vblanks);
    EXPECT_TRUE(vblank["rate_hz"].is_number());
    EXPECT_LE(vblank["latency_us"]["p50"].get<int64_t>(), vblank["latency_us"]["p99"].get<int64_t>());
    EXPECT_LE(vblank["latency_us"]["p99"].get<int64_t>(), vblank["latency_us"]["max"].get<int64_t>());
  } else {
    EXPECT_EQ(card["vblank_sem_id"].get<int>(), -1);
    EXPECT_TRUE(vblank["skipped"].get<bool>());
    EXPECT_EQ(vblank["woken"], 0);
  }
}

// Both clients run at once; the tool holds each after its open until both
// cards are open, so neither client's port request meets the other card
// still decoding the VGA ports as the firmware left it.
TEST_F(ZelkHostRun, BuiltInMachineServesBothCardsAndExitsZero)
{
  json report = run_json("--vblanks 5", 0);
  EXPECT_EQ(report["init_hardware"], "B_OK");
  EXPECT_EQ(report["init_driver"], "B_OK");
  EXPECT_EQ(report["published"], json({"graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"}));
  ASSERT_EQ(report["cards"].size(), 2u);
  for (const json& card : report["cards"])
    expect_served(card, true, 5);
  EXPECT_EQ(report["cards"][0]["rom"]["source"], "expansion");
  EXPECT_EQ(report["faults"], json::array());
  EXPECT_EQ(report["leaks"], json::array());
  EXPECT_TRUE(report["ok"].get<bool>());
}

// The boot folder is made with its home/, where every card's dump lands.
TEST_F(ZelkHostRun, RomDumpsLandInTheHomeOfANewBootFolder)
{
  json report = run_json("--vblanks 1 --settings " + write("zelk.settings", "dumprom true\n").string(), 0);
  EXPECT_FALSE(report.contains("notes")) << report["notes"];
  for (const char* key : {"10DE_0110_010000", "10DE_0322_020B00"}) {
    fs::path dump = scratch.path() / "boot" / "home" / (std::string("zelk.") + key + ".rom");
    EXPECT_TRUE(fs::exists(dump)) << dump;
    EXPECT_EQ(fs::exists(dump) ? fs::file_size(dump) : 0, 65536u) << dump;
  }
}

// The driver says nothing of a dump it cannot write; the report does, and
// the run still succeeds.
TEST_F(ZelkHostRun, RomDumpsThatCannotBeWrittenAreNotes)
{
  fs::path boot = scratch.path() / "boot";
  fs::create_directories(boot);
  std::ofstream(boot / "home") << "not a folder\n";
  json report = run_json("--vblanks 1 --settings " + write("zelk.settings", "dumprom true\n").string(), 0);
  std::vector<std::string> notes;
  for (const char* key : {"10DE_0110_010000", "10DE_0322_020B00"})
    notes.push_back(std::string("the ROM dump /boot/home/zelk.") + key + ".rom (" +
                    (boot / "home" / (std::string("zelk.") + key + ".rom")).string() +
                    ") cannot be written: the driver's open answered B_PERMISSION_DENIED");
  EXPECT_EQ(report["notes"], json(notes));
  EXPECT_TRUE(report["ok"].get<bool>());
}

TEST_F(ZelkHostRun, LspciListingServesItsCard)
{
  json report = run_json("--vblanks 2 --lspci " + (kExamples / "lspci-nn.txt").string(), 0);
  ASSERT_FALSE(report["cards"].empty());
  for (const json& card : report["cards"])
    expect_served(card, card["irq_installed"].get<int>() == 1, 2);
  EXPECT_EQ(report["faults"], json::array());
  EXPECT_EQ(report["leaks"], json::array());
}

// A machine that boots on a display device of another vendor, on bus 0,
// with the card behind a bridge the firmware forwards no legacy VGA to: the
// card's port request is answered by the boot device, which the run notes
// on the card and does not count as a fault.
class ZelkHostRunOtherBootDevice : public ZelkHostRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(ZelkHostRunOtherBootDevice, NotesWhoAnsweredTheCardsPortRequest)
{
  const std::string option = GetParam().ends_with(".toml") ? "--machine " : "--lspci ";
  json report = run_json("--vblanks 1 " + option + (kExamples / GetParam()).string(), 0);
  ASSERT_EQ(report["cards"].size(), 1u);
  EXPECT_EQ(report["cards"][0]["port_notes"],
            json::array({"isa.read_io_8(0x3cc), 1 time: answered by 00:02.0, not by this card"}));
  EXPECT_EQ(report["faults"], json::array());
}

INSTANTIATE_TEST_SUITE_P(Examples, ZelkHostRunOtherBootDevice,
                         ::testing::Values("intel-boot-vga.toml", "lspci-vvnn-intel-boot-vga.txt"),
                         [](const auto& info) {
                           return info.param.ends_with(".toml") ? "MachineFile" : "Listing";
                         });

TEST_F(ZelkHostRun, CardWithoutInterruptSkipsTheWaitAndStillSucceeds)
{
  fs::path machine = write("no-irq.toml", R"(
[[device]]
slot = "00:00.0"
id = "8086:7190"
class = 0x060000

[[device]]
slot = "01:00.0"
id = "10de:0110"
revision = 0xa1
class = 0x030000
pin = 0
bars = [
  { address = 0xe0000000, size = "16M" },
  { address = 0xd8000000, size = "32M", prefetchable = true },
]
rom = { address = 0xe1000000, size = "64K" }
)");
  json report = run_json("--vblanks 3 --machine " + machine.string(), 0);
  ASSERT_EQ(report["cards"].size(), 1u);
  expect_served(report["cards"][0], false, 3);
  EXPECT_EQ(report["faults"], json::array());
  EXPECT_TRUE(report["ok"].get<bool>());
}

struct Refusal {
  const char* name;
  std::string option;
  std::string open_status;
};

class ZelkHostRefusal : public ZelkHostRun, public ::testing::WithParamInterface<Refusal> {};

// A refused kernel call fails the open with its status, the run says so
// and exits 1, and the driver leaves nothing behind.
TEST_P(ZelkHostRefusal, FailedOpenIsReportedByItsStatus)
{
  json report = run_json("--vblanks 1 --refuse " + GetParam().option, 1);
  ASSERT_FALSE(report["cards"].empty());
  for (const json& card : report["cards"]) {
    EXPECT_EQ(card["open"], GetParam().open_status);
    EXPECT_EQ(card["failed_step"], "open");
  }
  EXPECT_EQ(report["leaks"], json::array());
  EXPECT_EQ(report["faults"], json::array());
  EXPECT_FALSE(report["ok"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Calls, ZelkHostRefusal,
                         ::testing::Values(Refusal{"SharedBlock", "create_area=B_NO_MEMORY", "B_NO_MEMORY"},
                                           Refusal{"DefaultStatus", "create_area", "B_ERROR"},
                                           Refusal{"NumberedStatus", "create_area=-2147483643",
                                                   "B_BAD_VALUE"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(ZelkHostRun, BadRefusalIsTheToolsError)
{
  Outcome outcome = run_tool("--refuse create_area:0");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
}

// The trace: one track per thread, named; and on the waiter's track every
// wake comes after a vertical blank of its card and the handler's release.
TEST_F(ZelkHostRun, TraceHasATrackPerThreadAndWakesFollowVerticalBlanks)
{
  json document = run_trace();
  ASSERT_FALSE(HasFailure());
  const json& events = document["traceEvents"];

  std::map<int, std::string> tracks;
  for (const json& e : events)
    if (e["ph"] == "M" && e["name"] == "thread_name")
      tracks[e["tid"].get<int>()] = e["args"]["name"];
  std::set<int> used;
  std::vector<int64_t> blanks, releases, wakes;
  for (const json& e : events) {
    if (e["ph"] == "M")
      continue;
    used.insert(e["tid"].get<int>());
    if (e["name"] == "vertical blank")
      blanks.push_back(e["ts"]);
    if (e["name"] == "release_sem_etc")
      releases.push_back(e["ts"]);
    if (e["name"] == "wake" && tracks[e["tid"].get<int>()].rfind("client", 0) == 0)
      wakes.push_back(e["ts"]);
  }
  for (int tid : used)
    EXPECT_TRUE(tracks.count(tid)) << "thread " << tid << " has no named track";
  ASSERT_EQ(wakes.size(), 8u);  // two cards, four each
  std::sort(blanks.begin(), blanks.end());
  std::sort(releases.begin(), releases.end());
  for (int64_t wake : wakes) {
    EXPECT_TRUE(std::any_of(blanks.begin(), blanks.end(), [&](int64_t b) { return b <= wake; }));
    EXPECT_TRUE(std::any_of(releases.begin(), releases.end(), [&](int64_t r) { return r <= wake; }));
  }
}

// On every card with an interrupt, while its head 1 is enabled, each
// vertical blank is followed by a run of the card's handler on the
// interrupt controller's track, with the handler's reads of the status
// register inside it; each run that released a waiter (B_INVOKE_SCHEDULER)
// comes before that waiter's wake on the client's track.
TEST_F(ZelkHostRun, TraceShowsEachVerticalBlanksInterruptBeforeTheWake)
{
  json document = run_trace();
  ASSERT_FALSE(HasFailure());
  const json& events = document["traceEvents"];

  std::map<std::string, int> track;  // by name, without the thread's number
  for (const json& e : events)
    if (e["ph"] == "M" && e["name"] == "thread_name") {
      std::string name = e["args"]["name"];
      track[name.substr(0, name.rfind(" ("))] = e["tid"];
    }
  ASSERT_TRUE(track.count("interrupt controller"));
  int controller = track["interrupt controller"];
  auto value_of = [](const json& e) {
    return std::stoul(e["args"]["value"].get<std::string>(), nullptr, 16);
  };
  auto card_of = [](const json& e) { return e["args"]["card"].get<std::string>(); };
  auto within = [](const json& e, const json& slice) {
    return e["ts"] >= slice["ts"] &&
           e["ts"].get<int64_t>() <= slice["ts"].get<int64_t>() + slice["dur"].get<int64_t>();
  };

  int cards = 0;
  for (const std::string path : {"graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(track.count("client of " + path));
    ASSERT_TRUE(track.count("vertical blanks of " + path));
    int client = track["client of " + path];
    std::vector<int64_t> blanks, wakes;
    std::vector<json> deliveries, accesses;
    int64_t enabled = -1, disabled = -1;
    for (const json& e : events) {
      if (e["ph"] == "M")
        continue;
      if (e["name"] == "vertical blank" && e["tid"] == track["vertical blanks of " + path])
        blanks.push_back(e["ts"]);
      if (e["name"] == "wake" && e["tid"] == client)
        wakes.push_back(e["ts"]);
      if (e["name"] == "interrupt" && e["args"]["cards"] == json({path})) {
        EXPECT_EQ(e["tid"], controller);
        deliveries.push_back(e);
      }
      if (e["cat"] == "register" && card_of(e) == path) {
        accesses.push_back(e);
        if (e["name"] == "REG_CRTC1_INTR_ENABLE" && e["args"]["direction"] == "write" && e["tid"] == client) {
          if (value_of(e) & 1)
            enabled = e["ts"];
          else if (enabled >= 0 && disabled < 0)
            disabled = e["ts"];
        }
      }
    }
    ASSERT_GE(enabled, 0);
    ASSERT_GT(disabled, enabled);
    auto by_time = [](const json& a, const json& b) { return a["ts"] < b["ts"]; };
    std::sort(deliveries.begin(), deliveries.end(), by_time);
    std::sort(wakes.begin(), wakes.end());

    // The controller touches a card's registers only inside its handler's runs.
    for (const json& access : accesses) {
      if (access["tid"] == controller) {
        EXPECT_TRUE(std::any_of(deliveries.begin(), deliveries.end(), [&](const json& d) {
          return within(access, d);
        })) << access.dump();
      }
    }
    // A run that served a vertical blank read the head's status inside it.
    auto served = [&](const json& d) {
      if (d["args"]["result"] != "B_INVOKE_SCHEDULER" && d["args"]["result"] != "B_HANDLED_INTERRUPT")
        return false;
      return std::any_of(accesses.begin(), accesses.end(), [&](const json& a) {
        return a["tid"] == controller && a["name"] == "REG_CRTC1_INTR_STATUS" &&
               a["args"]["direction"] == "read" && (value_of(a) & 1) && within(a, d);
      });
    };
    std::vector<json> releases;
    for (const json& d : deliveries)
      if (d["args"]["result"] == "B_INVOKE_SCHEDULER") {
        EXPECT_TRUE(served(d)) << d.dump();
        releases.push_back(d);
      }
    ASSERT_EQ(wakes.size(), 4u);
    ASSERT_EQ(releases.size(), wakes.size());

    // Until the last release the client still waits with head 1 enabled, so
    // every vertical blank from the enable on is served by an interrupt. (A
    // blank after the last release may meet the client's disable first.)
    int64_t last_release = releases.back()["ts"];
    int in_window = 0;
    for (int64_t blank : blanks) {
      if (blank <= enabled || blank >= last_release)
        continue;
      in_window++;
      EXPECT_TRUE(std::any_of(deliveries.begin(), deliveries.end(),
                              [&](const json& d) { return d["ts"] >= blank && served(d); }))
          << "no interrupt after the vertical blank at " << blank;
    }
    // The blanks that woke the second to the last wait came after the enable.
    EXPECT_GE(in_window, 3);

    // Each release of the waiter, in order, before its wake.
    for (size_t i = 0; i < wakes.size(); i++) {
      EXPECT_LE(releases[i]["ts"].get<int64_t>(), wakes[i]) << "wake " << i;
      EXPECT_TRUE(
          std::any_of(blanks.begin(), blanks.end(), [&](int64_t b) { return b <= releases[i]["ts"]; }));
    }
    cards++;
  }
  EXPECT_EQ(cards, 2);
}

}  // namespace
