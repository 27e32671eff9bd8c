// zelk-host open, run as a user runs it: the card's block as the driver
// filled it, by field name, and the ROM dump on the boot volume named.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/util/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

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
    std::string command = std::string("'") + ZELK_HOST + "' open --driver '" + ZELK_DRIVER_PATH + "' " +
                          args + " 2>" + (scratch_->path() / "stderr").string();
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      out.append(buffer, n);
    int status = pipe != nullptr ? pclose(pipe) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  fs::path folder() const { return scratch_->path(); }

 private:
  std::optional<sim::ScratchFolder> scratch_;
};

TEST_F(ZelkHostOpen, JsonNamesEveryFieldAndTheDumpLandsOnTheBootVolume)
{
  fs::create_directories(folder() / "boot" / "home");
  std::ofstream(folder() / "zelk.settings") << "dumprom true\n";
  auto [out, status] = run("--json --boot '" + (folder() / "boot").string() + "' --settings '" +
                           (folder() / "zelk.settings").string() + "' graphics/10DE_0110_010000");
  ASSERT_EQ(status, 0) << out;
  nlohmann::json report = nlohmann::json::parse(out);
  EXPECT_EQ(report["open"], "B_OK");
  EXPECT_EQ(report["shared_area_name"], "10DE_0110_010000 shared");
  EXPECT_EQ(report["card_vendor"], 0x10DE);
  EXPECT_EQ(report["card_device"], 0x0110);
  EXPECT_EQ(report["card_bus"], 1);
  EXPECT_EQ(report["irq_installed"], 1);
  EXPECT_EQ(report["cmd_phys_addr"].get<uint32_t>() % 0x100000, 0u);
  EXPECT_GE(report["regs_area_id"].get<int>(), 0);
  EXPECT_EQ(report["rom_copy"].get<std::string>().substr(0, 4), "55aa");
  EXPECT_EQ(report["settings_copy"]["dumprom"], 1);
  EXPECT_EQ(report["settings_copy"]["accelerant"], "zelk.accelerant");
  EXPECT_FALSE(report.contains("faults")) << report["faults"];

  fs::path dump = folder() / "boot" / "home" / "zelk.10DE_0110_010000.rom";
  ASSERT_TRUE(fs::exists(dump));
  EXPECT_EQ(fs::file_size(dump), 65536u);
}

TEST_F(ZelkHostOpen, AnUnpublishedPathIsReportedByItsStatus)
{
  auto [out, status] = run("--json --boot '" + folder().string() + "' graphics/10DE_9999_010000");
  ASSERT_EQ(status, 0) << out;
  nlohmann::json report = nlohmann::json::parse(out);
  EXPECT_EQ(report["open"], "B_ENTRY_NOT_FOUND");
  EXPECT_FALSE(report.contains("card_vendor"));
}

}  // namespace
