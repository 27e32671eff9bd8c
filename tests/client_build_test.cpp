// A client in a folder of its own: the template copied out of the tree
// builds with two commands against this build's zelk-client package, and
// zelk-host runs it, showing what it printed and the configuration word by
// the offset it says it read.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "command_outcome.h"
#include "sim/util/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using zelk_test::Outcome;

// Folds stderr into the captured output, so a failed assertion that prints `out` also shows the
// compiler's or host's error messages.
Outcome shell(const std::string& command) { return zelk_test::run_command(command + " 2>&1"); }

// The low half of the word is printed first, in lower-case hex with leading zeros: 0x002010DE
// gives "subsystem 10de:0020".
std::string subsystem_line(uint32_t word)
{
  char text[32];
  std::snprintf(text, sizeof(text), "subsystem %04x:%04x", word & 0xFFFF, word >> 16);
  return text;
}

TEST(ClientBuiltOutsideTheTree, BuildsWithTwoCommandsAndRuns)
{
  sim::ScratchFolder scratch = sim::ScratchFolder::create("client-build-test").value();
  fs::path folder = scratch.path() / "my-client";
  fs::copy(fs::path(ZELK_SOURCE_DIR) / "examples" / "accelerant" / "template", folder,
           fs::copy_options::recursive);
  std::string build = (folder / "build").string();

  // The prefix path lets CMake find the package in this build's tree, and -m32 makes the add-on
  // 32-bit.
  Outcome configure = shell("cmake -S " + folder.string() + " -B " + build +
                            " -DCMAKE_PREFIX_PATH=" + ZELK_BINARY_DIR + " -DCMAKE_CXX_FLAGS=-m32");
  ASSERT_EQ(configure.status, 0) << configure.out;
  Outcome built = shell("cmake --build " + build);
  ASSERT_EQ(built.status, 0) << built.out;
  std::string addon = build + "/my-client.addon";
  // A zero exit status does not prove that the add-on has the name and place passed to --client
  // below.
  ASSERT_TRUE(fs::is_regular_file(addon));

  std::string run = std::string(ZELK_HOST) + " run --vblanks 0 --boot " + (scratch.path() / "boot").string() +
                    " --lspci " + ZELK_SOURCE_DIR + "/examples/machines/lspci-vnn.txt --client " + addon;
  Outcome as_json = shell(run + " --json 2>/dev/null");
  ASSERT_EQ(as_json.status, 0) << as_json.out;
  // Parsing starts at the first brace, so text printed ahead of the report is skipped.
  json report = json::parse(as_json.out.substr(as_json.out.find('{')));
  // With no cards both vectors would stay empty and compare equal, and the test would pass having
  // checked nothing.
  ASSERT_FALSE(report["cards"].empty());
  std::vector<json> seen, wanted;
  for (const json& card : report["cards"]) {
    seen.push_back({card["config_offset"], card["config_size"], card["printed"]});
    // The inner braces make an array of one string, so a client that prints a second line fails
    // the comparison.
    wanted.push_back({0x2C, 4, {subsystem_line(card["config_word0"])}});
  }
  EXPECT_EQ(seen, wanted);

  Outcome as_text = shell(run);
  ASSERT_EQ(as_text.status, 0) << as_text.out;
  EXPECT_NE(as_text.out.find("  config word 0x2C  "), std::string::npos) << as_text.out;
  // The space after the 0 matters: without it the search would also match "config word 0x2C".
  EXPECT_EQ(as_text.out.find("config word 0 "), std::string::npos) << as_text.out;
  EXPECT_NE(as_text.out.find("  printed           subsystem "), std::string::npos) << as_text.out;
}

}  // namespace
