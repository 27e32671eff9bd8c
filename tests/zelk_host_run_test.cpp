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

#include "command_outcome.h"
#include "sim/util/scratch_folder.h"
#include "tests/zelk_host_schema.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kTool = ZELK_HOST;
const fs::path kExamples = fs::path(ZELK_SOURCE_DIR) / "examples" / "machines";

using zelk_test::Outcome;

Outcome run_tool(const std::string& arguments)
{
  return zelk_test::run_command(kTool + " run " + arguments + " 2>/dev/null");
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
    EXPECT_EQ(zelk_host_test::schema_problems(outcome.out), "");
    return report;
  }

  // The trace of a run waiting for four vertical blanks per card, without
  // the accuracy phases; the run must succeed and the file parse as
  // trace-event JSON.
  json run_trace()
  {
    fs::path trace = scratch.path() / "trace.json";
    Outcome outcome = run_tool("--vblanks 4 --accuracy-waits 0 --boot " + (scratch.path() / "boot").string() +
                               " --trace " + trace.string());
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
  EXPECT_EQ(card["open"], json({{"name", "B_OK"}, {"value", 0}}));
  EXPECT_EQ(card["result"], json({{"name", "B_OK"}, {"value", 0}}));
  EXPECT_EQ(card["close"], json({{"name", "B_OK"}, {"value", 0}}));
  EXPECT_EQ(card["accelerant"], "zelk.accelerant");
  std::string key = card["path"].get<std::string>().substr(std::string("graphics/").size());
  if (key[0] == '-')
    key.erase(0, 1);
  EXPECT_EQ(card["shared_area"]["name"], key + " shared");
  EXPECT_GE(card["shared_area"]["id"].get<int>(), 0);
  EXPECT_EQ(card["device_path"], card["path"]);
  const json& identity = card["identity"];
  EXPECT_EQ(identity["id"], card["id"]);
  EXPECT_EQ(identity["slot"], card["slot"]);
  std::string id = identity["id"].get<std::string>();  // "10de:0110"
  uint32_t word0 = std::stoul(id.substr(5), nullptr, 16) << 16 | std::stoul(id.substr(0, 4), nullptr, 16);
  EXPECT_EQ(card["config_word0"].get<uint32_t>(), word0);
  EXPECT_EQ(card["cmd_phys_addr"].get<uint32_t>() % 0x100000, 0u);
  EXPECT_TRUE(card["rom"]["signature"].get<bool>());
  EXPECT_TRUE(card["rom"]["checksum"].get<bool>());
  EXPECT_EQ(card["rom"]["pcir_id"], identity["id"]);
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

// Both clients run at once, from their opens on.
TEST_F(ZelkHostRun, BuiltInMachineServesBothCardsAndExitsZero)
{
  json report = run_json("--vblanks 5", 0);
  EXPECT_EQ(report["init_hardware"]["name"], "B_OK");
  EXPECT_EQ(report["init_driver"]["name"], "B_OK");
  EXPECT_EQ(report["published"], json({"graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"}));
  ASSERT_EQ(report["cards"].size(), 2u);
  for (const json& card : report["cards"])
    expect_served(card, true, 5);
  EXPECT_EQ(report["cards"][0]["rom"]["source"], "expansion");
  EXPECT_EQ(report["faults"], json::array());
  EXPECT_EQ(report["leaks"], json::array());
  EXPECT_TRUE(report["ok"].get<bool>());
}

// Two cards on one route of the VGA ports, their clients at once from their
// opens on, the primary (not the boot card) first in the settings. Whichever
// client's port request comes first, the other card is not decoding, opened
// or not; the boot card whose open is refused stays unopened, decoding the
// ports as the firmware left it, and still never meets the primary's
// request. Run a few times, as the order of the clients is the scheduler's.
TEST_F(ZelkHostRun, ClientsOnOneVgaRouteNeverMeetEachOthersCard)
{
  fs::path machine = write("one-route.toml", R"(name = "one route"
[[device]]
slot = "00:00.0"
id = "8086:7190"
class = 0x060000
[[device]]
slot = "00:05.0"
id = "10de:0110"
irq = 11
[[device]]
slot = "00:06.0"
id = "10de:0322"
irq = 10
)");
  fs::path settings = write("zelk.settings", "primary 10DE_0322_000600\n");
  std::string common = "--vblanks 1 --machine " + machine.string() + " --settings " + settings.string();
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    json both = run_json(common, 0);
    ASSERT_EQ(both["cards"].size(), 2u);
    EXPECT_EQ(both["faults"], json::array());

    json unopened_boot_card = run_json(common + " --refuse create_area:1@00:05.0", 1);
    ASSERT_EQ(unopened_boot_card["cards"].size(), 2u);
    for (const json& card : unopened_boot_card["cards"])
      if (card["path"] == "graphics/-10DE_0322_000600") {
        EXPECT_EQ(card["result"]["name"], "B_OK");
        EXPECT_EQ(card["vga_misc_output"], 0x67);
      }
    EXPECT_EQ(unopened_boot_card["faults"], json::array());
  }
}

// On the built-in machine the FX 5200 sits on a bus the legacy VGA ports do
// not reach, so its client's read of the miscellaneous output floats high.
constexpr const char* kFx5200PortNote = "graphics/10DE_0322_020B00: isa.read_io_8(0x3cc), 1 time: answered "
                                        "by nothing: the read floated high (all "
                                        "ones)";

// The boot folder is made with its home/, where every card's dump lands.
TEST_F(ZelkHostRun, RomDumpsLandInTheHomeOfANewBootFolder)
{
  json report = run_json("--vblanks 1 --settings " + write("zelk.settings", "dumprom true\n").string(), 0);
  // The one note is the FX 5200's port read, which no legacy route reaches.
  EXPECT_EQ(
      report["notes"],
      json::array({{{"kind", "port"}, {"file", nullptr}, {"line", nullptr}, {"text", kFx5200PortNote}}}));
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
  std::vector<std::string> texts;
  for (const json& note : report["notes"])
    texts.push_back(note["kind"].get<std::string>() + " " + note["text"].get<std::string>());
  for (std::string& note : notes)
    note = "rom_dump " + note;
  notes.push_back(std::string("port ") + kFx5200PortNote);
  EXPECT_EQ(texts, notes);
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
  EXPECT_EQ(
      report["notes"],
      json::array({{{"kind", "port"},
                    {"file", nullptr},
                    {"line", nullptr},
                    {"text", "graphics/10DE_0322_010000: isa.read_io_8(0x3cc), 1 time: answered by 00:02.0, "
                             "not by this card"}}}));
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
    EXPECT_EQ(card["open"]["name"], GetParam().open_status);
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

// A numbered refusal is counted for one card's client: the first card's
// without a card named, else the card named; so the same command fails the
// same card every time, however the clients' threads interleave.
struct CardRefusal {
  const char* name;
  std::string option;
  std::vector<std::string> opens;  // each card's open, in bus order
};

class ZelkHostCardRefusal : public ZelkHostRun, public ::testing::WithParamInterface<CardRefusal> {};

TEST_P(ZelkHostCardRefusal, FailsTheSameCardEveryTime)
{
  for (int attempt = 0; attempt < 3; attempt++) {
    json report = run_json("--vblanks 1 --refuse " + GetParam().option, 1);
    std::vector<std::string> opens;
    for (const json& card : report["cards"])
      opens.push_back(card["open"]["name"].get<std::string>());
    EXPECT_EQ(opens, GetParam().opens) << "attempt " << attempt;
    EXPECT_EQ(report["leaks"], json::array());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, ZelkHostCardRefusal,
    ::testing::Values(
        CardRefusal{"FirstCardWithoutOneNamed", "create_area:1=B_NO_MEMORY", {"B_NO_MEMORY", "B_OK"}},
        CardRefusal{"TheCardNamed", "create_area:1@02:0b.0", {"B_OK", "B_ERROR"}},
        CardRefusal{"EveryCallOfTheCardNamed", "map_physical_memory@01:00.0", {"B_ERROR", "B_OK"}}),
    [](const ::testing::TestParamInfo<CardRefusal>& info) { return info.param.name; });

// Without --boot every run gets a boot folder of its own, named in its report.
TEST_F(ZelkHostRun, RunsWithoutABootFolderDoNotShareOne)
{
  fs::path tmp = scratch.path() / "tmp";
  fs::create_directories(tmp);
  std::set<std::string> folders;
  for (int i = 0; i < 2; i++) {
    FILE* pipe =
        popen(("TMPDIR=" + tmp.string() + " " + kTool + " run --json --vblanks 1 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(zelk_host_test::schema_problems(out), "");
    fs::path boot = json::parse(out)["boot_dir"].get<std::string>();
    EXPECT_EQ(boot.parent_path(), tmp);
    EXPECT_TRUE(fs::is_directory(boot / "home")) << boot;
    folders.insert(boot.string());
  }
  EXPECT_EQ(folders.size(), 2u);
}

TEST_F(ZelkHostRun, BadRefusalIsTheToolsError)
{
  Outcome outcome = run_tool("--refuse create_area:0");
  EXPECT_EQ(outcome.status, 2);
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
// track of the card's blank generator, which serves the interrupts its
// blanks raise, with the handler's reads of the status
// registers inside it; each run that released a waiter (B_INVOKE_SCHEDULER)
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
    int controller = track["vertical blanks of " + path];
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
    // A run that served a vertical blank read a head's status inside it
    // with the blank pending: head 1's, or on the two-head card head 2's.
    auto served = [&](const json& d) {
      if (d["args"]["result"] != "B_INVOKE_SCHEDULER" && d["args"]["result"] != "B_HANDLED_INTERRUPT")
        return false;
      return std::any_of(accesses.begin(), accesses.end(), [&](const json& a) {
        return a["tid"] == controller &&
               (a["name"] == "REG_CRTC1_INTR_STATUS" || a["name"] == "REG_CRTC2_INTR_STATUS") &&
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

// ---- Vertical-blank accuracy ---------------------------------------------------

// Each head alone, timed: an entry per head the card has, in head order, at
// the head's frame period, with every wait asked woken; none when skipped.
struct AccuracyCase {
  const char* name;
  int waits;
};

class ZelkHostAccuracy : public ZelkHostRun, public ::testing::WithParamInterface<AccuracyCase> {};

TEST_P(ZelkHostAccuracy, TimesEachHeadAloneAtItsFramePeriod)
{
  int waits = GetParam().waits;
  json report = run_json("--vblanks 2 --accuracy-waits " + std::to_string(waits), 0);
  std::map<std::string, json> seen;
  for (const json& card : report["cards"]) {
    json heads = json::array();
    for (const json& a : card["vblank"]["accuracy"]) {
      heads.push_back({{"head", a["head"]}, {"period_us", a["period_us"]}, {"wakes", a["wakes"]}});
      EXPECT_LE(a["deviation_us"]["p50"].get<int64_t>(), a["deviation_us"]["p99"].get<int64_t>());
    }
    seen[card["path"]] = heads;
  }
  auto entry = [&](int head, int period) {
    return json{{"head", head}, {"period_us", period}, {"wakes", waits}};
  };
  std::map<std::string, json> expected = {
      {"graphics/10DE_0110_010000", waits ? json::array({entry(1, 16667)}) : json::array()},
      {"graphics/10DE_0322_020B00", waits ? json::array({entry(1, 16667), entry(2, 13333)}) : json::array()}};
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Waits, ZelkHostAccuracy,
                         ::testing::Values(AccuracyCase{"Skipped", 0}, AccuracyCase{"Few", 4},
                                           AccuracyCase{"Default", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The text report has a line per head timed.
TEST_F(ZelkHostRun, TextReportHasAnAccuracyLinePerHead)
{
  Outcome outcome = run_tool("--vblanks 2 --accuracy-waits 3 --boot " + (scratch.path() / "boot").string());
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  std::vector<std::string> lines;
  std::istringstream in(outcome.out);
  for (std::string text; std::getline(in, text);)
    if (text.find(" accuracy ") != std::string::npos)
      lines.push_back(text.substr(0, text.find(" wakes") + 6));
  EXPECT_EQ(lines, (std::vector<std::string>{"  head 1 accuracy   3 wakes", "  head 1 accuracy   3 wakes",
                                             "  head 2 accuracy   3 wakes"}));
}

// ---- A card with two heads -----------------------------------------------------

// The built-in machine's GeForce FX 5200 drives two heads (60 and 75 Hz),
// its GeForce2 MX one: a run with its report and its trace, each card's
// register accesses read from the trace in the order they were made, as
// "direction register value" with the registers named shortly (S1 and S2
// the status registers, E1 and E2 the enables, M the master enable).
class TwoHeadMachine : public ZelkHostRun {
 protected:
  static constexpr int kWaits = 20;
  static constexpr int kAccuracyWaits = 3;
  static constexpr const char* kOneHead = "graphics/10DE_0110_010000";
  static constexpr const char* kTwoHeads = "graphics/10DE_0322_020B00";

  void SetUp() override
  {
    fs::path trace = scratch.path() / "trace.json";
    report = run_json("--vblanks " + std::to_string(kWaits) + " --accuracy-waits " +
                          std::to_string(kAccuracyWaits) + " --trace " + trace.string(),
                      0);
    std::ifstream in(trace);
    json document = json::parse(in, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    const json& events = document["traceEvents"];

    std::map<int, std::string> track;
    for (const json& e : events)
      if (e["ph"] == "M" && e["name"] == "thread_name")
        track[e["tid"].get<int>()] = e["args"]["name"];
    const std::map<std::string, std::string> shortly = {{"REG_CRTC1_INTR_STATUS", "S1"},
                                                        {"REG_CRTC2_INTR_STATUS", "S2"},
                                                        {"REG_CRTC1_INTR_ENABLE", "E1"},
                                                        {"REG_CRTC2_INTR_ENABLE", "E2"},
                                                        {"REG_INTR_ENABLE", "M"}};
    for (const json& e : events) {
      if (e["ph"] == "M" || e["cat"] != "register")
        continue;
      std::string name = e["name"];
      std::string value = e["args"]["value"];
      std::string access = e["args"]["direction"].get<std::string>() + " " +
                           (shortly.count(name) ? shortly.at(name) : name) + " " +
                           value.substr(value.size() - 2);
      const std::string& thread = track[e["tid"].get<int>()];
      std::string card = e["args"]["card"];
      if (thread.rfind("client of ", 0) == 0)
        client_accesses[card].push_back(access);
      else if (thread.rfind("interrupt controller", 0) == 0 || thread.rfind("vertical blanks of ", 0) == 0)
        handler_accesses[card].push_back(access);
      else
        other_accesses[card].push_back(access);
    }
  }

  const json& card(const std::string& path)
  {
    for (const json& c : report["cards"])
      if (c["path"] == path)
        return c;
    ADD_FAILURE() << "no card " << path;
    static const json none = json::object();
    return none;
  }

  // The handler's runs: each starts with its read of head 1's status.
  std::map<std::string, int> handler_runs(const std::string& path)
  {
    std::vector<std::string> runs;
    for (const std::string& access : handler_accesses[path]) {
      if (access.rfind("read S1 ", 0) == 0 || runs.empty())
        runs.emplace_back();
      runs.back() += (runs.back().empty() ? "" : ", ") + access;
    }
    std::map<std::string, int> counted;
    for (const std::string& run : runs)
      counted[run]++;
    return counted;
  }

  json report;
  std::map<std::string, std::vector<std::string>> client_accesses, handler_accesses, other_accesses;
};

// The open's disable of both heads, the client's switching, the last free's
// disable of both heads.
const std::vector<std::string> kDisableAll = {"read E1 10",  "write E1 10", "write S1 01", "read E2 10",
                                              "write E2 10", "write S2 01", "write M 00"};
const std::vector<std::string> kEnableHead1 = {"write S1 01", "read E1 10", "write E1 11", "write M 01"};
const std::vector<std::string> kEnableHead2 = {"write S2 01", "read E2 10", "write E2 11", "write M 01"};
const std::vector<std::string> kDisableHead1 = {"read E1 11", "write E1 10", "write S1 01"};
const std::vector<std::string> kDisableHead2 = {"read E2 11", "write E2 10", "write S2 01"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
  std::vector<std::string> out;
  for (const std::vector<std::string>& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The client switches both heads of the two-head card on (head 1 first)
// and off again in the reverse order, then each head on and off alone for
// its accuracy phase; the one-head card's head 1 alone, as before.
TEST_F(TwoHeadMachine, ClientSwitchesEachHeadTheCardHas)
{
  EXPECT_EQ(client_accesses[kTwoHeads],
            joined({kDisableAll, kEnableHead1, kEnableHead2, kDisableHead2, kDisableHead1, kEnableHead1,
                    kDisableHead1, kEnableHead2, kDisableHead2, kDisableAll}));
  EXPECT_EQ(client_accesses[kOneHead],
            joined({kDisableAll, kEnableHead1, kDisableHead1, kEnableHead1, kDisableHead1, kDisableAll}));
  EXPECT_EQ(other_accesses, (std::map<std::string, std::vector<std::string>>{}));
}

// On the two-head card the handler clears both heads' status bits at every
// blank, whichever head fired: a blank of head 1 is found at the first read;
// one of head 2 alone after head 1's status read clear; in head 1's accuracy
// phase, where the client does not tell the handler of head 2, head 1 alone.
// The one-head card's handler never touches head 2.
TEST_F(TwoHeadMachine, HandlerAcknowledgesBothHeadsWhicheverFired)
{
  std::map<std::string, int> two_heads = handler_runs(kTwoHeads);
  std::set<std::string> forms;
  for (const auto& [form, count] : two_heads)
    forms.insert(form);
  EXPECT_EQ(forms, (std::set<std::string>{"read S1 01, write S1 01, write S2 01",
                                          "read S1 00, read S2 01, write S1 01, write S2 01",
                                          "read S1 01, write S1 01"}));

  std::map<std::string, int> one_head = handler_runs(kOneHead);
  ASSERT_EQ(one_head.size(), 1u);
  EXPECT_EQ(one_head.begin()->first, "read S1 01, write S1 01");
}

// The report counts each head's blanks and the handler's acknowledgements
// while the client waited, and which heads' blanks came before each wake:
// on the two-head card some wakes follow head 2's blanks alone.
TEST_F(TwoHeadMachine, ReportShowsWakesAfterEachHeadsBlanks)
{
  const json& two = card(kTwoHeads)["vblank"];
  EXPECT_EQ(two["woken"], kWaits);
  ASSERT_EQ(two["heads"].size(), 2u);
  for (int head = 0; head < 2; head++) {
    SCOPED_TRACE("head " + std::to_string(head + 1));
    const json& h = two["heads"][head];
    EXPECT_EQ(h["head"], head + 1);
    EXPECT_EQ(h["refresh_hz"], head == 0 ? 60.0 : 75.0);
    EXPECT_GT(h["blanks"].get<int>(), 0);
    // Every wake was released by a run of the handler that cleared both heads.
    EXPECT_GE(h["acknowledged"].get<int>(), kWaits);
  }
  EXPECT_EQ(two["heads"][0]["acknowledged"], two["heads"][1]["acknowledged"]);
  const json& after = two["wakes_after"];
  // Under load a blank just before one wake may be delivered only after the
  // waiter waits again, and so release the next wake with no blank between
  // the two: "neither" counts those, and is no fault.
  EXPECT_EQ(after["head1_only"].get<int>() + after["head2_only"].get<int>() + after["both"].get<int>() +
                after["neither"].get<int>(),
            kWaits);
  EXPECT_GT(after["head1_only"].get<int>() + after["both"].get<int>(), 0);
  EXPECT_GT(after["head2_only"].get<int>(), 0);
  EXPECT_GT(two["rate_hz"].get<double>(), 0.0);

  const json& one = card(kOneHead)["vblank"];
  EXPECT_EQ(one["woken"], kWaits);
  ASSERT_EQ(one["heads"].size(), 1u);
  EXPECT_EQ(one["heads"][0]["head"], 1);
  EXPECT_EQ(one["heads"][0]["refresh_hz"], 60.0);
  EXPECT_GE(one["heads"][0]["acknowledged"].get<int>(), kWaits);
  // Head 1 alone: no wake is put down to head 2.
  const json& one_after = one["wakes_after"];
  int neither = one_after["neither"].get<int>();
  EXPECT_EQ(one_after,
            json({{"head1_only", kWaits - neither}, {"head2_only", 0}, {"both", 0}, {"neither", neither}}));
  EXPECT_LT(neither, kWaits);
}

}  // namespace
