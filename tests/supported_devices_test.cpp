// Which devices the driver serves, asked the way the kernel asks: one
// device on the bus and init_hardware's answer. And what init_hardware
// reads and holds on the way.

#include <algorithm>
#include <set>

#include "sim/pci/pci_bus.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

// Checks which vendor and device pairs init_hardware accepts, and what it reads and leaves behind
// in doing so. The id lists here are the expected answers: one suite loads a fresh machine for
// each listed id, unlisted neighbour and crossover, while another sweeps the whole 16-bit device
// range on a single card. The remaining tests fix the order of bus reads and module calls,
// including when a read fails or a module is absent. Each test loads its simulated machine before
// it asks the driver anything, and then compares recorded calls and held resources with exact
// lists.
const std::vector<uint16_t> kNvidia = {
    0x0020, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0040, 0x0041, 0x0042, 0x0043,
    0x0045, 0x0046, 0x0048, 0x004D, 0x004E, 0x0091, 0x0092, 0x0098, 0x0099, 0x009D, 0x00A0, 0x00C0, 0x00C1,
    0x00C2, 0x00C3, 0x00C8, 0x00C9, 0x00CC, 0x00CD, 0x00CE, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F8, 0x00F9,
    0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0110, 0x0111, 0x0112,
    0x0113, 0x0140, 0x0141, 0x0142, 0x0144, 0x0145, 0x0146, 0x0147, 0x0148, 0x0149, 0x014E, 0x014F, 0x0150,
    0x0151, 0x0152, 0x0153, 0x0160, 0x0161, 0x0162, 0x0163, 0x0164, 0x0165, 0x0166, 0x0167, 0x0168, 0x0169,
    0x016E, 0x0170, 0x0171, 0x0172, 0x0173, 0x0174, 0x0175, 0x0176, 0x0177, 0x0178, 0x0179, 0x017A, 0x017C,
    0x017D, 0x0181, 0x0182, 0x0183, 0x0185, 0x0186, 0x0187, 0x0188, 0x0189, 0x018A, 0x018B, 0x018C, 0x018D,
    0x01A0, 0x01F0, 0x0200, 0x0201, 0x0202, 0x0203, 0x0211, 0x0212, 0x0215, 0x0221, 0x0250, 0x0251, 0x0252,
    0x0253, 0x0258, 0x0259, 0x025B, 0x0280, 0x0281, 0x0282, 0x0286, 0x0288, 0x0289, 0x028C, 0x02A0, 0x0301,
    0x0302, 0x0308, 0x0309, 0x0311, 0x0312, 0x0313, 0x0314, 0x0316, 0x0317, 0x031A, 0x031B, 0x031C, 0x031D,
    0x031E, 0x031F, 0x0320, 0x0321, 0x0322, 0x0323, 0x0324, 0x0325, 0x0326, 0x0327, 0x0328, 0x0329, 0x032A,
    0x032B, 0x032C, 0x032D, 0x032E, 0x032F, 0x0330, 0x0331, 0x0332, 0x0333, 0x0334, 0x0338, 0x033F, 0x0341,
    0x0342, 0x0343, 0x0344, 0x0347, 0x0348, 0x034C, 0x034E, 0x034F};
const std::vector<uint16_t> kElsa = {0x0C60};
// All ten ids also stand in kNvidia, so a pair such as 12D2:0020 can only be judged with its
// vendor; the two lists have to be kept apart.
const std::vector<uint16_t> kNvstbsgs = {0x0020, 0x0028, 0x0029, 0x002A, 0x002B,
                                         0x002C, 0x002D, 0x002E, 0x002F, 0x00A0};
const std::vector<uint16_t> kVarisys = {0x3503, 0x3505};

struct IdCase {
  uint16_t vendor;
  uint16_t device;
  bool supported;
};

// Googletest accepts only letters, digits and underscores in a parameter's name and wants it
// unique within an instantiation. 10DE:0020 becomes "10DE_0020", nine characters, well within the
// buffer.
std::string case_name(const IdCase& c)
{
  char name[32];
  snprintf(name, sizeof(name), "%04X_%04X", c.vendor, c.device);
  return name;
}

// Every listed id of each vendor, and each unlisted neighbour of one.
std::vector<IdCase> listed_and_neighbours()
{
  std::vector<IdCase> cases;
  for (auto [vendor, list] :
       {std::pair{0x10DE, &kNvidia}, {0x1048, &kElsa}, {0x12D2, &kNvstbsgs}, {0x1888, &kVarisys}}) {
    // Sets drop duplicates, which would otherwise give two cases the same name. 0x0043 and 0x0045
    // both propose 0x0044, for instance, and it is kept once.
    std::set<uint16_t> ids(list->begin(), list->end());
    std::set<uint16_t> neighbours;
    // A neighbour that is itself listed is skipped: 0x0041 adds nothing because 0x0040 and 0x0042
    // are in the list, while 0x0020 adds 0x001F and 0x0021. The lookup is in this vendor's list
    // alone.
    for (uint16_t id : ids)
      for (uint16_t n : {uint16_t(id - 1), uint16_t(id + 1)})
        if (!ids.count(n))
          neighbours.insert(n);
    for (uint16_t id : ids)
      cases.push_back({uint16_t(vendor), id, true});
    for (uint16_t id : neighbours)
      cases.push_back({uint16_t(vendor), id, false});
  }
  return cases;
}

// Vendor crossovers: an id counts only under the vendor that lists it.
const std::vector<IdCase> kCrossovers = {
    {0x12D2, 0x0020, true},                            // through the 0x12D2 list, not the NVIDIA one
    {0x12D2, 0x00A0, true},  {0x12D2, 0x0110, false},  // an NVIDIA id under another vendor
    {0x10DE, 0x0C60, false},                           // listed only for ELSA
    {0x1048, 0x0C61, false},                           // the walk passes every entry and ends
    {0x1048, 0x0020, false}, {0x10DE, 0x0044, false},  // between 0x0043 and 0x0045
    {0x10DE, 0x3503, false},                           // a Varisys id under NVIDIA
    {0x1888, 0x3504, false},                           // between the two Varisys ids
    {0x1888, 0x0110, false}, {0x0000, 0x0000, false},  // 0 ends the table and the lists
    {0x10DE, 0x0000, false}, {0x0000, 0x0020, false}, {0x8086, 0x7190, false},
};

class SupportedDevice : public SimTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(SupportedDevice, InitHardwareAnswersForOneDeviceOnTheBus)
{
  const IdCase& c = GetParam();
  load(machine({card(c.vendor, c.device, 1, 0)}));
  EXPECT_EQ(devices().init_hardware(), c.supported ? B_OK : B_ERROR);
  // Holds for both answers: an accepted device must leave as little behind as a refused one.
  EXPECT_EQ(held(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Listed, SupportedDevice, ::testing::ValuesIn(listed_and_neighbours()),
                         [](const auto& info) { return case_name(info.param); });
// Some pairs, such as 10DE:0044, are also among the generated neighbours. The separate
// instantiation prefix keeps their test names distinct.
INSTANTIATE_TEST_SUITE_P(Crossovers, SupportedDevice, ::testing::ValuesIn(kCrossovers),
                         [](const auto& info) { return case_name(info.param); });

// Every device id of a vendor put to the driver, one at a time on one card
// whose identity the test rewrites in its configuration space: init_hardware
// accepts exactly the vendor's list, and the lists have their sizes.
struct VendorCase {
  std::string name;
  uint16_t vendor;
  const std::vector<uint16_t>* listed;  // nullptr: a vendor the driver does not serve
  // The expected count is written out rather than taken from the list, so a list here and the
  // driver's table changing together still fails the test.
  size_t size;
};

class SupportedDeviceTable : public SimTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(SupportedDeviceTable, ListsHaveTheirSizes)
{
  const VendorCase& c = GetParam();
  load(machine({card(0x10DE, 0x0110, 1, 0)}));
  sim::PciFunction* card_function = nullptr;
  // The card is found by its slot, bus 1, device 0, function 0, so the test does not depend on its
  // index on the bus.
  for (size_t i = 0; i < kernel().pci().count(); i++)
    if (kernel().pci().nth(i)->slot() == sim::PciSlot{1, 0, 0})
      card_function = kernel().pci().nth(i);
  ASSERT_NE(card_function, nullptr);

  kernel().trace().set_enabled(false);  // 65536 questions
  std::vector<uint16_t> accepted;
  // The counter is wider than a device id because a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (uint32_t device = 0; device <= 0xFFFF; device++) {
    // The first configuration dword has the vendor in its low half and the device in its high
    // half: device 0x0322 of vendor 0x10DE is written as 0x032210DE.
    card_function->set_raw_dword(0, device << 16 | c.vendor);
    if (devices().init_hardware() == B_OK)
      accepted.push_back(static_cast<uint16_t>(device));
  }
  std::vector<uint16_t> listed = c.listed ? *c.listed : std::vector<uint16_t>{};
  // The sweep collects ids in ascending order, so the expected copy is sorted to match. A
  // duplicate in the list would fail the comparison, since each id is asked once.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(accepted, listed);
  EXPECT_EQ(accepted.size(), c.size);
  // One check after the loop covers the whole sweep, as anything a call failed to give back would
  // still be held here.
  EXPECT_EQ(held(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Vendors, SupportedDeviceTable,
                         ::testing::Values(VendorCase{"Nvidia", 0x10DE, &kNvidia, 177},
                                           VendorCase{"Elsa", 0x1048, &kElsa, 1},
                                           VendorCase{"Vendor12D2", 0x12D2, &kNvstbsgs, 10},
                                           VendorCase{"Varisys", 0x1888, &kVarisys, 2},
                                           VendorCase{"Intel", 0x8086, nullptr, 0},
                                           VendorCase{"NoVendor", 0x0000, nullptr, 0}),
                         [](const auto& info) { return info.param.name; });

// Five devices the driver does not serve, then two it does.
sim::MachineDesc supported_at_index_five()
{
  // Order gives the bus index. Index 3 has ELSA's device id under NVIDIA's vendor id and index 4
  // is one past ELSA's id, so a match on vendor or device alone would stop the walk before index
  // 5.
  return machine({other_device(0x8086, 0x7190, 0, 0), other_device(0x8086, 0x7110, 0, 7),
                  other_device(0x8086, 0x7111, 0, 8), other_device(0x10DE, 0x0C60, 0, 9),
                  other_device(0x1048, 0x0C61, 0, 10), card(0x10DE, 0x0322, 1, 0),
                  card(0x10DE, 0x0110, 2, 0)});
}

TEST_F(SimTest, InitHardwareStopsAtTheFirstSupportedDevice)
{
  load(supported_at_index_five());
  EXPECT_EQ(devices().init_hardware(), B_OK);
  // Index 6 is a supported card too, so the absence of a read "6" shows that the walk ended at the
  // match.
  EXPECT_EQ(nth_reads(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  // The modules are put back in the order they were taken, PCI first, and the exact comparison
  // fixes that order.
  EXPECT_EQ(calls({"get_module", "put_module"}),
            (std::vector<std::string>{
                "get_module(\"bus_managers/pci/v1\")", "get_module(\"bus_managers/isa/v1\")",
                "put_module(\"bus_managers/pci/v1\")", "put_module(\"bus_managers/isa/v1\")"}));
  EXPECT_EQ(held(), std::vector<std::string>{});
}

TEST_F(SimTest, InitHardwareWithoutSupportedDeviceReadsToTheEndOfTheBus)
{
  load(machine({other_device(0x8086, 0x7190, 0, 0), other_device(0x8086, 0x7110, 0, 7)}));
  EXPECT_EQ(devices().init_hardware(), B_ERROR);
  // The devices are at 0 and 1; the read of index 2 finds none and ends the walk.
  EXPECT_EQ(nth_reads(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(held(), std::vector<std::string>{});
}

TEST_F(SimTest, InitHardwareWithNoDeviceAtIndexZero)
{
  load(machine({card(0x10DE, 0x0110, 1, 0)}));
  // The card present is a supported one, so the refusal comes from the failed first read alone.
  // The walk does not go on to index 1 after it.
  kernel().inject().fail_nth("pci.get_nth_pci_info", 1, B_ERROR);
  EXPECT_EQ(devices().init_hardware(), B_ERROR);
  EXPECT_EQ(nth_reads(), std::vector<std::string>{"0"});
  EXPECT_EQ(held(), std::vector<std::string>{});
}

struct ModuleCase {
  std::string name;
  std::string absent;
  // The complete sequence of gets and puts, in order. A get that fails has no put, so without ISA
  // only the PCI module is returned, and without PCI the ISA module is never requested.
  std::vector<std::string> module_calls;
};

class InitHardwareModules : public SimTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(InitHardwareModules, RefusesAndHoldsNothing)
{
  sim::KernelOptions options;
  options.absent_modules = {GetParam().absent};
  load(machine({card(0x10DE, 0x0110, 1, 0)}), options);
  EXPECT_EQ(devices().init_hardware(), B_ERROR);
  EXPECT_EQ(calls({"get_module", "put_module"}), GetParam().module_calls);
  EXPECT_EQ(nth_reads(), std::vector<std::string>{}) << "the bus is not read";
  EXPECT_EQ(held(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Absent, InitHardwareModules,
    ::testing::Values(ModuleCase{"Pci", "bus_managers/pci/v1", {"get_module(\"bus_managers/pci/v1\")"}},
                      ModuleCase{"Isa",
                                 "bus_managers/isa/v1",
                                 {"get_module(\"bus_managers/pci/v1\")",
                                  "get_module(\"bus_managers/isa/v1\")",
                                  "put_module(\"bus_managers/pci/v1\")"}}),
    [](const auto& info) { return info.param.name; });

// init_hardware leaves no driver record and no heap block: init_driver after it starts clean.
TEST_F(SimTest, InitHardwareLeavesNoStateForInitDriver)
{
  load(supported_at_index_five());
  EXPECT_EQ(devices().init_hardware(), B_OK);
  // Both this and the heap count must be checked before init_driver runs, which may set up state
  // of its own.
  EXPECT_EQ(*driver_global<void*>("pd"), nullptr);
  EXPECT_EQ(kernel().heap().live_blocks(), 0u);
  EXPECT_EQ(devices().init_driver(), B_OK);
  // Both supported cards are published, although init_hardware stopped at the first. The name's
  // last part is bus, device and function in hex, so the card on bus 2 ends in 020000.
  EXPECT_EQ(devices().publish(),
            (std::vector<std::string>{"graphics/10DE_0322_010000", "graphics/10DE_0110_020000"}));
}

}  // namespace
}  // namespace zelk_test
