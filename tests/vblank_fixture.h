// A card opened by its accelerant, with what a test of its vertical-blank
// interrupt needs: the card's register model and its trace of accesses, the
// vertical-blank request, the card's semaphore, and threads of the
// accelerant's team that wait on it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "card_fixture.h"
#include "shared/control.h"

namespace zelk_test {

constexpr int32_t kCardIrq = 11;  // where card() routes a card

// Threads of a team blocked on a semaphore, each counting its wakes until the
// semaphore is gone.
class Waiters {
 public:
  Waiters(sim::Kernel& kernel, sim::UserTeam& team, sem_id sem, int threads, int acquires = -1)
      : kernel_(kernel), sem_(sem)
  {
    for (int i = 0; i < threads; i++)
      threads_.push_back(team.spawn("vblank waiter", [this, &team, acquires] {
        for (int n = 0; acquires < 0 || n < acquires; n++) {
          if (team.acquire_sem(sem_) != B_OK)
            return;
          wakes_++;
        }
      }));
  }
  ~Waiters() { join(); }

  // Returns once n threads are blocked on the semaphore.
  bool parked(int n) { return kernel_.semaphores().wait_for_waiters(sem_, n); }
  int wakes() const { return wakes_; }
  void join()
  {
    for (auto& t : threads_)
      if (t.joinable())
        t.join();
  }

 private:
  sim::Kernel& kernel_;
  sem_id sem_;
  std::atomic<int> wakes_ = 0;
  std::vector<std::thread> threads_;
};

class VblankTest : public CardTest {
 protected:
  struct OpenCard {
    sim::PciSlot slot;
    std::string path = {};
    int fd = -1;
    shared_block* block = nullptr;
  };

  // The last free deletes the card's semaphore, which wakes its waiters.
  void TearDown() override
  {
    for (auto& c : opened_) {
      if (c.fd >= 0) {
        EXPECT_EQ(team().close(c.fd), B_OK);
      }
    }
    waiters_.clear();
    CardTest::TearDown();
  }

  // Starts the driver on the cards and opens each from the accelerant's
  // team; before_open runs between the two.
  void open_cards(std::vector<sim::PciDeviceDesc> cards, const std::function<void()>& before_open = {})
  {
    std::vector<sim::PciSlot> slots;
    for (const auto& c : cards)
      slots.push_back(c.slot);
    start_cards(std::move(cards));
    if (before_open)
      before_open();
    for (sim::PciSlot slot : slots) {
      OpenCard c{.slot = slot};
      const std::string key = card_key(function(slot).description());
      c.path = "graphics/" + key;
      c.fd = open_card(c.path);
      ASSERT_GE(c.fd, 0) << c.path;
      c.block = clone_block(key);
      ASSERT_NE(c.block, nullptr);
      opened_.push_back(c);
    }
  }

  void open_card_at(uint8_t bus) { open_cards({card(0x10DE, 0x0110, bus, 0)}); }

  OpenCard& opened(int index = 0) { return opened_[index]; }
  shared_block* block(int index = 0) { return opened_[index].block; }
  sim::NvRegisters& registers(int index = 0) { return *sim::card_registers(kernel(), opened_[index].slot); }

  // The model's accesses since the last look, as text.
  std::vector<std::string> accesses(int index = 0)
  {
    std::vector<std::string> out;
    for (const auto& a : registers(index).take_accesses())
      out.push_back(sim::to_string(a));
    return out;
  }

  // The request as the accelerant sends it.
  status_t set_vblank(uint8_t head, uint8_t enable, int index = 0)
  {
    card_vblank_request record{};
    record.magic = CARD_REQUEST_MAGIC;
    record.head = head;
    record.enable = enable;
    return team().ioctl(opened_[index].fd, CARD_SET_VBLANK_INTERRUPT, &record, sizeof(record));
  }

  status_t close_card(int index = 0)
  {
    status_t status = team().close(opened_[index].fd);
    opened_[index].fd = -1;
    return status;
  }

  // The card's semaphore, as the kernel knows it by the card's path.
  sem_id card_sem(int index = 0)
  {
    auto sem = kernel().semaphores().find_by_name(opened_[index].path);
    EXPECT_TRUE(sem) << "no semaphore named " << opened_[index].path;
    return sem ? sem->id : -1;
  }

  // n threads of the accelerant's team blocked on the semaphore.
  Waiters& park(sem_id sem, int n, int acquires = -1)
  {
    waiters_.push_back(std::make_unique<Waiters>(kernel(), team(), sem, n, acquires));
    EXPECT_TRUE(waiters_.back()->parked(n));
    return *waiters_.back();
  }

  // A vertical blank of a head of a card, and every interrupt it causes.
  void vertical_blank(int index = 0, int head = 0)
  {
    registers(index).vertical_blank(head);
    kernel().interrupts().settle();
  }

  sim::LineCounts line() { return kernel().interrupts().counts(kCardIrq); }

  std::vector<OpenCard> opened_;
  std::vector<std::unique_ptr<Waiters>> waiters_;
};

}  // namespace zelk_test
