// The simulated kernel reports what a real kernel would refuse or panic on,
// as faults, from a driver that misbehaves on purpose.

#include <fstream>
#include <functional>

#include "sim_fixture.h"

namespace zelk_test {
namespace {

// Fixture that boots a default machine and loads the driver named by ZELK_ROGUE_DRIVER into it.
// Tests provoke the driver through symbols looked up by name in its image, then compare the faults
// the kernel recorded. Taking the faults also clears them, so each check sees only what happened
// since the last one.
class Rogue : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    boot(machine({}));
    // Both the home directory and the settings file are put in place before the driver is loaded;
    // the leak test expects it to end up holding /boot/home/rogue.txt and rogue.settings.
    std::filesystem::create_directories(boot_dir() / "home");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the load below.
    std::ofstream(settings_dir() / "rogue.settings") << "key value\n";
    sim::Status loaded = devices().load(ZELK_ROGUE_DRIVER);
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  // Runs an argument-free entry of the driver. It returns void because ASSERT_NE needs that; a
  // missing symbol fails the test but returns only from this helper, so the caller carries on.
  void call(const char* name)
  {
    auto* f = reinterpret_cast<void (*)()>(devices().image()->symbol(name));
    ASSERT_NE(f, nullptr) << name;
    f();
  }
  // Installs one of the driver's interrupt handlers on irq and returns the driver's status, so
  // callers assert B_OK themselves. The name must resolve to a function of exactly this signature.
  status_t install(const char* name, int32_t irq)
  {
    auto* f = reinterpret_cast<status_t (*)(int32_t)>(devices().image()->symbol(name));
    return f(irq);
  }
  // T may be a data type or a function type: global<int32_t> points at a variable, while
  // global<void(status_t)> yields a function pointer that can be called directly. The cast is
  // unchecked, so T must match the driver's definition.
  template <class T>
  T* global(const char* name)
  {
    return reinterpret_cast<T*>(devices().image()->symbol(name));
  }
  // Drains the recorded faults and flattens each to "kind: message", in the order reported.
  std::vector<std::string> fault_kinds()
  {
    std::vector<std::string> kinds;
    for (const auto& f : take_faults())
      kinds.push_back(f.kind + ": " + f.message);
    return kinds;
  }
};

struct MisuseCase {
  // Symbol to call, and also the test's name suffix, so it must be unique and hold only letters,
  // digits and underscores.
  std::string entry;
  // The whole "kind: message" text, as fault_kinds builds it.
  std::string fault;
};

class Misuse : public Rogue, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(Misuse, IsReportedAsAFault)
{
  call(GetParam().entry.c_str());
  // Comparing whole vectors demands exactly one fault: a missing, repeated or additional one fails
  // too.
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
  // The handler runs within raise, so its fault is already recorded on return. The handler still
  // completes and its answer comes back despite the fault.
  EXPECT_EQ(kernel().interrupts().raise(9), B_HANDLED_INTERRUPT);
  auto faults = fault_kinds();
  ASSERT_EQ(faults.size(), 1u);
  // rfind with position 0 can match only at the start, making this a prefix test; the call's
  // arguments after the parenthesis are left open.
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
  // Clears the fault from removing the handler that this test never installed, as in the test
  // above.
  take_faults();
}

TEST_F(Rogue, EverythingHeldAfterUninitDriverIsALeak)
{
  ASSERT_EQ(devices().init_driver(), B_OK);
  // Installed on top of what init_driver acquired, so that the irq 9 handler is among the things
  // left held.
  ASSERT_EQ(install("rogue_install_blocking_handler", 9), B_OK);
  devices().uninit_driver();
  std::vector<std::string> leaks;
  for (const auto& f : take_faults()) {
    EXPECT_EQ(f.kind, "leak");
    leaks.push_back(f.message);
  }
  // Sorting makes the check independent of the order of reporting. The expected list must
  // therefore stay in sorted order when an entry is added.
  std::sort(leaks.begin(), leaks.end());
  EXPECT_EQ(leaks, (std::vector<std::string>{
                       "area \"rogue area\" still held by the add-on after uninit_driver",
                       "file \"/boot/home/rogue.txt\" still held by the add-on after uninit_driver",
                       "heap block \"64 bytes\" still held by the add-on after uninit_driver",
                       "interrupt handler \"irq 9\" still held by the add-on after uninit_driver",
                       "module \"bus_managers/pci/v1\" still held by the add-on after uninit_driver",
                       "semaphore \"handler sem\" still held by the add-on after uninit_driver",
                       "semaphore \"rogue sem\" still held by the add-on after uninit_driver",
                       "settings handle \"rogue.settings\" still held by the add-on after uninit_driver",
                   }));
}

// init_hardware may be called on its own and holds nothing when it returns,
// whether it found a card or not.
class HeldAfterInitHardware : public Rogue, public ::testing::WithParamInterface<status_t> {};

TEST_P(HeldAfterInitHardware, IsALeakWhateverItAnswered)
{
  // Sets the status the driver's init_hardware will return, so this has to come before the call.
  global<void(status_t)>("rogue_answer_init_hardware")(GetParam());
  EXPECT_EQ(devices().init_hardware(), GetParam());
  // fault_kinds keeps the kind, hence the "leak: " prefix on these strings, which the
  // uninit_driver test checks separately.
  std::vector<std::string> leaks = fault_kinds();
  std::sort(leaks.begin(), leaks.end());
  EXPECT_EQ(leaks, (std::vector<std::string>{
                       "leak: heap block \"16 bytes\" still held by the add-on after init_hardware",
                       "leak: module \"bus_managers/isa/v1\" still held by the add-on after init_hardware",
                       "leak: semaphore \"hardware sem\" still held by the add-on after init_hardware",
                   }));
}

INSTANTIATE_TEST_SUITE_P(Answers, HeldAfterInitHardware, ::testing::Values(B_OK, B_ERROR, B_NO_MEMORY),
                         [](const auto& info) {
                           // Every value other than B_OK and B_ERROR is named NoMemory, so a
                           // fourth status needs its own branch or the test names collide.
                           return info.param == B_OK      ? std::string("Found")
                                  : info.param == B_ERROR ? std::string("NotFound")
                                                          : std::string("NoMemory");
                         });

// Asked while the driver runs, only what init_hardware itself kept counts.
TEST_F(Rogue, InitHardwareWhileTheDriverRunsReportsOnlyItsOwnLeaks)
{
  // The driver now holds its own area, files and semaphores; none of them may show up in the list
  // below.
  ASSERT_EQ(devices().init_driver(), B_OK);
  EXPECT_EQ(devices().init_hardware(), B_OK);
  std::vector<std::string> leaks = fault_kinds();
  std::sort(leaks.begin(), leaks.end());
  EXPECT_EQ(leaks, (std::vector<std::string>{
                       "leak: heap block \"16 bytes\" still held by the add-on after init_hardware",
                       "leak: module \"bus_managers/isa/v1\" still held by the add-on after init_hardware",
                       "leak: semaphore \"hardware sem\" still held by the add-on after init_hardware",
                   }));
  devices().uninit_driver();
  take_faults();  // and everything is held after uninit_driver
}

// One copy inside the driver's buffer, with to and from as byte offsets. The ranges overlap when
// the offsets differ by less than size: to 7, from 0, size 8 writes bytes 7 to 14 and reads 0 to
// 7, sharing byte 7, whereas to 8 shares none. A size of 0 overlaps nothing, even at equal
// offsets.
struct CopyCase {
  std::string name;
  uint32_t to, from;
  size_t size;
  bool overlaps;
};

class KernelMemcpy : public Rogue, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(KernelMemcpy, ReportsACopyOverItself)
{
  const CopyCase& c = GetParam();
  global<void(uint32_t, uint32_t, size_t)>("rogue_copy_within")(c.to, c.from, c.size);
  std::vector<std::string> kinds;
  for (const auto& f : take_faults())
    kinds.push_back(f.kind);
  EXPECT_EQ(kinds, c.overlaps ? std::vector<std::string>{"overlapping memcpy"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, KernelMemcpy,
    ::testing::Values(CopyCase{"Forwards", 4, 0, 8, true}, CopyCase{"Backwards", 0, 4, 8, true},
                      CopyCase{"OntoItself", 8, 8, 8, true}, CopyCase{"OneByteShared", 7, 0, 8, true},
                      CopyCase{"Adjacent", 8, 0, 8, false}, CopyCase{"AdjacentBelow", 0, 8, 8, false},
                      CopyCase{"Apart", 32, 0, 8, false}, CopyCase{"NothingOntoItself", 8, 8, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Rogue, AnOverlappingMemcpyIsReportedWithItsArguments)
{
  auto* copy = global<void(uint32_t, uint32_t, size_t)>("rogue_copy_within");
  // The fault prints absolute addresses, so the expected text has to be built from where the
  // buffer really lies.
  const auto* buffer = static_cast<const char*>(devices().debug_address("copy_buffer"));
  ASSERT_NE(buffer, nullptr);
  // Writes bytes 2 to 17 from bytes 0 to 15; the size of 16 appears in the fault as 0x10.
  copy(2, 0, 16);
  char expected[64];
  std::snprintf(expected, sizeof(expected), "overlapping memcpy: memcpy(%p, %p, 0x10)",
                (const void*)(buffer + 2), (const void*)buffer);
  EXPECT_EQ(fault_kinds(), std::vector<std::string>{expected});
}

// After uninit_driver the kernel unloads the driver and calls none of it
// again: an entry point asked for then is the kernel's own fault, answered
// without reaching the add-on, as is one asked for with no driver loaded.
struct LateCall {
  // Entry point as the fault message spells it, used for the test name as well.
  std::string entry;
  std::function<bool(sim::DeviceManager&)> refused;  // the answer that does not come from the add-on
};

// Takes the driver through init_driver and uninit_driver, clears the resulting leaks and notes the
// driver's own entry counter, so that each test starts clean with the driver finished but its
// image still loaded.
class LateCalls : public Rogue, public ::testing::WithParamInterface<LateCall> {
 protected:
  void SetUp() override
  {
    Rogue::SetUp();
    ASSERT_EQ(devices().init_driver(), B_OK);
    devices().uninit_driver();
    take_faults();  // the rogue's leaks
    // Read after uninit_driver, so the legitimate calls made so far are not counted.
    entries_before_ = *global<int32_t>("rogue_entries");
  }
  // Reads a variable inside the driver's image, so it is usable only until unload.
  int32_t entries_since() { return *global<int32_t>("rogue_entries") - entries_before_; }
  int32_t entries_before_ = 0;
};

TEST_P(LateCalls, AfterUninitDriverAreAFaultAndNeverReachTheAddon)
{
  EXPECT_TRUE(GetParam().refused(devices()));
  EXPECT_EQ(fault_kinds(), std::vector<std::string>{"driver call after uninit_driver: " + GetParam().entry});
  // The refusal alone could have come from the driver too; an unchanged counter shows it was not
  // entered.
  EXPECT_EQ(entries_since(), 0);
}

TEST_P(LateCalls, AfterTheUnloadAreAFaultNotACrash)
{
  // With the image gone the fault text changes, and the entry counter can no longer be read, so
  // only the answer and the fault are checked.
  devices().unload();
  EXPECT_TRUE(GetParam().refused(devices()));
  EXPECT_EQ(fault_kinds(),
            std::vector<std::string>{"driver call with no driver loaded: " + GetParam().entry});
}

// Each lambda makes the call and returns true for the empty answer of its kind: no published
// names, a null device or B_ERROR.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, LateCalls,
    ::testing::Values(
        LateCall{"publish_devices", [](sim::DeviceManager& d) { return d.publish().empty(); }},
        LateCall{"find_device",
                 [](sim::DeviceManager& d) { return d.find_device("graphics/anything") == nullptr; }},
        LateCall{"init_hardware", [](sim::DeviceManager& d) { return d.init_hardware() == B_ERROR; }},
        LateCall{"init_driver", [](sim::DeviceManager& d) { return d.init_driver() == B_ERROR; }}),
    [](const auto& info) { return info.param.entry; });

}  // namespace
}  // namespace zelk_test
