// The add-on loader, shown on two small add-ons built by the project's add-on
// rule and on files the kernel must refuse.
#include "sim/loader/loader.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsNull;
using ::testing::Not;
using ::testing::NotNull;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Loads small 32-bit x86 add-ons into the test process with sim::load_image and checks binding,
// relocation, constructors, unloading, page protection and error messages. KernelExports plays the
// kernel: its resolver hands out the kernel_* functions, two of which record their calls in
// file-wide counters that a new table resets. Tests reach into a loaded image by symbol name
// through at and function. The unloading and unknown-import tests compare snapshots of
// /proc/self/maps taken before, during and after a load. The last suite makes one file per row,
// many from a damaged copy of the good add-on, and expects a refusal with path and reason.
const std::string kGoodAddon = ZELK_GOOD_ADDON;
// Imports no_such_kernel_call, a name no export table here offers, so loading it has to fail while
// imports are bound.
const std::string kBadImportAddon = ZELK_BAD_IMPORT_ADDON;

// The kernel calls the test add-ons import, with what they saw.
int kernel_add_calls = 0;
// Stays 0 while an image is loaded and goes to 1 when the image is destroyed.
int kernel_unloading_calls = 0;
// -1 means no call has come yet. The unload test calls good_add once and then expects 1 here, so a
// real argument can't be taken for the start value.
int kernel_unloading_argument = -1;

// Adds for real, so a right sum shows that the call arrived with its arguments: good_add_three(1,
// 2, 3) must give 6 with two calls counted.
int kernel_add(int a, int b)
{
  ++kernel_add_calls;
  return a + b;
}
void kernel_unloading(int calls)
{
  ++kernel_unloading_calls;
  kernel_unloading_argument = calls;
}
// What it returns is not tested. good_has_optional reports whether its address was bound, and the
// list of asked names shows that it was looked up.
int kernel_optional() { return 0; }

// An export table for the resolver, which remembers every name asked of it.
class KernelExports {
 public:
  KernelExports()
  {
    // The counters are shared by the whole test program, so building a table starts them afresh. A
    // second table built in the middle of a test would wipe what was counted so far.
    kernel_add_calls = kernel_unloading_calls = 0;
    kernel_unloading_argument = -1;
    table_["kernel_add"] = reinterpret_cast<void*>(&kernel_add);
    table_["kernel_unloading"] = reinterpret_cast<void*>(&kernel_unloading);
    table_["kernel_optional"] = reinterpret_cast<void*>(&kernel_optional);
  }
  // Call it before load_image, which looks the imports up through the resolver.
  void remove(const std::string& name) { table_.erase(name); }

  sim::ImportResolver resolver()
  {
    // The lambda holds a pointer to this table, so the table must stay where it is for as long as
    // the resolver may be called.
    return [this](std::string_view name) -> void* {
      // Recorded before the lookup, so a name the table lacks is remembered too. The copy keeps
      // the text when the view's storage is gone.
      asked.emplace_back(name);
      auto found = table_.find(std::string(name));
      return found == table_.end() ? nullptr : found->second;
    };
  }

  // In the order asked, with repeats kept, so a test can tell that a name was looked up just once.
  std::vector<std::string> asked;

 private:
  std::map<std::string, void*> table_;
};

// The process's anonymous mappings as /proc/self/maps shows them; the loader
// copies segments into anonymous memory, so an image appears here.
std::set<std::string> anonymous_mappings()
{
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> lines;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    // The path is the sixth column. An anonymous range has none, so the last extraction fails and
    // name stays empty; ranges with a label such as [heap] are left out of the set.
    fields >> range >> perms >> offset >> device >> inode >> name;
    // The permissions are part of the entry, so a range whose protection changed counts as a
    // different line.
    if (name.empty())
      lines.insert(range + " " + perms);
  }
  return lines;
}

std::set<std::string> added(const std::set<std::string>& before, const std::set<std::string>& after)
{
  std::set<std::string> lines;
  // set_difference needs both inputs sorted, which std::set provides.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::inserter(lines, lines.end()));
  return lines;
}

std::string hex(uintptr_t value)
{
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

// How /proc/self/maps writes the start of a range.
std::string maps_start(uintptr_t address)
{
  char text[24];
  // Pads to eight digits as the kernel does, so 0x8048000 becomes "08048000-". The dash ends the
  // number; without it a longer address with the same leading digits would match too.
  std::snprintf(text, sizeof text, "%08" PRIxPTR "-", address);
  return text;
}

template <class T>
T& at(const sim::LoadedImage& image, const char* name)
{
  // The address comes back untyped, so T has to be the type the add-on defines the symbol with.
  // The reference points into the image: it ends with the image, and a write through it changes
  // the add-on's own global.
  void* address = image.symbol(name);
  EXPECT_THAT(address, NotNull()) << name;
  return *static_cast<T*>(address);
}

template <class Function>
Function* function(const sim::LoadedImage& image, const char* name)
{
  // Function is a signature such as int(int, int). The pointer leads into the image's code, so the
  // image must still be loaded when it is called.
  return reinterpret_cast<Function*>(image.symbol(name));
}

// The good add-on, loaded against a kernel that exports all it imports.
class AGoodAddon : public ::testing::Test {
 protected:
  void SetUp() override
  {
    auto result = sim::load_image(kGoodAddon, kernel.resolver());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use image
    // without checking it.
    ASSERT_TRUE(result) << result.error().message();
    image = std::move(*result);
    ASSERT_THAT(image, NotNull());
  }

  // Declared before image and so destroyed after it: the image does not outlive the table its
  // resolver points to.
  KernelExports kernel;
  std::unique_ptr<sim::LoadedImage> image;
};

TEST_F(AGoodAddon, CallsTheKernelFunctionTheResolverGave)
{
  EXPECT_EQ(function<int(int, int)>(*image, "good_add")(2, 3), 5);
  EXPECT_EQ(kernel_add_calls, 1);
  // The add-on counts its calls in a variable of its own, beside the kernel's kernel_add_calls;
  // one good_add brings both to 1.
  EXPECT_EQ(function<int()>(*image, "good_calls")(), 1);
}

TEST_F(AGoodAddon, BindsItsOwnDefinitionsWithoutAskingTheKernel)
{
#ifdef ZELK_SANITIZED
  GTEST_SKIP() << "a sanitizer build imports and maps its runtime too";
#endif
  EXPECT_EQ(function<int(int, int, int)>(*image, "good_add_three")(1, 2, 3), 6);
  EXPECT_EQ(kernel_add_calls, 2);
  // The matcher fixes the count as well: three imports, each asked once. A name the add-on defines
  // itself, such as good_add, would be one too many.
  EXPECT_THAT(kernel.asked, UnorderedElementsAre("kernel_add", "kernel_unloading", "kernel_optional"));
}

TEST_F(AGoodAddon, ExportsExactlyItsDefaultVisibilitySymbols)
{
#ifdef ZELK_SANITIZED
  GTEST_SKIP() << "a sanitizer build imports and maps its runtime too";
#endif
  EXPECT_THAT(image->exported_symbols(),
              UnorderedElementsAre("good_word", "good_word_address", "good_fixed_address", "good_add",
                                   "good_add_three", "good_calls", "good_started", "good_has_optional"));
  // Neither a name outside the exported list nor a mere import can be looked up.
  EXPECT_THAT(image->symbol("calls"), IsNull());
  EXPECT_THAT(image->symbol("kernel_add"), IsNull());
}

TEST_F(AGoodAddon, HasItsDataInitialisedAndItsPointersRelocated)
{
  EXPECT_EQ(at<int>(*image, "good_word"), 0x600d);
  // The pointer can equal the run-time address of good_word only if relocation took the load
  // address into account.
  EXPECT_EQ(at<int*>(*image, "good_word_address"), &at<int>(*image, "good_word"));
  EXPECT_EQ(at<int*>(*image, "good_fixed_address"), &at<int>(*image, "good_word"));
  EXPECT_EQ(function<int()>(*image, "good_calls")(), 0);
}

TEST_F(AGoodAddon, RanItsConstructorBeforeTheLoadReturned)
{
  // Nothing else in the add-on was called first, so a 1 here must come from code that ran inside
  // load_image.
  EXPECT_EQ(function<int()>(*image, "good_started")(), 1);
  EXPECT_EQ(kernel_unloading_calls, 0);
}

// A first load lets the allocator map what it needs (a sanitizer's allocator
// maps regions of its own), so a second one shows the image alone.
void warm_up(const std::string& path)
{
  KernelExports kernel;
  // The result is dropped at once, so an image that loaded is unloaded again before the function
  // returns.
  sim::load_image(path, kernel.resolver());
}

TEST(AnUnloadedAddon, RanItsDestructorAndLeftNothingMapped)
{
  warm_up(kGoodAddon);
  KernelExports kernel;
  const auto before = anonymous_mappings();
  auto result = sim::load_image(kGoodAddon, kernel.resolver());
  ASSERT_TRUE(result) << result.error().message();
  std::unique_ptr<sim::LoadedImage> image = std::move(*result);
  const auto mapped = added(before, anonymous_mappings());
  // Proves that the difference really holds the image. With an empty set the loop at the end would
  // pass without checking a thing.
  EXPECT_THAT(mapped, Contains(StartsWith(maps_start(image->load_address()))));
  // One call, so that the destructor has the count 1 to hand to kernel_unloading.
  function<int(int, int)>(*image, "good_add")(1, 1);

  image.reset();
  EXPECT_EQ(kernel_unloading_calls, 1);
  EXPECT_EQ(kernel_unloading_argument, 1);
  const auto after = anonymous_mappings();
  // Looks just at the lines the load added, so unrelated mappings that came or went do not disturb
  // the result.
  for (const auto& line : mapped)
    EXPECT_EQ(after.count(line), 0u) << line << " is still mapped";
}

TEST_F(AGoodAddon, SaysWhereItLoadedOnlyWhenAsked)
{
  ::testing::internal::CaptureStderr();
  auto quiet = sim::load_image(kGoodAddon, kernel.resolver());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());

  ::setenv("ZELK_LOADER_VERBOSE", "1", 1);
  ::testing::internal::CaptureStderr();
  // Loads without the variable came first in this process, so the message also shows that the
  // loader does not keep the setting from an earlier load.
  auto verbose = sim::load_image(kGoodAddon, kernel.resolver());
  // Captured, and the variable removed, before the assertion below, which may leave the test early
  // and would otherwise leave the setting behind for later tests.
  const std::string said = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ZELK_LOADER_VERBOSE");
  ASSERT_TRUE(verbose) << verbose.error().message();
  const std::string base = hex((*verbose)->load_address());
  EXPECT_EQ(said, "zelk loader: " + kGoodAddon + " loaded at " + base + " (gdb: add-symbol-file " +
                      kGoodAddon + " -o " + base + ")\n");
}

// A write to the add-on's code or to a relocated constant faults, as on the target.
struct ReadOnlyPlace {
  const char* name;
  const char* symbol;
};

// GoogleTest finds this overload by its argument type and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const ReadOnlyPlace& row, std::ostream* out) { *out << row.name; }

// GoogleTest runs suites whose name ends in DeathTest ahead of the others, because forking is best
// done before other tests start threads.
class AGoodAddonDeathTest : public AGoodAddon, public ::testing::WithParamInterface<ReadOnlyPlace> {};

TEST_P(AGoodAddonDeathTest, FaultsOnAWriteTo)
{
  // volatile keeps the compiler from dropping a store whose value is not read again.
  auto* place = static_cast<volatile unsigned char*>(image->symbol(GetParam().symbol));
  // Checked first because a write through null would die as well and pass the test for the wrong
  // reason.
  ASSERT_THAT(const_cast<unsigned char*>(place), NotNull());
  // The write runs in a child process, so the fault ends the child and the test goes on. The empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH(*place = 0, "");
}

// Relocation itself has to write good_fixed_address, so a fault there shows that the page was made
// read-only afterwards.
INSTANTIATE_TEST_SUITE_P(Loader, AGoodAddonDeathTest,
                         ::testing::Values(ReadOnlyPlace{"code", "good_add"},
                                           ReadOnlyPlace{"relocated_constant", "good_fixed_address"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TwoLoadsOfOneAddon, HaveTheirOwnGlobals)
{
  KernelExports kernel;
  auto first = sim::load_image(kGoodAddon, kernel.resolver());
  auto second = sim::load_image(kGoodAddon, kernel.resolver());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*first)->load_address(), (*second)->load_address());

  function<int(int, int)>(**first, "good_add")(1, 2);
  function<int(int, int)>(**first, "good_add")(3, 4);
  function<int(int, int)>(**second, "good_add")(5, 6);
  at<int>(**first, "good_word") = 7;

  EXPECT_EQ(function<int()>(**first, "good_calls")(), 2);
  EXPECT_EQ(function<int()>(**second, "good_calls")(), 1);
  EXPECT_EQ(at<int>(**second, "good_word"), 0x600d);
  // Had the second load been relocated against the first image, this pointer would lead to the
  // first image's good_word.
  EXPECT_EQ(at<int*>(**second, "good_word_address"), &at<int>(**second, "good_word"));
}

// A weak import binds to what the kernel has, or to 0 where it has nothing.
struct WeakImportCase {
  const char* name;
  bool kernel_has_it;
  int seen_by_addon;
};

void PrintTo(const WeakImportCase& row, std::ostream* out) { *out << row.name; }

class AWeakImport : public ::testing::TestWithParam<WeakImportCase> {};

TEST_P(AWeakImport, BindsToTheKernelsOrToNothing)
{
  KernelExports kernel;
  if (!GetParam().kernel_has_it)
    kernel.remove("kernel_optional");
  auto result = sim::load_image(kGoodAddon, kernel.resolver());
  // The load must succeed in both rows: a weak import that resolves to null is no error.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(function<int()>(**result, "good_has_optional")(), GetParam().seen_by_addon);
}

INSTANTIATE_TEST_SUITE_P(Loader, AWeakImport,
                         ::testing::Values(WeakImportCase{"kernel_has_it", true, 1},
                                           WeakImportCase{"kernel_lacks_it", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnAddonImportingAnUnknownCall, FailsNamingItAndLeavesNothingMapped)
{
#ifdef ZELK_SANITIZED
  GTEST_SKIP() << "a sanitizer build imports and maps its runtime too";
#endif
  warm_up(kBadImportAddon);
  const auto before = anonymous_mappings();
  std::set<std::string> while_binding;
  std::vector<std::string> asked;
  auto resolve = [&](std::string_view name) -> void* {
    asked.emplace_back(name);
    // A failed load returns no image to inspect, so the snapshot is taken from inside the
    // resolver, while the image is mapped and its imports are being bound.
    while_binding = anonymous_mappings();
    return nullptr;
  };
  auto result = sim::load_image(kBadImportAddon, resolve);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().where, kBadImportAddon);
  EXPECT_EQ(result.error().message(), kBadImportAddon + ": unresolved import 'no_such_kernel_call'");
  EXPECT_THAT(asked, ElementsAre("no_such_kernel_call"));
  const auto mapped = added(before, while_binding);
  EXPECT_THAT(mapped, Not(IsEmpty())) << "the image was never seen mapped";
  const auto after = anonymous_mappings();
  for (const auto& line : mapped)
    EXPECT_EQ(after.count(line), 0u) << line << " is still mapped";
}

// Files the kernel refuses, each made from scratch or from a damaged copy of
// the good add-on.
using Bytes = std::vector<char>;

Bytes good_addon_bytes()
{
  std::ifstream file(kGoodAddon, std::ios::binary);
  // istreambuf_iterator copies raw bytes; a formatted istream_iterator would skip those that look
  // like white space.
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

template <class T>
T& field(Bytes& bytes, size_t offset)
{
  // The caller must keep offset plus the size of T within the buffer. The reference is lost when
  // the vector is resized.
  return *reinterpret_cast<T*>(bytes.data() + offset);
}

// Gives the first dynamic relocation a type no i386 add-on should carry.
Bytes with_relocation_type(Bytes bytes, unsigned type)
{
  const auto& header = field<Elf32_Ehdr>(bytes, 0);
  // e_shstrndx names the section that holds the section names, and sh_name is an offset into it.
  const auto& names = field<Elf32_Shdr>(bytes, header.e_shoff + header.e_shstrndx * sizeof(Elf32_Shdr));
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto& section = field<Elf32_Shdr>(bytes, header.e_shoff + i * sizeof(Elf32_Shdr));
    if (std::strcmp(bytes.data() + names.sh_offset + section.sh_name, ".rel.dyn") != 0)
      continue;
    auto& relocation = field<Elf32_Rel>(bytes, section.sh_offset);
    // The low 8 bits of r_info are the type and the rest is the symbol index. Keeping the index
    // makes the type the one thing wrong with the entry.
    relocation.r_info = ELF32_R_INFO(ELF32_R_SYM(relocation.r_info), type);
    return bytes;
  }
  // Marks the running test as failed but does not leave the function, which still has to return
  // bytes.
  ADD_FAILURE() << "no .rel.dyn in " << kGoodAddon;
  return bytes;
}

// Where a row's file is, once made in the test's directory.
using MakeFile = std::function<std::string(const std::filesystem::path& dir)>;

struct RefusedFile {
  const char* name;
  // Called in the test body, not when the table is built, because the directory exists only once
  // SetUp has run.
  MakeFile make;
  const char* reason;
};

void PrintTo(const RefusedFile& row, std::ostream* out) { *out << row.name; }

MakeFile written(const char* name, std::function<Bytes()> contents)
{
  return [=](const std::filesystem::path& dir) {
    const std::string path = (dir / name).string();
    const Bytes bytes = contents();
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // loader opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
}

template <class T>
Bytes patched(size_t offset, T value)
{
  Bytes bytes = good_addon_bytes();
  // T sets how many bytes are overwritten, so callers name it: Elf32_Half replaces the two bytes
  // of e_machine and leaves the fields beside it alone.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

class ARefusedFile : public ::testing::TestWithParam<RefusedFile> {
 protected:
  void SetUp() override
  {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir = std::filesystem::path(::testing::TempDir()) / ("loader_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
};

TEST_P(ARefusedFile, FailsWithAMessageNamingTheFile)
{
  const std::string path = GetParam().make(dir);
  KernelExports kernel;
  auto result = sim::load_image(path, kernel.resolver());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().where, path);
  EXPECT_THAT(result.error().message(), StartsWith(path + ": "));
  EXPECT_THAT(result.error().message(), HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Loader, ARefusedFile,
    ::testing::Values(
        RefusedFile{"missing_file", [](const auto& dir) { return (dir / "missing.addon").string(); },
                    "cannot read file: No such file"},
        RefusedFile{"text_file",
                    written("text.addon",
                            [] {
                              return Bytes{'h', 'e', 'l', 'l', 'o'};
                            }),
                    "not an ELF file"},
        RefusedFile{"x86_64_program", [](const auto&) { return std::string("/bin/true"); },
                    "not a 32-bit ELF file (class 2)"},
        RefusedFile{"big_endian",
                    written("big_endian.addon", [] { return patched<uint8_t>(EI_DATA, ELFDATA2MSB); }),
                    "not a little-endian ELF file"},
        RefusedFile{
            "arm_machine",
            written("arm.addon", [] { return patched<Elf32_Half>(offsetof(Elf32_Ehdr, e_machine), EM_ARM); }),
            "machine 40 is not i386"},
        RefusedFile{"executable",
                    written("executable.addon",
                            [] { return patched<Elf32_Half>(offsetof(Elf32_Ehdr, e_type), ET_EXEC); }),
                    "ELF type 2 is not a shared object"},
        RefusedFile{"truncated",
                    written("truncated.addon",
                            [] {
                              Bytes bytes = good_addon_bytes();
                              // Leaves 60 bytes: the whole 52-byte ELF header and 8 more, so the
                              // header can be read but what it points to is cut off.
                              bytes.resize(sizeof(Elf32_Ehdr) + 8);
                              return bytes;
                            }),
                    "truncated"},
        RefusedFile{"unsupported_relocation",
                    written("relocation.addon", [] { return with_relocation_type(good_addon_bytes(), 99); }),
                    "relocation type 99"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
