#include "sim/user/user_team.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/yield_points.h"

namespace sim {
namespace {

// How a thread of an ending team stops: thrown at the call boundary and
// caught where spawn() started the thread, so nothing in between returns.
struct TeamEnded {};

// The team whose spawned thread this host thread is, if any.
thread_local const UserTeam* own_team = nullptr;

}  // namespace

UserTeam::UserTeam(Kernel& kernel, DeviceManager& devices, const std::string& name)
    : kernel_(kernel), devices_(devices), name_(name), thread_name_(name + " thread"),
      id_(kernel.threads().create_team(name))
{}

UserTeam::~UserTeam() { end(); }

bool UserTeam::ended() const
{
  std::lock_guard lock(mutex_);
  return ended_;
}

// Runs f as a thread of this team: the calling host thread joins the team
// for the call unless it is one of the team's threads already.
template <class F>
auto UserTeam::in_team(F f)
{
  if (kernel_.threads().current().team == id_)
    return f();
  Threads::Adopt adopt(kernel_.threads(), id_, thread_name_);
  return f();
}

template <class F>
auto UserTeam::call(F f)
{
  using Result = decltype(f());
  YieldPoints::at_call();
  if (!enter())
    return Result(B_BAD_TEAM_ID);
  Result result = in_team(f);
  leave();
  return result;
}

bool UserTeam::enter()
{
  if ((calls_.fetch_add(1) & kEnding) == 0)
    return true;
  // The team ends: counted in by mistake, out again.
  count_out();
  stop_here();
  return false;
}

void UserTeam::leave()
{
  const bool ending = (calls_.load() & kEnding) != 0;
  count_out();
  if (ending)
    stop_here();
}

// Nothing of the team is touched after the decrement: once it leaves the
// word at kEnding, end() may return and the team be destroyed, and the
// wake uses the word's address only.
void UserTeam::count_out()
{
  std::atomic<uint32_t>* word = &calls_;
  if (word->fetch_sub(1) - 1 == kEnding)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// The team's own threads stop; any other host thread goes back to its caller.
void UserTeam::stop_here()
{
  if (own_team == this)
    throw TeamEnded{};
}

void UserTeam::thread_done()
{
  std::lock_guard lock(mutex_);
  threads_--;
  changed_.notify_all();  // under the lock: end() may destroy the team once it sees the count
}

std::thread UserTeam::spawn(const std::string& name, std::function<void()> fn)
{
  {
    std::lock_guard lock(mutex_);
    threads_++;
  }
  return kernel_.threads().spawn(id_, name, [this, fn = std::move(fn)] {
    own_team = this;
    try {
      if (enter()) {
        leave();
        fn();
      }
    } catch (const TeamEnded&) {
      // Stopped at a call: the team ended.
    }
    own_team = nullptr;
    thread_done();
  });
}

int UserTeam::open(const std::string& path, uint32_t flags)
{
  return call([&] { return devices_.open(id_, path, flags); });
}

status_t UserTeam::ioctl(int fd, uint32_t op, void* data, size_t length)
{
  return call([&] { return devices_.control(id_, fd, op, data, length); });
}

status_t UserTeam::read(int fd, void* buffer, size_t* length, platform_off_t position)
{
  return call([&] { return devices_.read(id_, fd, position, buffer, length); });
}

status_t UserTeam::write(int fd, const void* buffer, size_t* length, platform_off_t position)
{
  return call([&] { return devices_.write(id_, fd, position, buffer, length); });
}

status_t UserTeam::close(int fd)
{
  return call([&] { return devices_.close(id_, fd); });
}

area_id UserTeam::clone_area(const char* name, void** address, uint32_t address_spec, uint32_t protection,
                             area_id source)
{
  return call([&] { return kernel_.areas().clone(name, address, address_spec, protection, source, id_); });
}

status_t UserTeam::delete_area(area_id id)
{
  return call([&] {
    auto info = kernel_.areas().info(id);
    if (!info || info->team != id_)
      return status_t(B_BAD_VALUE);  // a team deletes only its own areas
    return kernel_.areas().remove(id);
  });
}

status_t UserTeam::acquire_sem(sem_id id)
{
  return call([&] { return kernel_.semaphores().acquire(id, 1, std::nullopt, id_); });
}

status_t UserTeam::acquire_sem_etc(sem_id id, int32_t count, std::optional<bigtime_t> timeout)
{
  return call([&] { return kernel_.semaphores().acquire(id, count, timeout, id_); });
}

void UserTeam::end()
{
  {
    std::unique_lock lock(mutex_);
    if (ending_ || ended_) {
      changed_.wait(lock, [&] { return ended_; });  // another thread ends it
      return;
    }
    ending_ = true;
    calls_.fetch_or(kEnding);  // from here no call begins
  }
  // Every wait of the team's threads ends now, and none begins.
  kernel_.semaphores().interrupt_team(id_);
  // Every spawned thread but this one has stopped, and no call is in progress.
  const int self = own_team == this ? 1 : 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return threads_ == self; });
    }
    for (uint32_t now = calls_.load(); now != kEnding; now = calls_.load())
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&calls_), FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
    std::lock_guard lock(mutex_);
    if (threads_ == self)
      break;
  }
  devices_.end_team(id_);
  kernel_.end_team(id_);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

}  // namespace sim
