// A storm on a card's line names its cause when the card can see it: bit 31
// of irq_flags, the driver's handler's own, set by someone else holds every
// handler call off, the card's blank stays pending and its level-triggered
// line asserted. Shown in the simulator with the accelerant's clone, and
// through zelk-host run with a client add-on that sets the bit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_outcome.h"
#include "sim/util/scratch_folder.h"
#include "tests/zelk_host_schema.h"
#include "vblank_fixture.h"

namespace zelk_test {
namespace {

constexpr uint32_t kThreshold = 50;
constexpr const char* kHeldOff =
    "card 02:00.0's handler held off: bit 31 of irq_flags set outside the handler";

std::string storm(int irq, uint32_t deliveries)
{
  return "interrupt storm: irq " + std::to_string(irq) +
         " masked: it stayed asserted while every handler answered B_UNHANDLED_INTERRUPT, " +
         std::to_string(deliveries) + " times in a row";
}

struct HeldLineCase {
  std::string name;
  int32_t irq_flags;  // what the accelerant leaves in its clone
  uint8_t head;       // the head whose blank is switched on and raised
  std::string cause;  // what the storm report adds, empty for nothing
};

class StormOnACardsLine : public VblankTest, public ::testing::WithParamInterface<HeldLineCase> {};

// With the line held asserted, the storm report ends with the card's cause
// exactly when bit 31 is what holds it; the handler never wrote the word.
TEST_P(StormOnACardsLine, NamesTheHeldOffHandlerOnlyWhenBit31IsSet)
{
  const HeldLineCase& c = GetParam();
  open_card_at(2);
  kernel().interrupts().set_storm_threshold(kThreshold);
  block()->irq_flags = c.irq_flags;
  ASSERT_EQ(set_vblank(c.head, 1), B_OK);
  vertical_blank(0, c.head);
  std::vector<std::string> faults;
  for (const auto& f : take_faults())
    faults.push_back(f.kind + ": " + f.message);
  std::string expected = storm(kCardIrq, kThreshold);
  if (!c.cause.empty())
    expected += "; " + c.cause;
  EXPECT_EQ(faults, std::vector<std::string>{expected});
  EXPECT_EQ(block()->irq_flags, c.irq_flags);
  EXPECT_EQ(line(), (sim::LineCounts{.deliveries = kThreshold, .unhandled = kThreshold, .masked = true}));
  ASSERT_EQ(set_vblank(c.head, 0), B_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, StormOnACardsLine,
    ::testing::Values(HeldLineCase{"Bit31SetByTheAccelerant", int32_t(IRQ_FLAG_HANDLER_RUNNING), 0, kHeldOff},
                      HeldLineCase{"Bit31BesideTheAccelerantsOwnBits",
                                   int32_t(IRQ_FLAG_HANDLER_RUNNING | 0x5), 0, kHeldOff},
                      // Head 2 unserved while crtc2_present is clear: a storm of another cause.
                      HeldLineCase{"Head2WithoutCrtc2PresentAndOnlyOtherBits", 0x5, 1, ""}),
    [](const auto& info) { return info.param.name; });

// ---- zelk-host run with the client that sets the bit ------------------------------

namespace fs = std::filesystem;
using json = nlohmann::json;

using zelk_test::Outcome;

Outcome run_tool(const std::string& arguments)
{
  return zelk_test::run_command(std::string(ZELK_HOST) + " run " + arguments + " 2>/dev/null");
}

// One card at 02:00.0 on line 10.
constexpr const char* kOneCardMachine = R"(
[[device]]
slot = "00:00.0"
id = "8086:7190"
class = 0x060000

[[device]]
slot = "02:00.0"
id = "10de:0110"
revision = 0xa1
class = 0x030000
irq = 10
pin = 1
bars = [
  { address = 0xe0000000, size = "16M" },
  { address = 0xd8000000, size = "32M", prefetchable = true },
]
rom = { address = 0xe1000000, size = "64K" }
refresh = [60.0]
)";

struct RunCase {
  std::string name;
  std::string machine;              // a machine file's text; empty for the built-in machine
  std::vector<std::string> faults;  // every fault of the run, in order of message
};

class HeldOffRun : public ::testing::TestWithParam<RunCase> {
 protected:
  sim::ScratchFolder scratch = sim::ScratchFolder::create("storm-cause-test").value();
};

// Every card's client does what it set out to (its held-off wait times out),
// the run ends with the storm of each card's line naming the card, and exits 1.
TEST_P(HeldOffRun, ReportsTheStormWithItsCauseAndFails)
{
  const RunCase& c = GetParam();
  std::string arguments = "--json --vblanks 1 --client " + std::string(ZELK_IRQ_FLAGS_CLIENT) + " --boot " +
                          (scratch.path() / "boot").string();
  if (!c.machine.empty()) {
    fs::path machine = scratch.path() / "machine.toml";
    std::ofstream(machine) << c.machine;
    arguments += " --machine " + machine.string();
  }
  Outcome outcome = run_tool(arguments);
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  json report = json::parse(outcome.out, nullptr, false);
  EXPECT_EQ(zelk_host_test::schema_problems(outcome.out), "");
  ASSERT_FALSE(report.is_discarded()) << outcome.out;

  std::vector<std::string> results;
  for (const json& card : report["cards"])
    results.push_back(card["path"].get<std::string>() + ": " + card["result"]["name"].get<std::string>());
  std::vector<std::string> all_ok;
  for (const json& card : report["cards"])
    all_ok.push_back(card["path"].get<std::string>() + ": B_OK");
  EXPECT_EQ(results, all_ok);
  EXPECT_EQ(results.size(), c.faults.size());

  std::vector<std::string> faults;
  for (const json& fault : report["faults"])
    faults.push_back(fault["kind"].get<std::string>() + ": " + fault["message"].get<std::string>());
  std::sort(faults.begin(), faults.end());
  EXPECT_EQ(faults, c.faults);
  EXPECT_EQ(report["leaks"], json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Machines, HeldOffRun,
    ::testing::Values(
        RunCase{"OneCard",
                kOneCardMachine,
                {storm(10, sim::Interrupts::kDefaultStormThreshold) + "; " + kHeldOff}},
        RunCase{"BuiltIn",
                "",
                {storm(10, sim::Interrupts::kDefaultStormThreshold) +
                     "; card 02:0b.0's handler held off: bit 31 of irq_flags set outside the handler",
                 storm(11, sim::Interrupts::kDefaultStormThreshold) +
                     "; card 01:00.0's handler held off: bit 31 of irq_flags set outside the handler"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelk_test
