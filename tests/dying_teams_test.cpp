// Teams that end while others still hold the card: the vertical-blank
// semaphore that the driver handed to the first opener dies with it, and a
// team's threads stop at their calls, never to return into client code.

#include <atomic>
#include <memory>
#include <thread>

#include "shared/control.h"
#include "shared/shared_block.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

constexpr const char* kPath = "graphics/10DE_0110_010000";
constexpr const char* kKey = "10DE_0110_010000";
constexpr sim::PciSlot kSlot{1, 0, 0};
constexpr int32_t kIrq = 11;

// One card, and a user team per accelerant that opens it.
class TwoTeamsOnOneCard : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    start(machine({card(0x10DE, 0x0110, 1, 0)}));
    held_before_ = held();
    first_ = std::make_unique<sim::UserTeam>(kernel(), devices(), "accelerant A");
    second_ = std::make_unique<sim::UserTeam>(kernel(), devices(), "accelerant B");
  }

  void TearDown() override
  {
    first_.reset();
    second_.reset();
    SimTest::TearDown();
  }

  // The names of what the add-on holds.
  std::vector<std::string> held()
  {
    std::vector<std::string> out;
    for (const auto& object : kernel().held_by_addon())
      out.push_back(object.name);
    return out;
  }

  // The team's clone of the card's shared block.
  shared_block* clone_block(sim::UserTeam& team)
  {
    auto area = kernel().areas().find_by_name(std::string(kKey) + " shared");
    EXPECT_TRUE(area);
    if (!area)
      return nullptr;
    void* address = nullptr;
    area_id clone = team.clone_area("block", &address, B_ANY_ADDRESS, B_READ_AREA | B_WRITE_AREA, area->id);
    EXPECT_GE(clone, 0);
    return clone >= 0 ? static_cast<shared_block*>(address) : nullptr;
  }

  status_t enable_head(sim::UserTeam& team, int fd)
  {
    card_vblank_request request{CARD_REQUEST_MAGIC, 0, 1};
    return team.ioctl(fd, CARD_SET_VBLANK_INTERRUPT, &request, sizeof(request));
  }

  status_t shared_area(sim::UserTeam& team, int fd, area_id* id)
  {
    card_shared_area_request request{};
    request.magic = CARD_REQUEST_MAGIC;
    status_t status = team.ioctl(fd, CARD_GET_SHARED_AREA, &request, sizeof(request));
    *id = request.shared_area;
    return status;
  }

  // A vertical blank of head 1 and the interrupt it causes.
  void vertical_blank()
  {
    sim::card_registers(kernel(), kSlot)->vertical_blank(0);
    kernel().interrupts().settle();
  }

  std::vector<std::string> held_before_;
  std::unique_ptr<sim::UserTeam> first_;
  std::unique_ptr<sim::UserTeam> second_;
};

TEST_F(TwoTeamsOnOneCard, AUserTeamMayNotAcquireAKernelSemaphore)
{
  auto benaphore = kernel().semaphores().find_by_name("ZELK pd->kernel benaphore");
  ASSERT_TRUE(benaphore);
  EXPECT_EQ(first_->acquire_sem_etc(benaphore->id, 1, 0), B_NOT_ALLOWED);
  EXPECT_EQ(first_->acquire_sem(benaphore->id), B_NOT_ALLOWED);
}

TEST_F(TwoTeamsOnOneCard, TheSemaphoreDiesWithTheFirstOpenerAndTheLastFreeOnlyNotesIt)
{
  int first_fd = first_->open(kPath);
  int second_fd = second_->open(kPath);
  ASSERT_GE(first_fd, 0);
  ASSERT_GE(second_fd, 0);
  shared_block* block = clone_block(*second_);
  ASSERT_NE(block, nullptr);
  sem_id sem = block->vblank_sem_id;
  ASSERT_GE(sem, 0);
  EXPECT_EQ(kernel().semaphores().info(sem)->owner, first_->id()) << "the first opener's team owns it";
  ASSERT_EQ(enable_head(*second_, second_fd), B_OK);

  // A thread of the second team waits when the first team ends.
  status_t waited = 1;
  std::thread waiter = second_->spawn("waiter", [&] { waited = second_->acquire_sem(sem); });
  ASSERT_TRUE(kernel().semaphores().wait_for_waiters(sem, 1));
  team_id first_team = first_->id();
  first_.reset();
  waiter.join();

  vertical_blank();
  std::vector<sim::DeliveryRecord> deliveries = kernel().interrupts().deliveries();
  ASSERT_FALSE(deliveries.empty());
  EXPECT_EQ(deliveries.back().results, std::vector<int32_t>{B_HANDLED_INTERRUPT})
      << "a handler that cannot count the waiters answers handled";
  EXPECT_EQ(std::vector<status_t>({waited, second_->acquire_sem(sem), second_->acquire_sem_etc(sem, 1, 0)}),
            std::vector<status_t>({B_BAD_SEM_ID, B_BAD_SEM_ID, B_BAD_SEM_ID}));

  EXPECT_EQ(second_->close(second_fd), B_OK);
  std::string id = std::to_string(sem);
  std::vector<std::string> notes;
  for (const auto& note : kernel().fault_log().take_notes())
    notes.push_back(note.kind + ": " + note.message);
  EXPECT_EQ(notes,
            std::vector<std::string>{"semaphore died with its team: delete_sem(" + id + "): semaphore " + id +
                                     " \"" + kPath + "\" of team " + std::to_string(first_team) +
                                     " \"accelerant A\", deleted when the team ended"});
  EXPECT_EQ(kernel().fault_text(), "");
  EXPECT_EQ(held(), held_before_) << "the last free left something behind";
}

// A team whose threads wait on the card's semaphore and loop on requests,
// touching their clone of the shared block between calls, ends while
// another team holds the card.
TEST_F(TwoTeamsOnOneCard, AnEndingTeamsThreadsStopAtTheirCallsAndNeverReturnIntoClientCode)
{
  int keeper_fd = first_->open(kPath);
  ASSERT_GE(keeper_fd, 0);
  shared_block* keeper_block = clone_block(*first_);
  ASSERT_NE(keeper_block, nullptr);
  sem_id sem = keeper_block->vblank_sem_id;

  sim::UserTeam& dying = *second_;
  int fd = dying.open(kPath);
  ASSERT_GE(fd, 0);
  shared_block* block = clone_block(dying);
  ASSERT_NE(block, nullptr);

  std::atomic<bool> ended{false};
  std::atomic<int> returned_after_end{0}, unwound{0}, started{0}, requests{0};
  // Counts a thread whose client code was left by the unwinding.
  struct Unwound {
    std::atomic<int>& count;
    ~Unwound() { count++; }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++)
    threads.push_back(dying.spawn("waiter", [&] {
      Unwound mark{unwound};
      started++;
      for (;;) {
        dying.acquire_sem(sem);
        if (ended)
          returned_after_end++;
      }
    }));
  for (int i = 0; i < 2; i++)
    threads.push_back(dying.spawn("requester", [&, this] {
      Unwound mark{unwound};
      started++;
      for (;;) {
        area_id id = -1;
        shared_area(dying, fd, &id);
        if (ended)
          returned_after_end++;
        if (block->vblank_sem_id == sem)  // the clone, between two calls
          requests++;
      }
    }));
  ASSERT_TRUE(kernel().semaphores().wait_for_waiters(sem, 2));
  while (started < 4 || requests < 100)
    std::this_thread::yield();

  team_id dying_id = dying.id();
  dying.end();
  ended = true;
  EXPECT_EQ(unwound, 4) << "end() returned before every thread had stopped";
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(returned_after_end, 0);
  EXPECT_EQ(kernel().areas().owned_by(dying_id), std::vector<area_id>{}) << "the team's clone is still there";
  EXPECT_EQ(kernel().semaphores().info(sem)->waiters, 0);
  EXPECT_EQ(devices().open_descriptors(), 1u);

  // The card's other opener goes on as before.
  area_id id = -1;
  EXPECT_EQ(shared_area(*first_, keeper_fd, &id), B_OK);
  EXPECT_EQ(id, kernel().areas().find_by_name(std::string(kKey) + " shared")->id);
  EXPECT_EQ(first_->acquire_sem_etc(sem, 1, 0), B_WOULD_BLOCK);
  EXPECT_EQ(first_->close(keeper_fd), B_OK);
  EXPECT_EQ(kernel().fault_text(), "");
  EXPECT_EQ(held(), held_before_) << "the last free left something behind";
}

// Host threads outside the team wait in calls of the team when it ends:
// their calls return, and the team is destroyed the moment end() returns,
// while they may still be on their way out of the call. Nothing of the
// team may be touched once the last of them has counted itself out (the
// address sanitizer build reports any such touch).
TEST_F(TwoTeamsOnOneCard, ATeamDestroyedAsItsLastCallsReturnIsNotTouchedByThem)
{
  int keeper_fd = first_->open(kPath);
  ASSERT_GE(keeper_fd, 0);
  shared_block* keeper_block = clone_block(*first_);
  ASSERT_NE(keeper_block, nullptr);
  sem_id sem = keeper_block->vblank_sem_id;
  constexpr int kRounds = 100;
  constexpr int kWaiters = 3;
  for (int round = 0; round < kRounds; round++) {
    // No descriptor of its own: little for end() to do once the calls are out.
    auto dying = std::make_unique<sim::UserTeam>(kernel(), devices(), "accelerant C");
    std::vector<status_t> results(kWaiters, B_OK);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++)
      waiters.emplace_back([&, i] { results[i] = dying->acquire_sem(sem); });
    ASSERT_TRUE(kernel().semaphores().wait_for_waiters(sem, kWaiters));
    dying.reset();  // ends the team, then frees it
    for (auto& waiter : waiters)
      waiter.join();
    for (status_t result : results)
      EXPECT_NE(result, B_OK) << "round " << round;
    EXPECT_EQ(devices().open_descriptors(), 1u);
  }
  EXPECT_EQ(first_->close(keeper_fd), B_OK);
  EXPECT_EQ(kernel().fault_text(), "");
  EXPECT_EQ(held(), held_before_);
}

TEST_F(TwoTeamsOnOneCard, ACallAfterTheEndFromOutsideTheTeamIsRefused)
{
  int fd = first_->open(kPath);
  ASSERT_GE(fd, 0);
  first_->end();
  EXPECT_EQ(devices().open_descriptors(), 0u);
  EXPECT_EQ(first_->open(kPath), B_BAD_TEAM_ID);
  EXPECT_EQ(first_->close(fd), B_BAD_TEAM_ID);
}

}  // namespace
}  // namespace zelk_test
