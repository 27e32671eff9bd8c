// A request's record where the accelerant keeps it: on the stack of the
// thread that sends it, on another thread's stack, in an area of its team,
// in a read-only area of its team, or in an area that another thread of the
// team deletes while requests on it are in progress. Each request is
// answered B_OK with the whole answer written, or refused with
// B_BAD_ADDRESS with nothing written; the simulator never crashes.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "control_fixture.h"
#include "sim/kernel/yield_points.h"
#include "sim/trap/page_faults.h"

namespace zelk_test {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kSlots = kPage / sizeof(card_shared_area_request);

class ClientRecords : public ControlTest {
 protected:
  void SetUp() override
  {
    ControlTest::SetUp();
    open_one();
    auto block = kernel_area(kKey + " shared");
    ASSERT_TRUE(block);
    shared_id_ = block->id;
  }

  status_t request(card_shared_area_request* record)
  {
    return team().ioctl(fd_, CARD_GET_SHARED_AREA, record, sizeof(*record));
  }

  // A page of the team's with that protection: the team's clone of a page
  // of the kernel's, through which the test reads and writes it whatever
  // becomes of the team's area.
  struct TeamPage {
    area_id area = -1;
    area_id view = -1;
    card_shared_area_request* records = nullptr;  // the team's address
    card_shared_area_request* seen = nullptr;     // the kernel's view
  };
  TeamPage team_page(uint32_t protection)
  {
    TeamPage page;
    void* view = nullptr;
    page.view = kernel().areas().create("records seen", &view, B_ANY_KERNEL_ADDRESS, kPage, B_FULL_LOCK,
                                        B_READ_AREA | B_WRITE_AREA | B_USER_CLONEABLE_AREA, sim::kKernelTeam);
    EXPECT_GE(page.view, 0);
    page.seen = static_cast<card_shared_area_request*>(view);
    for (size_t i = 0; i < kSlots; i++)
      page.seen[i] = {CARD_REQUEST_MAGIC, -1};
    void* address = nullptr;
    page.area = team().clone_area("records", &address, B_ANY_ADDRESS, protection, page.view);
    EXPECT_GE(page.area, 0);
    page.records = static_cast<card_shared_area_request*>(address);
    return page;
  }

  int32_t shared_id_ = -1;
};

TEST_F(ClientRecords, ARecordOnTheSendersStackIsAnswered)
{
  Record record(CARD_REQUEST_MAGIC);
  status_t status = B_ERROR;
  team()
      .spawn("sender",
             [&] {
               Record own(CARD_REQUEST_MAGIC);
               status = team().ioctl(fd_, CARD_GET_SHARED_AREA, own.data(), sizeof(card_shared_area_request));
               record = own;
             })
      .join();
  EXPECT_EQ(status, B_OK);
  Record expected(CARD_REQUEST_MAGIC);
  expected.put32(4, (uint32_t)shared_id_);
  EXPECT_EQ(record.bytes, expected.bytes) << "the answer, and nothing past it";
}

// The record lies in the frames of a thread of the team that is waiting,
// not of the one in the call: it is still the team's memory.
TEST_F(ClientRecords, ARecordOnAnotherThreadsStackIsAnswered)
{
  std::mutex mutex;
  std::condition_variable changed;
  Record* record = nullptr;
  bool answered = false;
  Record kept;
  std::thread owner = team().spawn("owner", [&] {
    Record own(CARD_REQUEST_MAGIC);
    std::unique_lock lock(mutex);
    record = &own;
    changed.notify_all();
    changed.wait(lock, [&] { return answered; });
    kept = own;
  });
  status_t status = B_ERROR;
  team()
      .spawn("sender",
             [&] {
               Record* target;
               {
                 std::unique_lock lock(mutex);
                 changed.wait(lock, [&] { return record != nullptr; });
                 target = record;
               }
               status =
                   team().ioctl(fd_, CARD_GET_SHARED_AREA, target->data(), sizeof(card_shared_area_request));
               std::lock_guard lock(mutex);
               answered = true;
               changed.notify_all();
             })
      .join();
  owner.join();
  EXPECT_EQ(status, B_OK);
  Record expected(CARD_REQUEST_MAGIC);
  expected.put32(4, (uint32_t)shared_id_);
  EXPECT_EQ(kept.bytes, expected.bytes);
}

TEST_F(ClientRecords, ARecordInAnAreaOfTheTeamIsAnswered)
{
  TeamPage page = team_page(B_READ_AREA | B_WRITE_AREA);
  status_t status = B_ERROR;
  team().spawn("sender", [&] { status = request(&page.records[5]); }).join();
  EXPECT_EQ(status, B_OK);
  for (size_t i = 0; i < kSlots; i++) {
    int32_t expected = i == 5 ? shared_id_ : -1;
    ASSERT_EQ(page.seen[i].magic, CARD_REQUEST_MAGIC) << "slot " << i;
    ASSERT_EQ(page.seen[i].shared_area, expected) << "slot " << i;
  }
  kernel().areas().remove(page.area);
  kernel().areas().remove(page.view);
}

// The record is read, but the answer cannot be written back: the request is
// refused, the record keeps what it held, and no store is made into the area.
TEST_F(ClientRecords, ARecordInAReadOnlyAreaIsRefusedForTheAnswer)
{
  TeamPage page = team_page(B_READ_AREA);
  uint64_t refused_before = sim::PageFaults::counts().refused_stores;
  status_t status = B_ERROR;
  team().spawn("sender", [&] { status = request(&page.records[3]); }).join();
  EXPECT_EQ(status, B_BAD_ADDRESS);
  for (size_t i = 0; i < kSlots; i++) {
    ASSERT_EQ(page.seen[i].magic, CARD_REQUEST_MAGIC) << "slot " << i;
    ASSERT_EQ(page.seen[i].shared_area, -1) << "slot " << i;
  }
  EXPECT_EQ(sim::PageFaults::counts().refused_stores, refused_before);
  kernel().areas().remove(page.area);
  kernel().areas().remove(page.view);
}

// The team's own mapping of the card's registers is no memory a copy may
// touch: every access to it would reach the register model.
TEST_F(ClientRecords, ARecordInTheTeamsMappingOfTheRegistersIsRefusedUntouched)
{
  const auto& bar0 = function(kSlot).description().bars[0];
  void* registers = nullptr;
  area_id area = kernel().areas().map_physical("registers", bar0.address, kPage, B_ANY_ADDRESS,
                                               B_READ_AREA | B_WRITE_AREA, &registers, team().id());
  ASSERT_GE(area, 0);
  sim::TrapCounts before = sim::PageFaults::counts();
  status_t status = B_ERROR;
  team()
      .spawn("sender",
             [&] {
               status = request(
                   reinterpret_cast<card_shared_area_request*>(static_cast<char*>(registers) + 0x100));
             })
      .join();
  EXPECT_EQ(status, B_BAD_ADDRESS);
  sim::TrapCounts after = sim::PageFaults::counts();
  EXPECT_EQ(after.emulated, before.emulated) << "a copy reached the registers";
  EXPECT_EQ(after.stepped, before.stepped) << "a copy reached the registers";
  kernel().areas().remove(area);
}

// The device path is a text the driver copies to a buffer the record names:
// into an area of the team it is written with its NUL and nothing past it;
// into a read-only area it is refused and nothing is written.
TEST_F(ClientRecords, TheDevicePathGoesIntoAnAreaOfTheTeamAndNotIntoAReadOnlyOne)
{
  for (uint32_t protection : {B_READ_AREA | B_WRITE_AREA, uint32_t(B_READ_AREA)}) {
    TeamPage page = team_page(protection);
    auto* seen = reinterpret_cast<uint8_t*>(page.seen);
    std::memset(seen, kUntouched, kPage);
    char* buffer = reinterpret_cast<char*>(page.records) + 1000;
    status_t status = B_ERROR;
    team()
        .spawn("sender",
               [&] {
                 Record record(CARD_REQUEST_MAGIC);
                 record.put32(4, (uint32_t)(uintptr_t)buffer);
                 status =
                     team().ioctl(fd_, CARD_GET_DEVICE_PATH, record.data(), sizeof(card_device_path_request));
               })
        .join();
    std::vector<uint8_t> expected(kPage, kUntouched);
    if (protection & B_WRITE_AREA) {
      EXPECT_EQ(status, B_OK);
      std::memcpy(expected.data() + 1000, kPath.c_str(), kPath.size() + 1);
    } else {
      EXPECT_EQ(status, B_BAD_ADDRESS);
    }
    EXPECT_EQ(std::vector<uint8_t>(seen, seen + kPage), expected) << "protection " << protection;
    kernel().areas().remove(page.area);
    kernel().areas().remove(page.view);
  }
}

// One thread of the team sends requests, each with a record of its own in
// the team's area, while another thread deletes the area; round after
// round, the area is made again. Until the deletion every request is
// answered, after it every request is refused; the one in progress when
// the area goes is either, and a refused request wrote nothing.
TEST_F(ClientRecords, AnAreaDeletedDuringRequestsAnswersThemWholeOrNotAtAll)
{
  constexpr int kRounds = 150;
  kernel().trace().set_enabled(false);  // the race runs long; the trace is not its subject
  // The seeded yields make the deletion come up while a copy is under way.
  sim::YieldPoints::enable({.seed = 11, .one_in = 2, .max_sleep_us = 20});

  std::atomic<int> published{0};  // the round whose area the sender may use
  std::atomic<int> deleted{0};    // the last round whose area is gone
  std::atomic<int> finished{0};   // the last round the sender is done with
  std::atomic<int> sent{0};       // requests answered in the current round
  std::atomic<bool> stop{false};  // a check failed: the sender ends at once
  std::atomic<card_shared_area_request*> records{nullptr};
  std::vector<status_t> statuses(kSlots);
  auto wait_for = [&](std::atomic<int>& value, int round) {
    while (value.load() < round && !stop.load())
      std::this_thread::yield();
    return !stop.load();
  };

  std::thread sender = team().spawn("sender", [&] {
    for (int round = 1; round <= kRounds; round++) {
      if (!wait_for(published, round))
        return;
      card_shared_area_request* page = records.load();
      for (size_t slot = 0;; slot++) {
        // The last slot is kept for a request made once the area is gone.
        bool gone = deleted.load() == round;
        if (slot == kSlots - 1 && !gone) {
          if (!wait_for(deleted, round))
            return;
          gone = true;
        }
        statuses[slot] = request(&page[slot]);
        sent.fetch_add(1);
        if (gone) {
          for (size_t rest = slot + 1; rest < kSlots; rest++)
            statuses[rest] = B_NO_INIT;  // not sent
          break;
        }
      }
      finished.store(round);
    }
  });

  // One round: the area made, requests on it, the area deleted; false at
  // the first check that fails.
  std::mt19937 random(7);
  auto run_round = [&](int round) {
    TeamPage page = team_page(B_READ_AREA | B_WRITE_AREA);
    if (page.area < 0)
      return false;
    sent.store(0);
    records.store(page.records);
    published.store(round);
    while (sent.load() == 0)
      std::this_thread::yield();
    for (uint32_t spin = random() % 20000; spin > 0; spin--)
      asm volatile("" ::: "memory");
    EXPECT_EQ(team().delete_area(page.area), B_OK);
    deleted.store(round);
    wait_for(finished, round);

    bool refused_yet = false;
    bool right = true;
    for (size_t slot = 0; slot < kSlots && right; slot++) {
      const card_shared_area_request& seen = page.seen[slot];
      std::string where = "round " + std::to_string(round) + " slot " + std::to_string(slot);
      EXPECT_EQ(seen.magic, CARD_REQUEST_MAGIC) << where;
      right = seen.magic == CARD_REQUEST_MAGIC;
      if (statuses[slot] == B_NO_INIT) {
        EXPECT_EQ(seen.shared_area, -1) << "a slot no request named was written, " << where;
        right = right && seen.shared_area == -1;
      } else if (statuses[slot] == B_OK) {
        EXPECT_FALSE(refused_yet) << "answered after a refusal, " << where;
        EXPECT_EQ(seen.shared_area, shared_id_) << "answered without the answer, " << where;
        right = right && !refused_yet && seen.shared_area == shared_id_;
      } else {
        EXPECT_EQ(statuses[slot], B_BAD_ADDRESS) << where;
        EXPECT_EQ(seen.shared_area, -1) << "refused but written, " << where;
        right = right && statuses[slot] == B_BAD_ADDRESS && seen.shared_area == -1;
        refused_yet = true;
      }
    }
    EXPECT_EQ(statuses[0], B_OK) << "the first request, made before the deletion, round " << round;
    EXPECT_TRUE(refused_yet) << "the last request, made after the deletion, round " << round;
    kernel().areas().remove(page.view);
    return right && statuses[0] == B_OK && refused_yet;
  };
  for (int round = 1; round <= kRounds; round++) {
    if (!run_round(round)) {
      stop.store(true);
      break;
    }
  }
  sender.join();
  sim::YieldPoints::disable();
  kernel().trace().set_enabled(true);
}

}  // namespace
}  // namespace zelk_test
