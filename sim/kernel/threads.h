// Threads and teams. Every call into the kernel runs in a thread of a team:
// host threads that the simulator did not start (a test's main thread) are
// kernel threads; user teams run their threads through spawn().
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_types.h"

namespace sim {

struct ThreadRecord {
  thread_id id = -1;
  team_id team = -1;
  std::string name;
};

class Threads {
 public:
  Threads();

  team_id create_team(const std::string& name);
  bool team_exists(team_id team) const;
  std::string team_name(team_id team) const;  // empty for no such team
  void remove_team(team_id team);

  // The calling host thread's record; unknown host threads join the kernel
  // team. The record is the thread's own, valid until it adopts another.
  const ThreadRecord& current();
  // Runs fn in a new host thread of team.
  std::thread spawn(team_id team, const std::string& name, std::function<void()> fn);
  // Makes the calling host thread a new thread of team until the guard
  // ends; the thread is listed until then. The host thread keeps the
  // record's storage from one adoption to the next, so that a thread that
  // joins a team call after call allocates nothing.
  class Adopt {
   public:
    Adopt(Threads& threads, team_id team, const std::string& name);
    ~Adopt();
    Adopt(const Adopt&) = delete;
    Adopt& operator=(const Adopt&) = delete;

   private:
    Threads& threads_;
    ThreadRecord* record_;
    const ThreadRecord* saved_adopted_;
    uint64_t saved_generation_;
  };

  bool info(thread_id id, thread_info& out) const;

  // Interrupt context of the calling host thread.
  static bool in_interrupt();
  static void set_in_interrupt(bool on);

 private:
  ThreadRecord register_thread(team_id team, const std::string& name);

  mutable std::mutex mutex_;
  uint64_t generation_;  // tells this kernel's thread records from an earlier kernel's
  thread_id next_thread_ = 100;
  team_id next_team_ = 2;
  std::map<team_id, std::string> teams_;
  std::map<thread_id, ThreadRecord> threads_;
  // The records of host threads that joined a team for a call, owned by
  // those host threads and listed while the call runs.
  std::vector<const ThreadRecord*> adopted_;
};

}  // namespace sim
