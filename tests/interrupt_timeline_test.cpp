// The run's timeline as the kernel keeps it: every register access stamped
// with the kernel clock's time and the accessing thread, and every delivery
// of a line logged with its handlers' results, on the controller's thread,
// in a log that keeps only the latest deliveries.

#include "trap_fixture.h"

namespace zelk_test {
namespace {

constexpr int32_t kIrq = 11;  // where the fixture's cards are routed
constexpr int kVblank = 0;    // the test driver's acknowledging handler

// A delivery without its times, which belong to the clock.
struct Delivered {
  int32_t irq;
  int32_t thread;
  std::vector<int32_t> results;
  bool operator==(const Delivered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivered& d)
{
  out << "{irq " << d.irq << ", thread " << d.thread << ", results";
  for (int32_t result : d.results)
    out << " " << result;
  return out << "}";
}

class Timeline : public TrappedCard {
 protected:
  void enable_head1(int card = 0)
  {
    registers(card).poke(0x600140, 0x11);
    registers(card).poke(0x000140, 1);
  }
  void vertical_blank(int card = 0)
  {
    registers(card).vertical_blank(0);
    kernel().interrupts().settle();
  }
  std::vector<Delivered> delivered()
  {
    std::vector<Delivered> out;
    for (const sim::DeliveryRecord& d : kernel().interrupts().deliveries())
      out.push_back({d.irq, d.thread, d.results});
    return out;
  }
  std::string thread_name(thread_id thread)
  {
    thread_info info{};
    return kernel().threads().info(thread, info) ? info.name : "(no such thread)";
  }
};

// Two cards on one line, their handlers installed card 1 first: each
// delivery holds both results in that order, whichever card asserted it.
TEST_F(Timeline, EachDeliveryHoldsEveryHandlersResultOnTheControllersThread)
{
  start_cards();
  ASSERT_GE(map(1), 0);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, kVblank, 1), B_OK);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, kVblank, 0), B_OK);
  enable_head1(0);
  enable_head1(1);
  call<void>("mmio_set_answer", (int32_t)B_INVOKE_SCHEDULER);
  vertical_blank(0);
  call<void>("mmio_set_answer", (int32_t)B_HANDLED_INTERRUPT);
  vertical_blank(1);

  thread_id controller = call<thread_id>("mmio_handler_thread");
  EXPECT_EQ(delivered(), (std::vector<Delivered>{
                             {kIrq, controller, {B_UNHANDLED_INTERRUPT, B_INVOKE_SCHEDULER}},
                             {kIrq, controller, {B_HANDLED_INTERRUPT, B_UNHANDLED_INTERRUPT}},
                         }));
  EXPECT_EQ(thread_name(controller), "interrupt controller");
  std::vector<sim::DeliveryRecord> log = kernel().interrupts().deliveries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_LE(log[0].start, log[0].end);
  EXPECT_LE(log[0].end, log[1].start);
  EXPECT_LE(log[1].start, log[1].end);
  EXPECT_EQ(kernel().interrupts().deliveries_dropped(), 0u);
  call<status_t>("mmio_remove", kIrq, kVblank, 0);
  call<status_t>("mmio_remove", kIrq, kVblank, 1);
}

// A handler's register accesses are the controller thread's, made while
// its delivery ran; the test's own accesses are the test thread's.
TEST_F(Timeline, RegisterAccessesCarryTheirThreadAndTime)
{
  start_cards();
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, kVblank, 0), B_OK);
  call<void>("mmio_write", 0x600140u, 0x11u);
  call<void>("mmio_write", 0x000140u, 1u);
  vertical_blank(0);

  thread_id self = kernel().threads().current().id;
  std::vector<sim::DeliveryRecord> log = kernel().interrupts().deliveries();
  ASSERT_EQ(log.size(), 1u);
  std::vector<std::string> seen;
  int64_t previous = 0;
  for (const sim::RegisterAccess& access : registers().take_accesses()) {
    bool in_handler = access.thread == log[0].thread;
    seen.push_back(std::string(in_handler              ? "controller "
                               : access.thread == self ? "test "
                                                       : "other ") +
                   sim::to_string(access));
    if (in_handler) {
      EXPECT_GE(access.time, log[0].start) << sim::to_string(access);
      EXPECT_LE(access.time, log[0].end) << sim::to_string(access);
    } else {
      EXPECT_LE(access.time, log[0].start) << sim::to_string(access);
    }
    EXPECT_GE(access.time, previous) << "out of order: " << sim::to_string(access);
    previous = access.time;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "test write 4 0x600140 = 0x00000011",
                      "test write 4 0x000140 = 0x00000001",
                      "controller read 4 0x600100 = 0x00000001",
                      "controller write 4 0x600100 = 0x00000001",
                  }));
  call<status_t>("mmio_remove", kIrq, kVblank, 0);
}

// The log keeps the latest deliveries and counts the ones it let go.
TEST_F(Timeline, TheLogKeepsTheLatestDeliveries)
{
  start_cards();
  kernel().interrupts().set_delivery_log_limit(3);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, kVblank, 0), B_OK);
  enable_head1();
  for (int32_t answer : {B_HANDLED_INTERRUPT, B_HANDLED_INTERRUPT, B_INVOKE_SCHEDULER, B_HANDLED_INTERRUPT,
                         B_INVOKE_SCHEDULER}) {
    call<void>("mmio_set_answer", answer);
    vertical_blank();
  }
  thread_id controller = call<thread_id>("mmio_handler_thread");
  EXPECT_EQ(delivered(), (std::vector<Delivered>{
                             {kIrq, controller, {B_INVOKE_SCHEDULER}},
                             {kIrq, controller, {B_HANDLED_INTERRUPT}},
                             {kIrq, controller, {B_INVOKE_SCHEDULER}},
                         }));
  EXPECT_EQ(kernel().interrupts().deliveries_dropped(), 2u);
  EXPECT_EQ(kernel().interrupts().counts(kIrq).deliveries, 5u);
  call<status_t>("mmio_remove", kIrq, kVblank, 0);
}

// A limit changed once the log went round keeps it oldest first: raised,
// the log grows with the latest at its end; lowered, only the latest stay.
TEST_F(Timeline, ALimitChangedAfterTheLogWentRoundKeepsItsOrder)
{
  start_cards();
  kernel().interrupts().set_delivery_log_limit(3);
  ASSERT_EQ(call<status_t>("mmio_install", kIrq, kVblank, 0), B_OK);
  enable_head1();
  auto blanks = [&](std::vector<int32_t> answers) {
    for (int32_t answer : answers) {
      call<void>("mmio_set_answer", answer);
      vertical_blank();
    }
  };
  constexpr int32_t H = B_HANDLED_INTERRUPT, S = B_INVOKE_SCHEDULER;
  blanks({H, H, S, H});  // the log holds H S H, its oldest in its second place
  kernel().interrupts().set_delivery_log_limit(5);
  blanks({S, S});
  thread_id controller = call<thread_id>("mmio_handler_thread");
  auto results = [&] {
    std::vector<int32_t> out;
    for (const Delivered& d : delivered()) {
      EXPECT_EQ(d.thread, controller);
      out.insert(out.end(), d.results.begin(), d.results.end());
    }
    return out;
  };
  EXPECT_EQ(results(), (std::vector<int32_t>{H, S, H, S, S}));
  EXPECT_EQ(kernel().interrupts().deliveries_dropped(), 1u);
  blanks({H});  // round again: the oldest H goes
  kernel().interrupts().set_delivery_log_limit(2);
  EXPECT_EQ(results(), (std::vector<int32_t>{S, H}));
  EXPECT_EQ(kernel().interrupts().deliveries_dropped(), 5u);
  call<status_t>("mmio_remove", kIrq, kVblank, 0);
}

}  // namespace
}  // namespace zelk_test
