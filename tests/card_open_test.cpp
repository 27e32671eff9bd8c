// Opening and freeing a card from a user team: what the first open builds,
// what later opens and frees do, what a failed first open and the last free
// leave behind, and what a client writing its clone of the block can reach.

#include <cstring>

#include "card_fixture.h"
#include "sim/kernel/call_format.h"

namespace zelk_test {
namespace {

// The part after the slash is the card's key: vendor, device, then two hex digits each for bus,
// device and function. The same path is also the name of the card's semaphore, which is why tests
// look the semaphore up by kPath, while the area names start with kKey.
const std::string kPath = "graphics/10DE_0110_010000";
const std::string kKey = "10DE_0110_010000";

// The kernel team's areas as "name size lock address_spec protection kind".
std::vector<std::string> area_table(sim::Kernel& kernel)
{
  std::vector<std::string> out;
  for (const auto& a : kernel.areas().all()) {
    // Clones made through clone_block belong to the user team, so skipping other teams keeps the
    // table the same whether or not a test has cloned the block.
    if (a.team != sim::kKernelTeam)
      continue;
    // The longest line expected here, for the aligned DMA window, has 96 characters. snprintf
    // would cut a longer one at 127, and the comparison would then fail on the missing tail.
    char line[128];
    snprintf(line, sizeof(line), "%s size 0x%x lock %u address_spec 0x%x protection 0x%x %s", a.name.c_str(),
             a.size, a.lock, a.address_spec, a.protection,
             a.kind == sim::AreaKind::created ? "created" : "physical");
    out.push_back(line);
  }
  return out;
}

// Filter for calls(): whatever makes, removes or hands over an area or a semaphore. Installing an
// interrupt handler is not in it, so tests using this list check the handlers separately.
const std::vector<std::string> kObjectCalls = {"create_area", "map_physical_memory", "delete_area",
                                               "create_sem",  "delete_sem",          "set_sem_owner"};

TEST_F(CardTest, FirstOpenCreatesExactlyItsObjectsInOrder)
{
  sim::PciDeviceDesc d = card(0x10DE, 0x0110, 1, 0);
  // Fixed BAR addresses let the expected map_physical_memory text below be written out literally.
  d.bars[0].address = 0xC0000000;
  d.bars[1].address = 0xC1000000;
  start_cards({d});
  // Clearing after start_cards limits the trace to what the open itself does; an exact comparison
  // needs that.
  kernel().trace().clear();
  ASSERT_GE(open_card(kPath), 0);
  // The table shows what is left when the open returns, the trace below shows how it got there.
  // The temporary ROM area therefore appears in the trace and not here. The window ends at
  // 0x300000, inside the buffer, which ends at 0x311000.
  EXPECT_EQ(area_table(kernel()),
            (std::vector<std::string>{
                "10DE_0110_010000 shared size 0x11000 lock 2 address_spec 0x4 protection 0x100 created",
                "ZELK DMA cmd buffer size 0x200000 lock 3 address_spec 0x4 protection 0x103 created",
                "ZELK aligned DMA cmd buffer size 0x100000 lock 2 address_spec 0x20000005 protection 0x3 "
                "physical",
                "10DE_0110_010000 regs size 0x1000000 lock 2 address_spec 0x4 protection 0x100 physical",
                "10DE_0110_010000 framebuffer size 0x1000000 lock 2 address_spec 0x20000005 protection "
                "0x3 physical",
            }));
  // RAM starts at 0x100000: the shared block takes 0x11000, so the buffer
  // starts at 0x111000 and its window at 0x200000. The ROM area (the legacy
  // range, for a card without ROM) is gone before the framebuffer is mapped.
  EXPECT_EQ(
      calls(kObjectCalls),
      (std::vector<std::string>{
          "create_area(\"10DE_0110_010000 shared\", 0x4, 0x11000, 2, 0x100)",
          "create_area(\"ZELK DMA cmd buffer\", 0x4, 0x200000, 3, 0x103)",
          "map_physical_memory(\"ZELK aligned DMA cmd buffer\", 0x200000, 0x100000, 0x20000005, 0x3)",
          "map_physical_memory(\"10DE_0110_010000 regs\", 0xc0000000, 0x1000000, 0x4, 0x100)",
          "map_physical_memory(\"10DE_0110_010000 rom\", 0xc0000, 0x10000, 0x4, 0x1)",
          "delete_area(1004)",
          "map_physical_memory(\"10DE_0110_010000 framebuffer\", 0xc1000000, 0x1000000, 0x20000005, 0x3)",
          "create_sem(0, \"graphics/10DE_0110_010000\")",
          "set_sem_owner(2, " + std::to_string(team().id()) + ")",
      }));
  auto sem = kernel().semaphores().find_by_name(kPath);
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->owner, team().id());
  // A count of 0 means that a thread acquiring the semaphore blocks until somebody releases it.
  EXPECT_EQ(sem->count, 0);
  auto handlers = kernel().interrupts().handlers(11);
  ASSERT_EQ(handlers.size(), 1u);
}

// The opening thread's record cannot be read: the driver names no team as
// the semaphore's owner (never one left over on its stack), the semaphore
// stays where create_sem put it, and the card still opens with its interrupt.
TEST_F(CardTest, AnUnreadableThreadRecordNamesNoOwner)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  // The count starts at this call, so the 1 means the first get_thread_info made during the open.
  kernel().inject().fail_nth("get_thread_info", 1, B_BAD_THREAD_ID);
  kernel().trace().clear();
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  std::vector<std::string> owner_calls;
  // c.text() adds " = result" to the call, which calls() leaves out. The result is needed here to
  // show that the kernel turned the transfer down.
  for (const auto& c : kernel().trace().calls())
    if (c.name == "set_sem_owner")
      owner_calls.push_back(c.text());
  // The argument is the real check. The owner tested below is the opening team in any case, so it
  // could not tell -1 from a stale value that happened to be refused too.
  EXPECT_EQ(owner_calls, std::vector<std::string>{"set_sem_owner(2, -1) = " + std::to_string(B_BAD_TEAM_ID)});
  auto sem = kernel().semaphores().find_by_name(kPath);
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->owner, team().id());
  EXPECT_EQ(kernel().interrupts().handlers(11).size(), 1u);
  EXPECT_EQ(team().close(fd), B_OK);
}

// A host thread that opens the card from the team twice is a new thread of
// the team each time: listed, under the team's name, only while its call
// runs; and a kernel thread again once the call has returned.
TEST_F(CardTest, AHostThreadJoinsTheTeamAfreshForEachCall)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  // Taken before any open, so that the end of the test can show that the host thread got its own
  // identity back.
  const sim::ThreadRecord own = kernel().threads().current();
  kernel().trace().clear();
  int fds[2] = {open_card(kPath), -1};
  ASSERT_GE(fds[0], 0);
  ASSERT_EQ(team().close(fds[0]), B_OK);
  fds[1] = open_card(kPath);
  ASSERT_GE(fds[1], 0);
  std::vector<thread_id> callers;
  for (const auto& c : kernel().trace().calls()) {
    if (c.name == "find_thread") {
      // A find_thread call returns the id of the thread that makes it, so result and recorded
      // caller must agree. That makes the results usable as the list of calling threads.
      EXPECT_EQ(c.result, c.thread);
      callers.push_back((thread_id)c.result);
    }
    if (c.name == "get_thread_info")
      EXPECT_EQ(c.result, B_OK) << "the caller is listed during its call";
  }
  // One for each open. The close between them is in the trace as well and adds none.
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_NE(callers[0], callers[1]);
  for (thread_id id : callers) {
    EXPECT_NE(id, own.id);
    thread_info info;
    EXPECT_FALSE(kernel().threads().info(id, info)) << id << " is listed after its call";
  }
  // This is the second open's semaphore; the first one went with the close above, which was the
  // last free at that time.
  auto sem = kernel().semaphores().find_by_name(kPath);
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->owner, team().id());  // the driver read the caller's team from its record
  EXPECT_EQ(kernel().threads().current().id, own.id);
  EXPECT_EQ(kernel().threads().current().team, sim::kKernelTeam);
  thread_info info;
  ASSERT_TRUE(kernel().threads().info(own.id, info));
  EXPECT_STREQ(info.name, "kernel thread");
  EXPECT_EQ(team().close(fds[1]), B_OK);
}

// The card's place on the bus, every part of it, as the accelerant reads it.
TEST_F(CardTest, TheBlockNamesTheCardsBusDeviceAndFunction)
{
  // Bus 2, device 0x0B and function 1 all differ, so two swapped fields in the block would show.
  // Together they give the 020B01 at the end of the path.
  sim::PciDeviceDesc d = card(0x10DE, 0x0322, 2, 0x0B);
  d.slot.function = 1;
  start_cards({d});
  ASSERT_GE(open_card("graphics/10DE_0322_020B01"), 0);
  shared_block* si = clone_block("10DE_0322_020B01");
  ASSERT_NE(si, nullptr);
  // Widening to int makes a failure print numbers rather than characters for byte-sized fields,
  // and compares the whole position at once.
  EXPECT_EQ((std::vector<int>{si->card_bus, si->card_slot, si->card_function}),
            (std::vector<int>{2, 0x0B, 1}));
}

TEST_F(CardTest, TheBlockHoldsWhatTheFirstOpenWrote)
{
  sim::PciDeviceDesc d = card(0x10DE, 0x0110, 1, 0);
  // A revision set by the test shows that the field is read from the card and not left at a
  // default.
  d.revision = 0xB2;
  start_cards({d});
  ASSERT_GE(open_card(kPath), 0);
  shared_block* si = clone_block(kKey);
  ASSERT_NE(si, nullptr);

  EXPECT_EQ(si->card_vendor, 0x10DE);
  EXPECT_EQ(si->card_device, 0x0110);
  EXPECT_EQ(si->card_revision, 0xB2);
  EXPECT_EQ(si->card_bus, 1);
  EXPECT_EQ(si->card_slot, 0);
  EXPECT_EQ(si->card_function, 0);
  EXPECT_EQ(si->client_flag, 0);
  EXPECT_EQ(si->crtc2_present, 0);
  EXPECT_EQ(si->regs_user_rw, 0u);
  EXPECT_EQ(si->irq_flags, 0);
  // Zero because device 0x0110 is not one of the integrated chipsets; IgpMemoryWord below covers
  // those that get a value.
  EXPECT_EQ(si->igp_memory_word, 0u);

  auto regs = kernel_area(kKey + " regs");
  auto fb = kernel_area(kKey + " framebuffer");
  auto raw = kernel_area("ZELK DMA cmd buffer");
  auto window = kernel_area("ZELK aligned DMA cmd buffer");
  ASSERT_TRUE(regs && fb && raw && window);
  EXPECT_EQ(si->regs_area_id, regs->id);
  // The block keeps kernel addresses in 32 bits. The area's address is narrowed the same way
  // before comparing, so on a 64-bit host the low half alone is checked.
  EXPECT_EQ(si->regs_kernel_addr, (uint32_t)(uintptr_t)regs->address);
  EXPECT_EQ(si->fb_area_id, fb->id);
  EXPECT_EQ(si->fb_kernel_addr, (uint32_t)(uintptr_t)fb->address);
  EXPECT_EQ(si->fb_phys_addr, d.bars[1].address);
  EXPECT_EQ(si->cmd_raw_area_id, raw->id);
  EXPECT_EQ(si->cmd_area_id, window->id);
  EXPECT_EQ(si->cmd_kernel_addr, (uint32_t)(uintptr_t)window->address);
  // These three checks hold for any buffer start: the window is aligned to 0x100000 and lies
  // wholly inside the raw buffer. DmaWindow below checks exact addresses.
  EXPECT_EQ(si->cmd_phys_addr % 0x100000, 0u);
  EXPECT_GE(si->cmd_phys_addr, raw->physical);
  EXPECT_LE(si->cmd_phys_addr + 0x100000, raw->physical + raw->size);

  auto sem = kernel().semaphores().find_by_name(kPath);
  ASSERT_TRUE(sem);
  EXPECT_EQ(si->vblank_sem_id, sem->id);
  EXPECT_EQ(si->irq_installed, 1);

  auto* boot = kernel().pci().boot_vga();
  ASSERT_NE(boot, nullptr);
  std::vector<uint8_t> legacy = boot->legacy_bios_image();
  // This card has no ROM of its own, so its copy comes from the legacy range. The comparison runs
  // over the length of rom_copy, so the legacy image must be at least that long.
  EXPECT_EQ(std::memcmp(si->rom_copy, legacy.data(), sizeof(si->rom_copy)), 0);
  EXPECT_EQ(std::memcmp(&si->settings_copy, driver_global<settings_record>("current_settings"),
                        sizeof(settings_record)),
            0);
}

TEST_F(CardTest, LaterOpensAndFreesOnlyCount)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  int first = open_card(kPath);
  ASSERT_GE(first, 0);
  // Both snapshots are taken with one open active; the second open and its close must leave them
  // as they are.
  auto areas = area_table(kernel());
  auto objects = held();
  kernel().trace().clear();

  int second = open_card(kPath);
  ASSERT_GE(second, 0);
  // The first open is still active, so this free is not the last one and must not take anything
  // down.
  EXPECT_EQ(team().close(second), B_OK);
  EXPECT_EQ(calls(kObjectCalls), std::vector<std::string>{});
  EXPECT_EQ(area_table(kernel()), areas);
  EXPECT_EQ(held(), objects);
  // Checked on its own because kObjectCalls does not cover handlers: a second installation would
  // show up here as 2.
  EXPECT_EQ(kernel().interrupts().handlers(11).size(), 1u);
}

TEST_F(CardTest, LastFreeTakesDownEverythingInReverseOrder)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  auto before = held();
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  // The records are looked up while the objects exist, because their ids are needed for the
  // expected text after the close has deleted them.
  auto shared = kernel_area(kKey + " shared");
  auto regs = kernel_area(kKey + " regs");
  auto fb = kernel_area(kKey + " framebuffer");
  auto raw = kernel_area("ZELK DMA cmd buffer");
  auto window = kernel_area("ZELK aligned DMA cmd buffer");
  auto sem = kernel().semaphores().find_by_name(kPath);
  ASSERT_TRUE(shared && regs && fb && raw && window && sem);
  ASSERT_EQ(kernel().interrupts().handlers(11).size(), 1u);
  // Kept from before the close: the removal must name the same function and data pointer as the
  // installation, and the list is empty afterwards.
  sim::InstalledHandler handler = kernel().interrupts().handlers(11)[0];
  kernel().trace().clear();

  EXPECT_EQ(team().close(fd), B_OK);
  // The handler goes first, so it cannot run while the objects are being deleted. The registers go
  // before the framebuffer, the window before the raw buffer whose memory it maps, and the shared
  // block last. The filter includes create_area and map_physical_memory to show that the teardown
  // makes nothing new.
  EXPECT_EQ(calls({"remove_io_interrupt_handler", "delete_sem", "delete_area", "create_area",
                   "map_physical_memory"}),
            (std::vector<std::string>{
                "remove_io_interrupt_handler(11, " +
                    sim::format::args((const void*)handler.handler, handler.data) + ")",
                "delete_sem(" + std::to_string(sem->id) + ")",
                "delete_area(" + std::to_string(regs->id) + ")",
                "delete_area(" + std::to_string(fb->id) + ")",
                "delete_area(" + std::to_string(window->id) + ")",
                "delete_area(" + std::to_string(raw->id) + ")",
                "delete_area(" + std::to_string(shared->id) + ")",
            }));
  EXPECT_EQ(held(), before);
  EXPECT_EQ(kernel().interrupts().handlers(11).size(), 0u);
  EXPECT_EQ(area_table(kernel()), std::vector<std::string>{});
}

TEST_F(CardTest, ANewFirstOpenGetsANewBlockRefilled)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  auto first = kernel_area(kKey + " shared");
  shared_block* si = clone_block(kKey);
  ASSERT_NE(si, nullptr);
  // Nonzero values written through the clone, so that a block reused without being refilled would
  // be noticed after the second open.
  si->client_flag = 7;
  si->crtc2_present = 1;
  ASSERT_EQ(team().close(fd), B_OK);

  fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  auto second = kernel_area(kKey + " shared");
  ASSERT_TRUE(first && second);
  EXPECT_NE(second->id, first->id);
  // The old pointer refers to a clone of the first block, so the new block has to be cloned before
  // it can be read.
  si = clone_block(kKey);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->client_flag, 0);
  EXPECT_EQ(si->crtc2_present, 0);
  EXPECT_EQ(si->card_vendor, 0x10DE);
  EXPECT_EQ(si->irq_installed, 1);
}

// ---- A failed first open ---------------------------------------------------

struct FailedOpenCase {
  // Becomes part of the test's name, so it must be unique in the suite and consist of letters,
  // digits and underscores.
  std::string name;
  std::string call;   // the call made to fail
  int nth;            // which of its calls, counted from the open
  bool from_then_on;  // and every later one
  status_t status;    // the failure's status, and the open's result
};

// Each case stops the first open at a different step, so the cleanup is tried with a different set
// of objects already made.
class FailedOpen : public CardTest, public ::testing::WithParamInterface<FailedOpenCase> {};

// Steps that are retried need from_then_on. For DmaWindowBothTries, call 1 asks for write
// combining and call 2 does not; if call 1 alone failed, the retry would succeed and so would the
// open. The registers are mapped in a single try, so failing just call 2 is enough there.
TEST_P(FailedOpen, ReturnsTheStatusLeavesNothingAndTheNextOpenSucceeds)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  auto before = held();
  kernel().inject().fail_nth(GetParam().call, GetParam().nth, GetParam().status, GetParam().from_then_on);
  EXPECT_EQ(open_card(kPath), GetParam().status);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(area_table(kernel()), std::vector<std::string>{});
  EXPECT_EQ(kernel().interrupts().handlers(11).size(), 0u);

  // Without this, a case that fails every later call would make the next open fail as well.
  kernel().inject().clear();
  int fd = open_card(kPath);
  EXPECT_GE(fd, 0);
  // Shared block, raw buffer, DMA window, registers and framebuffer: the same five as after an
  // undisturbed first open, so nothing from the failed one was kept or skipped.
  EXPECT_EQ(area_table(kernel()).size(), 5u);
  EXPECT_EQ(team().close(fd), B_OK);
  EXPECT_EQ(held(), before);
}

// The open's map_physical_memory calls: 1 the DMA window, 2 the registers,
// 3 the ROM (the legacy range), 4 and 5 the framebuffer with and without
// write combining.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedOpen,
    ::testing::Values(FailedOpenCase{"SharedBlock", "create_area", 1, false, B_NO_MEMORY},
                      FailedOpenCase{"DmaBuffer", "create_area", 2, false, B_NO_MEMORY},
                      FailedOpenCase{"DmaBufferMemoryMap", "get_memory_map", 1, false, B_BAD_ADDRESS},
                      FailedOpenCase{"DmaWindowBothTries", "map_physical_memory", 1, true, B_ERROR},
                      FailedOpenCase{"Registers", "map_physical_memory", 2, false, B_NO_MEMORY},
                      FailedOpenCase{"LegacyRom", "map_physical_memory", 3, false, B_BAD_ADDRESS},
                      FailedOpenCase{"FramebufferBothTries", "map_physical_memory", 4, true, B_NO_MEMORY}),
    [](const auto& info) { return info.param.name; });

// ---- Opens without an interrupt ----------------------------------------------

struct InterruptCase {
  std::string name;
  uint8_t line;
  uint8_t pin;
  // Its first call after the injection fails, with B_NO_MORE_SEMS whichever call it is.
  std::string failing_call;  // empty: nothing fails
  bool installed;
};

// A missing interrupt does not make the open fail. The cases differ in what the block, the
// semaphore and the handler list look like afterwards.
class InterruptLine : public CardTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptLine, DecidesWhetherTheHandlerIsInstalled)
{
  sim::PciDeviceDesc d = card(0x10DE, 0x0110, 1, 0);
  d.interrupt_line = GetParam().line;
  d.interrupt_pin = GetParam().pin;
  start_cards({d});
  auto before = held();
  if (!GetParam().failing_call.empty())
    kernel().inject().fail_nth(GetParam().failing_call, 1, B_NO_MORE_SEMS);
  int fd = open_card(kPath);
  // Required in every case, including those where no handler can be installed.
  ASSERT_GE(fd, 0);
  shared_block* si = clone_block(kKey);
  ASSERT_NE(si, nullptr);
  auto sem = kernel().semaphores().find_by_name(kPath);
  if (GetParam().installed) {
    EXPECT_EQ(si->irq_installed, 1);
    ASSERT_TRUE(sem);
    EXPECT_EQ(si->vblank_sem_id, sem->id);
    EXPECT_EQ(kernel().interrupts().handlers(GetParam().line).size(), 1u);
  } else {
    EXPECT_EQ(si->irq_installed, 0);
    // When the handler cannot be installed, the semaphore made for it must be deleted again, so no
    // case without a handler leaves one behind.
    EXPECT_FALSE(sem);
    // A failed create_sem leaves its error status in the block. In the other cases the field is
    // -1, also when a semaphore was created and then deleted.
    EXPECT_EQ(si->vblank_sem_id, GetParam().failing_call == "create_sem" ? B_NO_MORE_SEMS : -1);
    // Looks at all lines, not just the card's own, so a handler put on a wrong line would be found
    // too.
    EXPECT_EQ(kernel().interrupts().handlers().size(), 0u);
  }
  kernel().trace().clear();
  EXPECT_EQ(team().close(fd), B_OK);
  if (!GetParam().installed) {
    // The free must not try to remove a handler or semaphore that the open did not leave in place.
    EXPECT_EQ(calls({"remove_io_interrupt_handler", "delete_sem"}), std::vector<std::string>{});
  }
  EXPECT_EQ(held(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, InterruptLine,
    ::testing::Values(InterruptCase{"Line3", 3, 1, "", true}, InterruptCase{"Line254", 254, 4, "", true},
                      InterruptCase{"NoPin", 11, 0, "", false}, InterruptCase{"Line255", 255, 1, "", false},
                      InterruptCase{"Line0", 0, 1, "", false}, InterruptCase{"Line1", 1, 1, "", false},
                      InterruptCase{"Line2", 2, 1, "", false},
                      InterruptCase{"SemaphoreNotCreated", 11, 1, "create_sem", false},
                      InterruptCase{"HandlerNotInstalled", 11, 1, "install_io_interrupt_handler", false}),
    [](const auto& info) { return info.param.name; });

// ---- Write combining refused ----------------------------------------------------

TEST_F(CardTest, RefusedWriteCombiningIsRetriedOnceWithoutIt)
{
  sim::PciDeviceDesc d = card(0x10DE, 0x0110, 1, 0);
  d.bars[0].address = 0xC0000000;
  d.bars[1].address = 0xC1000000;
  start_cards({d});
  // Refuses mappings that ask for write combining, which is the 0x20000000 in the address_spec.
  // The registers and the ROM are mapped without it and so pass at the first try.
  kernel().inject().refuse_write_combining(B_BAD_VALUE);
  kernel().trace().clear();
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  std::vector<std::string> maps;
  for (const auto& c : kernel().trace().calls())
    if (c.name == "map_physical_memory")
      maps.push_back(c.text());
  // Each retry repeats the call with 0x5 in place of 0x20000005 and changes nothing else. A
  // refused call uses up no area id: the window gets 1002 on its second try and the registers
  // follow with 1003.
  EXPECT_EQ(
      maps,
      (std::vector<std::string>{
          "map_physical_memory(\"ZELK aligned DMA cmd buffer\", 0x200000, 0x100000, 0x20000005, 0x3) = " +
              std::to_string(B_BAD_VALUE) + " [injected]",
          "map_physical_memory(\"ZELK aligned DMA cmd buffer\", 0x200000, 0x100000, 0x5, 0x3) = 1002",
          "map_physical_memory(\"10DE_0110_010000 regs\", 0xc0000000, 0x1000000, 0x4, 0x100) = 1003",
          "map_physical_memory(\"10DE_0110_010000 rom\", 0xc0000, 0x10000, 0x4, 0x1) = 1004",
          "map_physical_memory(\"10DE_0110_010000 framebuffer\", 0xc1000000, 0x1000000, 0x20000005, 0x3) = " +
              std::to_string(B_BAD_VALUE) + " [injected]",
          "map_physical_memory(\"10DE_0110_010000 framebuffer\", 0xc1000000, 0x1000000, 0x5, 0x3) = 1005",
      }));
  shared_block* si = clone_block(kKey);
  ASSERT_NE(si, nullptr);
  // The block must hold the id from the successful retry, not the status of the refused try.
  EXPECT_EQ(si->cmd_area_id, 1002);
  EXPECT_EQ(si->fb_area_id, 1005);
  EXPECT_EQ(team().close(fd), B_OK);
}

// ---- The DMA window -----------------------------------------------------------

struct DmaCase {
  std::string name;
  uint32_t buffer_start;
  uint32_t window;
};

// The raw buffer is 0x200000 long and the window 0x100000. Rounding up skips less than 0x100000,
// so the window fits wherever the buffer starts.
class DmaWindow : public CardTest, public ::testing::WithParamInterface<DmaCase> {};

TEST_P(DmaWindow, StartsAtTheBuffersStartRoundedUpToAMebibyte)
{
  sim::KernelOptions options;
  // For the unaligned case RAM starts at 0x12334000, and adding the block's 0x11000 gives
  // 0x12345000.
  options.ram_base = GetParam().buffer_start - 0x11000;  // the shared block comes first
  start_cards({card(0x10DE, 0x0110, 1, 0)}, options);
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  auto raw = kernel_area("ZELK DMA cmd buffer");
  ASSERT_TRUE(raw);
  // Guards the sum above: if the shared block changed in size, the test would stop here instead of
  // blaming the rounding.
  ASSERT_EQ(raw->physical, GetParam().buffer_start);
  shared_block* si = clone_block(kKey);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->cmd_phys_addr, GetParam().window);
  auto window = kernel_area("ZELK aligned DMA cmd buffer");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->physical, GetParam().window);
  EXPECT_EQ(team().close(fd), B_OK);
}

// 0x12345000 rounds up to 0x12400000, and the window ends at 0x12500000, before the buffer's end
// at 0x12545000. A start already on a boundary, 0x12300000, stays where it is and is not moved to
// the next one.
INSTANTIATE_TEST_SUITE_P(Starts, DmaWindow,
                         ::testing::Values(DmaCase{"Unaligned", 0x12345000, 0x12400000},
                                           DmaCase{"Aligned", 0x12300000, 0x12300000}),
                         [](const auto& info) { return info.param.name; });

// ---- The integrated chipsets' memory word -----------------------------------------

struct IgpCase {
  std::string name;
  uint16_t device_id;
  // Offset in the controller's configuration space, not the card's. It depends on the chipset:
  // 0x7C for device 0x01A0, 0x84 for 0x01F0.
  uint8_t offset;
  uint32_t value;
  uint32_t word;
};

class IgpMemoryWord : public CardTest, public ::testing::WithParamInterface<IgpCase> {};

TEST_P(IgpMemoryWord, IsComputedFromTheMemoryController)
{
  sim::PciDeviceDesc controller = other_device(0x10DE, 0x01A4, 0, 0);
  // The driver has to find the register at bus 0, device 0, function 1, so the slot is set
  // explicitly here.
  controller.slot = {0, 0, 1};
  controller.class_code = 0x050000;
  controller.config_words[GetParam().offset] = GetParam().value;
  start_cards({card(0x10DE, GetParam().device_id, 1, 0), controller});
  // The device id varies between the cases, so the key is computed rather than taken from kKey.
  const std::string key = sim::card_key(0x10DE, GetParam().device_id, 1, 0, 0);
  int fd = open_card(std::string("graphics/") + key);
  ASSERT_GE(fd, 0);
  shared_block* si = clone_block(key);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->igp_memory_word, GetParam().word);
  EXPECT_EQ(team().close(fd), B_OK);
}

// The words fit (n * 16 + 15) << 16, where n is bits 6 to 10 of the register for 0x01A0 and bits 4
// to 10 for 0x01F0. 0x7C0 gives n = 31, so 511 << 16 = 0x01FF0000; 0x7F0 gives n = 127, so
// 0x07FF0000. The OtherBits cases show that the remaining bits do not count. NotIntegrated has the
// same controller and register value as Nforce, so its 0 comes from the card's device id.
INSTANTIATE_TEST_SUITE_P(Chipsets, IgpMemoryWord,
                         ::testing::Values(IgpCase{"Nforce", 0x01A0, 0x7C, 0x000007C0, 0x01FF0000},
                                           IgpCase{"NforceOtherBits", 0x01A0, 0x7C, 0xFFFFF83F, 0x000F0000},
                                           IgpCase{"NforceZero", 0x01A0, 0x7C, 0, 0x000F0000},
                                           IgpCase{"Nforce2", 0x01F0, 0x84, 0x000007F0, 0x07FF0000},
                                           IgpCase{"Nforce2OtherBits", 0x01F0, 0x84, 0xFFFFFFFF, 0x07FF0000},
                                           IgpCase{"Nforce2Zero", 0x01F0, 0x84, 0, 0x000F0000},
                                           IgpCase{"NotIntegrated", 0x0110, 0x7C, 0x000007C0, 0}),
                         [](const auto& info) { return info.param.name; });

// ---- A client that writes its clone of the block ----------------------------------

TEST_F(CardTest, LastFreeDeletesOnlyTheDriversOwnObjectsWhateverTheBlockSays)
{
  start_cards({card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0322, 2, 0)});
  auto before = held();
  int victim = open_card("graphics/10DE_0322_020000");
  ASSERT_GE(victim, 0);
  // Taken between the two opens: this is the state that closing the other card must restore.
  auto victim_objects = held();
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);

  // The client points every id of its card's block at the other card's objects.
  shared_block* other = clone_block("10DE_0322_020000");
  shared_block* si = clone_block(kKey);
  ASSERT_TRUE(other && si);
  si->regs_area_id = other->regs_area_id;
  si->fb_area_id = other->fb_area_id;
  si->cmd_raw_area_id = other->cmd_raw_area_id;
  si->cmd_area_id = other->cmd_area_id;
  si->vblank_sem_id = other->vblank_sem_id;
  si->irq_installed = 0;

  EXPECT_EQ(team().close(fd), B_OK);
  // Equality covers both directions: nothing of the victim's was deleted, and nothing of this
  // card's was left behind.
  EXPECT_EQ(held(), victim_objects);
  EXPECT_EQ(kernel().interrupts().handlers(11).size(), 1u);  // the other card's
  EXPECT_EQ(team().close(victim), B_OK);
  // The victim's own close still finds all its objects and takes them down as usual.
  EXPECT_EQ(held(), before);
}

// ---- The hooks that do nothing ------------------------------------------------------

TEST_F(CardTest, ReadAndWriteAreRefusedWithNoBytes)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  // The start, an offset beyond the buffer's size and a negative one: the position makes no
  // difference to the refusal.
  for (platform_off_t position : {platform_off_t{0}, platform_off_t{4096}, platform_off_t{-1}}) {
    size_t length = sizeof(buffer);
    EXPECT_EQ(team().read(fd, buffer, &length, position), B_NOT_ALLOWED);
    EXPECT_EQ(length, 0u);
    // Set again because the read has written 0 into it; otherwise the check after the write would
    // pass without the write doing anything.
    length = sizeof(buffer);
    EXPECT_EQ(team().write(fd, buffer, &length, position), B_NOT_ALLOWED);
    EXPECT_EQ(length, 0u);
  }
  EXPECT_EQ(team().close(fd), B_OK);
}

TEST_F(CardTest, CloseChangesNothing)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  // The hooks are called directly because team().close also leads to the free, which would hide
  // what the close hook does by itself.
  device_hooks* hooks = devices().find_device(kPath);
  ASSERT_NE(hooks, nullptr);
  void* cookie = nullptr;
  ASSERT_EQ(hooks->open(kPath.c_str(), PLATFORM_O_RDWR, &cookie), B_OK);
  auto objects = held();
  kernel().trace().clear();
  EXPECT_EQ(hooks->close(cookie), B_OK);
  // Closing more often than opening must not matter either, since the free hook is what counts an
  // open as ended.
  EXPECT_EQ(hooks->close(cookie), B_OK);
  // Stronger than comparing objects: the close hook makes no recorded kernel call at all.
  EXPECT_EQ(kernel().trace().calls().size(), 0u);
  EXPECT_EQ(held(), objects);
  // Still one open: the free ends it, and takes everything down.
  EXPECT_EQ(hooks->free(cookie), B_OK);
  EXPECT_EQ(area_table(kernel()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelk_test
