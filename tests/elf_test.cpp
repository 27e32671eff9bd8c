// zelk.driver as the build ships it: an i386 ELF shared object that links
// against nothing, exports exactly the six symbols the kernel looks for, and
// imports nothing but the kernel's own calls.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "sim/kernel/kernel.h"
#include "sim/loader/elf_file.h"

namespace {

class DriverFile : public ::testing::Test {
 protected:
  void SetUp() override
  {
#ifdef ZELK_SANITIZED
    GTEST_SKIP() << "a sanitizer build imports its runtime: these checks are for the shipped build";
#endif
    auto file = sim::ElfFile::read(ZELK_DRIVER_PATH);
    ASSERT_TRUE(file) << file.error().message();
    file_ = std::move(*file);
  }
  std::optional<sim::ElfFile> file_;
};

TEST_F(DriverFile, IsAnI386SharedObjectNamedZelkDriver)
{
  EXPECT_EQ(std::filesystem::path(ZELK_DRIVER_PATH).filename(), "zelk.driver");
  EXPECT_EQ(file_->elf_class(), ELFCLASS32);
  EXPECT_EQ(file_->data_order(), ELFDATA2LSB);
  EXPECT_EQ(file_->machine(), EM_386);
  EXPECT_EQ(file_->type(), ET_DYN);
}

TEST_F(DriverFile, NeedsNoLibrary) { EXPECT_EQ(file_->needed(), std::vector<std::string>{}); }

TEST_F(DriverFile, ExportsExactlyTheSixEntryPoints)
{
  std::map<std::string, int> exported;
  for (const auto& s : file_->dynamic_symbols()) {
    if (s.defined() && s.bind != STB_LOCAL && s.visibility == STV_DEFAULT)
      exported[s.name] = s.type;
  }
  EXPECT_EQ(exported, (std::map<std::string, int>{{"api_version", STT_OBJECT},
                                                  {"find_device", STT_FUNC},
                                                  {"init_driver", STT_FUNC},
                                                  {"init_hardware", STT_FUNC},
                                                  {"publish_devices", STT_FUNC},
                                                  {"uninit_driver", STT_FUNC}}));
}

TEST_F(DriverFile, ImportsOnlyWhatTheKernelExports)
{
  auto names = sim::Kernel::kernel_export_names();
  std::set<std::string> kernel(names.begin(), names.end());
  std::vector<std::string> foreign;
  for (const auto& s : file_->dynamic_symbols())
    if (!s.defined() && !kernel.count(s.name))
      foreign.push_back(s.name);
  EXPECT_EQ(foreign, std::vector<std::string>{});
}

// A client's memory is reached through the platform kernel's own copies,
// user_memcpy and user_strlcpy: a copy call of any other name would make
// the real kernel refuse to load the add-on.
TEST_F(DriverFile, ReachesUserMemoryThroughThePlatformsCopies)
{
  std::set<std::string> imported;
  for (const auto& s : file_->dynamic_symbols())
    if (!s.defined() && !s.name.empty())
      imported.insert(s.name);
  EXPECT_TRUE(imported.count("user_memcpy"));
  EXPECT_TRUE(imported.count("user_strlcpy"));
  std::vector<std::string> other_copies;
  for (const auto& name : imported)
    if (name.find("copy") != std::string::npos && name != "user_memcpy" && name != "memcpy")
      other_copies.push_back(name);
  EXPECT_EQ(other_copies, std::vector<std::string>{});
}

// No global constructors, no C++ runtime: no operator new, no exceptions, no RTTI.
TEST_F(DriverFile, CarriesNoCxxRuntime)
{
  for (const char* section :
       {".init_array", ".ctors", ".fini_array", ".dtors", ".init", ".fini", ".gcc_except_table"})
    EXPECT_EQ(file_->section(section), nullptr) << section;
  ASSERT_FALSE(file_->symbols().empty()) << "the build keeps its symbol table";
  const std::regex runtime(R"(^(_Znw|_Zna|_ZdlPv|_ZdaPv|__cxa_|__gxx_personality|_Unwind_|_ZTI|_ZTS|_ZTV))");
  for (const auto* table : {&file_->dynamic_symbols(), &file_->symbols()})
    for (const auto& s : *table)
      EXPECT_FALSE(std::regex_search(s.name, runtime)) << s.name;
}

// The driver's sources see only the project's own headers and the
// compiler's freestanding ones, never the host's C library.
TEST(DriverSources, IncludeOnlyProjectAndFreestandingHeaders)
{
  const std::filesystem::path root = ZELK_SOURCE_DIR;
  const std::set<std::string> freestanding = {"stdint.h", "stddef.h", "stdarg.h"};
  const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<std::string> pending;
  for (const auto& entry : std::filesystem::directory_iterator(root / "driver"))
    if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h")
      pending.push_back(std::filesystem::relative(entry.path(), root).string());
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string file = pending.back();
    pending.pop_back();
    if (!seen.insert(file).second)
      continue;
    std::ifstream in(root / file);
    ASSERT_TRUE(in) << file;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include))
        continue;
      std::string name = m[2];
      if (m[1] == "<") {
        EXPECT_TRUE(freestanding.count(name)) << file << " includes <" << name << ">";
        continue;
      }
      // A project header: relative to the including file or to the root.
      auto beside = std::filesystem::path(file).parent_path() / name;
      std::string resolved =
          std::filesystem::exists(root / beside) ? beside.lexically_normal().string() : name;
      EXPECT_TRUE(std::filesystem::exists(root / resolved)) << file << " includes \"" << name << "\"";
      bool ours = resolved.rfind("driver/", 0) == 0 || resolved.rfind("shared/", 0) == 0 ||
                  resolved.rfind("platform/", 0) == 0;
      EXPECT_TRUE(ours) << file << " includes \"" << name << "\" from outside the driver's folders";
      if (ours)
        pending.push_back(resolved);
    }
  }
  EXPECT_GE(seen.size(), 8u);
}

}  // namespace
