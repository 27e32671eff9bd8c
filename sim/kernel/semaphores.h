// Semaphores with the platform's semantics: the count goes below 0 by the
// number of units waited for; acquire blocks while the count is below 0
// after its decrement; a release wakes waiters in arrival order; deleting a
// semaphore wakes its waiters with B_BAD_SEM_ID; each semaphore has an owner
// team, and a team's semaphores go when the team ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_types.h"

namespace sim {

class ObjectRegistry;

struct SemaphoreInfo {
  sem_id id;
  std::string name;
  int32_t count;
  team_id owner;
  int waiters;
};

class Semaphores {
 public:
  explicit Semaphores(ObjectRegistry& objects) : objects_(objects) {}

  sem_id create(int32_t count, const char* name, team_id owner);
  status_t remove(sem_id id);
  // timeout: nullopt waits forever; 0 never blocks (B_WOULD_BLOCK).
  status_t acquire(sem_id id, int32_t count, std::optional<bigtime_t> timeout_us);
  status_t release(sem_id id, int32_t count);
  status_t get_count(sem_id id, int32_t* count) const;
  status_t set_owner(sem_id id, team_id team);

  bool exists(sem_id id) const;
  std::optional<SemaphoreInfo> info(sem_id id) const;
  std::optional<SemaphoreInfo> find_by_name(const std::string& name) const;
  std::vector<sem_id> owned_by(team_id team) const;
  // Blocks until the semaphore has at least n waiters (for tests that need
  // threads parked before they go on); false when it is deleted first.
  bool wait_for_waiters(sem_id id, int n) const;

 private:
  struct Waiter {
    int32_t count;
    bool granted = false;
    bool deleted = false;
    std::condition_variable wake;
  };
  struct Sem {
    sem_id id;
    std::string name;
    int32_t count;
    team_id owner;
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::condition_variable waiters_changed;
  };
  std::shared_ptr<Sem> find(sem_id id) const;
  void grant_waiters(Sem& sem);

  ObjectRegistry& objects_;
  mutable std::mutex mutex_;
  std::map<sem_id, std::shared_ptr<Sem>> sems_;
  sem_id next_id_ = 1;
};

}  // namespace sim
