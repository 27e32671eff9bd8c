// The simulated kernel reports what a real kernel would refuse or panic on,
// as faults, from a driver that misbehaves on purpose.

#include <fstream>

#include "sim_fixture.h"

namespace zelk_test {
namespace {

class Rogue : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    boot(machine({}));
    std::filesystem::create_directories(boot_dir() / "home");
    std::ofstream(settings_dir() / "rogue.settings") << "key value\n";
    std::string error;
    ASSERT_TRUE(devices().load(ZELK_ROGUE_DRIVER, &error)) << error;
  }
  void call(const char* name)
  {
    auto* f = reinterpret_cast<void (*)()>(devices().image()->symbol(name));
    ASSERT_NE(f, nullptr) << name;
    f();
  }
  status_t install(const char* name, int32_t irq)
  {
    auto* f = reinterpret_cast<status_t (*)(int32_t)>(devices().image()->symbol(name));
    return f(irq);
  }
  std::vector<std::string> fault_kinds()
  {
    std::vector<std::string> kinds;
    for (const auto& f : take_faults())
      kinds.push_back(f.kind + ": " + f.message);
    return kinds;
  }
};

struct MisuseCase {
  std::string entry;
  std::string fault;
};

class Misuse : public Rogue, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(Misuse, IsReportedAsAFault)
{
  call(GetParam().entry.c_str());
  EXPECT_EQ(fault_kinds(), std::vector<std::string>{GetParam().fault});
}

// A benchmark runs with the trace off; its faults still name the call whole.
TEST_P(Misuse, NamesTheCallsArgumentsWithTheTraceOff)
{
  kernel().trace().set_enabled(false);
  call(GetParam().entry.c_str());
  EXPECT_EQ(fault_kinds(), std::vector<std::string>{GetParam().fault});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Misuse,
    ::testing::Values(MisuseCase{"rogue_delete_unknown_area", "unknown area: delete_area(424242)"},
                      MisuseCase{"rogue_delete_unknown_sem", "unknown semaphore: delete_sem(424242)"},
                      MisuseCase{"rogue_release_unknown_sem", "unknown semaphore: release_sem(424242)"},
                      MisuseCase{"rogue_put_unheld_module",
                                 "put_module without get_module: put_module(\"bus_managers/isa/v1\")"},
                      MisuseCase{"rogue_close_unknown_file", "close of a descriptor not open: close(999)"}),
    [](const auto& info) { return info.param.entry; });

TEST_F(Rogue, FreeOfABlockTheHeapDidNotGiveOut)
{
  call("rogue_free_foreign_block");
  auto faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, "free of a block the heap did not allocate");
}

TEST_F(Rogue, BlockingCallInInterruptContext)
{
  ASSERT_EQ(install("rogue_install_blocking_handler", 9), B_OK);
  EXPECT_EQ(kernel().interrupts().raise(9), B_HANDLED_INTERRUPT);
  auto faults = fault_kinds();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].rfind("blocking call in interrupt context: acquire_sem(", 0), 0u) << faults[0];
  call("rogue_remove_handlers");
  take_faults();  // the second remove finds nothing to remove
}

TEST_F(Rogue, ReschedulingReleaseInInterruptContext)
{
  ASSERT_EQ(install("rogue_install_rescheduling_handler", 9), B_OK);
  kernel().interrupts().raise(9);
  auto faults = fault_kinds();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].rfind("rescheduling call in interrupt context: release_sem(", 0), 0u) << faults[0];
  call("rogue_remove_handlers");
  take_faults();
}

TEST_F(Rogue, EverythingHeldAfterUninitDriverIsALeak)
{
  ASSERT_EQ(devices().init_driver(), B_OK);
  ASSERT_EQ(install("rogue_install_blocking_handler", 9), B_OK);
  devices().uninit_driver();
  std::vector<std::string> leaks;
  for (const auto& f : take_faults()) {
    EXPECT_EQ(f.kind, "leak");
    leaks.push_back(f.message);
  }
  std::sort(leaks.begin(), leaks.end());
  EXPECT_EQ(leaks, (std::vector<std::string>{
                       "area \"rogue area\" still held by the add-on",
                       "file \"/boot/home/rogue.txt\" still held by the add-on",
                       "heap block \"64 bytes\" still held by the add-on",
                       "interrupt handler \"irq 9\" still held by the add-on",
                       "module \"bus_managers/pci/v1\" still held by the add-on",
                       "semaphore \"handler sem\" still held by the add-on",
                       "semaphore \"rogue sem\" still held by the add-on",
                       "settings handle \"rogue.settings\" still held by the add-on",
                   }));
}

}  // namespace
}  // namespace zelk_test
