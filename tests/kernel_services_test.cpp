// The simulated kernel's services, called through the same export table the
// driver's imports are bound to: semaphore semantics, areas over physical
// memory, fault injection, modules, files below /boot, settings files.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "platform/kernel_calls.h"
#include "sim/kernel/call_format.h"
#include "sim/kernel/objects.h"
#include "sim/kernel/semaphores.h"
#include "sim/kernel/status_names.h"
#include "sim/pci/pci_bus.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

class Services : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    boot(machine({card(0x10DE, 0x0110, 1, 0)}));
  }
};

// ---- Semaphores ------------------------------------------------------------

TEST_F(Services, SemaphoreCountGoesBelowZeroByTheNumberOfWaiters)
{
  auto create_sem = kcall<sem_id(int32_t, const char*)>("create_sem");
  auto release_sem_etc = kcall<status_t(sem_id, int32_t, uint32_t)>("release_sem_etc");
  auto get_sem_count = kcall<status_t(sem_id, int32_t*)>("get_sem_count");
  auto delete_sem = kcall<status_t(sem_id)>("delete_sem");

  auto set_sem_owner = kcall<status_t(sem_id, team_id)>("set_sem_owner");

  sem_id sem = create_sem(0, "vblank");
  ASSERT_GE(sem, 0);
  sim::UserTeam app(kernel(), devices(), "app");
  // A user team waits only on a semaphore the kernel handed to it.
  ASSERT_EQ(set_sem_owner(sem, app.id()), B_OK);
  std::vector<status_t> results(3, 1);
  std::vector<std::thread> waiters;
  // One at a time, so that they queue in this order.
  for (int i = 0; i < 3; i++) {
    waiters.push_back(app.spawn("waiter", [&, i] { results[i] = app.acquire_sem(sem); }));
    ASSERT_TRUE(kernel().semaphores().wait_for_waiters(sem, i + 1));
  }
  int32_t count = 0;
  EXPECT_EQ(get_sem_count(sem, &count), B_OK);
  EXPECT_EQ(count, -3);

  // Wake exactly the two that waited first; the third goes on waiting.
  EXPECT_EQ(release_sem_etc(sem, 2, B_DO_NOT_RESCHEDULE), B_OK);
  waiters[0].join();
  waiters[1].join();
  EXPECT_EQ(get_sem_count(sem, &count), B_OK);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(kernel().semaphores().info(sem)->waiters, 1);

  // Deleting the semaphore wakes the last waiter with an error.
  EXPECT_EQ(delete_sem(sem), B_OK);
  waiters[2].join();
  EXPECT_EQ(results, (std::vector<status_t>{B_OK, B_OK, B_BAD_SEM_ID}));
}

TEST_F(Services, AcquireWithTimeoutGivesBackItsUnit)
{
  sim::UserTeam app(kernel(), devices(), "app");
  sem_id sem = kernel().semaphores().create(0, "s", app.id());
  EXPECT_EQ(app.acquire_sem_etc(sem, 1, 0), B_WOULD_BLOCK);
  EXPECT_EQ(app.acquire_sem_etc(sem, 1, 1000), B_TIMED_OUT);
  EXPECT_EQ(kernel().semaphores().info(sem)->count, 0);
  kernel().semaphores().release(sem, 1);
  EXPECT_EQ(app.acquire_sem_etc(sem, 1, 0), B_OK);
  kernel().semaphores().remove(sem);
}

// Waits that time out while releases grant the queue, now whole, now a unit
// at a time: a wait is granted or times out, never both nor neither, so
// every unit released is either taken by a wait that answered B_OK or
// still in the count, and no wait answers B_OK before its units were
// released. Many waiters, so that the last of a whole queue's wakes come
// late, while their timeouts run out.
TEST_F(Services, TimedOutWaitsRacingReleasesLoseNoUnit)
{
  sim::Semaphores& sems = kernel().semaphores();
  sem_id sem = sems.create(0, "racing", sim::kKernelTeam);
  ASSERT_GE(sem, 0);
  constexpr int kWaiters = 40;
  constexpr int kWaits = 200;
  std::atomic<int64_t> taken{0};
  std::atomic<int64_t> released{0};  // counted before each release
  std::atomic<int> early{0};         // waits that answered B_OK before their units were released
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++)
    waiters.emplace_back([&, i] {
      const int32_t units = i % 3 == 0 ? 2 : 1;
      for (int n = 0; n < kWaits; n++)
        if (sems.acquire(sem, units, 1 + (n * 7 + i * 13) % 100) == B_OK)
          if ((taken += units) > released.load())
            early++;
      done++;
    });
  for (int round = 0; done.load() < kWaiters; round++) {
    int32_t count = 0;
    ASSERT_EQ(sems.get_count(sem, &count), B_OK);
    const int32_t units = round % 4 != 0 && count < 0 ? -count : 1;  // the whole queue, or a unit
    released += units;
    ASSERT_EQ(sems.release(sem, units), B_OK);
    std::this_thread::yield();
  }
  for (auto& t : waiters)
    t.join();
  int32_t count = 0;
  ASSERT_EQ(sems.get_count(sem, &count), B_OK);
  EXPECT_EQ(sems.info(sem)->waiters, 0);
  EXPECT_EQ(count, released.load() - taken.load());
  EXPECT_EQ(early.load(), 0);
  EXPECT_GT(taken.load(), 0);
  sems.remove(sem);
}

TEST_F(Services, ATeamsSemaphoresGoWhenItEnds)
{
  auto create_sem = kcall<sem_id(int32_t, const char*)>("create_sem");
  auto set_sem_owner = kcall<status_t(sem_id, team_id)>("set_sem_owner");
  auto app = std::make_unique<sim::UserTeam>(kernel(), devices(), "app");
  sem_id sem = create_sem(0, "graphics/10DE_0110_010000");
  EXPECT_EQ(set_sem_owner(sem, app->id()), B_OK);
  EXPECT_EQ(set_sem_owner(sem, 9999), B_BAD_TEAM_ID);
  EXPECT_EQ(held(), std::vector<std::string>{}) << "the semaphore is the team's now";
  app.reset();
  EXPECT_FALSE(kernel().semaphores().exists(sem));
}

// ---- Areas -----------------------------------------------------------------

TEST_F(Services, TwoMappingsOfOnePhysicalRangeAlias)
{
  auto create_area = kcall<area_id(const char*, void**, uint32_t, size_t, uint32_t, uint32_t)>("create_area");
  auto get_memory_map = kcall<status_t(const void*, size_t, physical_entry*, int32_t)>("get_memory_map");
  auto map_physical_memory =
      kcall<area_id(const char*, void*, size_t, uint32_t, uint32_t, void**)>("map_physical_memory");
  auto delete_area = kcall<status_t(area_id)>("delete_area");

  void* buffer = nullptr;
  area_id raw =
      create_area("ZELK DMA cmd buffer", &buffer, B_ANY_KERNEL_ADDRESS, 0x200000, B_CONTIGUOUS, 0x103);
  ASSERT_GE(raw, 0);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[0x1FFFFF], 0) << "new memory reads as zero";
  physical_entry entry{};
  ASSERT_EQ(get_memory_map(buffer, 4096, &entry, 1), B_OK);

  void* window = nullptr;
  area_id mapped = map_physical_memory("window", reinterpret_cast<void*>(entry.address + 0x1000), 0x1000,
                                       B_ANY_KERNEL_BLOCK_ADDRESS | B_MTR_WC, 3, &window);
  ASSERT_GE(mapped, 0);
  static_cast<uint32_t*>(window)[1] = 0xCAFEF00D;
  EXPECT_EQ(static_cast<uint32_t*>(buffer)[0x1000 / 4 + 1], 0xCAFEF00Du);

  auto info = kernel().areas().find_by_name("ZELK DMA cmd buffer");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 0x200000u);
  EXPECT_EQ(info->lock, B_CONTIGUOUS);
  EXPECT_EQ(info->address_spec, B_ANY_KERNEL_ADDRESS);
  EXPECT_EQ(info->protection, 0x103u);
  EXPECT_EQ(kernel().areas().find_by_name("window")->address_spec, B_ANY_KERNEL_BLOCK_ADDRESS | B_MTR_WC);

  EXPECT_EQ(delete_area(mapped), B_OK);
  EXPECT_EQ(delete_area(raw), B_OK);
}

TEST_F(Services, AUserTeamClonesOnlyCloneableKernelAreas)
{
  auto create_area = kcall<area_id(const char*, void**, uint32_t, size_t, uint32_t, uint32_t)>("create_area");
  void* shared = nullptr;
  void* secret = nullptr;
  area_id open_area =
      create_area("shared", &shared, B_ANY_KERNEL_ADDRESS, 0x11000, B_FULL_LOCK, B_USER_CLONEABLE_AREA);
  area_id closed_area =
      create_area("secret", &secret, B_ANY_KERNEL_ADDRESS, 4096, B_FULL_LOCK, B_READ_AREA | B_WRITE_AREA);
  sim::UserTeam app(kernel(), devices(), "app");
  void* clone = nullptr;
  area_id cloned = app.clone_area("clone", &clone, B_ANY_ADDRESS, B_READ_AREA | B_WRITE_AREA, open_area);
  ASSERT_GE(cloned, 0);
  static_cast<char*>(shared)[0x10FFF] = 'z';
  EXPECT_EQ(static_cast<char*>(clone)[0x10FFF], 'z');
  EXPECT_EQ(app.clone_area("clone", &clone, B_ANY_ADDRESS, B_READ_AREA, closed_area), B_NOT_ALLOWED);
  EXPECT_EQ(app.delete_area(open_area), B_BAD_VALUE) << "a team deletes only its own areas";
  app.end();
  EXPECT_FALSE(kernel().areas().info(cloned)) << "a team's areas go when it ends";
  kernel().areas().remove(open_area);
  kernel().areas().remove(closed_area);
}

// Freed RAM reads as zero when it is handed out again, however its pages
// were written: through the area, through a clone alone, some pages and not
// others, or through a writable clone of a read-only area. Each round gets
// the same physical pages back.
TEST_F(Services, FreedRamReadsZeroWhenHandedOutAgain)
{
  auto create_area = kcall<area_id(const char*, void**, uint32_t, size_t, uint32_t, uint32_t)>("create_area");
  auto get_memory_map = kcall<status_t(const void*, size_t, physical_entry*, int32_t)>("get_memory_map");
  auto delete_area = kcall<status_t(area_id)>("delete_area");
  constexpr size_t kSize = 0x11000;
  constexpr size_t kPages = kSize / 4096;
  enum class Writer { area, clone, odd_pages, read_only_area };
  phys_addr_t first = 0;
  int round = 0;
  for (Writer writer : {Writer::area, Writer::clone, Writer::odd_pages, Writer::area, Writer::read_only_area,
                        Writer::clone}) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t protection = writer == Writer::read_only_area ? B_READ_AREA : B_READ_AREA | B_WRITE_AREA;
    void* address = nullptr;
    area_id id = create_area("block", &address, B_ANY_KERNEL_ADDRESS, kSize, B_FULL_LOCK, protection);
    ASSERT_GE(id, 0);
    physical_entry entry{};
    ASSERT_EQ(get_memory_map(address, 4096, &entry, 1), B_OK);
    if (round++ == 0)
      first = entry.address;
    ASSERT_EQ(entry.address, first) << "another range: the round tells nothing";
    const auto* bytes = static_cast<const volatile uint8_t*>(address);
    for (size_t at = 0; at < kSize; at++)
      ASSERT_EQ(bytes[at], 0) << "at offset " << at;

    void* copy = nullptr;
    area_id clone = -1;
    if (writer == Writer::clone || writer == Writer::read_only_area) {
      clone = kernel().areas().clone("writer", &copy, B_ANY_KERNEL_ADDRESS, B_READ_AREA | B_WRITE_AREA, id,
                                     sim::kKernelTeam);
      ASSERT_GE(clone, 0);
    }
    auto* target = static_cast<uint8_t*>(clone >= 0 ? copy : address);
    for (size_t page = 0; page < kPages; page++)
      if (writer != Writer::odd_pages || page % 2 == 1)
        std::memset(target + page * 4096, 0xA5 + int(page), 4096);
    EXPECT_EQ(bytes[kSize - 1], writer == Writer::odd_pages ? 0 : uint8_t(0xA5 + kPages - 1));
    if (clone >= 0)
      EXPECT_EQ(delete_area(clone), B_OK);
    EXPECT_EQ(delete_area(id), B_OK);
  }
}

using ServicesDeathTest = Services;

// A deleted area's memory is gone from its address: a store there is a
// crash, as one to an address nothing maps, whether the area took RAM or
// mapped a device's memory.
TEST_F(ServicesDeathTest, AStoreIntoADeletedAreaIsACrash)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto create_area = kcall<area_id(const char*, void**, uint32_t, size_t, uint32_t, uint32_t)>("create_area");
  auto delete_area = kcall<status_t(area_id)>("delete_area");
  void* watched = nullptr;  // a read-only area: the fault handler is in place
  area_id read_only =
      create_area("read-only", &watched, B_ANY_KERNEL_ADDRESS, 4096, B_FULL_LOCK, B_READ_AREA);
  ASSERT_GE(read_only, 0);
  void* address = nullptr;
  area_id id =
      create_area("block", &address, B_ANY_KERNEL_ADDRESS, 0x11000, B_FULL_LOCK, B_READ_AREA | B_WRITE_AREA);
  ASSERT_GE(id, 0);
  auto* bytes = static_cast<volatile uint8_t*>(address);
  bytes[0x10] = 1;
  ASSERT_EQ(delete_area(id), B_OK);
  EXPECT_DEATH(bytes[0x10] = 2, "zelk sim: segmentation fault: access to .* in no trapped range");
  EXPECT_DEATH((void)bytes[0x10], "zelk sim: segmentation fault: access to .* in no trapped range");

  // The same for a mapping of device memory: the card's framebuffer.
  auto map_physical_memory =
      kcall<area_id(const char*, void*, size_t, uint32_t, uint32_t, void**)>("map_physical_memory");
  const auto& bar1 = kernel().pci().nth(1)->description().bars[1];
  void* fb = nullptr;
  area_id mapped = map_physical_memory("framebuffer", reinterpret_cast<void*>(uintptr_t(bar1.address)),
                                       bar1.size, B_ANY_KERNEL_ADDRESS, B_READ_AREA | B_WRITE_AREA, &fb);
  ASSERT_GE(mapped, 0);
  auto* pixels = static_cast<volatile uint32_t*>(fb);
  pixels[7] = 0x00FF00FF;
  ASSERT_EQ(delete_area(mapped), B_OK);
  EXPECT_DEATH(pixels[7] = 0, "zelk sim: segmentation fault: access to .* in no trapped range");
  // Mapped again, the memory is there as the card keeps it.
  mapped = map_physical_memory("framebuffer", reinterpret_cast<void*>(uintptr_t(bar1.address)), bar1.size,
                               B_ANY_KERNEL_ADDRESS, B_READ_AREA | B_WRITE_AREA, &fb);
  ASSERT_GE(mapped, 0);
  EXPECT_EQ(static_cast<volatile uint32_t*>(fb)[7], 0x00FF00FFu);
  EXPECT_EQ(delete_area(mapped), B_OK);
  EXPECT_EQ(delete_area(read_only), B_OK);
}

// A read-only mapping of device memory (as the ROM's is), deleted, leaves
// nothing behind: a load from it is a crash, and a store it refused (which
// the store saw land on a copy of its page) is not what the next mapping of
// the range shows, which is the device's memory as it is.
TEST_F(ServicesDeathTest, ADeletedReadOnlyMappingLeavesNothingBehind)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto map_physical_memory =
      kcall<area_id(const char*, void*, size_t, uint32_t, uint32_t, void**)>("map_physical_memory");
  auto delete_area = kcall<status_t(area_id)>("delete_area");
  void* const physical =
      reinterpret_cast<void*>(uintptr_t(kernel().pci().nth(1)->description().bars[1].address));
  constexpr size_t kSize = 0x2000;
  void* writable = nullptr;
  area_id alias = map_physical_memory("alias", physical, kSize, B_ANY_KERNEL_ADDRESS,
                                      B_READ_AREA | B_WRITE_AREA, &writable);
  ASSERT_GE(alias, 0);
  auto* memory = static_cast<volatile uint32_t*>(writable);
  memory[0x1004 / 4] = 0x600DF00D;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    void* address = nullptr;
    area_id id = map_physical_memory("rom", physical, kSize, B_ANY_KERNEL_ADDRESS, B_READ_AREA, &address);
    ASSERT_GE(id, 0);
    auto* words = static_cast<volatile uint32_t*>(address);
    EXPECT_EQ(words[0x1004 / 4], 0x600DF00Du) << "the mapping shows another page than the device's";
    memory[0x1008 / 4] = 0x1000u + round;
    EXPECT_EQ(words[0x1008 / 4], 0x1000u + round) << "the mapping is no view of the device's memory";
    if (round == 1) {
      words[0x1004 / 4] = 0xBAD;  // refused: it lands on a copy of the page
      EXPECT_EQ(words[0x1004 / 4], 0xBADu);
      auto faults = take_faults();
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].kind, "store into a read-only area");
    }
    ASSERT_EQ(delete_area(id), B_OK);
    EXPECT_DEATH((void)words[0x1004 / 4], "zelk sim: segmentation fault: access to .* in no trapped range");
  }
  EXPECT_EQ(memory[0x1004 / 4], 0x600DF00Du);
  EXPECT_EQ(delete_area(alias), B_OK);
}

// A machine the kernel cannot be booted on is refused with what is wrong,
// and leaves no kernel running.
struct RefusedMachine {
  std::string name;
  sim::MachineDesc machine;
  uint64_t ram_base;
  std::string error;
};

class KernelBoot : public ::testing::TestWithParam<RefusedMachine> {};

// A card on bus `bus` whose registers are at `registers`.
sim::PciDeviceDesc card_at(uint8_t bus, uint32_t registers)
{
  sim::PciDeviceDesc d = sim::display_card({bus, 0, 0}, 0x10DE, 0x0110, 11, registers,
                                           0xD0000000u + bus * 0x01000000u, 16u << 20);
  d.origin = "card " + std::to_string(bus);
  return d;
}

TEST_P(KernelBoot, RefusesTheMachineAndRunsNoKernel)
{
  sim::KernelOptions options;
  options.machine = GetParam().machine;
  options.ram_base = GetParam().ram_base;
  auto booted = sim::boot(std::move(options));
  ASSERT_FALSE(booted) << "a kernel booted";
  EXPECT_EQ(booted.error().message(), GetParam().error);
  EXPECT_EQ(sim::Kernel::current(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, KernelBoot,
    ::testing::Values(RefusedMachine{"CardRegistersOverRam", machine({card_at(1, 0x01000000)}), 0x00100000,
                                     "card 1: 01:00.0 bar 0 overlaps RAM"},
                      RefusedMachine{"RamOverCardRegisters", machine({card_at(1, 0xC0000000)}), 0xBFF00000,
                                     "card 1: 01:00.0 bar 0 overlaps RAM"},
                      RefusedMachine{"TwoCardsInOneRegisterWindow",
                                     machine({card_at(1, 0xC0000000), card_at(2, 0xC0000000)}), 0x00100000,
                                     "card 2: 02:00.0 bar 0 overlaps 01:00.0 bar 0"},
                      RefusedMachine{
                          "OneSlotTwice", machine({card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0111, 1, 0)}),
                          0x00100000, "test: slot 01:00.0 is already taken by the device at test"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SimTest, ASecondKernelIsRefusedAndTheFirstRunsOn)
{
  sim::Kernel& first = boot(machine({}));
  auto second = sim::boot();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a simulated kernel is already running in this process");
  EXPECT_EQ(sim::Kernel::current(), &first);
}

TEST_F(SimTest, ContiguousRamStartsWhereTheTestPutsIt)
{
  sim::KernelOptions options;
  options.ram_base = 0x12345000;
  boot(machine({}), options);
  void* address = nullptr;
  area_id id = kernel().areas().create("buffer", &address, B_ANY_KERNEL_ADDRESS, 0x200000, B_CONTIGUOUS,
                                       0x103, sim::kKernelTeam);
  ASSERT_GE(id, 0);
  physical_entry entry{};
  ASSERT_EQ(kernel().areas().memory_map(address, 4096, &entry, 1), B_OK);
  EXPECT_EQ(entry.address, 0x12345000u);
  kernel().areas().remove(id);
}

TEST_F(Services, DeviceMemoryIsMappableAndUnbackedAddressesAreNot)
{
  void* regs = nullptr;
  const auto& bar0 = kernel().pci().nth(1)->description().bars[0];
  area_id id = kernel().areas().map_physical("regs", bar0.address, bar0.size, B_ANY_KERNEL_ADDRESS, 3, &regs,
                                             sim::kKernelTeam);
  ASSERT_GE(id, 0);
  static_cast<volatile uint32_t*>(regs)[bar0.size / 4 - 1] = 1;  // the last word is backed
  kernel().areas().remove(id);
  EXPECT_EQ(kernel().areas().map_physical("nothing", 0x10000000, 4096, B_ANY_KERNEL_ADDRESS, 3, &regs,
                                          sim::kKernelTeam),
            B_BAD_ADDRESS);
}

// ---- Fault injection -------------------------------------------------------

TEST_F(Services, FaultInjectionFailsTheNthCallOnceOrFromThenOn)
{
  auto create_sem = kcall<sem_id(int32_t, const char*)>("create_sem");
  auto calloc = kcall<void*(size_t, size_t)>("calloc");
  auto free = kcall<void(void*)>("free");
  kernel().inject().fail_nth("create_sem", 2, B_NO_MORE_SEMS);
  kernel().inject().fail_nth("calloc", 2, B_NO_MEMORY, /*persistent=*/true);

  std::vector<std::string> sems;
  for (int i = 0; i < 3; i++)
    sems.push_back(sim::status_name(std::min<sem_id>(create_sem(0, "s"), 0)));
  EXPECT_EQ(sems, (std::vector<std::string>{"B_OK", "B_NO_MORE_SEMS", "B_OK"}));

  std::vector<bool> allocated;
  for (int i = 0; i < 4; i++) {
    void* block = calloc(1, 16);
    allocated.push_back(block != nullptr);
    free(block);
  }
  EXPECT_EQ(allocated, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(kernel().inject().counts().at("calloc"), 4);
  EXPECT_EQ(kernel().inject().injected(), 4);
  auto traced = kernel().trace().lines({"create_sem"});
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_NE(traced[1].find("[injected]"), std::string::npos) << traced[1];
  for (auto id : kernel().semaphores().owned_by(sim::kKernelTeam))
    kernel().semaphores().remove(id);
}

TEST_F(Services, FaultInjectionByPredicate)
{
  auto map_physical_memory =
      kcall<area_id(const char*, void*, size_t, uint32_t, uint32_t, void**)>("map_physical_memory");
  // Refuse write combining, as some machines do.
  kernel().inject().fail_if(
      [](const sim::KernelCall& c) {
        return c.name == "map_physical_memory" && c.args.find("0x2000000") != std::string::npos;
      },
      B_BAD_VALUE);
  const auto& bar1 = kernel().pci().nth(1)->description().bars[1];
  void* address = nullptr;
  EXPECT_EQ(map_physical_memory("fb", reinterpret_cast<void*>(bar1.address), 4096,
                                B_ANY_KERNEL_BLOCK_ADDRESS | B_MTR_WC, 3, &address),
            B_BAD_VALUE);
  area_id id = map_physical_memory("fb", reinterpret_cast<void*>(bar1.address), 4096,
                                   B_ANY_KERNEL_BLOCK_ADDRESS, 3, &address);
  EXPECT_GE(id, 0);
  kernel().areas().remove(id);
}

// ---- The trace -----------------------------------------------------------------

// The trace formats a call's arguments when it is read, not when the call is
// made; a text passed by pointer must still read as it was at the call, once
// the caller has written over its buffer or freed it (under AddressSanitizer
// a record that kept the pointer reads freed memory).
TEST_F(Services, ATextArgumentIsTracedAsItWasAtTheCall)
{
  auto find_thread = kcall<thread_id(const char*)>("find_thread");
  auto put_module = kcall<status_t(const char*)>("put_module");
  kernel().trace().clear();
  char buffer[32] = "vblank waiter";
  EXPECT_EQ(find_thread(buffer), B_NAME_NOT_FOUND);
  std::strcpy(buffer, "overwritten");
  auto name = std::make_unique<std::string>("a name longer than any inline text");
  EXPECT_EQ(find_thread(name->c_str()), B_NAME_NOT_FOUND);
  name.reset();
  EXPECT_EQ(find_thread(nullptr), kernel().threads().current().id);
  // A fault report names the call with its text as well.
  char path[32] = "bus_managers/none/v1";
  const status_t refused = put_module(path);
  EXPECT_NE(refused, B_OK);
  std::strcpy(path, "gone");

  const std::string not_found = std::to_string(B_NAME_NOT_FOUND);
  EXPECT_EQ(kernel().trace().lines(),
            (std::vector<std::string>{
                "find_thread(\"vblank waiter\") = " + not_found,
                "find_thread(\"a name longer than any inline text\") = " + not_found,
                "find_thread(NULL) = " + std::to_string(kernel().threads().current().id),
                "put_module(\"bus_managers/none/v1\") = " + std::to_string(refused),
            }));
  std::vector<sim::KernelCall> calls = kernel().trace().take();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].arg_values, (std::vector<std::string>{"\"vblank waiter\""}));
  EXPECT_TRUE(calls[0].numbers.empty());
  EXPECT_EQ(calls[2].arg_values, (std::vector<std::string>{"NULL"}));
  EXPECT_TRUE(kernel().trace().calls().empty()) << "take() forgets what it took";
  auto faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].message, "put_module(\"bus_managers/none/v1\")");
}

// Threads record while the trace is read and drained: every record read is
// whole (its name, its arguments and its result belong together), none is
// lost or read twice, and each thread's calls come in the order it made them.
TEST_F(Services, ATraceReadWhileThreadsRecordStaysWhole)
{
  auto find_thread = kcall<thread_id(const char*)>("find_thread");
  auto atomic_add = kcall<int32_t(volatile int32_t*, int32_t)>("atomic_add");
  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  kernel().trace().clear();
  std::vector<int32_t> counters(kThreads, 0);
  std::atomic<int> running = kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      char name[32];
      for (int i = 0; i < kCalls; i++) {
        std::snprintf(name, sizeof(name), "thread %d call %d", t, i);
        find_thread(name);
        std::memset(name, 'x', sizeof(name) - 1);  // the text is copied, not kept
        atomic_add(&counters[t], 1);
      }
      running--;
    });
  }
  std::vector<sim::KernelCall> read;
  size_t snapshots = 0;
  auto drain = [&] {
    // A copy and a count of the trace as it is, then everything in it so far.
    const std::vector<sim::KernelCall> seen = kernel().trace().calls();
    const size_t counted = kernel().trace().count("atomic_add");
    EXPECT_LE(counted, seen.size() + kThreads * kCalls);
    snapshots++;
    for (sim::KernelCall& call : kernel().trace().take())
      read.push_back(std::move(call));
  };
  while (running > 0)
    drain();
  for (auto& thread : threads)
    thread.join();
  drain();
  ASSERT_EQ(read.size(), 2u * kThreads * kCalls) << "after " << snapshots << " reads";

  std::map<int32_t, int> next;   // per recording thread, the call it makes next
  std::map<int32_t, int> owner;  // per recording thread, its index
  for (const sim::KernelCall& call : read) {
    int& i = next[call.thread];
    if (call.name == "find_thread") {
      ASSERT_EQ(i % 2, 0) << call.text();
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(call.args.c_str(), "\"thread %d call %d\"", &t, &n), 2) << call.text();
      if (owner.count(call.thread) == 0)
        owner[call.thread] = t;
      EXPECT_EQ(t, owner[call.thread]) << call.text();
      EXPECT_EQ(n, i / 2) << call.text();
      EXPECT_EQ(call.arg_values, std::vector<std::string>{call.args});
      EXPECT_EQ(call.result, B_NAME_NOT_FOUND);
    } else {
      ASSERT_EQ(call.name, "atomic_add");
      ASSERT_EQ(i % 2, 1) << call.text();
      const int t = owner.at(call.thread);
      EXPECT_EQ(call.args, sim::format::args((const void*)&counters[t], 1)) << call.text();
      EXPECT_EQ(call.numbers, (std::vector<int64_t>{1}));
      EXPECT_EQ(call.result, i / 2) << call.text();
      EXPECT_LE(call.start, call.end);
    }
    i++;
  }
  EXPECT_EQ(next.size(), size_t(kThreads));
  for (const auto& [thread, made] : next)
    EXPECT_EQ(made, 2 * kCalls) << "thread " << thread;
}

// ---- The PCI module ----------------------------------------------------------

TEST_F(Services, ConfigurationAccessesAreTracedWithTheirValues)
{
  auto get_module = kcall<status_t(const char*, module_info**)>("get_module");
  auto put_module = kcall<status_t(const char*)>("put_module");
  module_info* info = nullptr;
  ASSERT_EQ(get_module("bus_managers/pci/v1", &info), B_OK);
  auto* pci = reinterpret_cast<pci_module_info*>(info);
  kernel().trace().clear();
  EXPECT_EQ(pci->read_pci_config(1, 0, 0, 0x00, 4), 0x011010DEu);
  pci->write_pci_config(1, 0, 0, 0x3C, 1, 5);
  EXPECT_EQ(pci->read_pci_config(1, 0, 0, 0x3C, 1), 5u);
  EXPECT_EQ(pci->read_pci_config(7, 0, 0, 0x00, 2), 0xFFFFu) << "no device there";
  pci_info record{};
  EXPECT_EQ(pci->get_nth_pci_info(1, &record), B_OK);
  EXPECT_EQ(record.interrupt_line, 5);
  EXPECT_NE(pci->get_nth_pci_info(2, &record), B_OK);
  EXPECT_EQ(kernel().trace().lines(), (std::vector<std::string>{
                                          "pci.read_pci_config(1, 0, 0, 0x0, 4) = 17830110",
                                          "pci.write_pci_config(1, 0, 0, 0x3c, 1, 0x5) = 0",
                                          "pci.read_pci_config(1, 0, 0, 0x3c, 1) = 5",
                                          "pci.read_pci_config(7, 0, 0, 0x0, 2) = 65535",
                                          "pci.get_nth_pci_info(1) = 0",
                                          "pci.get_nth_pci_info(2) = -1",
                                      }));
  EXPECT_EQ(put_module("bus_managers/pci/v1"), B_OK);
}

// ---- Modules, files, settings ----------------------------------------------

TEST_F(Services, ModulesAreCountedPerReference)
{
  auto get_module = kcall<status_t(const char*, module_info**)>("get_module");
  auto put_module = kcall<status_t(const char*)>("put_module");
  module_info* a = nullptr;
  module_info* b = nullptr;
  ASSERT_EQ(get_module("bus_managers/pci/v1", &a), B_OK);
  ASSERT_EQ(get_module("bus_managers/pci/v1", &b), B_OK);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a->name, "bus_managers/pci/v1");
  EXPECT_EQ(kernel().modules().references("bus_managers/pci/v1"), 2);
  module_info* none = nullptr;
  EXPECT_EQ(get_module("bus_managers/nothing/v1", &none), B_NAME_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(put_module("bus_managers/pci/v1"), B_OK);
  EXPECT_EQ(put_module("bus_managers/pci/v1"), B_OK);
  EXPECT_EQ(kernel().modules().held(), std::vector<std::string>{});
}

TEST_F(Services, FilesLandBelowTheBootFolderOnly)
{
  auto open = kcall<int(const char*, int, ...)>("open");
  auto write = kcall<platform_ssize_t(int, const void*, size_t)>("write");
  auto close = kcall<int(int)>("close");
  std::filesystem::create_directories(boot_dir() / "home");
  int fd = open("/boot/home/zelk.10DE_0110_010000.rom", 0x201, 0666);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "rom!", 4), 4);
  EXPECT_EQ(close(fd), B_OK);
  std::ifstream in(boot_dir() / "home" / "zelk.10DE_0110_010000.rom");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "rom!");
  EXPECT_LT(open("/etc/passwd", 0x201, 0666), 0);
  EXPECT_LT(open("/boot/../../etc/x", 0x201, 0666), 0);
  EXPECT_LT(open("/boot/home/no/such/folder/x", 0x201, 0666), 0);
}

TEST_F(Services, SettingsComeFromTheSettingsFolder)
{
  auto load = kcall<void*(const char*)>("load_driver_settings");
  auto unload = kcall<status_t(void*)>("unload_driver_settings");
  auto get = kcall<const char*(void*, const char*, const char*, const char*)>("get_driver_parameter");
  auto get_bool = kcall<bool(void*, const char*, bool, bool)>("get_driver_boolean_parameter");
  write_settings("memory 32\nswitchhead enabled\n");
  std::ofstream(boot_dir() / "elsewhere.settings") << "memory 64\n";
  EXPECT_EQ(load("nothing.settings"), nullptr);
  EXPECT_EQ(load("../boot/elsewhere.settings"), nullptr) << "names stay inside the folder";
  void* handle = load("zelk.settings");
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(get(handle, "memory", "0", "0"), "32");
  EXPECT_STREQ(get(handle, "tv_output", "absent", "novalue"), "absent");
  EXPECT_TRUE(get_bool(handle, "switchhead", false, false));
  EXPECT_EQ(unload(handle), B_OK);
}

}  // namespace
}  // namespace zelk_test

namespace zelk_test {
namespace {

// A 32-bit process has 4 GiB: device memory is backed sparsely, so eight
// cards with 128 MiB framebuffers map at once and cost only what is touched.
TEST_F(SimTest, EightCardsFramebuffersMapAtOnce)
{
  std::vector<sim::PciDeviceDesc> cards;
  for (uint8_t i = 0; i < 8; i++) {
    auto c = card(0x10DE, 0x0322, uint8_t(i + 1), 0);
    c.bars[0] = {0x70000000u + i * 0x01000000u, 16u << 20, false, false};
    c.bars[1] = {0x80000000u + i * 0x08000000u, 128u << 20, false, true};
    cards.push_back(c);
  }
  boot(machine(cards));
  std::vector<area_id> areas;
  for (const auto& c : cards) {
    for (const auto& bar : {c.bars[0], c.bars[1]}) {
      void* address = nullptr;
      area_id id = kernel().areas().map_physical(
          "bar", bar.address, bar.size, B_ANY_KERNEL_BLOCK_ADDRESS | B_MTR_WC, 3, &address, sim::kKernelTeam);
      ASSERT_GE(id, 0) << std::hex << bar.address;
      auto* words = static_cast<volatile uint32_t*>(address);
      words[0] = bar.address;
      words[bar.size / 4 - 1] = bar.size;
      EXPECT_EQ(words[0], bar.address);
      areas.push_back(id);
    }
  }
  for (area_id id : areas)
    kernel().areas().remove(id);
}

}  // namespace
}  // namespace zelk_test

namespace zelk_test {
namespace {

// A fault that repeats at every interrupt fills no memory: the log keeps the
// first ones and counts the rest.
TEST(FaultLog, KeepsTheFirstFaultsAndCountsEveryOne)
{
  sim::Faults log;
  for (size_t i = 0; i < sim::Faults::kKept + 5; i++)
    log.report("unknown semaphore", "get_sem_count(" + std::to_string(i) + ")");
  std::vector<sim::Fault> kept = log.all();
  ASSERT_EQ(kept.size(), sim::Faults::kKept);
  EXPECT_EQ(kept.back().message, "get_sem_count(" + std::to_string(sim::Faults::kKept - 1) + ")");
  EXPECT_EQ(log.count(), sim::Faults::kKept + 5);
  std::string text = log.text();
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "... and 5 more faults, not kept\n");
  log.take();
  EXPECT_EQ(std::make_pair(log.count(), log.text()), std::make_pair(size_t(0), std::string()));
}

}  // namespace
}  // namespace zelk_test
