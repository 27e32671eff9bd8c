// The driver's load and unload as the kernel sees them: what init_driver
// answers when a bus module, the heap or the semaphore pool fails it, what
// it held on the way and releases, and find_device's matching of paths.

#include <regex>
#include <thread>

#include "sim_fixture.h"

namespace zelk_test {
namespace {

const std::vector<std::string> kLoadCalls = {"get_module", "put_module", "calloc",
                                             "free",       "create_sem", "delete_sem"};

#define PCI "\"bus_managers/pci/v1\""
#define ISA "\"bus_managers/isa/v1\""
#define AGP "\"bus_managers/agp/v0\""
#define SEM "create_sem(0, \"ZELK pd->kernel benaphore\")"

struct LoadCase {
  std::string name;
  std::set<std::string> absent_modules;
  std::string failing_call;  // fails once, with an error status
  status_t init_driver;
  std::vector<std::string> load_calls;    // from init_driver
  std::vector<std::string> unload_calls;  // from uninit_driver, when init_driver succeeded
  bool no_card = false;                   // a machine with nothing the driver serves
};

// Heap addresses and record sizes vary from build to build: they read "*".
std::vector<std::string> normalised(std::vector<std::string> lines)
{
  static const std::regex address(R"(^(free)\(0x[0-9a-f]+\)$)");
  static const std::regex size(R"(^calloc\(1, \d+\)$)");
  for (auto& line : lines) {
    line = std::regex_replace(line, address, "$1(*)");
    line = std::regex_replace(line, size, "calloc(1, *)");
  }
  return lines;
}

class DriverLoad : public SimTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DriverLoad, AnswersAndHoldsNothingAfterwards)
{
  const LoadCase& c = GetParam();
  sim::KernelOptions options;
  options.absent_modules = c.absent_modules;
  load(c.no_card ? machine({other_device(0x8086, 0x7110, 0, 7)}) : machine({card(0x10DE, 0x0110, 1, 0)}),
       options);
  if (!c.failing_call.empty())
    kernel().inject().fail_nth(c.failing_call, 1, B_NO_MEMORY);

  EXPECT_EQ(devices().init_driver(), c.init_driver);
  EXPECT_EQ(normalised(calls(kLoadCalls)), c.load_calls);
  if (c.init_driver != B_OK) {
    EXPECT_EQ(held(), std::vector<std::string>{});
    EXPECT_EQ(*driver_global<void*>("pd"), nullptr);
    return;
  }

  // Loaded: the driver record and the benaphore's semaphore are the add-on's.
  std::vector<std::string> expected_modules = {"bus_managers/isa/v1", "bus_managers/pci/v1"};
  if (!c.absent_modules.count("bus_managers/agp/v0"))
    expected_modules.insert(expected_modules.begin(), "bus_managers/agp/v0");
  EXPECT_EQ(kernel().modules().held(), expected_modules);
  EXPECT_EQ(devices().publish().empty(), c.no_card);
  auto sem = kernel().semaphores().find_by_name("ZELK pd->kernel benaphore");
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->count, 0);

  kernel().trace().clear();
  devices().uninit_driver();
  std::vector<std::string> unload_calls = c.unload_calls;
  unload_calls[0] = "delete_sem(" + std::to_string(sem->id) + ")";
  EXPECT_EQ(normalised(calls(kLoadCalls)), unload_calls);
  EXPECT_EQ(held(), std::vector<std::string>{});
  EXPECT_EQ(kernel().modules().held(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    FailureTable, DriverLoad,
    ::testing::Values(
        LoadCase{"PciModuleAbsent", {"bus_managers/pci/v1"}, "", B_ERROR, {"get_module(" PCI ")"}, {}},
        LoadCase{"IsaModuleAbsent",
                 {"bus_managers/isa/v1"},
                 "",
                 B_ERROR,
                 {"get_module(" PCI ")", "get_module(" ISA ")", "put_module(" PCI ")"},
                 {}},
        LoadCase{"AgpModuleAbsent",
                 {"bus_managers/agp/v0"},
                 "",
                 B_OK,
                 {"get_module(" PCI ")", "get_module(" ISA ")", "get_module(" AGP ")", "calloc(1, *)", SEM},
                 {"delete_sem(benaphore)", "free(*)", "put_module(" PCI ")", "put_module(" ISA ")"}},
        LoadCase{"DriverRecordNotAllocated",
                 {},
                 "calloc",
                 B_ERROR,
                 {"get_module(" PCI ")", "get_module(" ISA ")", "get_module(" AGP ")", "calloc(1, *)",
                  "put_module(" PCI ")", "put_module(" ISA ")", "put_module(" AGP ")"},
                 {}},
        LoadCase{"DriverRecordNotAllocatedWithoutAgp",
                 {"bus_managers/agp/v0"},
                 "calloc",
                 B_ERROR,
                 {"get_module(" PCI ")", "get_module(" ISA ")", "get_module(" AGP ")", "calloc(1, *)",
                  "put_module(" PCI ")", "put_module(" ISA ")"},
                 {}},
        LoadCase{"SemaphoreNotCreated",
                 {},
                 "create_sem",
                 B_ERROR,
                 {"get_module(" PCI ")", "get_module(" ISA ")", "get_module(" AGP ")", "calloc(1, *)", SEM,
                  "free(*)", "put_module(" PCI ")", "put_module(" ISA ")", "put_module(" AGP ")"},
                 {}},
        LoadCase{"NoCard",
                 {},
                 "",
                 B_OK,
                 {"get_module(" PCI ")", "get_module(" ISA ")", "get_module(" AGP ")", "calloc(1, *)", SEM},
                 {"delete_sem(benaphore)", "free(*)", "put_module(" PCI ")", "put_module(" ISA ")",
                  "put_module(" AGP ")"},
                 true},
        LoadCase{"AllModulesPresent",
                 {},
                 "",
                 B_OK,
                 {"get_module(" PCI ")", "get_module(" ISA ")", "get_module(" AGP ")", "calloc(1, *)", SEM},
                 {"delete_sem(benaphore)", "free(*)", "put_module(" PCI ")", "put_module(" ISA ")",
                  "put_module(" AGP ")"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SimTest, NoCardLoadsWithAnEmptyList)
{
  load(machine({other_device(0x8086, 0x7110, 0, 7)}));
  ASSERT_EQ(devices().init_driver(), B_OK);
  const char** names = devices().entry_points().publish_devices();
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names[0], nullptr);
  EXPECT_NE(*driver_global<void*>("pd"), nullptr);
  for (const char* path : {"graphics/10DE_0110_010000", "graphics/", "", "graphics"})
    EXPECT_EQ(devices().find_device(path), nullptr) << path;
}

// find_device compares whole strings, byte for byte.
TEST_F(SimTest, FindDeviceMatchesWholePublishedPathsOnly)
{
  write_settings("primary 10DE_0110_010000\n");
  auto published = start(machine({card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0322, 2, 11)}));
  ASSERT_EQ(published, (std::vector<std::string>{"graphics/-10DE_0110_010000", "graphics/10DE_0322_020B00"}));
  device_hooks* hooks = devices().find_device("graphics/-10DE_0110_010000");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(devices().find_device("graphics/10DE_0322_020B00"), hooks) << "one hooks table serves every card";

  for (const char* path : {"graphics/10DE_0110_010000",    // the primary without its "-"
                           "graphics/10DE",                // a prefix
                           "graphics/-10DE_0110_01000",    // one character short
                           "graphics/-10DE_0110_0100000",  // one character more
                           "graphics/10DE_0322_020B00 ",   // a trailing space
                           "graphics/10de_0322_020b00",    // case matters
                           "/dev/graphics/10DE_0322_020B00"})
    EXPECT_EQ(devices().find_device(path), nullptr) << path;
}

// The hooks every card shares: the nodes can be neither read nor written.
TEST_F(SimTest, HooksTableHasTenSlotsWithTheOptionalOnesEmpty)
{
  start(machine({card(0x10DE, 0x0110, 1, 0)}));
  device_hooks* hooks = devices().find_device("graphics/10DE_0110_010000");
  ASSERT_NE(hooks, nullptr);
  EXPECT_NE(hooks->open, nullptr);
  EXPECT_NE(hooks->close, nullptr);
  EXPECT_NE(hooks->free, nullptr);
  EXPECT_NE(hooks->control, nullptr);
  EXPECT_NE(hooks->read, nullptr);
  EXPECT_NE(hooks->write, nullptr);
  EXPECT_EQ(hooks->select, nullptr);
  EXPECT_EQ(hooks->deselect, nullptr);
  EXPECT_EQ(hooks->readv, nullptr);
  EXPECT_EQ(hooks->writev, nullptr);

  char buffer[16];
  size_t length = sizeof(buffer);
  EXPECT_EQ(hooks->read(nullptr, 0, buffer, &length), B_NOT_ALLOWED);
  EXPECT_EQ(length, 0u);
  length = sizeof(buffer);
  EXPECT_EQ(hooks->write(nullptr, 123, buffer, &length), B_NOT_ALLOWED);
  EXPECT_EQ(length, 0u);
}

// Until a card's resources are built at open, an open is refused, never
// answered with a card that has none.
// The kernel opens only paths find_device accepted; the open hook, handed
// any other name, refuses it and touches no card.
TEST_F(SimTest, OpeningAnUnpublishedNameIsRefusedAndMakesNothing)
{
  start(machine({card(0x10DE, 0x0110, 1, 0)}));
  device_hooks* hooks = devices().find_device("graphics/10DE_0110_010000");
  ASSERT_NE(hooks, nullptr);
  auto before = held();
  kernel().trace().clear();
  void* cookie = nullptr;
  for (const char* name :
       {"graphics/10DE_0110_01000", "graphics/-10DE_0110_010000", "graphics/10DE_0110_0100001"})
    EXPECT_EQ(hooks->open(name, PLATFORM_O_RDWR, &cookie), B_ERROR) << name;
  EXPECT_EQ(cookie, nullptr);
  EXPECT_EQ(calls({"create_area", "acquire_sem", "atomic_add", "pci.read_pci_config"}),
            std::vector<std::string>{});
  EXPECT_EQ(held(), before);
  EXPECT_EQ(kernel().areas().all().size(), 0u);
}

// The kernel refuses an add-on that imports what it does not export, and
// says which symbol.
TEST_F(SimTest, LoaderRefusesAnImportTheKernelLacks)
{
  boot();
  sim::Status loaded = devices().load(ZELK_BAD_IMPORT_ADDON);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("no_such_kernel_call"), std::string::npos)
      << loaded.error().message();
  EXPECT_FALSE(devices().loaded());
}

// pd is gone after uninit_driver: were the kernel to ask for the device
// list or a node then, the driver would read freed memory. The kernel's
// fault is recorded, and the driver is not reached.
TEST_F(SimTest, LookupsAfterUninitDriverAreRefusedWithAFault)
{
  ASSERT_EQ(start(machine({card(0x10DE, 0x0110, 1, 0)})),
            std::vector<std::string>{"graphics/10DE_0110_010000"});
  devices().uninit_driver();
  kernel().trace().clear();
  EXPECT_EQ(devices().publish(), std::vector<std::string>{});
  EXPECT_EQ(devices().find_device("graphics/10DE_0110_010000"), nullptr);
  std::vector<std::string> faults;
  for (const auto& f : take_faults())
    faults.push_back(f.kind + ": " + f.message);
  EXPECT_EQ(faults, (std::vector<std::string>{"driver call after uninit_driver: publish_devices",
                                              "driver call after uninit_driver: find_device"}));
  EXPECT_EQ(kernel().trace().calls().size(), 0u) << "the driver ran after uninit_driver";
}

}  // namespace
}  // namespace zelk_test
