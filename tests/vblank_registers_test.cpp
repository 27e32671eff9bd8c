// The card's vertical-blank registers as the driver touches them: every
// access of each register routine, reached through what calls it (the first
// open and last free, the vertical-blank request, the interrupt handler), and
// the handler's cases, on the real handler a first open installed.

#include "vblank_fixture.h"

namespace zelk_test {
namespace {

// Compares the driver's traffic with the card against hand-written lists, both sides rendered to
// text by the same sim::to_string. Each test opens a card, puts registers, the shared block and
// waiting threads into a known state, triggers one action, then takes the recorded accesses.
// Taking the record also empties it, so a take just before the trigger leaves only the action's
// own accesses to compare. Threads are parked before the interrupt is raised and joined only once
// something has woken them, either a release or the semaphore's deletion by the last free.
std::string rd(uint32_t offset, uint32_t value)
{
  return sim::to_string({.offset = offset, .width = 4, .write = false, .value = value});
}
// The value is the word sent to the register, not what it holds afterwards: wr(kStatus1, 1)
// acknowledges head 1, and the status then reads 0.
std::string wr(uint32_t offset, uint32_t value)
{
  return sim::to_string({.offset = offset, .width = 4, .write = true, .value = value});
}

constexpr uint32_t kMaster = sim::REG_INTR_ENABLE;
constexpr uint32_t kStatus1 = sim::REG_CRTC1_INTR_STATUS;
constexpr uint32_t kEnable1 = sim::REG_CRTC1_INTR_ENABLE;
constexpr uint32_t kStatus2 = sim::REG_CRTC2_INTR_STATUS;
constexpr uint32_t kEnable2 = sim::REG_CRTC2_INTR_ENABLE;

// ---- The register routines, one row each -------------------------------------

enum class Through { first_open, last_free, request, interrupt };

// Rows use designated initializers, which must follow the order of declaration, so a moved field
// breaks the rows that name it. The name becomes part of the test's name and has to be unique and
// free of punctuation.
struct RoutineCase {
  std::string name;
  Through through;
  // Poked after the first open, so an empty map means the state that open leaves: both enable
  // words 0x10 and the master 0. A first_open row cannot use it, since its accesses are already
  // made by then.
  std::map<uint32_t, uint32_t> before = {};  // the card's words before the call
  // The EnableHead2 row sends head 7 and enable 0x80 and still expects head 2 switched on, so the
  // driver may neither insist on head 1 for the second head nor test only the lowest bit of
  // enable.
  uint8_t head = 0, enable = 0;              // the request's fields
  // Stored in the shared block for the request and last-free rows too, where it is 0 unless the
  // row says otherwise.
  uint8_t crtc2_present = 0;                 // the interrupt's
  // Counted from 0, while the register names count from 1: pending {1} sets kStatus2.
  std::vector<int> pending = {};             // heads with a vertical blank pending
  std::vector<std::string> accesses = {};
  // Only the words listed are checked. A row that lists none, such as CausedHead1Idle, is judged
  // by its accesses alone.
  std::map<uint32_t, uint32_t> after = {};  // words the routine leaves
};

// Adds nothing but the parameter; a suite of parameterized tests takes a single parameter type, so
// the handler's cases need a class of their own.
class RegisterRoutine : public VblankTest, public ::testing::WithParamInterface<RoutineCase> {};

TEST_P(RegisterRoutine, MakesExactlyItsAccessesInOrder)
{
  const RoutineCase& c = GetParam();
  open_card_at(1);
  // This take serves two purposes: it is the result for a first_open row, and for the others it
  // clears the opening's accesses out of the record.
  std::vector<std::string> made = accesses();  // the first open's
  if (c.through != Through::first_open) {
    // Every word is in place before a head goes pending. The last-free row depends on this: it
    // pokes enable words with bit 0 set, and only the master at 0 keeps the pending heads from
    // interrupting. Pokes are not expected in the record, which holds the driver's accesses.
    for (auto [offset, value] : c.before)
      registers().poke(offset, value);
    for (int head : c.pending)
      registers().vertical_blank(head);
    block()->crtc2_present = c.crtc2_present;
    switch (c.through) {
      case Through::last_free:
        // close_card also sets the stored descriptor to -1, so TearDown does not close it a second
        // time.
        EXPECT_EQ(close_card(), B_OK);
        break;
      case Through::request:
        EXPECT_EQ(set_vblank(c.head, c.enable), B_OK);
        break;
      case Through::interrupt:
        // Runs the handler directly. The interrupt rows leave the enable bits and the master off,
        // so a pending head would not get there by itself. The handler's answer is checked by the
        // Handler cases, not here.
        kernel().interrupts().raise(kCardIrq);
        break;
      // Excluded by the test above the switch; listed so that the switch names every way in.
      case Through::first_open:
        break;
    }
    made = accesses();
  }
  // Whole lists are compared, so an extra, missing or reordered access fails the row, even if the
  // registers end up right.
  EXPECT_EQ(made, c.accesses);
  for (auto [offset, value] : c.after)
    EXPECT_EQ(registers().peek(offset), value) << std::hex << "at 0x" << offset;
}

// disable_vbi_all: both heads off and acknowledged, then the master off.
const std::vector<std::string> kDisableAllFromReset = {
    rd(kEnable1, 0x10), wr(kEnable1, 0x10), wr(kStatus1, 1), rd(kEnable2, 0x10),
    wr(kEnable2, 0x10), wr(kStatus2, 1),    wr(kMaster, 0),
};

// Enable words are changed in bit 0 only: 0x10 becomes 0x11 when switched on, and 0xA5A5A5A5
// becomes 0xA5A5A5A4 when switched off. Switching on acknowledges the status first, so an old
// vertical blank is gone before the enable bit is set; switching off clears the bit first and
// acknowledges after. Disabling one head leaves the master at 1, since the other head may still
// need it; only the disabling of both writes it to 0.
INSTANTIATE_TEST_SUITE_P(
    Routines, RegisterRoutine,
    ::testing::Values(
        RoutineCase{.name = "DisableAllAtTheFirstOpen",
                    .through = Through::first_open,
                    .accesses = kDisableAllFromReset,
                    .after = {{kEnable1, 0x10}, {kEnable2, 0x10}, {kMaster, 0}}},
        // The master is off so that the pending heads raise nothing before the free.
        RoutineCase{.name = "DisableAllAtTheLastFree",
                    .through = Through::last_free,
                    .before = {{kEnable1, 0xA5A5A5A5}, {kEnable2, 0x11}, {kMaster, 0}},
                    .pending = {0, 1},
                    .accesses = {rd(kEnable1, 0xA5A5A5A5), wr(kEnable1, 0xA5A5A5A4), wr(kStatus1, 1),
                                 rd(kEnable2, 0x11), wr(kEnable2, 0x10), wr(kStatus2, 1), wr(kMaster, 0)},
                    .after = {{kStatus1, 0}, {kStatus2, 0}, {kMaster, 0}}},
        RoutineCase{.name = "EnableHead1",
                    .through = Through::request,
                    .head = 0,
                    .enable = 1,
                    .accesses = {wr(kStatus1, 1), rd(kEnable1, 0x10), wr(kEnable1, 0x11), wr(kMaster, 1)},
                    .after = {{kEnable1, 0x11}, {kEnable2, 0x10}, {kMaster, 1}}},
        RoutineCase{.name = "DisableHead1",
                    .through = Through::request,
                    .before = {{kEnable1, 0x11}, {kMaster, 1}},
                    .head = 0,
                    .enable = 0,
                    .accesses = {rd(kEnable1, 0x11), wr(kEnable1, 0x10), wr(kStatus1, 1)},
                    .after = {{kEnable1, 0x10}, {kMaster, 1}}},
        RoutineCase{.name = "EnableHead2",
                    .through = Through::request,
                    .head = 7,
                    .enable = 0x80,
                    .accesses = {wr(kStatus2, 1), rd(kEnable2, 0x10), wr(kEnable2, 0x11), wr(kMaster, 1)},
                    .after = {{kEnable1, 0x10}, {kEnable2, 0x11}, {kMaster, 1}}},
        RoutineCase{.name = "DisableHead2",
                    .through = Through::request,
                    .before = {{kEnable2, 0x11}, {kMaster, 1}},
                    .head = 1,
                    .enable = 0,
                    .accesses = {rd(kEnable2, 0x11), wr(kEnable2, 0x10), wr(kStatus2, 1)},
                    .after = {{kEnable2, 0x10}, {kMaster, 1}}},
        // caused_vbi_crtc1 alone: nothing pending, nothing written.
        RoutineCase{.name = "CausedHead1Idle", .through = Through::interrupt, .accesses = {rd(kStatus1, 0)}},
        // caused_vbi_crtc1, then clear_vbi_crtc1.
        RoutineCase{.name = "CausedAndClearHead1",
                    .through = Through::interrupt,
                    .pending = {0},
                    .accesses = {rd(kStatus1, 1), wr(kStatus1, 1)},
                    .after = {{kStatus1, 0}}},
        // caused_vbi_crtc2 after an idle head 1, then both clears, head 1 first.
        RoutineCase{.name = "CausedAndClearHead2",
                    .through = Through::interrupt,
                    .crtc2_present = 1,
                    .pending = {1},
                    .accesses = {rd(kStatus1, 0), rd(kStatus2, 1), wr(kStatus1, 1), wr(kStatus2, 1)},
                    .after = {{kStatus2, 0}}}),
    [](const auto& info) { return info.param.name; });

// ---- The handler's cases ----------------------------------------------------------

struct HandlerCase {
  std::string name;
  // Stored whole in the block. Bit 31 makes the value negative as an int32_t, hence the casts in
  // the rows that use it.
  int32_t irq_flags = 0;  // before the interrupt
  uint8_t crtc2_present = 0;
  std::vector<int> pending = {};
  // Each waiter takes the semaphore once, so n of them bring its count to -n, which is the number
  // the handler has to release.
  int waiters = 0;
  // Makes the handler's get_sem_count fail although a waiter is really there, which tells a failed
  // query apart from an empty semaphore.
  bool sem_count_refused = false;
  // Also decides what the test expects of the waiters: B_INVOKE_SCHEDULER means they were
  // released, anything else that they still block.
  int32_t result = 0;
  std::vector<std::string> accesses = {};
  std::vector<std::string> sem_calls = {};  // with "S" for the card's semaphore
  // Has no default, so each row states it. Rows that start at 0 expect 0 again, so a bit the
  // handler sets while it runs must be cleared before it returns.
  int32_t irq_flags_after;
};

class Handler : public VblankTest, public ::testing::WithParamInterface<HandlerCase> {};

// The semaphore's id is known only once the card is open, so rows write S for it. With id 12,
// "release_sem_etc(S, 1, 0x2)" becomes "release_sem_etc(12, 1, 0x2)". Only the first capital S is
// replaced, and a text without one comes back unchanged.
std::string with_sem(std::string call, sem_id sem)
{
  size_t at = call.find('S');
  return at == std::string::npos ? call : call.replace(at, 1, std::to_string(sem));
}

TEST_P(Handler, AcknowledgesAndWakesAsTheCaseSays)
{
  const HandlerCase& c = GetParam();
  open_card_at(1);
  // Found by the card's path, which works only while the card is open: the last free deletes the
  // semaphore.
  sem_id sem = card_sem();
  block()->irq_flags = c.irq_flags;
  block()->crtc2_present = c.crtc2_present;
  // Called on the register model, not through the fixture's vertical_blank, which would also
  // settle interrupts. The first open left the heads disabled, so this only sets the status and
  // the handler waits for the raise below.
  for (int head : c.pending)
    registers().vertical_blank(head);
  // Returns once all the threads are blocked, so the handler sees the full count. The limit of one
  // acquire lets a woken thread end; without it the thread would block again and the join below
  // would hang.
  Waiters* waiting = c.waiters > 0 ? &park(sem, c.waiters, 1) : nullptr;
  // Armed after the setup, so that the first call counted is the handler's.
  if (c.sem_count_refused)
    kernel().inject().fail_nth("get_sem_count", 1, B_BAD_SEM_ID);
  // Drops what the setup left in both records, the register accesses and the kernel calls.
  accesses();
  kernel().trace().clear();

  EXPECT_EQ(kernel().interrupts().raise(kCardIrq), c.result);

  EXPECT_EQ(accesses(), c.accesses);
  std::vector<std::string> expected_sem_calls;
  for (const auto& s : c.sem_calls)
    expected_sem_calls.push_back(with_sem(s, sem));
  // release_sem is in the filter though no row expects it, so a plain release by the handler would
  // show up as a difference.
  EXPECT_EQ(calls({"get_sem_count", "release_sem_etc", "release_sem"}), expected_sem_calls);
  EXPECT_EQ(block()->irq_flags, c.irq_flags_after);
  auto info = kernel().semaphores().info(sem);
  ASSERT_TRUE(info);
  // Taken from the result and not from the number of waiters: SemaphoreCountRefused has a waiter
  // that is never released, and its count must stay -1.
  bool released = c.result == B_INVOKE_SCHEDULER;
  // Read before the card is closed, while the semaphore exists. Three waiters take the count to
  // -3, and a release of 3 brings it back to 0.
  EXPECT_EQ(info->count, released ? 0 : -c.waiters);
  if (waiting == nullptr)
    return;
  // Those left waiting are woken by the semaphore's deletion at the last free.
  if (!released) {
    EXPECT_EQ(close_card(), B_OK);
  }
  waiting->join();
  // A thread woken by the deletion gets an error from its acquire and returns without counting a
  // wake, hence 0 for the unreleased ones.
  EXPECT_EQ(waiting->wakes(), released ? c.waiters : 0);
}

// Expected wherever a watched head was pending. Idle and held-off rows list no semaphore calls, so
// the handler must not ask for the count before it has found a cause.
const std::string kHandled = "get_sem_count(S)";

// Head 1 is read first, and a pending head 1 settles the matter: kStatus2 is then not read, yet
// with crtc2_present set both statuses are acknowledged. One interrupt therefore serves both heads
// with a single release, as in BothHeadsPendingWakeOnce, where two waiters give one release of 2.
INSTANTIATE_TEST_SUITE_P(Cases, Handler,
                         ::testing::Values(
                             // Another instance holds the card: nothing is touched, its bit stays.
                             HandlerCase{.name = "HeldOffByBit31",
                                         .irq_flags = (int32_t)0x80000000,
                                         .pending = {0},
                                         .result = B_UNHANDLED_INTERRUPT,
                                         .accesses = {},
                                         .irq_flags_after = (int32_t)0x80000000},
                             HandlerCase{.name = "OtherFlagBitsKept",
                                         .irq_flags = 0x5,
                                         .pending = {0},
                                         .result = B_HANDLED_INTERRUPT,
                                         .accesses = {rd(kStatus1, 1), wr(kStatus1, 1)},
                                         .sem_calls = {kHandled},
                                         .irq_flags_after = 0x5},
                             HandlerCase{.name = "OtherFlagBitsKeptWhenIdle",
                                         .irq_flags = 0x5,
                                         .result = B_UNHANDLED_INTERRUPT,
                                         .accesses = {rd(kStatus1, 0)},
                                         .irq_flags_after = 0x5},
                             // Head 2 is not watched while the client has not said it is there.
                             HandlerCase{.name = "Head2IgnoredWithoutCrtc2",
                                         .pending = {1},
                                         .result = B_UNHANDLED_INTERRUPT,
                                         .accesses = {rd(kStatus1, 0)},
                                         .irq_flags_after = 0},
                             HandlerCase{.name = "BothHeadsIdleWithCrtc2",
                                         .crtc2_present = 1,
                                         .result = B_UNHANDLED_INTERRUPT,
                                         .accesses = {rd(kStatus1, 0), rd(kStatus2, 0)},
                                         .irq_flags_after = 0},
                             HandlerCase{.name = "Head1PendingWithCrtc2",
                                         .crtc2_present = 1,
                                         .pending = {0},
                                         .waiters = 1,
                                         .result = B_INVOKE_SCHEDULER,
                                         .accesses = {rd(kStatus1, 1), wr(kStatus1, 1), wr(kStatus2, 1)},
                                         .sem_calls = {kHandled, "release_sem_etc(S, 1, 0x2)"},
                                         .irq_flags_after = 0},
                             HandlerCase{.name = "OnlyHead2PendingWithCrtc2",
                                         .crtc2_present = 1,
                                         .pending = {1},
                                         .waiters = 1,
                                         .result = B_INVOKE_SCHEDULER,
                                         .accesses = {rd(kStatus1, 0), rd(kStatus2, 1), wr(kStatus1, 1),
                                                      wr(kStatus2, 1)},
                                         .sem_calls = {kHandled, "release_sem_etc(S, 1, 0x2)"},
                                         .irq_flags_after = 0},
                             HandlerCase{.name = "BothHeadsPendingWakeOnce",
                                         .crtc2_present = 1,
                                         .pending = {0, 1},
                                         .waiters = 2,
                                         .result = B_INVOKE_SCHEDULER,
                                         .accesses = {rd(kStatus1, 1), wr(kStatus1, 1), wr(kStatus2, 1)},
                                         .sem_calls = {kHandled, "release_sem_etc(S, 2, 0x2)"},
                                         .irq_flags_after = 0},
                             HandlerCase{.name = "ThreeWaitersReleased",
                                         .pending = {0},
                                         .waiters = 3,
                                         .result = B_INVOKE_SCHEDULER,
                                         .accesses = {rd(kStatus1, 1), wr(kStatus1, 1)},
                                         .sem_calls = {kHandled, "release_sem_etc(S, 3, 0x2)"},
                                         .irq_flags_after = 0},
                             HandlerCase{.name = "NoWaiter",
                                         .pending = {0},
                                         .result = B_HANDLED_INTERRUPT,
                                         .accesses = {rd(kStatus1, 1), wr(kStatus1, 1)},
                                         .sem_calls = {kHandled},
                                         .irq_flags_after = 0},
                             // The semaphore cannot be asked: acknowledged, handled, nobody woken.
                             HandlerCase{.name = "SemaphoreCountRefused",
                                         .pending = {0},
                                         .waiters = 1,
                                         .sem_count_refused = true,
                                         .result = B_HANDLED_INTERRUPT,
                                         .accesses = {rd(kStatus1, 1), wr(kStatus1, 1)},
                                         .sem_calls = {kHandled},
                                         .irq_flags_after = 0}),
                         [](const auto& info) { return info.param.name; });

// The semaphore a client names in its block is not the one the handler
// releases: with -1 there, the card's own waiters are still woken.
TEST_F(VblankTest, NoSemaphoreInTheBlockStillWakesTheCardsWaiters)
{
  open_card_at(1);
  sem_id sem = card_sem();
  // The client can write this field, so the handler has to work from the id the driver itself
  // keeps.
  block()->vblank_sem_id = -1;
  registers().vertical_blank(0);
  Waiters& waiting = park(sem, 1, 1);
  kernel().trace().clear();
  EXPECT_EQ(kernel().interrupts().raise(kCardIrq), B_INVOKE_SCHEDULER);
  waiting.join();
  EXPECT_EQ(waiting.wakes(), 1);
  // Both calls must carry the id found under the card's path, not the -1 from the block.
  EXPECT_EQ(calls({"get_sem_count", "release_sem_etc"}),
            (std::vector<std::string>{"get_sem_count(" + std::to_string(sem) + ")",
                                      "release_sem_etc(" + std::to_string(sem) + ", 1, 0x2)"}));
}

// A release the kernel refuses changes nothing in the answer: the vertical
// blank was acknowledged and waiters were there, so the scheduler is asked for.
TEST_F(VblankTest, ARefusedReleaseStillAsksForTheScheduler)
{
  open_card_at(1);
  sem_id sem = card_sem();
  registers().vertical_blank(0);
  Waiters& waiting = park(sem, 1, 1);
  // The count query still succeeds and reports one waiter; only the release after it fails.
  kernel().inject().fail_nth("release_sem_etc", 1, B_BAD_SEM_ID);
  accesses();
  kernel().trace().clear();

  EXPECT_EQ(kernel().interrupts().raise(kCardIrq), B_INVOKE_SCHEDULER);
  EXPECT_EQ(accesses(), (std::vector<std::string>{rd(kStatus1, 1), wr(kStatus1, 1)}));
  EXPECT_EQ(calls({"get_sem_count", "release_sem_etc"}),
            (std::vector<std::string>{"get_sem_count(" + std::to_string(sem) + ")",
                                      "release_sem_etc(" + std::to_string(sem) + ", 1, 0x2)"}));
  // A busy bit left behind on this path would make the handler turn away later interrupts, as the
  // HeldOffByBit31 case shows.
  EXPECT_EQ(block()->irq_flags, 0);
  // Still blocked; the semaphore's deletion at the last free wakes it.
  EXPECT_EQ(kernel().semaphores().info(sem)->count, -1);
  // Must come before the join: the refused release woke nobody, so the thread would otherwise
  // block for good.
  EXPECT_EQ(close_card(), B_OK);
  waiting.join();
  EXPECT_EQ(waiting.wakes(), 0);
}

// A head whose enable bit is clear is still served when its status is set.
TEST_F(VblankTest, PendingStatusIsServedWhateverTheEnableBit)
{
  open_card_at(1);
  // The premise of the test: the first open left the word at 0x10, whose bit 0 is clear. If that
  // changed, the rest would prove nothing, so the test stops here.
  ASSERT_EQ(registers().peek(kEnable1) & 1, 0u);
  registers().vertical_blank(0);
  Waiters& waiting = park(card_sem(), 1, 1);
  EXPECT_EQ(kernel().interrupts().raise(kCardIrq), B_INVOKE_SCHEDULER);
  waiting.join();
  EXPECT_EQ(waiting.wakes(), 1);
  // The status was acknowledged as well, so the same vertical blank is not served twice.
  EXPECT_EQ(registers().peek(kStatus1), 0u);
}

}  // namespace
}  // namespace zelk_test
