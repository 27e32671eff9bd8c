// zelk-host as a user runs it: the built binary with the build's driver,
// seen through its output and exit status. JSON reports are parsed whole
// with nlohmann-json, so a malformed document fails as well as a wrong field.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/util/scratch_folder.h"
#include "tests/zelk_host_schema.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// These three constants come from macros that the build defines, so the tests run the binary,
// driver and example folder of the build at hand. A method of the fixture further down turns kTool
// and kDriver into a shell command, and the helpers before it turn the resulting report into flat
// strings that can be compared in one go.
const std::string kTool = ZELK_HOST;
const std::string kDriver = ZELK_DRIVER_PATH;
const fs::path kExamples = fs::path(ZELK_SOURCE_DIR) / "examples" / "machines";

// Members in the order the tool writes them; at() and get<>() throw on a
// missing member or a value of another type, which fails the test.
using Json = nlohmann::ordered_json;

// The reference points into value, so it lasts only as long as the document that holds it; nothing
// is copied. A member that is not a string makes get_ref throw.
const std::string& str(const Json& value) { return value.get_ref<const std::string&>(); }

// Copies the strings out, so the result can outlive the document. An element that is not a string
// throws through str instead of being skipped.
std::vector<std::string> strings(const Json& array)
{
  std::vector<std::string> out;
  for (const Json& item : array)
    out.push_back(str(item));
  return out;
}

// "00:07.0 8086:7110 not supported" for each passed-over device.
std::vector<std::string> passed_over(const Json& report)
{
  std::vector<std::string> out;
  for (const Json& p : report.at("passed_over"))
    out.push_back(str(p.at("slot")) + " " + str(p.at("id")) + " " + str(p.at("reason")));
  return out;
}

// "graphics/... 01:00.0 10de:0110 primary|-" for each card.
std::vector<std::string> cards(const Json& report)
{
  // The word at the end comes from a real boolean: get<bool>() throws when primary is a string or
  // a number. The path is the published one, so a primary card shows twice over, by its "-" prefix
  // after "graphics/" and by the word.
  std::vector<std::string> out;
  for (const Json& c : report.at("cards"))
    out.push_back(str(c.at("path")) + " " + str(c.at("slot")) + " " + str(c.at("id")) + " " +
                  (c.at("primary").get<bool>() ? "primary" : "-"));
  return out;
}

// The document's notes of one kind as "file:line: text", in its order.
std::vector<std::string> notes(const Json& report, const std::string& kind)
{
  std::vector<std::string> out;
  for (const Json& note : report.at("notes"))
    if (str(note.at("kind")) == kind)
      out.push_back(str(note.at("file")) + ":" + std::to_string(note.at("line").get<int>()) + ": " +
                    str(note.at("text")));
  return out;
}

// The settings object as "name=value" in the document's order.
std::vector<std::string> settings(const Json& report)
{
  // Strings keep quotes and numbers do not, so a string "0" and the number 0 give different
  // entries. Numbers go through uint32_t because settings reach 4294967295, which a signed int
  // would not hold.
  std::vector<std::string> out;
  for (const auto& [name, value] : report.at("settings").items())
    out.push_back(name + "=" +
                  (value.is_string() ? "\"" + str(value) + "\"" : std::to_string(value.get<uint32_t>())));
  return out;
}

// The settings with no settings file, compared as a whole list, so order counts as well as value.
// A new or changed default has to be entered here, in the text of BuiltInMachineAsText, and, if
// the number of settings changes, in the size of 15 that the settings test expects.
const std::vector<std::string> kBuiltInSettings = {"accelerant=\"zelk.accelerant\"",
                                                   "primary=\"none\"",
                                                   "dumprom=0",
                                                   "logmask=0",
                                                   "memory=0",
                                                   "tv_output=0",
                                                   "usebios=1",
                                                   "hardcursor=1",
                                                   "switchhead=0",
                                                   "force_pci=0",
                                                   "unhide_fw=0",
                                                   "pgm_panel=1",
                                                   "dma_acc=1",
                                                   "vga_on_tv=0",
                                                   "force_sync=0"};

// ---- Running the tool -------------------------------------------------------

struct Outcome {
  // Stands for "has not exited": WEXITSTATUS gives 0 to 255, so -1 cannot be mistaken for a status
  // of the tool.
  int status = -1;
  std::string out;
  std::string err;
};

// Inside single quotes the shell takes every character literally except the single quote itself.
// That one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'. An empty word becomes '' and so still counts as an argument.
std::string shell_quote(const std::string& word)
{
  std::string out = "'";
  for (char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Lines with every run of blanks made one space, the leading ones dropped.
std::vector<std::string> lines(const std::string& text)
{
  // Squeezing makes the comparison independent of column widths and indentation: "  dumprom
  // 0" becomes "dumprom 0". Blanks at the end shrink to one space but are not removed, and tabs
  // stay as they are. Empty lines are kept as empty strings, while the newline that ends the text
  // adds no extra entry.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string squeezed;
    for (char c : line)
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' '))
        squeezed += c;
    out.push_back(squeezed);
  }
  return out;
}

// Base of all the tests here. Each test gets a scratch folder of its own, which receives the input
// files it writes and the error stream of the tool. run starts the tool and returns what it said;
// probe_json builds on run for the tests that need just a parsed report.
class ZelkHost : public ::testing::Test {
 protected:
  // The folder is made here and not in the constructor, which is why scratch_ is an optional: it
  // is empty before SetUp and after TearDown. write, run and scratch dereference it and so may be
  // called only between the two.
  void SetUp() override { scratch_.emplace(std::move(sim::ScratchFolder::create("zelk-host-test").value())); }
  void TearDown() override { scratch_.reset(); }

  // zelk-host with these arguments and the build's driver, unless the
  // arguments name one; environment assignments go before the command.
  Outcome run(const std::vector<std::string>& args, bool pass_driver = true,
              const std::string& environment = "")
  {
    // The environment text goes in unquoted, because the shell must see NAME=value as an
    // assignment; a caller whose value may hold special characters quotes the value itself. The
    // arguments are quoted one by one, so blanks, quotes and braces in them reach the tool
    // unchanged.
    std::string command = environment + " " + shell_quote(kTool);
    for (const std::string& a : args)
      command += " " + shell_quote(a);
    // The option goes after the caller's arguments, so it follows the subcommand when there is
    // one. Tests that name a driver themselves, by option or by environment, turn this off.
    if (pass_driver)
      command += " --driver " + shell_quote(kDriver);
    // popen carries standard output alone, so the error stream goes to a file and the two can be
    // checked apart. Each run truncates that file, so err belongs to the latest run even when a
    // test starts the tool several times.
    fs::path err = scratch_->path() / "stderr";
    command += " 2>" + shell_quote(err.string());

    Outcome result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
      throw std::runtime_error("popen failed for " + command);
    char buffer[4096];
    size_t n;
    // Reads up to the end of the output before pclose. Closing the pipe earlier could stop a tool
    // that still has something to write, and waiting without reading could block it on a full
    // pipe. append takes the count n, so zero bytes in the output survive.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      result.out.append(buffer, n);
    int status = pclose(pipe);
    // A status is meaningful only after a normal exit. Throwing ends the test with the command in
    // the message, where a made-up number would look like an answer of the tool.
    if (!WIFEXITED(status))
      throw std::runtime_error(command + " did not exit normally (status " + std::to_string(status) + ")");
    result.status = WEXITSTATUS(status);
    // Read after pclose has waited for the command, so the file holds everything the command wrote
    // to it.
    std::ifstream in(err);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }

  // probe --json with these arguments: the exit status expected and a
  // whole JSON object that the probe schema holds.
  Json probe_json(std::vector<std::string> args, int expected_status = 0)
  {
    // With {"--machine", f} the tool is called as: probe --machine f --json --driver and the
    // driver's path. args is a copy, so the caller's list stays as it was.
    args.insert(args.begin(), "probe");
    args.push_back("--json");
    Outcome r = run(args);
    // These checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
    // The work therefore goes on after a failure, with the error text already reported, and
    // Json::parse throws if the output is no JSON at all.
    EXPECT_EQ(r.status, expected_status) << r.err;
    EXPECT_EQ(zelk_host_test::schema_problems(r.out), "");
    return Json::parse(r.out);
  }

  // Puts the text into the scratch folder byte for byte and returns the full path, ready to be an
  // argument. The stream is a temporary that closes at the end of its statement, so the file is
  // complete before the tool can be started on it. A second call with the same name in one test
  // replaces the file.
  std::string write(const std::string& name, const std::string& text)
  {
    fs::path path = scratch_->path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  const fs::path& scratch() const { return scratch_->path(); }

 private:
  std::optional<sim::ScratchFolder> scratch_;
};

// ---- The built-in machine ---------------------------------------------------

TEST_F(ZelkHost, BuiltInMachineAsJson)
{
  // An empty argument list: no machine file, listing or settings file, so the tool falls back on
  // the machine it calls "default" and the driver on its own settings.
  Json report = probe_json({});
  EXPECT_EQ(str(report.at("machine")), "default");
  EXPECT_EQ(str(report.at("driver")), kDriver);
  EXPECT_TRUE(report.at("settings_file").is_null());
  // Compared as a whole object, so an extra member fails too. With ordered_json the order of the
  // members counts in an equality as well.
  EXPECT_EQ(report.at("init_hardware"), Json({{"name", "B_OK"}, {"value", 0}}));
  EXPECT_TRUE(report.at("kernel_would_load").get<bool>());
  EXPECT_EQ(report.at("init_driver"), Json({{"name", "B_OK"}, {"value", 0}}));
  // The name is built from the IDs and the slot, in capital hexadecimal: 10de:0322 at 02:0b.0
  // gives 10DE_0322_020B00, that is bus 02, device 0B, function 00. The expected names throughout
  // these tests follow this pattern.
  EXPECT_THAT(strings(report.at("published")),
              ElementsAre("graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"));
  EXPECT_THAT(cards(report), ElementsAre("graphics/10DE_0110_010000 01:00.0 10de:0110 -",
                                         "graphics/10DE_0322_020B00 02:0b.0 10de:0322 -"));
  EXPECT_THAT(passed_over(report),
              ElementsAre("00:00.0 8086:7190 not supported", "00:07.0 8086:7110 not supported"));
  EXPECT_EQ(settings(report), kBuiltInSettings);
  // The order is part of the expectation. The size of the heap block is left open here, whereas
  // the text test names it, so a change of that size shows up in the text test alone.
  EXPECT_THAT(strings(report.at("held_after_init_driver")),
              ElementsAre("module bus_managers/pci/v1", "module bus_managers/isa/v1",
                          "module bus_managers/agp/v0", ::testing::StartsWith("heap block "),
                          "semaphore ZELK pd->kernel benaphore"));
  EXPECT_THAT(strings(report.at("leaks")), IsEmpty());
  EXPECT_THAT(report.at("faults"), IsEmpty());
  EXPECT_THAT(report.at("notes"), IsEmpty());
  EXPECT_TRUE(report.at("ok").get<bool>());
}

// ElementsAre names the whole report line by line, so a line added, dropped or moved anywhere
// fails. The empty string is the blank line that separates the answers from the details. Numbers
// in brackets, such as (5) and (2), must agree with the lines that follow them. The text form
// writes logmask as eight hexadecimal digits, where the JSON has a plain number.
TEST_F(ZelkHost, BuiltInMachineAsText)
{
  Outcome r = run({"probe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(
      lines(r.out),
      ElementsAre(
          "01:00.0 [10de:0110]: served as graphics/10DE_0110_010000",
          "02:0b.0 [10de:0322]: served as graphics/10DE_0322_020B00", "", "machine: default",
          "driver: " + kDriver, "init_hardware: B_OK", "init_driver: B_OK",
          "held after init_driver (5):", "module bus_managers/pci/v1", "module bus_managers/isa/v1",
          "module bus_managers/agp/v0", "heap block 1648 bytes", "semaphore ZELK pd->kernel benaphore",
          "published (2):", "graphics/10DE_0110_010000 01:00.0 10de:0110 rev a1",
          "graphics/10DE_0322_020B00 02:0b.0 10de:0322 rev a1",
          "passed over (2):", "00:00.0 8086:7190 rev 03 class 060000 not supported",
          "00:07.0 8086:7110 rev 02 class 060100 not supported",
          "settings, as the driver read them (no zelk.settings):", "accelerant \"zelk.accelerant\"",
          "primary \"none\"", "dumprom 0", "logmask 0x00000000", "memory 0", "tv_output 0", "usebios 1",
          "hardcursor 1", "switchhead 0", "force_pci 0", "unhide_fw 0", "pgm_panel 1", "dma_acc 1",
          "vga_on_tv 0", "force_sync 0", "held after uninit_driver and unload: nothing", "faults: none"));
}

// ---- Example machines -------------------------------------------------------

struct ExampleMachine {
  std::string option;  // --lspci or --machine
  std::string file;    // in examples/machines
  std::vector<std::string> published;
};

// GoogleTest accepts only letters, digits and underscores in the name of a parameterized test, so
// "lspci-D-nn.txt" becomes "lspci_D_nn". The extension is dropped, so two rows whose files differ
// only in extension, or only in punctuation, would get the same name, which GoogleTest rejects.
std::string example_name(const ::testing::TestParamInfo<ExampleMachine>& info)
{
  std::string name = fs::path(info.param.file).stem().string();
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

class ExampleMachines : public ZelkHost, public ::testing::WithParamInterface<ExampleMachine> {};

// The vectors are compared with their order. In lspci-vn-partial-sizes.txt, for example, the card
// at 00:0b.0 must come before the one at 01:00.0. Passing also requires exit status 0 and a valid
// document, both checked inside probe_json.
TEST_P(ExampleMachines, PublishTheirCardsInBusOrder)
{
  const ExampleMachine& m = GetParam();
  Json report = probe_json({m.option, (kExamples / m.file).string()});
  EXPECT_EQ(str(report.at("init_hardware").at("name")), "B_OK");
  EXPECT_EQ(str(report.at("init_driver").at("name")), "B_OK");
  EXPECT_EQ(strings(report.at("published")), m.published);
  EXPECT_THAT(report.at("faults"), IsEmpty());
}

// What each example describes: the cards in bus order.
const std::vector<ExampleMachine> kExampleMachines = {
    ExampleMachine{"--lspci", "lspci-n.txt", {"graphics/10DE_0110_010000"}},
    ExampleMachine{"--lspci", "lspci-nn.txt", {"graphics/10DE_0181_010000"}},
    ExampleMachine{"--lspci", "lspci-D-nn.txt", {"graphics/10DE_0221_010000"}},
    // The nForce2 chipset's own functions are NVIDIA's too, yet no display chip.
    ExampleMachine{"--lspci", "lspci-nnk.txt", {"graphics/10DE_0221_010000"}},
    ExampleMachine{"--lspci", "lspci-old.txt", {"graphics/10DE_0110_010000"}},
    ExampleMachine{"--lspci", "lspci-quoted.txt", {"graphics/10DE_0110_000D00", "graphics/10DE_0322_010000"}},
    ExampleMachine{"--lspci", "lspci-vmm-n.txt", {"graphics/10DE_0181_010000"}},
    ExampleMachine{"--lspci", "lspci-vmmnn.txt", {"graphics/10DE_0110_000B00", "graphics/10DE_0322_010000"}},
    ExampleMachine{"--lspci", "lspci-vnn.txt", {"graphics/10DE_0110_000E00", "graphics/10DE_0322_010000"}},
    ExampleMachine{"--lspci", "lspci-vnn-class.txt", {"graphics/10DE_0110_010000"}},
    ExampleMachine{"--lspci", "lspci-vvnn.txt", {"graphics/10DE_0040_010000"}},
    ExampleMachine{"--lspci", "lspci-v-virtual-rom.txt", {"graphics/10DE_0322_010000"}},
    ExampleMachine{
        "--lspci", "lspci-vn-partial-sizes.txt", {"graphics/10DE_0322_000B00", "graphics/10DE_0110_010000"}},
    ExampleMachine{"--lspci", "lspci-vvnn-bridge-vga.txt", {"graphics/10DE_0322_010000"}},
    ExampleMachine{"--lspci", "lspci-vvnn-intel-boot-vga.txt", {"graphics/10DE_0322_010000"}},
    ExampleMachine{"--machine", "intel-boot-vga.toml", {"graphics/10DE_0322_010000"}},
    ExampleMachine{"--machine", "default.toml", {"graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"}},
    ExampleMachine{"--machine", "igp-nforce.toml", {"graphics/10DE_01A0_010000"}},
    ExampleMachine{"--machine",
                   "eight-cards.toml",
                   {"graphics/10DE_0040_010000", "graphics/10DE_0322_020000", "graphics/10DE_0322_020100",
                    "graphics/10DE_0110_020200", "graphics/10DE_0181_020300", "graphics/10DE_0221_020400",
                    "graphics/10DE_0322_020500", "graphics/10DE_0110_020600"}},
};

// example_name supplies the last part of each test's name, so a failure names the example file and
// not an index into the table.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleMachines, ::testing::ValuesIn(kExampleMachines), example_name);

// Guards the table against a listing that was added to the folder but not to kExampleMachines and
// so would go untested. The other direction needs no check here: a row whose file is absent fails
// in its own test, because the tool cannot read it.
TEST_F(ZelkHost, EveryExampleListingHasARow)
{
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(kExamples))
    if (entry.path().filename().string().rfind("lspci-", 0) == 0)
      listed.push_back(entry.path().filename().string());
  for (const std::string& file : listed) {
    bool found = false;
    for (const ExampleMachine& m : kExampleMachines)
      found = found || m.file == file;
    EXPECT_TRUE(found) << file << " has no row in ExampleMachines";
  }
}

// ---- Machines of their own ----------------------------------------------------

// A board with a network card and nothing the driver serves.
const char* kNoCardMachine = R"(name = "no card"
[[device]]
slot = "00:11.0"
id = "10ec:8139"
class = 0x020000
)";

TEST_F(ZelkHost, MachineWithoutSupportedCardIsRefusedYetDiagnosed)
{
  std::string file = write("no-card.toml", kNoCardMachine);
  // Status 1 is expected here, yet the report must still be complete and valid: a machine without
  // a card is an answer about the machine and not an error in the command.
  Json report = probe_json({"--machine", file}, 1);
  EXPECT_EQ(str(report.at("machine")), "no card");
  EXPECT_EQ(str(report.at("init_hardware").at("name")), "B_ERROR");
  EXPECT_FALSE(report.at("kernel_would_load").get<bool>());
  // init_driver is reached although init_hardware answered B_ERROR, because the tool loads the
  // driver regardless to show what it would do. kernel_would_load is what records the refusal.
  EXPECT_EQ(str(report.at("init_driver").at("name")), "B_OK");
  EXPECT_THAT(strings(report.at("published")), IsEmpty());
  EXPECT_THAT(report.at("cards"), IsEmpty());
  // The file describes just the network card; the device at 00:00.0 is on the machine without
  // being written there.
  EXPECT_THAT(passed_over(report),
              ElementsAre("00:00.0 8086:7190 not supported", "00:11.0 10ec:8139 not supported"));

  Outcome text = run({"probe", "--machine", file});
  EXPECT_EQ(text.status, 1);
  EXPECT_THAT(lines(text.out),
              ::testing::Contains("init_hardware: B_ERROR (the kernel would not load zelk.driver; "
                                  "loaded anyway for the diagnosis)"));
  EXPECT_THAT(lines(text.out), ::testing::Contains("published: nothing"));
}

// Nine supported cards and, after them, a device no enumeration reaches.
std::string nine_card_machine()
{
  std::string text = "name = \"nine cards\"\n";
  const char* ids[] = {"10de:0110", "10de:0322", "10de:0181", "10de:0221", "10de:0040",
                       "10de:0110", "10de:0322", "10de:0181", "10de:0221"};
  // The counter is one digit, so the slots run from 02:00.0 to 02:08.0, and i = 8 gives the ninth
  // card, 10de:0221. The network card then takes 02:09.0. Slots are hexadecimal, so a machine with
  // more than ten devices on the bus would need another way of writing them.
  for (int i = 0; i < 9; i++)
    text += "[[device]]\nslot = \"02:0" + std::to_string(i) + ".0\"\nid = \"" + ids[i] + "\"\n";
  text += "[[device]]\nslot = \"02:09.0\"\nid = \"10ec:8139\"\nclass = 0x020000\n";
  return text;
}

TEST_F(ZelkHost, NinthCardIsPassedOverPastTheEighth)
{
  Json report = probe_json({"--machine", write("nine.toml", nine_card_machine())});
  EXPECT_EQ(str(report.at("init_hardware").at("name")), "B_OK");
  EXPECT_THAT(strings(report.at("published")),
              ElementsAre("graphics/10DE_0110_020000", "graphics/10DE_0322_020100",
                          "graphics/10DE_0181_020200", "graphics/10DE_0221_020300",
                          "graphics/10DE_0040_020400", "graphics/10DE_0110_020500",
                          "graphics/10DE_0322_020600", "graphics/10DE_0181_020700"));
  // The reason depends on where the search stopped. The device at 00:00.0 was looked at and turned
  // down. Everything after the eighth card, 02:07.0, was not looked at, so even the network card,
  // which the driver does not serve anyway, is "past the eighth card" and not "not supported".
  EXPECT_THAT(passed_over(report),
              ElementsAre("00:00.0 8086:7190 not supported", "02:08.0 10de:0221 past the eighth card",
                          "02:09.0 10ec:8139 past the eighth card"));
}

// ---- Settings files ----------------------------------------------------------

TEST_F(ZelkHost, SettingsReachTheDriverAndNameThePrimaryCard)
{
  // The primary setting names a card without the "graphics/" in front. The card it matches is
  // published with "-" before its name, and the other card keeps its plain name and its place in
  // the order.
  std::string file =
      write("zelk.settings", "primary 10DE_0322_020B00\naccelerant my.accelerant\nmemory 32\n");
  Json report = probe_json({"--settings", file});
  EXPECT_EQ(str(report.at("settings_file")), file);
  EXPECT_THAT(strings(report.at("published")),
              ElementsAre("graphics/10DE_0110_010000", "graphics/-10DE_0322_020B00"));
  EXPECT_THAT(cards(report), ElementsAre("graphics/10DE_0110_010000 01:00.0 10de:0110 -",
                                         "graphics/-10DE_0322_020B00 02:0b.0 10de:0322 primary"));
  EXPECT_EQ(str(report.at("settings").at("primary")), "10DE_0322_020B00");
  EXPECT_EQ(str(report.at("settings").at("accelerant")), "my.accelerant");
  EXPECT_EQ(report.at("settings").at("memory").get<uint32_t>(), 32);
  // Setting three values must not add or drop members: the report lists all 15 settings whether
  // the file names them or not.
  EXPECT_EQ(report.at("settings").size(), 15u);

  Outcome text = run({"probe", "--settings", file});
  EXPECT_THAT(lines(text.out),
              ::testing::Contains("graphics/-10DE_0322_020B00 02:0b.0 10de:0322 rev a1 (primary)"));
}

struct UnreadableSettings {
  std::string name;
  std::string path;  // relative to the scratch folder
};

class UnreadableSettingsFile : public ZelkHost, public ::testing::WithParamInterface<UnreadableSettings> {};

TEST_P(UnreadableSettingsFile, IsNoSettingsFile)
{
  // Made for both rows, though only the row "Folder" points at it; for "Missing" the path names
  // nothing. A path that exists but cannot be read as a file must end the same way as one that
  // does not exist.
  fs::create_directories(scratch() / "a-folder");
  std::string path = (scratch() / GetParam().path).string();

  Json report = probe_json({"--settings", path});
  // Null, not the path that was given: the report names a settings file only when one was read.
  // The defaults and the plain card names that follow show that the run went on without it, and
  // status 0 with a note shows that probe does not count this as an error.
  EXPECT_TRUE(report.at("settings_file").is_null());
  EXPECT_EQ(settings(report), kBuiltInSettings);
  EXPECT_THAT(strings(report.at("published")),
              ElementsAre("graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"));

  Outcome text = run({"probe", "--settings", path});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.err, HasSubstr("note: settings file " + path + " cannot be read"));
}

INSTANTIATE_TEST_SUITE_P(Paths, UnreadableSettingsFile,
                         ::testing::Values(UnreadableSettings{"Missing", "no-such.settings"},
                                           UnreadableSettings{"Folder", "a-folder"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ZelkHost, SettingsTextOfAnyBytesIsEscapedInJson)
{
  // A quote, a backslash, a tab, a control byte, UTF-8 "é" and a byte that
  // is not UTF-8 (written as the Latin-1 character of its value), in the
  // settings syntax (a backslash takes the next character literally).
  std::string file = write("zelk.settings", "accelerant \"q\\\"b\\\\s\t\x01\xC3\xA9\xFF\"\n");
  // Uses run and not probe_json because the raw text is needed: parsing would undo the very
  // escapes this test looks at.
  Outcome r = run({"probe", "--json", "--settings", file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(zelk_host_test::schema_problems(r.out), "");
  EXPECT_THAT(r.out, HasSubstr("\n    \"accelerant\": \"q\\\"b\\\\s\\t\\u0001\xC3\xA9\xC3\xBF\",\n"));
  Json report = Json::parse(r.out);
  EXPECT_EQ(str(report.at("settings").at("accelerant")), "q\"b\\s\t\x01\xC3\xA9\xC3\xBF");
}

// What the settings file holds that the driver reads without a word: the
// tool names each with the file and its line, in the text report and, beside
// the JSON document, on the error stream.
struct SettingsNoteCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must differ from row to row.
  std::string name;
  std::string text;                // the settings file
  std::vector<std::string> notes;  // "{file}" is the file's path
  std::string field;               // a settings field to check, and
  Json value;                      // what the driver stored in it
};

class SettingsFileNotes : public ZelkHost, public ::testing::WithParamInterface<SettingsNoteCase> {};

// The lines of the text report's section that starts with header, up to the
// next unindented line.
std::vector<std::string> section(const std::string& report, const std::string& header)
{
  // Given "settings file notes (1):", then "  x:1: text", then "faults: none", the result is the
  // single entry "x:1: text". A report without the header gives an empty list, which is what the
  // rows without notes expect.
  std::vector<std::string> out;
  bool inside = false;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    // The flag is set at the end of the loop body, so the header line, itself unindented, neither
    // ends the section nor lands in the result. An empty line ends the section as well.
    if (inside && line.rfind("  ", 0) != 0)
      break;
    if (inside)
      out.push_back(line.substr(2));
    inside = inside || line.rfind(header, 0) == 0;
  }
  return out;
}

TEST_P(SettingsFileNotes, NameTheFileAndLine)
{
  const SettingsNoteCase& row = GetParam();
  std::string file = write("zelk.settings", row.text);
  std::vector<std::string> expected;
  for (std::string note : row.notes) {
    // The path is known only while the test runs, since the scratch folder differs each time. Six
    // is the length of "{file}"; a note without the placeholder would make replace throw, so every
    // note in the table must contain it. The loop works on a copy, because the row is shared and
    // constant.
    note.replace(note.find("{file}"), 6, file);
    expected.push_back(note);
  }

  Outcome text = run({"probe", "--settings", file});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(section(text.out, "settings file notes ("), expected);

  Outcome json = run({"probe", "--json", "--settings", file});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(zelk_host_test::schema_problems(json.out), "");
  std::vector<std::string> on_stderr;
  // In JSON mode standard output must hold the document and nothing else, so the notes for a
  // person go to the error stream, each with this prefix. The list is compared whole, so any other
  // message there fails the test.
  for (const std::string& note : expected)
    on_stderr.push_back("zelk-host: note: " + note);
  EXPECT_EQ(lines(json.err), on_stderr);
  Json report = Json::parse(json.out);
  // The table holds int and unsigned literals, while the parser yields unsigned numbers;
  // nlohmann-json compares numbers by value, so 16 equals 16 whatever its type. A string would not
  // equal a number.
  EXPECT_EQ(report.at("settings").at(row.field), row.value);
  EXPECT_EQ(notes(report, "settings"), expected);

  // run names them as probe does, and the settings the client read are the probe's.
  std::string boot = (scratch() / "boot").string();
  Outcome run_text = run({"run", "--vblanks", "1", "--boot", boot, "--settings", file});
  EXPECT_EQ(section(run_text.out, "settings file notes ("), expected) << run_text.out;
  Outcome run_json = run({"run", "--json", "--vblanks", "1", "--boot", boot, "--settings", file});
  EXPECT_EQ(zelk_host_test::schema_problems(run_json.out), "");
  EXPECT_EQ(lines(run_json.err), on_stderr);
  EXPECT_EQ(notes(Json::parse(run_json.out), "settings"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileNotes,
    ::testing::Values(
        SettingsNoteCase{"CleanFileHasNone", "primary 10DE_0110_010000\nmemory 16\n", {}, "memory", 16},
        // The open quote takes the accelerant line into primary, and the
        // quote meant to open the accelerant's value closes it: the syntax
        // sees nothing wrong.
        SettingsNoteCase{
            "OpenQuoteSwallowsTheNextLine",
            "primary \"10DE_0110_010000\naccelerant \"my.accelerant\nmemory 16\n",
            {"{file}:1: the value of primary holds 1 line break (a quote left open takes the lines "
             "after it)"},
            "primary",
            "10DE_0110_010000\naccelerant my.accelerant"},
        SettingsNoteCase{
            "UnterminatedQuoteRunsToTheEnd",
            "memory 16\nprimary \"10DE_0110_010000\ndumprom true\n",
            {"{file}:2: quote \" not closed before the end of the text",
             "{file}:2: the value of primary holds 2 line breaks (a quote left open takes the lines "
             "after it)"},
            "dumprom",
            0},
        SettingsNoteCase{"ByteOrderMarkLosesTheFirstKey",
                         "\xEF\xBB\xBFmemory 16\ntv_output 2\n",
                         {"{file}:1: byte-order mark at the start of the text read as part of the first key"},
                         "memory",
                         0},
        SettingsNoteCase{
            "DecimalNumberOverflows",
            "memory 99999999999\n",
            {"{file}:1: memory 99999999999 does not fit in 32 bits: the driver stores 4294967295, "
             "what strtoul gives"},
            "memory",
            4294967295u},
        SettingsNoteCase{
            "HexadecimalNumberOverflowsOnItsLine",
            "# masks\n\nlogmask 0x123456789\n",
            {"{file}:3: logmask 0x123456789 does not fit in 32 bits: the driver stores 4294967295, "
             "what strtoul gives"},
            "logmask",
            4294967295u},
        SettingsNoteCase{"LargestNumberFits", "tv_output 4294967295\n", {}, "tv_output", 4294967295u},
        SettingsNoteCase{"NumberWithAUnitIsNoNumber",
                         "memory 16MB\n",
                         {"{file}:1: memory 16MB is not a number as the driver reads one: it keeps 0"},
                         "memory",
                         0},
        SettingsNoteCase{"NumberWithLettersAfterIt",
                         "dumprom false\ntv_output 12abc\n",
                         {"{file}:2: tv_output 12abc is not a number as the driver reads one: it keeps 0"},
                         "tv_output",
                         0},
        SettingsNoteCase{
            "AcceleratorNameLongerThanItsField",
            "accelerant " + std::string(255, 'a') + "\n",
            {"{file}:1: the value of accelerant is 255 characters long: the driver takes at most "
             "254 and keeps its default"},
            "accelerant",
            "zelk.accelerant"},
        SettingsNoteCase{"LongestAcceleratorNameIsTaken",
                         "accelerant " + std::string(254, 'a') + "\n",
                         {},
                         "accelerant",
                         std::string(254, 'a')}),
    [](const auto& info) { return info.param.name; });

// What the lspci reader dropped, guessed, repaired or joined to make the
// machine: probe and run name each with the listing and its line, in the
// text report and, beside the JSON document, on the error stream; and the
// run on such a listing still serves its cards.
struct ListingNoteCase {
  // Last part of the test's name. The rows either name an example file or bring a listing in text;
  // with file empty, text is written to the scratch folder first.
  std::string name;
  std::string file;                // in examples/machines, or
  std::string text;                // a paste of the test's own when file is empty
  std::vector<std::string> notes;  // each after the listing's path
};

class ListingNotes : public ZelkHost, public ::testing::WithParamInterface<ListingNoteCase> {};

// Four commands on one listing: probe and run, each as text and as JSON. As text, the notes are a
// section of the report and the error stream stays empty. As JSON, they are members of the
// document and are repeated on the error stream. The wording must be the same in all four.
TEST_P(ListingNotes, NameTheListingsLine)
{
  const ListingNoteCase& row = GetParam();
  std::string listing = row.file.empty() ? write("paste.txt", row.text) : (kExamples / row.file).string();
  std::vector<std::string> expected, on_stderr;
  for (const std::string& note : row.notes) {
    // Each note in the table begins with ":line: ", so putting the path in front gives "path:line:
    // text", the form that section and notes return.
    expected.push_back(listing + note);
    on_stderr.push_back("zelk-host: note: " + listing + note);
  }
  // Only the path is made here, not the folder. Both run commands below get the same one, so the
  // second meets whatever the first left in it.
  std::string boot = (scratch() / "boot").string();

  Outcome probe = run({"probe", "--lspci", listing});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(section(probe.out, "lspci listing notes ("), expected);
  EXPECT_EQ(probe.err, "");
  // This variable hides the fixture's method of the same name for the rest of the test, so the
  // method cannot be called below without naming its class.
  Outcome probe_json = run({"probe", "--json", "--lspci", listing});
  EXPECT_EQ(probe_json.status, 0) << probe_json.err;
  EXPECT_EQ(zelk_host_test::schema_problems(probe_json.out), "");
  EXPECT_EQ(lines(probe_json.err), on_stderr);
  EXPECT_EQ(notes(Json::parse(probe_json.out), "lspci"), expected);

  Outcome run_text = run({"run", "--vblanks", "1", "--boot", boot, "--lspci", listing});
  EXPECT_EQ(run_text.status, 0) << run_text.out << run_text.err;
  EXPECT_EQ(section(run_text.out, "lspci listing notes ("), expected);
  EXPECT_EQ(run_text.err, "");
  Outcome run_json = run({"run", "--json", "--vblanks", "1", "--boot", boot, "--lspci", listing});
  EXPECT_EQ(run_json.status, 0) << run_json.out << run_json.err;
  EXPECT_EQ(zelk_host_test::schema_problems(run_json.out), "");
  EXPECT_EQ(lines(run_json.err), on_stderr);
  EXPECT_TRUE(Json::parse(run_json.out).at("ok").get<bool>());
  EXPECT_EQ(notes(Json::parse(run_json.out), "lspci"), expected);
}

// The line numbers refer to the example files, so adding or removing a line in one of them shifts
// the notes expected here. In the second row BAR1 starts at 0xf0000000; 128M would end at
// 0xf8000000 and run over BAR0 at 0xf4000000, while 64M ends exactly where BAR0 begins. The last
// row has sizes for all its regions and no stray text, and so must produce no note at all.
INSTANTIATE_TEST_SUITE_P(
    Listings, ListingNotes,
    ::testing::Values(
        ListingNoteCase{
            "VirtualRegionsAndRom",
            "lspci-v-virtual-rom.txt",
            "",
            {":19: 00:0f.1 BAR0 (Memory at 000001f0) is [virtual], a range without a base register "
             "behind it; left out",
             ":20: 00:0f.1 BAR1 (Memory at 000003f0) is [virtual], a range without a base register "
             "behind it; left out",
             ":21: 00:0f.1 BAR2 (Memory at 00000170) is [virtual], a range without a base register "
             "behind it; left out",
             ":22: 00:0f.1 BAR3 (Memory at 00000370) is [virtual], a range without a base register "
             "behind it; left out",
             ":32: 01:00.0 expansion ROM is [virtual], the BIOS's shadow copy: its register is placed "
             "as a ROM without an address is"}},
        ListingNoteCase{
            "RegionsWithoutSizes",
            "lspci-vn-partial-sizes.txt",
            "",
            {":1: text outside the listing passed over (2 lines)",
             ":20: 00:07.1 BAR0 (I/O ports at f000) has no size; left out",
             ":26: 00:0b.0 BAR1 at 0xf0000000 is listed without a size: the card model's 128M "
             "framebuffer would overlap 00:0b.0 BAR0 (16M at 0xf4000000); given 64M instead",
             ":33: 01:00.0 BAR0 at 0xe4000000 is listed without a size: given the card model's 16M "
             "register aperture",
             ":35: 01:00.0 expansion ROM at 0xe5ff0000 is listed without a size: given the card "
             "model's 64K ROM"}},
        ListingNoteCase{
            "WrappedLinesJoined",
            "lspci-vvnn-bridge-vga.txt",
            "",
            {":1: text outside the listing passed over (2 lines)",
             ":27: joined to line 26 as the rest of a line the paste wrapped",
             ":39: joined to line 38 as the rest of a line the paste wrapped",
             ":45: 01:00.0 BAR0 at 0xf4000000 is listed without a size: given the card model's 16M "
             "register aperture",
             ":47: 01:00.0 expansion ROM is [virtual], the BIOS's shadow copy: its register is placed "
             "as a ROM without an address is",
             ":55: text outside the listing passed over (1 line)"}},
        ListingNoteCase{"CleanPasteHasNone",
                        "",
                        "01:00.0 0300: 10de:0322 (rev a1)\n"
                        "\tFlags: bus master, 66MHz, medium devsel, IRQ 11\n"
                        "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
                        "\tMemory at d0000000 (32-bit, prefetchable) [size=128M]\n",
                        {}}),
    [](const auto& info) { return info.param.name; });

// A machine's name is outside input: printed raw, an escape sequence would
// drive the terminal and a line break would forge a line of the report.
struct HostileName {
  std::string name;
  std::string toml;     // the name as a TOML basic string's contents
  std::string printed;  // what follows "machine: "
};

class HostileMachineName : public ZelkHost, public ::testing::WithParamInterface<HostileName> {};

TEST_P(HostileMachineName, IsEscapedInTheTextReport)
{
  // The machine has a name and no device of its own, which is enough for a report and leads to
  // exit status 1. The name goes into the file as TOML escapes, so the TOML reader, and not this
  // test, produces the raw control characters.
  std::string file = write("named.toml", "name = \"" + GetParam().toml + "\"\n");
  Outcome r = run({"probe", "--machine", file});
  EXPECT_EQ(r.status, 1) << r.err;  // no card to serve
  std::vector<std::string> report = lines(r.out);
  // After the answer, which says the machine has no display device.
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[0], "no display device on this machine: nothing for zelk.driver to serve");
  EXPECT_EQ(report[2], "machine: " + GetParam().printed);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\x1b'), 0) << "no raw escape reaches the terminal";
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'), 0);
  std::string plain = write("plain.toml", "name = \"plain\"\n");
  // A name that broke out of its line would add one to the report. Counting against a run with a
  // harmless name catches that wherever the name is printed, not just on the line checked above.
  EXPECT_EQ(report.size(), lines(run({"probe", "--machine", plain}).out).size())
      << "the report has as many lines as with a plain name";
}

INSTANTIATE_TEST_SUITE_P(Names, HostileMachineName,
                         ::testing::Values(HostileName{"EscapeSequence", "a\\u001b[2Jb", "a\\x1b[2Jb"},
                                           HostileName{"ForgedLine", "x\\nfaults: none", "x\\nfaults: none"},
                                           HostileName{"CarriageReturn", "x\\rmachine: other",
                                                       "x\\rmachine: other"},
                                           HostileName{"EightBitCsi", "a\\u009b2Jb", "a\\u009b2Jb"},
                                           HostileName{"Delete", "a\\u007fb", "a\\x7fb"},
                                           HostileName{"BackslashIsDoubled", "a\\\\nb", "a\\\\nb"},
                                           HostileName{"Utf8StaysAsItIs", "caf\\u00e9", "caf\xC3\xA9"}),
                         [](const auto& info) { return info.param.name; });

// The JSON for the built-in machine, each example and a few settings files
// holds what the tool wrote before it used nlohmann-json: the same members
// in the same order with the same values and types.
struct ExpectedJson {
  std::string name;  // tests/expected/probe_json/<name>.json
  std::vector<std::string> args;
};

// Each row is a command line with a stored document. The test makes the machine-dependent paths in
// the report neutral and then compares the whole document at once.
class ProbeJsonAsBefore : public ZelkHost, public ::testing::WithParamInterface<ExpectedJson> {};

TEST_P(ProbeJsonAsBefore, SameMembersAndValues)
{
  const fs::path source = ZELK_SOURCE_DIR;
  std::vector<std::string> args = {"probe", "--json"};
  // Arguments that begin with "-" are options and stay; the rest are paths relative to the source
  // tree and are made absolute, so the test does not depend on the folder it is started from.
  for (const std::string& a : GetParam().args)
    args.push_back(a.rfind("-", 0) == 0 ? a : (source / a).string());
  Outcome r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zelk_host_test::schema_problems(r.out), "");
  Json got = Json::parse(r.out);
  // Absolute paths differ from one checkout to the next, so the stored documents hold the driver's
  // bare file name and paths relative to the source tree. The new string is built in full before
  // the assignment replaces the one that str refers to.
  got.at("driver") = fs::path(str(got.at("driver"))).filename().string();
  if (got.at("settings_file").is_string())
    got.at("settings_file") = fs::relative(str(got.at("settings_file")), source).string();
  // The loop takes notes by reference because it rewrites them in place. A note whose file is not
  // a string is left alone, as relative needs a path.
  for (Json& note : got.at("notes"))
    if (note.at("file").is_string())
      note.at("file") = fs::relative(str(note.at("file")), source).string();

  // The row's name is used unchanged, extension included: "default.toml" is compared with
  // default.toml.json, and "settings-numbers" with settings-numbers.json.
  std::ifstream in(source / "tests" / "expected" / "probe_json" / (GetParam().name + ".json"));
  ASSERT_TRUE(in) << GetParam().name;
  // ordered_json keeps members in the order they were written and compares them in that order, so
  // a moved member fails here just as a changed value does.
  EXPECT_EQ(got, Json::parse(in));
}

std::vector<ExpectedJson> expected_json_cases()
{
  // The first row has no arguments: the built-in machine. The others take their name from the
  // input file, with "settings-" in front for the settings files, and a new row needs a stored
  // document under that name before it can pass.
  std::vector<ExpectedJson> cases = {{"builtin", {}}};
  for (const char* file : {"default.toml", "eight-cards.toml", "igp-nforce.toml"})
    cases.push_back({file, {"--machine", std::string("examples/machines/") + file}});
  for (const char* file :
       {"lspci-D-nn.txt", "lspci-n.txt", "lspci-nn.txt", "lspci-nnk.txt", "lspci-old.txt", "lspci-quoted.txt",
        "lspci-vmm-n.txt", "lspci-vmmnn.txt", "lspci-vnn.txt", "lspci-vvnn.txt"})
    cases.push_back({file, {"--lspci", std::string("examples/machines/") + file}});
  for (const char* file : {"numbers", "quoting", "long-texts"})
    cases.push_back({std::string("settings-") + file,
                     {"--settings", std::string("fuzz/corpus/driver_settings/") + file + ".settings"}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ProbeJsonAsBefore, ::testing::ValuesIn(expected_json_cases()),
                         [](const auto& info) {
                           // Works on a copy, since the row's own name must keep its dots and
                           // dashes to find the stored document. "lspci-D-nn.txt" becomes
                           // "lspci_D_nn_txt" in the test's name only.
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

TEST_F(ZelkHost, SettingsTextOfAnyBytesIsEscapedInText)
{
  // An escape sequence, a line break, a quote, a byte that is not UTF-8 and
  // UTF-8 "é", in quotes in the settings syntax.
  std::string file = write("zelk.settings", "accelerant \"a\x1b[2J\nq\\\"\xFF\xC3\xA9\"\n");
  Outcome r = run({"probe", "--settings", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // In the text report the stray byte FF is shown as \xff, where the JSON report turns it into the
  // character U+00FF. The line break inside the quoted value comes out as \n, which keeps the
  // setting on one line, and the two bytes of é pass through unchanged.
  EXPECT_THAT(lines(r.out), ::testing::Contains("accelerant \"a\\x1b[2J\\nq\\\"\\xff\xC3\xA9\""));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\x1b'), 0);
}

TEST_F(ZelkHost, ScratchSettingsFolderIsRemovedAtExit)
{
  fs::path tmp = scratch() / "tmp";
  // The folder has to exist first, because the tool is handed it as its temporary folder and a
  // TMPDIR that does not exist can end a command with an error.
  fs::create_directories(tmp);
  std::string file = write("zelk.settings", "memory 16\n");
  Outcome r = run({"probe", "--settings", file}, true, "TMPDIR=" + shell_quote(tmp.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  // TMPDIR points at a folder that nothing else uses, so anything found in it after the exit was
  // left by this command.
  EXPECT_TRUE(fs::is_empty(tmp)) << "the tool left its scratch folder behind";
}

// ---- The tool's own errors ---------------------------------------------------

// What the command line names wrongly ends the command before anything
// runs, with exit status 2 and one line that says what; a driver that does
// not load is the driver's failure, 1.
struct ToolError {
  // Last part of the test's name. The rows use designated initializers, which must follow the
  // order of the members here, so moving a member means reordering the rows. The defaults below
  // describe the usual case, and a row states only what differs from them.
  std::string name;
  std::vector<std::string> args;  // after the tool's name
  std::string message;            // in the first line of stderr; "{scratch}" is the scratch folder
  int status = 2;
  // False for rows that choose the driver themselves. An added --driver would come on top of the
  // row's own option, or would win over ZELK_DRIVER, and the message the row waits for would not
  // appear.
  bool pass_driver = true;
  std::string environment{};  // assignments before the command
};

class ToolErrors : public ZelkHost, public ::testing::WithParamInterface<ToolError> {
 protected:
  // Replaces every occurrence of both placeholders, since a row may use one more than once in the
  // same text. The numbers 9 and 10 are the lengths of "{scratch}" and "{examples}". The loops end
  // because each round removes one placeholder, provided the inserted path does not contain one
  // itself.
  std::string expand(std::string text) const
  {
    for (size_t at; (at = text.find("{scratch}")) != std::string::npos;)
      text.replace(at, 9, scratch().string());
    for (size_t at; (at = text.find("{examples}")) != std::string::npos;)
      text.replace(at, 10, kExamples.string());
    return text;
  }
};

TEST_P(ToolErrors, ExitWithAMessage)
{
  // Both files are written for every row, though few rows use them. The invalid id stands on the
  // fourth line, which is where the message of MachineFileWithAnError expects the error to be
  // placed.
  write("bad.toml", "name = \"bad\"\n[[device]]\nslot = \"01:00.0\"\nid = \"zz\"\n");
  write("not-a-driver", "plain text\n");
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args)
    args.push_back(expand(a));
  Outcome r = run(args, GetParam().pass_driver, expand(GetParam().environment));
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.out, "") << "an error prints no report";
  // The first line alone must say what is wrong; what follows it is not compared. When there is no
  // line break, find returns npos and substr takes the whole text.
  std::string first_line = r.err.substr(0, r.err.find('\n'));
  EXPECT_THAT(first_line, HasSubstr(expand(GetParam().message)));
  EXPECT_THAT(first_line, ::testing::StartsWith("zelk-host: ")) << "every error names the tool";
}

// Messages are matched as a part of the line, so a row can leave out wording that comes from
// elsewhere, as DriverNotLoadable does after the path. MachineAndLspciTogether names a broken file
// for both options: the complaint must be about the options, so neither file may be read first.
// The --refuse rows each break one piece of its syntax: the call's name, the number after ":", the
// slot after "@" and the status after "=".
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToolErrors,
    ::testing::Values(
        ToolError{.name = "MissingMachineFile",
                  .args = {"probe", "--machine", "{scratch}/absent.toml"},
                  .message = "{scratch}/absent.toml: cannot read file"},
        ToolError{.name = "MissingLspciFile",
                  .args = {"probe", "--lspci", "{scratch}/absent.txt"},
                  .message = "{scratch}/absent.txt: cannot read file"},
        ToolError{.name = "MachineFileWithAnError",
                  .args = {"probe", "--machine", "{scratch}/bad.toml"},
                  .message = "zelk-host: {scratch}/bad.toml:4: "},
        ToolError{
            .name = "ListingGivenAsMachineFile",
            .args = {"run", "--machine", "{examples}/lspci-nn.txt"},
            .message = "zelk-host: {examples}/lspci-nn.txt: this is an lspci listing, not a machine file: "
                       "give it with --lspci"},
        ToolError{
            .name = "MachineFileGivenAsListing",
            .args = {"probe", "--lspci", "{examples}/default.toml"},
            .message = "zelk-host: {examples}/default.toml: this is a machine file, not an lspci listing: "
                       "give it with --machine"},
        ToolError{.name = "MachineAndLspciTogether",
                  .args = {"probe", "--machine", "{scratch}/bad.toml", "--lspci", "{scratch}/bad.toml"},
                  .message = "--machine excludes --lspci"},
        ToolError{.name = "UnknownOption", .args = {"probe", "--frobnicate"}, .message = "--frobnicate"},
        ToolError{.name = "NoCommand", .args = {}, .message = "subcommand is required"},
        ToolError{.name = "MissingDriver",
                  .args = {"probe", "--driver", "{scratch}/absent.driver"},
                  .message = "driver file {scratch}/absent.driver (from --driver) not found",
                  .pass_driver = false},
        ToolError{.name = "DriverNotLoadable",
                  .args = {"probe", "--driver", "{scratch}/not-a-driver"},
                  .message = "zelk-host: {scratch}/not-a-driver: ",
                  .status = 1,
                  .pass_driver = false},
        ToolError{.name = "MissingDriverFromEnvironment",
                  .args = {"probe"},
                  .message = "driver file {scratch}/absent.driver (from ZELK_DRIVER) not found",
                  .pass_driver = false,
                  .environment = "ZELK_DRIVER={scratch}/absent.driver"},
        ToolError{
            .name = "UnusableTemporaryFolder",
            .args = {"run"},
            .message = "zelk-host: cannot use the temporary folder {scratch}/absent (TMPDIR): No such file "
                       "or directory",
            .environment = "TMPDIR={scratch}/absent"},
        ToolError{.name = "TraceCannotBeWritten",
                  .args = {"run", "--trace", "{scratch}/absent/run.json"},
                  .message = "zelk-host: cannot write {scratch}/absent/run.json: No such file or directory"},
        ToolError{.name = "ReportPageCannotBeWritten",
                  .args = {"run", "--report", "{scratch}/absent/run.html"},
                  .message = "zelk-host: cannot write {scratch}/absent/run.html: No such file or directory"},
        ToolError{
            .name = "RefusalOfACallTheKernelLacks",
            .args = {"run", "--refuse", "creat_area"},
            .message = "zelk-host: --refuse creat_area: the kernel has no call creat_area; its calls are "
                       "acquire_sem, acquire_sem_etc, agp.agp_info_at,"},
        ToolError{
            .name = "RefusalFakingASuccess",
            .args = {"run", "--refuse", "create_area:1=B_OK"},
            .message = "zelk-host: --refuse create_area:1=B_OK: only an error status (a negative one) can "
                       "be forced"},
        ToolError{.name = "RefusalForANumberedCallZero",
                  .args = {"run", "--refuse", "create_area:0"},
                  .message = "zelk-host: --refuse create_area:0: the call's number must be 1 or more"},
        ToolError{.name = "RefusalForACardNotOnTheMachine",
                  .args = {"run", "--refuse", "create_area@05:00.0"},
                  .message = "zelk-host: --refuse create_area@05:00.0: the machine has no device at 05:00.0"},
        ToolError{.name = "OpenWithASettingsFileItCannotRead",
                  .args = {"open", "graphics/10DE_0110_010000", "--settings", "{scratch}/absent.settings"},
                  .message = "zelk-host: settings file {scratch}/absent.settings cannot be read"},
        ToolError{.name = "MissingClient",
                  .args = {"run", "--client", "{scratch}/absent.addon"},
                  .message = "zelk-host: client file {scratch}/absent.addon (from --client) not found"}),
    [](const auto& info) { return info.param.name; });

// One exit status for every command: 0 everything succeeded and nothing was
// left, 1 the driver or a card failed, 2 the command was wrong; and the
// line the command begins its answer with, or, for a run that fails for want
// of a card, ends it with.
struct ExitCase {
  // Last part of the test's name.
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string line;   // the first line of the report, or of stderr when it has none
  bool last = false;  // the report's last line instead
};

// A GeForce 8800 GTS, a display chip the driver does not serve.
const char* kUnsupportedCardMachine = R"(name = "8800"
[[device]]
slot = "01:00.0"
id = "10de:0193"
class = 0x030000
)";

class ExitStatus : public ZelkHost, public ::testing::WithParamInterface<ExitCase> {};

// Checks the status together with one line of the answer, so that a command cannot pass by ending
// with the right number for another reason. Each row picks whether that is the first or the last
// line.
TEST_P(ExitStatus, FollowsTheOneRule)
{
  write("8800.toml", kUnsupportedCardMachine);
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    // Replaces one placeholder per argument, which is as many as the rows use. The loop variable
    // is a copy because the parameter itself is constant.
    if (size_t at = a.find("{scratch}"); at != std::string::npos)
      a.replace(at, 9, scratch().string());
    args.push_back(a);
  }
  // --version stands alone on the command line; every other row starts with a subcommand that
  // takes the driver option.
  bool driver = GetParam().args.front() != "--version";
  Outcome r = run(args, driver);
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  std::vector<std::string> report = lines(r.out.empty() ? r.err : r.out);
  // Empty lines at the end are dropped so that back() is the last line with text. The assertion
  // after the loop stops the test when nothing is left, since front() and back() need at least one
  // element.
  while (!report.empty() && report.back().empty())
    report.pop_back();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(GetParam().last ? report.back() : report.front(), GetParam().line);
}

// The status and the closing line answer different questions. In RunWithARefusalNeverReached the
// cards were all served, so the report ends with "ok", yet the status is 2 because the command
// asked for a refusal that did not happen. The two open rows begin with the same line whether the
// card exists or not, so there only the status, 0 or 1, tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExitStatus,
    ::testing::Values(
        ExitCase{"ProbeServed", {"probe"}, 0, "01:00.0 [10de:0110]: served as graphics/10DE_0110_010000"},
        ExitCase{"ProbeNoSupportedCard",
                 {"probe", "--machine", "{scratch}/8800.toml"},
                 1,
                 "01:00.0 [10de:0193]: not supported by this driver"},
        ExitCase{"RunNoSupportedCard",
                 {"run", "--machine", "{scratch}/8800.toml", "--boot", "{scratch}/boot"},
                 1,
                 "no supported card on this machine: the kernel would not load zelk.driver (init_hardware "
                 "answered B_ERROR)",
                 true},
        ExitCase{"RunServed",
                 {"run", "--vblanks", "1", "--boot", "{scratch}/boot"},
                 0,
                 "ok: every card served, nothing left behind",
                 true},
        ExitCase{
            "RunWithARefusedCall",
            {"run", "--vblanks", "1", "--boot", "{scratch}/boot", "--refuse", "create_area"},
            1,
            "01:00.0 [10de:0110]: published as graphics/10DE_0110_010000, but its client failed to open: "
            "B_ERROR (0xFFFFFFFF)"},
        ExitCase{"RunWithARefusalNeverReached",
                 {"run", "--vblanks", "1", "--boot", "{scratch}/boot", "--refuse", "map_physical_memory:99"},
                 2,
                 "ok: every card served, nothing left behind",
                 true},
        ExitCase{"OpenServed",
                 {"open", "graphics/10DE_0110_010000", "--boot", "{scratch}/boot"},
                 0,
                 "machine default"},
        ExitCase{"OpenRefused",
                 {"open", "graphics/10DE_9999_010000", "--boot", "{scratch}/boot"},
                 1,
                 "machine default"},
        ExitCase{"Version", {"--version"}, 0, "zelk-host 0.2"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ZelkHost, ARefusalNeverReachedSaysHowFarTheRunGot)
{
  // Call number 99 lies beyond the 4 that are made, so the refusal has no call to act on. The
  // error stream is compared whole, and the number in it must change here if the driver maps more
  // or fewer ranges for that card.
  Outcome r = run({"run", "--vblanks", "1", "--boot", (scratch() / "boot").string(), "--refuse",
                   "map_physical_memory:99"});
  EXPECT_EQ(r.status, 2);
  // Counted for the first card: its registers, ROM, framebuffer and DMA window.
  EXPECT_EQ(lines(r.err),
            std::vector<std::string>{
                "zelk-host: --refuse map_physical_memory:99 was never reached: the run made 4 such calls"});
}

// The plain answer first: a line per display-class device, in bus order,
// with its listed name; other devices stay in the detailed part.
struct AnswerCase {
  // Last part of the test's name.
  std::string name;
  std::string option;  // --lspci or --machine
  std::string file;    // in examples/machines, or "{nine}" for the nine-card machine
  std::vector<std::string> answers;
};

class AnswerLines : public ZelkHost, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerLines, ComeFirstInProbeAndRun)
{
  const AnswerCase& row = GetParam();
  // The nine-card machine exists only as text made by a function, so it is written out on demand;
  // any other name is looked up among the examples.
  std::string file =
      row.file == "{nine}" ? write("nine.toml", nine_card_machine()) : (kExamples / row.file).string();
  std::vector<std::string> expected = row.answers;
  // The blank line that ends the answers is part of the expectation. Without it an extra answer
  // after the listed ones would go unnoticed, because the output is cut to the length of this
  // list.
  expected.push_back("");

  Outcome probe = run({"probe", row.option, file});
  std::vector<std::string> got = lines(probe.out);
  // Cuts the output to the lines to be compared: with one answer expected, a report of forty lines
  // is cut to two. The minimum keeps resize from lengthening a short output, since the empty
  // strings it would add could pass for the blank line that is expected at the end.
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected);

  // run must open with the same lines as probe, although what comes after them differs. Its error
  // text is attached to the comparison, as it would explain a report that came out short.
  Outcome run_text =
      run({"run", "--vblanks", "1", "--boot", (scratch() / "boot").string(), row.option, file});
  got = lines(run_text.out);
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected) << run_text.err;
}

// In the first two rows the names come from the listing; a numeric listing has none, and the
// brackets then follow the slot directly. The nine-card machine gives nine lines, the last one a
// refusal. Its network card at 02:09.0 gets no line at all, because it is not a display device.
INSTANTIATE_TEST_SUITE_P(
    Machines, AnswerLines,
    ::testing::Values(
        AnswerCase{"NamedByTheListing",
                   "--lspci",
                   "lspci-vnn.txt",
                   {"00:0e.0 GeForce2 MX/MX 400 [10de:0110]: served as graphics/10DE_0110_000E00",
                    "01:00.0 GeForce FX 5200 [10de:0322]: served as graphics/10DE_0322_010000"}},
        AnswerCase{"NamedInAMachineReadableListing",
                   "--lspci",
                   "lspci-vmmnn.txt",
                   {"00:0b.0 GeForce2 MX/MX 400 [10de:0110]: served as graphics/10DE_0110_000B00",
                    "01:00.0 GeForce FX 5200 [10de:0322]: served as graphics/10DE_0322_010000"}},
        AnswerCase{"NumericListingHasNoNames",
                   "--lspci",
                   "lspci-n.txt",
                   {"01:00.0 [10de:0110]: served as graphics/10DE_0110_010000"}},
        AnswerCase{
            "NinthCardIsPastTheEighth",
            "--machine",
            "{nine}",
            {"02:00.0 [10de:0110]: served as graphics/10DE_0110_020000",
             "02:01.0 [10de:0322]: served as graphics/10DE_0322_020100",
             "02:02.0 [10de:0181]: served as graphics/10DE_0181_020200",
             "02:03.0 [10de:0221]: served as graphics/10DE_0221_020300",
             "02:04.0 [10de:0040]: served as graphics/10DE_0040_020400",
             "02:05.0 [10de:0110]: served as graphics/10DE_0110_020500",
             "02:06.0 [10de:0322]: served as graphics/10DE_0322_020600",
             "02:07.0 [10de:0181]: served as graphics/10DE_0181_020700",
             "02:08.0 [10de:0221]: not served: past the eighth card (the driver serves eight at most)"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ZelkHost, TheAnswersAreInTheJsonToo)
{
  std::string file = write("zelk.settings", "primary 10DE_0322_020B00\n");
  Json report = probe_json({"--settings", file});
  // One comparison covers the order of the cards, the order of the members and their types. The
  // name is null and not an empty string, since the built-in machine carries no listed names. The
  // settings file makes the second card primary, which shows both in its path and in the boolean.
  EXPECT_EQ(report.at("answers"),
            Json::parse(R"([{"slot": "01:00.0", "id": "10de:0110", "name": null, "answer": "served",
                             "path": "graphics/10DE_0110_010000", "primary": false},
                            {"slot": "02:0b.0", "id": "10de:0322", "name": null, "answer": "served",
                             "path": "graphics/-10DE_0322_020B00", "primary": true}])"));
}

TEST_F(ZelkHost, DriverOptionWinsOverTheEnvironment)
{
  // The variable names a file that is not there, so a tool that preferred it would fail. Status 0
  // together with the driver's path in the report shows that the option was used.
  Outcome r = run({"probe", "--json"}, true, "ZELK_DRIVER=" + shell_quote((scratch() / "absent").string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zelk_host_test::schema_problems(r.out), "");
  EXPECT_EQ(str(Json::parse(r.out).at("driver")), kDriver);
}

}  // namespace
