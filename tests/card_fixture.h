// A card opened from a user team, as its accelerant opens it: the team, its
// descriptor, and its clone of the card's shared block.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/shared_block.h"
#include "sim/pci/pci_bus.h"
#include "sim_fixture.h"

namespace zelk_test {

// A card with an expansion ROM of size bytes at a free address.
inline sim::PciDeviceDesc card_with_rom(uint16_t vendor, uint16_t device, uint8_t bus,
                                        uint32_t size = 64u << 10)
{
  sim::PciDeviceDesc d = card(vendor, device, bus, 0);
  d.rom = {0xE0000000u + bus * 0x01000000u, size, {}};
  return d;
}

class CardTest : public SimTest {
 protected:
  void TearDown() override
  {
    team_.reset();
    SimTest::TearDown();
  }

  // Starts the driver on the machine and makes the accelerant's team.
  void start_cards(std::vector<sim::PciDeviceDesc> cards, sim::KernelOptions options = {})
  {
    team_.reset();
    start(machine(std::move(cards)), std::move(options));
    team_.emplace(kernel(), devices(), "accelerant");
  }

  sim::UserTeam& team() { return *team_; }

  int open_card(const std::string& path) { return team().open(path); }

  // The kernel's record of the add-on's area of that name, if it has one.
  std::optional<sim::AreaInfo> kernel_area(const std::string& name)
  {
    for (const auto& a : kernel().areas().all())
      if (a.name == name && a.team == sim::kKernelTeam)
        return a;
    return std::nullopt;
  }

  // The team's clone of the card's shared block.
  shared_block* clone_block(const std::string& key)
  {
    auto area = kernel_area(key + " shared");
    EXPECT_TRUE(area) << "no shared block for " << key;
    if (!area)
      return nullptr;
    void* address = nullptr;
    area_id clone = team().clone_area("accelerant's block", &address, B_ANY_ADDRESS,
                                      B_READ_AREA | B_WRITE_AREA, area->id);
    EXPECT_GE(clone, 0);
    return clone >= 0 ? static_cast<shared_block*>(address) : nullptr;
  }

  sim::PciFunction& function(sim::PciSlot slot) { return *kernel().pci().find(slot); }

 private:
  std::optional<sim::UserTeam> team_;
};

}  // namespace zelk_test
