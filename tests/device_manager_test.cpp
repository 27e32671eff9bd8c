// The device manager as a user team sees it: nodes under /dev, the hooks
// behind a descriptor, close then free, and the descriptors a team leaves
// open closed and freed when it ends.

#include <thread>

#include "sim_fixture.h"

namespace zelk_test {
namespace {

class EchoNode : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    boot();
    sim::Result<status_t> started = devices().start(ZELK_ECHO_DRIVER);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(*started, B_OK);
    log_ = static_cast<const char*>(devices().image()->symbol("echo_log"));
    ASSERT_NE(log_, nullptr);
  }
  std::string log() const { return log_; }
  const char* log_ = nullptr;
};

TEST_F(EchoNode, DescriptorRunsTheNodesHooksThenCloseAndFree)
{
  EXPECT_EQ(devices().nodes(), std::vector<std::string>{"misc/echo"});
  sim::UserTeam app(kernel(), devices(), "app");
  int fd = app.open("/dev/misc/echo");
  ASSERT_GE(fd, 0);
  uint32_t answer = 0;
  EXPECT_EQ(app.ioctl(fd, 1, &answer, sizeof(answer)), B_OK);
  EXPECT_EQ(answer, 0xEC40u);
  EXPECT_EQ(app.ioctl(fd, 2, &answer, sizeof(answer)), B_DEV_INVALID_IOCTL);
  size_t length = 0;
  EXPECT_EQ(app.read(fd, nullptr, &length, 77), B_OK);
  EXPECT_EQ(length, 77u) << "the position reaches the hook";
  length = 10;
  EXPECT_EQ(app.write(fd, "0123456789", &length), B_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(app.close(fd), B_OK);
  EXPECT_EQ(log(), "oCCrwcf");
  EXPECT_EQ(app.close(fd), B_FILE_ERROR) << "a closed descriptor is gone";
}

// Hooks run in a thread of the calling team, whichever host thread calls.
TEST_F(EchoNode, HooksRunInAThreadOfTheCallingTeam)
{
  auto* opener = static_cast<team_id*>(devices().image()->symbol("echo_opener_team"));
  ASSERT_NE(opener, nullptr);
  sim::UserTeam app(kernel(), devices(), "app");
  sim::UserTeam other(kernel(), devices(), "other");
  int fd = app.open("/dev/misc/echo");
  EXPECT_EQ(*opener, app.id());
  int other_fd = -1;
  std::thread t = other.spawn("other main", [&] { other_fd = other.open("/dev/misc/echo"); });
  t.join();
  EXPECT_EQ(*opener, other.id());
  EXPECT_NE(app.id(), other.id());
  EXPECT_NE(app.id(), sim::kKernelTeam);
  EXPECT_EQ(app.close(fd), B_OK);
  EXPECT_EQ(other.close(other_fd), B_OK);
}

TEST_F(EchoNode, UnknownNodesAndOtherTeamsDescriptorsAreRefused)
{
  sim::UserTeam app(kernel(), devices(), "app");
  sim::UserTeam other(kernel(), devices(), "other");
  EXPECT_EQ(app.open("/dev/misc/nothing"), B_ENTRY_NOT_FOUND);
  int fd = app.open("/dev/misc/echo");
  ASSERT_GE(fd, 0);
  uint32_t answer = 0;
  EXPECT_EQ(other.ioctl(fd, 1, &answer, sizeof(answer)), B_FILE_ERROR);
  EXPECT_EQ(other.close(fd), B_FILE_ERROR);
  EXPECT_EQ(app.close(fd), B_OK);
}

TEST_F(EchoNode, EndingATeamClosesAndFreesWhatItLeftOpen)
{
  auto app = std::make_unique<sim::UserTeam>(kernel(), devices(), "app");
  ASSERT_GE(app->open("/dev/misc/echo"), 0);
  ASSERT_GE(app->open("/dev/misc/echo"), 0);
  EXPECT_EQ(devices().open_descriptors(), 2u);
  app.reset();
  EXPECT_EQ(log(), "oocfcf");
  EXPECT_EQ(devices().open_descriptors(), 0u);
}

// A request that returns while the close hook is still running leaves the
// free to the close: the free hook runs once, after the close hook.
TEST_F(EchoNode, ARequestEndingDuringTheCloseHookLeavesTheFreeToTheClose)
{
  auto* close_gate = static_cast<sem_id*>(devices().image()->symbol("echo_close_gate"));
  auto* request_gate = static_cast<sem_id*>(devices().image()->symbol("echo_request_gate"));
  ASSERT_NE(close_gate, nullptr);
  ASSERT_NE(request_gate, nullptr);
  auto create_sem = kcall<sem_id(int32_t, const char*)>("create_sem");
  auto release_sem = kcall<status_t(sem_id)>("release_sem");
  auto delete_sem = kcall<status_t(sem_id)>("delete_sem");
  auto get_sem_count = kcall<status_t(sem_id, int32_t*)>("get_sem_count");
  auto wait_for_waiter = [&](sem_id sem) {  // until a thread is blocked on sem
    int32_t count = 0;
    while (get_sem_count(sem, &count) == B_OK && count >= 0)
      std::this_thread::yield();
  };
  *close_gate = create_sem(0, "close gate");
  *request_gate = create_sem(0, "request gate");
  sim::UserTeam app(kernel(), devices(), "app");
  int fd = app.open("/dev/misc/echo");
  ASSERT_GE(fd, 0);

  status_t request = B_ERROR;
  std::thread requester = app.spawn("requester", [&] { request = app.ioctl(fd, 3, nullptr, 0); });
  wait_for_waiter(*request_gate);
  status_t closed = B_ERROR;
  std::thread closer = app.spawn("closer", [&] { closed = app.close(fd); });
  wait_for_waiter(*close_gate);

  release_sem(*request_gate);
  requester.join();
  EXPECT_EQ(request, B_OK);
  EXPECT_EQ(log(), "oC") << "the close hook is still running: no free yet";
  EXPECT_EQ(devices().open_descriptors(), 1u);

  release_sem(*close_gate);
  closer.join();
  EXPECT_EQ(closed, B_OK);
  EXPECT_EQ(log(), "oCcf");
  EXPECT_EQ(devices().open_descriptors(), 0u);
  delete_sem(*close_gate);
  delete_sem(*request_gate);
  *close_gate = *request_gate = -1;
}

TEST_F(SimTest, DeviceManagerRefusesAnotherApiVersion)
{
  boot();
  // The test add-ons all say 2; a file that is no driver has no api_version.
  sim::Status loaded = devices().load(ZELK_BENAPHORE_ADDON);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("api_version"), std::string::npos) << loaded.error().message();
  EXPECT_FALSE(devices().loaded());
}

}  // namespace
}  // namespace zelk_test
