// A close that races a request on the same descriptor: the close hook runs
// at once, the free hook only once the request has returned, so the driver
// never tears down what a request in progress still touches.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/control.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

constexpr const char* kPath = "graphics/10DE_0110_010000";

// An accelerant whose vertical-blank request is held inside the driver, in
// its first copy from user memory, until the test lets it go.
class ARequestHeldInTheDriver : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    start(machine({card(0x10DE, 0x0110, 1, 0)}));
    team_.emplace(kernel(), devices(), "accelerant");
    fd_ = team_->open(kPath);
    ASSERT_GE(fd_, 0);
    kernel().trace().clear();  // the open's calls
    kernel().inject().fail_if(
        [this](const sim::KernelCall& call) {
          if (call.name != "user_memcpy" || std::this_thread::get_id() != held_thread_)
            return false;
          std::unique_lock lock(mutex_);
          held_ = true;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_; });
          held_thread_ = std::thread::id();  // only the first copy waits
          return false;
        },
        B_ERROR);
  }

  void TearDown() override
  {
    team_.reset();
    SimTest::TearDown();
  }

  // Starts the request in a thread of the team; returns once it is held.
  std::thread hold_request(status_t& result)
  {
    std::thread thread = team_->spawn("requester", [this, &result] {
      held_thread_ = std::this_thread::get_id();
      card_vblank_request request{CARD_REQUEST_MAGIC, 0, 1};
      result = team_->ioctl(fd_, CARD_SET_VBLANK_INTERRUPT, &request, sizeof(request));
      requester_ = kernel().threads().current().id;
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
    return thread;
  }

  void release_request()
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // The driver's teardown calls and the thread each ran on.
  std::vector<std::string> teardown()
  {
    std::vector<std::string> out;
    for (const auto& c : kernel().trace().calls())
      if (c.name == "remove_io_interrupt_handler" || c.name == "delete_sem" || c.name == "delete_area")
        out.push_back(c.name + (c.thread == requester_ ? " on the requester" : " elsewhere"));
    return out;
  }

  std::optional<sim::UserTeam> team_;
  int fd_ = -1;
  std::atomic<std::thread::id> held_thread_{};
  thread_id requester_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(ARequestHeldInTheDriver, IsFreedOnlyWhenItReturns)
{
  status_t result = 1;
  std::thread requester = hold_request(result);
  EXPECT_EQ(team_->close(fd_), B_OK);
  EXPECT_TRUE(kernel().areas().find_by_name("10DE_0110_010000 regs")) << "freed under a request in progress";
  EXPECT_EQ(teardown(), std::vector<std::string>{});
  uint8_t record[8] = {CARD_REQUEST_MAGIC, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(team_->ioctl(fd_, CARD_SET_VBLANK_INTERRUPT, record, sizeof(record)), B_FILE_ERROR)
      << "a closed descriptor takes no new request";
  EXPECT_EQ(team_->close(fd_), B_FILE_ERROR);
  EXPECT_EQ(devices().open_descriptors(), 1u);

  release_request();
  requester.join();
  EXPECT_EQ(result, B_OK);
  EXPECT_EQ(devices().open_descriptors(), 0u);
  EXPECT_EQ(teardown(),
            (std::vector<std::string>{"remove_io_interrupt_handler on the requester",
                                      "delete_sem on the requester", "delete_area on the requester",
                                      "delete_area on the requester", "delete_area on the requester",
                                      "delete_area on the requester", "delete_area on the requester"}))
      << "the request that returns last frees the descriptor";
}

TEST_F(ARequestHeldInTheDriver, ACloseWithNoRequestInProgressFreesAtOnce)
{
  EXPECT_EQ(team_->close(fd_), B_OK);
  EXPECT_EQ(devices().open_descriptors(), 0u);
  EXPECT_FALSE(kernel().areas().find_by_name("10DE_0110_010000 regs"));
}

}  // namespace
}  // namespace zelk_test
