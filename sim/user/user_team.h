// The user side: a team (process) such as the accelerant, and the calls it
// makes into the kernel. Each call runs in a thread of the team.
//
// A team ends as the platform ends one: each of its threads stops at its
// next call into the team's calls below (one blocked in a wait is woken and
// stops there), the call does not return into client code, and end()
// returns once every thread has stopped; then its descriptors are closed
// (and freed once no call is in progress on them), its semaphores deleted
// and its areas, clones among them, removed.
//
// A thread of the team (one spawn() started) stops by unwinding from the
// call to the end of spawn()'s function, running the destructors of the
// client code on the way: that code must be host code built with unwind
// tables, not a loaded add-on's. A host thread that only makes a call as a
// thread of the team (a test's main thread) is not the team's to stop: its
// calls after the end answer B_BAD_TEAM_ID, and one in progress returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/os_types.h"

namespace sim {

class DeviceManager;
class Kernel;

class UserTeam {
 public:
  UserTeam(Kernel& kernel, DeviceManager& devices, const std::string& name);
  ~UserTeam();  // ends the team if it has not ended
  UserTeam(const UserTeam&) = delete;
  UserTeam& operator=(const UserTeam&) = delete;

  team_id id() const { return id_; }
  bool ended() const;

  // A new thread of this team running fn; fn does not run when the team is
  // ending.
  std::thread spawn(const std::string& name, std::function<void()> fn);

  int open(const std::string& path, uint32_t flags = PLATFORM_O_RDWR);
  status_t ioctl(int fd, uint32_t op, void* data, size_t length);
  status_t read(int fd, void* buffer, size_t* length, platform_off_t position = 0);
  status_t write(int fd, const void* buffer, size_t* length, platform_off_t position = 0);
  status_t close(int fd);

  area_id clone_area(const char* name, void** address, uint32_t address_spec, uint32_t protection,
                     area_id source);
  status_t delete_area(area_id id);
  // A semaphore of the kernel's own is refused (B_NOT_ALLOWED).
  status_t acquire_sem(sem_id id);
  // timeout in microseconds, relative; 0 never blocks; nullopt waits until
  // the semaphore is released or deleted.
  status_t acquire_sem_etc(sem_id id, int32_t count, std::optional<bigtime_t> timeout);

  // Stops the team's threads, waits for them, then closes its descriptors and
  // removes its semaphores and areas. From a thread of the team, it waits for
  // the others; that thread stops at its own next call.
  void end();

 private:
  template <class F>
  auto in_team(F f);
  // A call's boundary: the call is made only while the team runs, and
  // returns into client code only while it still runs.
  template <class F>
  auto call(F f);
  bool enter();
  void leave();
  void count_out();  // a call's last touch of the team
  void stop_here();
  void thread_done();

  Kernel& kernel_;
  DeviceManager& devices_;
  std::string name_;
  std::string thread_name_;  // the name of a host thread that joins the team for a call
  team_id id_;

  // The calls in progress, on any thread, and kEnding once the team ends:
  // a call counts itself in and out without a lock. The decrement is the
  // last thing a call does to the team; end() waits on the word itself, and
  // the call that leaves it at kEnding wakes end() by the word's address
  // alone (a futex wake, harmless on memory the team no longer holds).
  static constexpr uint32_t kEnding = 0x80000000u;
  std::atomic<uint32_t> calls_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  bool ended_ = false;
  int threads_ = 0;  // spawned threads whose function has not returned
};

}  // namespace sim
