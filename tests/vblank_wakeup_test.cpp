// Vertical blanks seen from the accelerant's team: a thread blocked on the
// semaphore named in its clone of the shared block wakes once per vertical
// blank of an enabled head, and at no other time; cards that share a line
// wake only their own waiters; a card without an interrupt wakes nobody.

#include "vblank_fixture.h"

namespace zelk_test {
namespace {

TEST_F(VblankTest, NothingArrivesAfterTheFirstOpenUntilAHeadIsEnabled)
{
  open_card_at(1);
  vertical_blank(0, 0);
  vertical_blank(0, 1);
  EXPECT_EQ(line(), sim::LineCounts{});
  // Enabling acknowledges the stale vertical blank: only the next one arrives.
  ASSERT_EQ(set_vblank(0, 1), B_OK);
  kernel().interrupts().settle();
  EXPECT_EQ(line(), sim::LineCounts{});
  vertical_blank();
  EXPECT_EQ(line(), (sim::LineCounts{.deliveries = 1, .handled = 1}));
}

TEST_F(VblankTest, AWaiterWakesOncePerVerticalBlank)
{
  open_card_at(1);
  ASSERT_EQ(set_vblank(0, 1), B_OK);
  constexpr int kFrames = 100;
  Waiters& waiting = park(block()->vblank_sem_id, 1, kFrames);
  for (int frame = 0; frame < kFrames; frame++) {
    ASSERT_TRUE(waiting.parked(1));
    ASSERT_EQ(waiting.wakes(), frame);
    vertical_blank();
  }
  waiting.join();
  EXPECT_EQ(waiting.wakes(), kFrames);
  EXPECT_EQ(line(), (sim::LineCounts{.deliveries = kFrames, .invoke_scheduler = kFrames}));
  EXPECT_EQ(kernel().trace().count("release_sem_etc"), (size_t)kFrames);
  EXPECT_EQ(kernel().semaphores().info(card_sem())->count, 0);
}

TEST_F(VblankTest, DisablingTheHeadStopsTheWakes)
{
  open_card_at(1);
  ASSERT_EQ(set_vblank(0, 1), B_OK);
  Waiters& waiting = park(card_sem(), 1);
  vertical_blank();
  ASSERT_TRUE(waiting.parked(1));
  ASSERT_EQ(set_vblank(0, 0), B_OK);
  for (int frame = 0; frame < 3; frame++)
    vertical_blank();
  EXPECT_EQ(waiting.wakes(), 1);
  EXPECT_EQ(line(), (sim::LineCounts{.deliveries = 1, .invoke_scheduler = 1}));
  EXPECT_EQ(kernel().semaphores().info(card_sem())->waiters, 1);
}

TEST_F(VblankTest, AfterTheLastFreeTheLineHasNoHandlerAndNothingArrives)
{
  open_card_at(1);
  ASSERT_EQ(set_vblank(0, 1), B_OK);
  vertical_blank();
  ASSERT_EQ(line().deliveries, 1u);
  ASSERT_EQ(close_card(), B_OK);
  EXPECT_TRUE(kernel().interrupts().handlers(kCardIrq).empty());
  vertical_blank(0, 0);
  vertical_blank(0, 1);
  EXPECT_EQ(line().deliveries, 1u);
  EXPECT_FALSE(registers().line_asserted());
}

TEST_F(VblankTest, CardsOnOneLineWakeOnlyTheirOwnWaiters)
{
  open_cards({card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0322, 2, 0)});
  ASSERT_EQ(kernel().interrupts().handlers(kCardIrq).size(), 2u);
  ASSERT_EQ(set_vblank(0, 1, 0), B_OK);
  ASSERT_EQ(set_vblank(0, 1, 1), B_OK);
  Waiters& first = park(block(0)->vblank_sem_id, 1);
  Waiters& second = park(block(1)->vblank_sem_id, 1);

  vertical_blank(0);
  ASSERT_TRUE(first.parked(1));
  EXPECT_EQ(first.wakes(), 1);
  EXPECT_EQ(second.wakes(), 0);
  // Both handlers ran; the second card's had nothing pending.
  EXPECT_EQ(line(), (sim::LineCounts{.deliveries = 1, .unhandled = 1, .invoke_scheduler = 1}));

  vertical_blank(1);
  ASSERT_TRUE(second.parked(1));
  EXPECT_EQ(first.wakes(), 1);
  EXPECT_EQ(second.wakes(), 1);
  EXPECT_EQ(line(), (sim::LineCounts{.deliveries = 2, .unhandled = 2, .invoke_scheduler = 2}));
}

// The id in the block is the client's to read: a client that writes another
// semaphore's id there makes the handler release nothing else.
TEST_F(VblankTest, ARewrittenSemaphoreIdReleasesNothingElse)
{
  open_card_at(1);
  sem_id own = card_sem();
  sem_id other = kernel().semaphores().create(0, "someone else's", team().id());
  ASSERT_GE(other, 0);
  block()->vblank_sem_id = other;
  ASSERT_EQ(set_vblank(0, 1), B_OK);
  Waiters& mine = park(own, 1);
  Waiters& theirs = park(other, 1);
  kernel().trace().clear();

  vertical_blank();
  ASSERT_TRUE(mine.parked(1));
  EXPECT_EQ(mine.wakes(), 1);
  EXPECT_EQ(theirs.wakes(), 0);
  EXPECT_EQ(kernel().semaphores().info(other)->count, -1);
  EXPECT_EQ(calls({"get_sem_count", "release_sem_etc", "release_sem"}),
            (std::vector<std::string>{"get_sem_count(" + std::to_string(own) + ")",
                                      "release_sem_etc(" + std::to_string(own) + ", 1, 0x2)"}));
  EXPECT_EQ(kernel().semaphores().remove(other), B_OK);
  theirs.join();
}

// ---- Cards without an interrupt ----------------------------------------------------

struct NoInterruptCase {
  std::string name;
  uint8_t line;
  uint8_t pin;
  bool install_refused;
};

class WithoutInterrupt : public VblankTest, public ::testing::WithParamInterface<NoInterruptCase> {};

TEST_P(WithoutInterrupt, OpensAndWakesNobody)
{
  const NoInterruptCase& c = GetParam();
  sim::PciDeviceDesc d = card(0x10DE, 0x0110, 1, 0);
  d.interrupt_line = c.line;
  d.interrupt_pin = c.pin;
  open_cards({d}, [&] {
    if (c.install_refused)
      kernel().inject().fail_nth("install_io_interrupt_handler", 1, B_ERROR);
  });
  EXPECT_EQ(block()->irq_installed, 0);
  EXPECT_EQ(block()->vblank_sem_id, -1);
  EXPECT_FALSE(kernel().semaphores().find_by_name(opened().path));
  EXPECT_TRUE(kernel().interrupts().handlers().empty());
  // The request still switches the registers; nobody answers the card.
  ASSERT_EQ(set_vblank(0, 1), B_OK);
  EXPECT_EQ(registers().peek(sim::REG_CRTC1_INTR_ENABLE), 0x11u);
  vertical_blank();
  EXPECT_EQ(registers().peek(sim::REG_CRTC1_INTR_STATUS), 1u);
  EXPECT_EQ(kernel().trace().count("release_sem_etc"), 0u);
  EXPECT_EQ(kernel().trace().count("get_sem_count"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, WithoutInterrupt,
                         ::testing::Values(NoInterruptCase{"NoPin", 11, 0, false},
                                           NoInterruptCase{"Unrouted", 0xFF, 1, false},
                                           NoInterruptCase{"SystemLine", 2, 1, false},
                                           NoInterruptCase{"HandlerRefused", 11, 1, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelk_test
