// The driver's benaphore, loaded in the simulator inside a small test
// add-on: uncontended it makes no semaphore call; contended, each unlock
// wakes exactly one waiter.

#include <atomic>
#include <thread>

#include "sim/loader/loader.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

class Benaphore : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    boot();
    auto result = sim::load_image(ZELK_BENAPHORE_ADDON, [](std::string_view name) {
      return sim::Kernel::kernel_export(std::string(name));
    });
    ASSERT_TRUE(result) << result.error().message();
    image_ = std::move(*result);
    init_ = entry<status_t()>("benaphore_test_init");
    sem_ = entry<sem_id()>("benaphore_test_sem");
    lock_ = entry<void()>("benaphore_test_lock");
    unlock_ = entry<void()>("benaphore_test_unlock");
    uninit_ = entry<void()>("benaphore_test_uninit");
    ASSERT_EQ(init_(), B_OK);
  }

  void TearDown() override
  {
    if (uninit_)
      uninit_();
    image_.reset();
    SimTest::TearDown();
  }

  template <class F>
  F* entry(const char* name)
  {
    void* address = image_->symbol(name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<F*>(address);
  }

  std::unique_ptr<sim::LoadedImage> image_;
  status_t (*init_)() = nullptr;
  sem_id (*sem_)() = nullptr;
  void (*lock_)() = nullptr;
  void (*unlock_)() = nullptr;
  void (*uninit_)() = nullptr;
};

TEST_F(Benaphore, UncontendedLockAndUnlockMakeNoSemaphoreCall)
{
  kernel().trace().clear();
  lock_();
  unlock_();
  lock_();
  unlock_();
  EXPECT_EQ(calls({"acquire_sem", "acquire_sem_etc", "release_sem", "release_sem_etc", "get_sem_count"}),
            std::vector<std::string>{});
  EXPECT_EQ(kernel().trace().count("atomic_add"), 4u);  // one per lock and per unlock
}

TEST_F(Benaphore, UnlockWithThreadsWaitingWakesExactlyOne)
{
  const sem_id sem = sem_();
  lock_();  // the main thread holds the lock

  std::atomic<int> inside{0};
  std::atomic<int> entered{0};
  auto contender = [&] {
    lock_();
    inside++;
    entered++;
    // Hold the lock until the test lets go of this thread.
    while (inside.load() != 0)
      std::this_thread::yield();
    unlock_();
  };
  sim::Threads& threads = kernel().threads();
  std::thread a = threads.spawn(sim::kKernelTeam, "contender a", contender);
  std::thread b = threads.spawn(sim::kKernelTeam, "contender b", contender);
  ASSERT_TRUE(kernel().semaphores().wait_for_waiters(sem, 2));

  unlock_();
  while (entered.load() < 1)
    std::this_thread::yield();
  // One contender got in; the other still waits on the semaphore.
  EXPECT_EQ(kernel().semaphores().info(sem)->waiters, 1);
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(kernel().trace().count("release_sem"), 1u);

  inside = 0;  // the first contender unlocks and wakes the second
  while (entered.load() < 2)
    std::this_thread::yield();
  inside = 0;
  a.join();
  b.join();
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(kernel().trace().count("acquire_sem"), 2u);
  EXPECT_EQ(kernel().trace().count("release_sem"), 2u);
  int32_t count = -1;
  ASSERT_EQ(kernel().semaphores().get_count(sem, &count), B_OK);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace zelk_test
