// zelk-host open, run as a user runs it: the card's block as the driver
// filled it, by field name, and the ROM dump on the boot volume named, or
// the note that says why the driver could not write it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/util/scratch_folder.h"
#include "tests/zelk_host_schema.h"

namespace {

namespace fs = std::filesystem;

// Runs the built tool's open command through a shell, each test in a scratch folder of its own,
// and checks the exit status, the report and the dump file. run() launches the tool.
// open_first_card() adds a settings file and expects exit status 0 and a JSON report that fits the
// schema. A test prepares the boot folder before the launch, since its state decides whether the
// dump can be written. The parameterized suite does this through a function that spoils the
// folder.
class ZelkHostOpen : public ::testing::Test {
 protected:
  void SetUp() override
  {
    scratch_.emplace(std::move(sim::ScratchFolder::create("zelk-host-open-test").value()));
  }
  void TearDown() override { scratch_.reset(); }

  // The tool's standard output and exit status.
  std::pair<std::string, int> run(const std::string& args)
  {
    // Only the two built-in paths are quoted here; callers quote the paths inside args themselves.
    // Standard error goes to a file, so the returned text can be parsed as JSON.
    std::string command = std::string("'") + ZELK_HOST + "' open --driver '" + ZELK_DRIVER_PATH + "' " +
                          args + " 2>" + (scratch_->path() / "stderr").string();
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    // Reads to the end of the output before pclose, so a report larger than the buffer arrives
    // whole.
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      out.append(buffer, n);
    // pclose gives a wait status, not an exit code, so it has to be decoded. A failed popen or an
    // end by signal comes out as -1, which no test expects.
    int status = pipe != nullptr ? pclose(pipe) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  fs::path folder() const { return scratch_->path(); }

  // A settings file turning the ROM dump on or off.
  std::string dumprom_settings(bool on)
  {
    fs::path file = folder() / "zelk.settings";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool starts.
    std::ofstream(file) << "dumprom " << (on ? "true" : "false") << "\n";
    return file.string();
  }

  // The first card of the built-in machine opened on the boot volume boot.
  nlohmann::json open_first_card(const fs::path& boot, bool dumprom)
  {
    auto [out, status] = run("--json --boot '" + boot.string() + "' --settings '" +
                             dumprom_settings(dumprom) + "' graphics/10DE_0110_010000");
    EXPECT_EQ(status, 0) << out;
    // With exceptions off, bad JSON gives a discarded value, and the next check fails showing the
    // raw output. The checks here are EXPECTs because ASSERT cannot be used in a function that
    // returns a value.
    nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << out;
    EXPECT_EQ(zelk_host_test::schema_problems(out), "");
    return report;
  }

 private:
  std::optional<sim::ScratchFolder> scratch_;
};

TEST_F(ZelkHostOpen, JsonNamesEveryFieldAndTheDumpLandsOnTheBootVolume)
{
  fs::create_directories(folder() / "boot" / "home");
  std::ofstream(folder() / "zelk.settings") << "dumprom true\n";
  auto [out, status] = run("--json --boot '" + (folder() / "boot").string() + "' --settings '" +
                           (folder() / "zelk.settings").string() + "' graphics/10DE_0110_010000");
  // Stops the test here on failure, as the parse below throws on output that is not JSON.
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(zelk_host_test::schema_problems(out), "");
  nlohmann::json report = nlohmann::json::parse(out);
  EXPECT_EQ(report["open"]["name"], "B_OK");
  EXPECT_EQ(report["shared_area_name"], "10DE_0110_010000 shared");
  EXPECT_EQ(report["card_vendor"], 0x10DE);
  EXPECT_EQ(report["card_device"], 0x0110);
  EXPECT_EQ(report["card_bus"], 1);
  EXPECT_EQ(report["irq_installed"], 1);
  // The address must be a multiple of 1 MiB: 0x00300000 passes, 0x00301000 leaves 0x1000.
  EXPECT_EQ(report["cmd_phys_addr"].get<uint32_t>() % 0x100000, 0u);
  EXPECT_GE(report["regs_area_id"].get<int>(), 0);
  // The copy is hex text, two digits a byte, so four characters are the ROM's first two bytes,
  // 0x55 and 0xaa.
  EXPECT_EQ(report["rom_copy"].get<std::string>().substr(0, 4), "55aa");
  EXPECT_EQ(report["settings_copy"]["dumprom"], 1);
  EXPECT_EQ(report["settings_copy"]["accelerant"], "zelk.accelerant");
  EXPECT_EQ(report["faults"], nlohmann::json::array());
  EXPECT_EQ(report["leaks"], nlohmann::json::array());
  EXPECT_TRUE(report["ok"].get<bool>());

  fs::path dump = folder() / "boot" / "home" / "zelk.10DE_0110_010000.rom";
  ASSERT_TRUE(fs::exists(dump));
  EXPECT_EQ(fs::file_size(dump), 65536u);
}

TEST_F(ZelkHostOpen, AnUnpublishedPathIsReportedByItsStatus)
{
  auto [out, status] = run("--json --boot '" + folder().string() + "' graphics/10DE_9999_010000");
  ASSERT_EQ(status, 1) << out;  // the open failed
  EXPECT_EQ(zelk_host_test::schema_problems(out), "");
  nlohmann::json report = nlohmann::json::parse(out);
  EXPECT_EQ(report["open"]["name"], "B_ENTRY_NOT_FOUND");
  EXPECT_FALSE(report["ok"].get<bool>());
  // The card's fields are left out altogether after a failed open; a null value would still count
  // as contained.
  EXPECT_FALSE(report.contains("card_vendor"));
}

TEST_F(ZelkHostOpen, AnEmptyBootFolderGetsItsHomeAndTheDumpLandsThere)
{
  // home is deliberately not made, so a dump found below shows that the run created it.
  fs::create_directories(folder() / "boot");
  nlohmann::json report = open_first_card(folder() / "boot", true);
  EXPECT_EQ(report["notes"], nlohmann::json::array());

  fs::path dump = folder() / "boot" / "home" / "zelk.10DE_0110_010000.rom";
  ASSERT_TRUE(fs::exists(dump));
  EXPECT_EQ(fs::file_size(dump), 65536u);
  // The file holds the image the shared block got a copy of.
  std::ifstream in(dump, std::ios::binary);
  // Zeroed so that a short file still gives defined bytes to compare.
  unsigned char head[16] = {};
  in.read(reinterpret_cast<char*>(head), sizeof(head));
  std::string hex;
  for (unsigned char byte : head) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    hex += digits;
  }
  // Compares the whole string, so the report's copy must be exactly 32 digits, for 16 bytes.
  EXPECT_EQ(hex, report["rom_copy"]);
}

// A boot volume on which the driver's dump cannot be written, and whether
// the settings ask for the dump.
struct UnwritableDump {
  const char* name;
  void (*spoil)(const fs::path& boot);
  bool dumprom;
};

class ZelkHostOpenUnwritableDump : public ZelkHostOpen,
                                   public ::testing::WithParamInterface<UnwritableDump> {};

TEST_P(ZelkHostOpenUnwritableDump, TheReportSaysSoInANote)
{
  fs::path boot = folder() / "boot";
  fs::create_directories(boot);
  // Needs boot to exist already, and must come before the open that tries the dump.
  GetParam().spoil(boot);
  nlohmann::json report = open_first_card(boot, GetParam().dumprom);
  EXPECT_EQ(report["open"]["name"], "B_OK");

  std::vector<std::string> expected;
  // With the dump turned off the list stays empty, so a spoilt volume alone must not cause a note.
  if (GetParam().dumprom)
    expected.push_back("the ROM dump /boot/home/zelk.10DE_0110_010000.rom (" +
                       (boot / "home" / "zelk.10DE_0110_010000.rom").string() +
                       ") cannot be written: the driver's open answered B_PERMISSION_DENIED");
  std::vector<std::string> notes;
  for (const nlohmann::json& note : report["notes"]) {
    EXPECT_EQ(note["kind"], "rom_dump");
    notes.push_back(note["text"].get<std::string>());
  }
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(report["faults"], nlohmann::json::array());
}

void home_is_a_file(const fs::path& boot) { std::ofstream(boot / "home") << "not a folder\n"; }
void dump_is_a_folder(const fs::path& boot)
{
  // A folder at the dump's own path leaves home usable but keeps the file from being opened for
  // writing.
  fs::create_directories(boot / "home" / "zelk.10DE_0110_010000.rom");
}

INSTANTIATE_TEST_SUITE_P(Volumes, ZelkHostOpenUnwritableDump,
                         ::testing::Values(UnwritableDump{"HomeIsAFile", home_is_a_file, true},
                                           UnwritableDump{"DumpPathIsAFolder", dump_is_a_folder, true},
                                           UnwritableDump{"HomeIsAFileWithoutDumprom", home_is_a_file,
                                                          false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZelkHostOpen, TheTextReportEndsWithTheNote)
{
  fs::path boot = folder() / "boot";
  fs::create_directories(boot);
  home_is_a_file(boot);
  auto [out, status] = run("--boot '" + boot.string() + "' --settings '" + dumprom_settings(true) +
                           "' graphics/10DE_0110_010000");
  ASSERT_EQ(status, 0) << out;
  std::string note = "note the ROM dump /boot/home/zelk.10DE_0110_010000.rom (" +
                     (boot / "home" / "zelk.10DE_0110_010000.rom").string() +
                     ") cannot be written: the driver's open answered B_PERMISSION_DENIED\n";
  // Guards the subtraction below, which would wrap around if the output were shorter than the
  // note.
  ASSERT_GE(out.size(), note.size());
  EXPECT_EQ(out.substr(out.size() - note.size()), note) << out;
}

}  // namespace
