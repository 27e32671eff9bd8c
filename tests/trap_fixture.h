// A machine with NVIDIA cards and the test driver that maps their register
// apertures (base register 0) and touches them as a driver does.
#pragma once

#include "sim_fixture.h"

namespace zelk_test {

class TrappedCard : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    cards_ = {card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0322, 2, 0)};
  }

  // Boots the machine with the cards as they stand, loads the test driver
  // and maps the first card's registers.
  void start_cards()
  {
    boot(machine(cards_));
    sim::Status loaded = devices().load(ZELK_MMIO_DRIVER);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_GE(map(0), 0);
  }

  area_id map(int index) { return call<area_id>("mmio_map", index, bar(index, 0), 0x01000000u); }

  template <class R, class... A>
  R call(const char* name, A... args)
  {
    auto* f = reinterpret_cast<R (*)(A...)>(devices().image()->symbol(name));
    if (f == nullptr) {
      ADD_FAILURE() << "the test driver has no " << name;
      return R();
    }
    return f(args...);
  }

  uint32_t bar(int index, int reg) const { return cards_[index].bars[reg].address; }
  sim::NvRegisters& registers(int index = 0) { return *sim::card_registers(kernel(), cards_[index].slot); }

  // The model's accesses, as text, and forgotten.
  std::vector<std::string> accesses(int index = 0)
  {
    std::vector<std::string> out;
    for (const auto& a : registers(index).take_accesses())
      out.push_back(sim::to_string(a));
    return out;
  }

  std::vector<sim::PciDeviceDesc> cards_;
};

}  // namespace zelk_test
