// The interrupt controller and the card's level-triggered line: handlers run
// in interrupt context on the controller's own thread (or a card's blank
// generator's, for the blanks it makes), in installation order,
// while a line is asserted; results are counted; a storm is masked; blocking
// calls in interrupt context are reported.

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "trap_fixture.h"

namespace zelk_test {
namespace {

constexpr int32_t kIrq = 11;  // where the fixture's cards are routed
// The tests cast these to int and pass them to mmio_install, so the numbers are an agreement with
// the code behind that call. Renumbering one here alone would make a test install a different
// handler from the one it names.
enum HandlerKind { kVblank = 0, kDeaf = 1, kBlocking = 2, kClaiming = 3 };

class InterruptLine : public TrappedCard {
 protected:
  // Head 1 (CRTC1) of the first card enabled, the master enable on.
  void enable_head1()
  {
    // Bit 0 of the head's enable register is what lets its blank through, and 0x11 has it set. The
    // master goes second, so with the master off beforehand the line can rise no earlier than the
    // second write.
    call<void>("mmio_write", 0x600140u, 0x11u);
    call<void>("mmio_write", 0x000140u, 1u);
  }
  // Raises one blank and then settles the controller, so a caller can compare counts and log
  // straight away. Tests that want to see the line itself, or a blank left pending, call
  // registers().vertical_blank() directly or install no handler.
  void vertical_blank(int card = 0, int head = 0)
  {
    registers(card).vertical_blank(head);
    kernel().interrupts().settle();
  }
  // Counts for kIrq alone; a test that uses another line has to ask the controller for that line
  // itself.
  sim::LineCounts counts() { return kernel().interrupts().counts(kIrq); }
  // One letter for each handler call, in call order: "a" from the handler installed for card 0,
  // "b" from the one for card 1.
  std::string log() { return call<const char*>("mmio_handler_log"); }
};

// ---- The line's level, from the driver's own register writes ----------------------

struct LevelCase {
  std::string name;
  uint32_t master;
  // Written to 0x600140 for head 0 and 0x602140 for head 1. Bit 0 decides: 0x11 enables the head,
  // 0x10 leaves it disabled.
  uint32_t enable1, enable2;
  std::vector<int> vertical_blanks;  // heads
  bool asserted;
};

class LineLevel : public InterruptLine, public ::testing::WithParamInterface<LevelCase> {};

// No handler is installed, so nothing acknowledges the blanks and the level read at the end
// follows from the three register values and the pending status alone.
TEST_P(LineLevel, FollowsStatusEnableAndMaster)
{
  start_cards();
  const LevelCase& c = GetParam();
  call<void>("mmio_write", 0x600140u, c.enable1);
  call<void>("mmio_write", 0x602140u, c.enable2);
  call<void>("mmio_write", 0x000140u, c.master);
  for (int head : c.vertical_blanks)
    registers().vertical_blank(head);
  EXPECT_EQ(registers().line_asserted(), c.asserted);
}

// In HighForTheSecondHead, head 0's 0x10 has bit 0 clear and head 1's 0x11 has it set, so a blank
// on head 1 asserts the line. 0xFFFFFFFE sets all bits but bit 0, so blanks on both heads still
// leave the line low.
INSTANTIATE_TEST_SUITE_P(
    Levels, LineLevel,
    ::testing::Values(LevelCase{"LowWithoutAVerticalBlank", 1, 0x11, 0x11, {}, false},
                      LevelCase{"HighForAnEnabledHead", 1, 0x11, 0x10, {0}, true},
                      LevelCase{"HighForTheSecondHead", 1, 0x10, 0x11, {1}, true},
                      LevelCase{"LowForADisabledHead", 1, 0x10, 0x11, {0}, false},
                      LevelCase{"LowWhileTheMasterIsOff", 0, 0x11, 0x11, {0, 1}, false},
                      LevelCase{
                          "EnableBitsAboveBitZeroDoNotCount", 1, 0xFFFFFFFE, 0xFFFFFFFE, {0, 1}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(InterruptLine, AcknowledgingDropsTheLine)
{
  start_cards();
  enable_head1();
  registers().vertical_blank(0);
  // With no handler installed, this call is the one thing here that can clear the pending blank,
  // so a low line afterwards is its doing.
  call<void>("mmio_ack_crtc1");
  EXPECT_FALSE(registers().line_asserted());
}

// ---- Delivery ----------------------------------------------------------------------

TEST_F(InterruptLine, HandlerRunsInInterruptContextOnTheControllersThread)
{
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  vertical_blank();
  EXPECT_EQ(log(), "a");
  thread_id handler = call<thread_id>("mmio_handler_thread");
  EXPECT_GE(handler, 0);
  // The test's own thread raised the blank, yet the handler must report a different thread:
  // delivery is handed over, not run inside the register call.
  EXPECT_NE(handler, kernel().threads().current().id);
  EXPECT_EQ(counts(), (sim::LineCounts{.deliveries = 1, .handled = 1}));
  // The status register reads 0 because the handler acknowledged the blank. That drops the line,
  // which is why there is one delivery and not a run of them.
  EXPECT_EQ(registers().peek(0x600100), 0u);
  EXPECT_EQ(call<status_t>("mmio_remove", kIrq, (int)kVblank, 0), B_OK);
}

TEST_F(InterruptLine, NothingArrivesUntilAHeadIsEnabled)
{
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  // The head is still disabled, so the blank is recorded in the status register without raising
  // the line.
  vertical_blank();
  EXPECT_EQ(counts().deliveries, 0u);
  // The stale vertical blank arrives as soon as its head is enabled.
  enable_head1();
  // enable_head1() does not settle by itself, and its register writes are what raise the line
  // here, so the delivery has to be waited for before counting.
  kernel().interrupts().settle();
  EXPECT_EQ(counts(), (sim::LineCounts{.deliveries = 1, .handled = 1}));
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
}

TEST_F(InterruptLine, OneDeliveryForEachVerticalBlank)
{
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  // Each pass settles before the next, so a blank is acknowledged before its successor arrives.
  // Raised back to back, two blanks could share one pending status and be delivered once.
  for (int i = 0; i < 100; i++)
    vertical_blank();
  EXPECT_EQ(counts(), (sim::LineCounts{.deliveries = 100, .handled = 100}));
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
}

TEST_F(InterruptLine, AnAssertedLineWaitsForAHandler)
{
  start_cards();
  enable_head1();
  vertical_blank();
  EXPECT_EQ(counts().deliveries, 0u);
  // Installing is enough to start the delivery: no new blank is raised after this point, and the
  // one already pending is served.
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  kernel().interrupts().settle();
  EXPECT_EQ(counts().deliveries, 1u);
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
}

TEST_F(InterruptLine, ARemovedHandlerIsNotCalled)
{
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  vertical_blank();
  ASSERT_EQ(call<status_t>("mmio_remove", kIrq, (int)kVblank, 0), B_OK);
  // This blank asserts the line again, but with no handler left it is not delivered, so both the
  // log and the count stay as the first blank left them.
  vertical_blank();
  EXPECT_EQ(log(), "a");
  EXPECT_EQ(counts().deliveries, 1u);
}

TEST_F(InterruptLine, ResultsAreCountedWithInvokeScheduler)
{
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  // The answer is changed only between settled blanks, so it is certain which delivery gets which:
  // two with B_INVOKE_SCHEDULER, then one with B_HANDLED_INTERRUPT, three in all.
  call<void>("mmio_set_answer", (int32_t)B_INVOKE_SCHEDULER);
  vertical_blank();
  vertical_blank();
  call<void>("mmio_set_answer", (int32_t)B_HANDLED_INTERRUPT);
  vertical_blank();
  EXPECT_EQ(counts(), (sim::LineCounts{.deliveries = 3, .handled = 1, .invoke_scheduler = 2}));
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
}

// Two cards on one line: every handler is called in installation order,
// whichever card asserted it, and each acknowledges only its own.
TEST_F(InterruptLine, ASharedLineCallsEveryHandlerInInstallationOrder)
{
  start_cards();
  ASSERT_GE(map(1), 0);
  // Card 1 goes first on purpose of the check: installation order then differs from card order,
  // and "ba" cannot be mistaken for calls sorted by card number.
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 1), B_OK);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  // enable_head1() reaches the first card's registers, so the second card is enabled by poking the
  // same two registers directly.
  registers(1).poke(0x600140, 0x11);
  registers(1).poke(0x000140, 1);
  vertical_blank(0);
  vertical_blank(1);
  EXPECT_EQ(log(), "baba");
  // Answers are counted per handler and deliveries per pass over the line. Two blanks make two
  // deliveries of two handlers, four answers: the card that blanked claims its own and the other
  // answers unhandled, giving 2 and 2.
  EXPECT_EQ(counts(), (sim::LineCounts{.deliveries = 2, .unhandled = 2, .handled = 2}));
  EXPECT_FALSE(registers(0).line_asserted());
  EXPECT_FALSE(registers(1).line_asserted());
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 1);
}

TEST_F(InterruptLine, AStormIsMaskedAndReported)
{
  start_cards();
  kernel().interrupts().set_storm_threshold(50);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kDeaf, 0), B_OK);
  enable_head1();
  // One blank is enough: the deaf handler never acknowledges it, so the line stays high and is
  // delivered again until the threshold of 50 masks it.
  vertical_blank();
  auto faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind + ": " + faults[0].message,
            "interrupt storm: irq 11 masked: it stayed asserted while every handler answered "
            "B_UNHANDLED_INTERRUPT, 50 times in a row");
  EXPECT_EQ(counts(), (sim::LineCounts{.deliveries = 50, .unhandled = 50, .masked = true}));
  // The line is masked by now, so a further blank must leave the count at 50.
  vertical_blank();
  EXPECT_EQ(counts().deliveries, 50u);
  call<status_t>("mmio_remove", kIrq, (int)kDeaf, 0);
}

// A line that stays asserted is a storm whatever its handlers answer.
struct StormCase {
  std::string name;
  HandlerKind handler;
  // The fault's message without its kind; the test puts "interrupt storm: " in front before
  // comparing.
  std::string report;
  sim::LineCounts counts;
};

class Storm : public InterruptLine, public ::testing::WithParamInterface<StormCase> {};

TEST_P(Storm, IsMaskedAndReportedOnce)
{
  const StormCase& c = GetParam();
  start_cards();
  kernel().interrupts().set_storm_threshold(50);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)c.handler, 0), B_OK);
  enable_head1();
  vertical_blank();
  // The second blank falls on a masked line. It must add neither a delivery nor a second report,
  // which the comparison with a one-element list checks.
  vertical_blank();
  std::vector<std::string> faults;
  for (const auto& f : take_faults())
    faults.push_back(f.kind + ": " + f.message);
  EXPECT_EQ(faults, std::vector<std::string>{"interrupt storm: " + c.report});
  EXPECT_EQ(counts(), c.counts);
  call<status_t>("mmio_remove", kIrq, (int)c.handler, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, Storm,
    ::testing::Values(
        StormCase{"EveryHandlerUnhandled",
                  kDeaf,
                  "irq 11 masked: it stayed asserted while every handler answered B_UNHANDLED_INTERRUPT, 50 "
                  "times in a row",
                  {.deliveries = 50, .unhandled = 50, .masked = true}},
        StormCase{"AHandlerClaimsItButNeverAcknowledges",
                  kClaiming,
                  "irq 11 masked: it stayed asserted after its handlers ran, 50 times in a row, though they "
                  "claimed it 50 times",
                  {.deliveries = 50, .handled = 50, .masked = true}}),
    [](const auto& info) { return info.param.name; });

TEST_F(InterruptLine, AStormReportNamesTheCauseASourceGives)
{
  start_cards();
  kernel().interrupts().set_storm_threshold(10);
  auto asserted = std::make_shared<std::atomic<bool>>(false);  // the source outlives the test body
  kernel().interrupts().connect(
      5, [asserted] { return asserted->load(); },
      [] { return std::string("the source's handler was held off"); });
  // A second source on the same line that is never asserted. Its cause must be absent from the
  // report, which names the asserted source's cause only.
  kernel().interrupts().connect(
      5, [] { return false; }, [] { return std::string("a quiet source"); });
  ASSERT_EQ(call<status_t>("mmio_install", 5, (int)kClaiming, 0), B_OK);
  *asserted = true;
  // The level is read through a function, so storing true in the flag tells the controller
  // nothing; this call makes it look at the line again.
  kernel().interrupts().line_changed(5);
  kernel().interrupts().settle();
  std::vector<std::string> faults;
  for (const auto& f : take_faults())
    faults.push_back(f.kind + ": " + f.message);
  EXPECT_EQ(faults,
            std::vector<std::string>{
                "interrupt storm: irq 5 masked: it stayed asserted after its handlers ran, 10 times in "
                "a row, though they claimed it 10 times; the source's handler was held off"});
  call<status_t>("mmio_remove", 5, (int)kClaiming, 0);
}

TEST_F(InterruptLine, AHealthyLineNeverComesNearAStorm)
{
  start_cards();
  // With a threshold of 3, 200 deliveries pass unmasked because the handler drops the line each
  // time. The storm count concerns passes in a row that leave the line asserted, not deliveries in
  // total.
  kernel().interrupts().set_storm_threshold(3);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  for (int i = 0; i < 200; i++)
    vertical_blank();
  EXPECT_EQ(counts(), (sim::LineCounts{.deliveries = 200, .handled = 200}));
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
}

// ---- Time ----------------------------------------------------------------------------

struct ClockCase {
  std::string name;
  // One rate per head; left empty, both heads run at 60 Hz.
  std::vector<double> refresh_hz;  // as the machine describes the card
  int64_t microseconds;
  uint64_t head1, head2;  // vertical blanks
};

class VirtualClock : public InterruptLine, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(VirtualClock, RaisesAVerticalBlankAtEachFrame)
{
  // Set before start_cards(), which brings the cards up from these descriptions.
  cards_[0].head_refresh_hz = GetParam().refresh_hz;
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  // A single step may span many frames, and each blank on the enabled head must still get its own
  // delivery: a second at 75 Hz gives 75. Head 1 also blanks, but it is not enabled and adds no
  // deliveries.
  registers().advance(GetParam().microseconds);
  kernel().interrupts().settle();
  EXPECT_EQ(registers().vertical_blanks(0), GetParam().head1);
  EXPECT_EQ(registers().vertical_blanks(1), GetParam().head2);
  EXPECT_EQ(counts().deliveries, GetParam().head1);
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
}

// A frame at 60 Hz lasts about 16,667 microseconds, so after 16,000 neither head has blanked yet.
INSTANTIATE_TEST_SUITE_P(Rates, VirtualClock,
                         ::testing::Values(ClockCase{"SixtyHertzByDefault", {}, 1'000'000, 60, 60},
                                           ClockCase{"RatesFromTheMachine", {75, 50}, 1'000'000, 75, 50},
                                           ClockCase{"NoBlankBeforeTheFrameEnds", {}, 16'000, 0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(InterruptLine, TheClockAddsUpAcrossSmallSteps)
{
  start_cards();
  // A frame is not a whole number of these steps, so the remainder must carry over. If the clock
  // restarted from zero at each blank, a frame would take 17 steps and the second would hold 58
  // blanks instead of 60.
  for (int i = 0; i < 1000; i++)
    registers().advance(1000);  // a millisecond at a time, a second in all
  EXPECT_EQ(registers().vertical_blanks(0), 60u);
}

TEST_F(InterruptLine, TheRealTimeGeneratorRaisesVerticalBlanks)
{
  start_cards();
  registers().start_refresh();
  while (registers().vertical_blanks(0) < 2 || registers().vertical_blanks(1) < 2)
    std::this_thread::yield();
  registers().stop_refresh();
  uint64_t seen = registers().vertical_blanks(0);
  EXPECT_EQ(registers().vertical_blanks(0), seen);  // stopped means stopped
}

TEST_F(InterruptLine, TheRealTimeGeneratorRaisesOnlyTheHeadsAskedForAndLogsEachBlank)
{
  start_cards();
  registers().start_refresh(1);
  while (registers().vertical_blanks(0) < 3)
    std::this_thread::yield();
  // Stopped before the log is read, so that the log's length and the blank counter describe the
  // same moment.
  registers().stop_refresh();
  EXPECT_EQ(registers().vertical_blanks(1), 0u);
  std::vector<sim::VerticalBlank> log = registers().blank_log();
  ASSERT_EQ(log.size(), registers().vertical_blanks(0));
  for (size_t i = 0; i < log.size(); i++) {
    EXPECT_EQ(log[i].head, 0);
    EXPECT_GE(log[i].thread, 0) << "stamped by the kernel";
    // Times must strictly increase, so two blanks stamped with the same time would fail too.
    if (i > 0) {
      EXPECT_GT(log[i].time, log[i - 1].time);
    }
  }
}

// A blank of the real-time generator is served on the generator's own
// thread: the handler runs there, not on the controller's, and the delivery
// is logged with the thread that logged the blank.
TEST_F(InterruptLine, TheGeneratorServesItsBlanksInterruptsOnItsOwnThread)
{
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kVblank, 0), B_OK);
  enable_head1();
  registers().start_refresh(1);
  // Waits for deliveries, not blanks, so the handler has surely run before its thread is asked for
  // below.
  while (counts().deliveries < 3)
    std::this_thread::yield();
  registers().stop_refresh();
  kernel().interrupts().settle();
  std::vector<sim::VerticalBlank> blanks = registers().blank_log();
  ASSERT_FALSE(blanks.empty());
  std::set<int32_t> delivered_on;
  for (const sim::DeliveryRecord& delivery : kernel().interrupts().deliveries())
    delivered_on.insert(delivery.thread);
  // A set collapses repeats, so equality with one thread id means that all logged deliveries ran
  // on the thread that logged the first blank.
  EXPECT_EQ(delivered_on, (std::set<int32_t>{blanks.front().thread}));
  EXPECT_EQ(call<thread_id>("mmio_handler_thread"), blanks.front().thread);
  thread_info info{};
  ASSERT_TRUE(kernel().threads().info(blanks.front().thread, info));
  EXPECT_EQ(std::string(info.name), "interrupts of " + sim::format_slot(cards_[0].slot));
  EXPECT_EQ(counts().masked, false);
  call<status_t>("mmio_remove", kIrq, (int)kVblank, 0);
}

// Handlers installed and removed while a generator serves blanks on its own
// thread: a delivery runs the handlers the line had when it began, and once
// remove() has returned no delivery runs the removed handler any more.
struct ChurnedHandler {
  // Set by the test thread once remove() has returned, and read by the handler on the delivering
  // thread, hence atomic like the two counters.
  std::atomic<bool> removed{false};
  std::atomic<int> calls{0};
  std::atomic<int> after_remove{0};
};

int32_t churned_handler(void* data)
{
  auto* handler = static_cast<ChurnedHandler*>(data);
  if (handler->removed.load())
    handler->after_remove++;
  handler->calls++;
  // Leaves the claim to acknowledging_handler, which shares the line and is the one that drops it.
  return B_UNHANDLED_INTERRUPT;
}

int32_t acknowledging_handler(void* data)
{
  // Without this write the line would stay asserted after each pass and end up masked as a storm,
  // and the churn would stop receiving deliveries.
  static_cast<sim::NvRegisters*>(data)->mmio_write(0x600100, 4, 1);  // CRTC1's blank acknowledged
  return B_HANDLED_INTERRUPT;
}

TEST_F(InterruptLine, NoDeliveryRunsAHandlerAfterItsRemoveReturned)
{
  start_cards();
  sim::Interrupts& interrupts = kernel().interrupts();
  // Stays installed through all the rounds, so the line has a handler that acknowledges it whether
  // or not a churned one is present.
  ASSERT_EQ(interrupts.install(kIrq, acknowledging_handler, &registers(), 0, sim::kKernelTeam), B_OK);
  registers().poke(0x600140, 0x11);
  registers().poke(0x000140, 1);
  std::atomic<bool> churning{true};
  std::thread generator = kernel().threads().spawn(sim::kKernelTeam, "generator", [&] {
    while (churning.load())
      registers().generated_blank(0);
  });
  constexpr int kRounds = 300;
  // Keeps all the handlers' data alive until the generator has been joined, so a call that came
  // too late would be counted in after_remove instead of touching freed memory.
  std::vector<std::unique_ptr<ChurnedHandler>> churned;
  uint64_t before = counts().deliveries;
  for (int round = 0; round < kRounds; round++) {
    churned.push_back(std::make_unique<ChurnedHandler>());
    ChurnedHandler* handler = churned.back().get();
    ASSERT_EQ(interrupts.install(kIrq, churned_handler, handler, 0, sim::kKernelTeam), B_OK);
    // Waits for two more deliveries, as one may already have been under way with the handler list
    // from before the install.
    for (uint64_t seen = counts().deliveries; counts().deliveries < seen + 2;)
      std::this_thread::yield();
    ASSERT_EQ(interrupts.remove(kIrq, churned_handler, handler), B_OK);
    // Must follow remove(): a delivery still running during that call may use the handler, and
    // setting the flag earlier would count it as late.
    handler->removed = true;
  }
  // Ten more deliveries after the last removal give a handler wrongly kept on the line the chance
  // to show itself.
  for (uint64_t seen = counts().deliveries; counts().deliveries < seen + 10;)
    std::this_thread::yield();
  churning = false;
  generator.join();
  interrupts.settle();
  int called = 0;
  for (const auto& handler : churned) {
    EXPECT_EQ(handler->after_remove.load(), 0);
    // Adds 1 for a handler that was called at all, however often, so the sum counts handlers and
    // not calls.
    called += handler->calls.load() > 0;
  }
  EXPECT_GT(called, 0);
  // Each of the 300 rounds waited for at least 2 deliveries, hence at least 600 more than before
  // the loop.
  EXPECT_GE(counts().deliveries, before + 2 * kRounds);
  EXPECT_FALSE(counts().masked);
  EXPECT_EQ(interrupts.remove(kIrq, acknowledging_handler, &registers()), B_OK);
}

// Each card's refresh clock starts at a phase of its own, a fraction of a
// frame, the same for the same seed.
TEST_F(InterruptLine, EachCardsGeneratorHasAPhaseOfItsOwn)
{
  start_cards();
  std::set<double> phases;
  for (int card = 0; card < 2; card++)
    for (int head = 0; head < sim::kHeads; head++) {
      double phase = registers(card).phase(head);
      EXPECT_GE(phase, 0.0);
      EXPECT_LT(phase, 1.0);
      phases.insert(phase);
    }
  // The set drops duplicates, so size 4 means that the two heads of both cards all got different
  // phases.
  EXPECT_EQ(phases.size(), 4u) << "no two heads in the same phase";
  sim::NvRegisters again, other;
  again.set_phase_seed(7);
  other.set_phase_seed(7);
  EXPECT_EQ(again.phase(0), other.phase(0));
  EXPECT_EQ(again.phase(1), other.phase(1));
  // Seeding again replaces the phases, so the same object now differs from the one still at seed
  // 7.
  other.set_phase_seed(8);
  EXPECT_NE(again.phase(0), other.phase(0));
}

// ---- Interrupt context -----------------------------------------------------------------

struct BlockingCase {
  std::string name;
  // Selects the call the blocking handler makes, passed to mmio_set_blocking_call; the number and
  // the name in the next field have to agree.
  int32_t which;
  std::string call;  // the start of the reported call
};

class BlockingCall : public InterruptLine, public ::testing::WithParamInterface<BlockingCase> {};

TEST_P(BlockingCall, InInterruptContextIsAKernelPanic)
{
  std::filesystem::create_directories(boot_dir() / "home");
  start_cards();
  call<void>("mmio_set_blocking_call", GetParam().which);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, (int)kBlocking, 0), B_OK);
  // Runs the handlers directly and returns their result, so no blank or enable is needed. The
  // handler still finishes and claims the interrupt: the panic is recorded as a fault and does not
  // end the run.
  EXPECT_EQ(kernel().interrupts().raise(kIrq), B_HANDLED_INTERRUPT);
  std::vector<std::string> panics;
  // Keeps the faults of this one kind and cuts each message after its first parenthesis, so
  // "create_sem(" is compared without the arguments. A message with no parenthesis becomes empty,
  // because npos + 1 wraps to 0, and then matches no case.
  for (const auto& f : take_faults())
    if (f.kind == "blocking call in interrupt context")
      panics.push_back(f.message.substr(0, f.message.find('(') + 1));
  EXPECT_EQ(panics, std::vector<std::string>{GetParam().call});
  call<status_t>("mmio_remove", kIrq, (int)kBlocking, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, BlockingCall,
                         ::testing::Values(BlockingCase{"CreateSem", 0, "create_sem("},
                                           BlockingCase{"DeleteSem", 1, "delete_sem("},
                                           BlockingCase{"CreateArea", 2, "create_area("},
                                           BlockingCase{"DeleteArea", 3, "delete_area("},
                                           BlockingCase{"Calloc", 4, "calloc("},
                                           BlockingCase{"Free", 5, "free("}, BlockingCase{"Open", 6, "open("},
                                           BlockingCase{"AcquireSem", 7, "acquire_sem("}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelk_test
