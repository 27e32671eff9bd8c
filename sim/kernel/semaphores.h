// Semaphores with the platform's semantics: the count goes below 0 by the
// number of units waited for; acquire blocks while the count is below 0
// after its decrement; a release wakes waiters in arrival order; deleting a
// semaphore wakes its waiters with B_BAD_SEM_ID; each semaphore has an owner
// team, and a team's semaphores go when the team ends. A user team may not
// acquire a semaphore the kernel owns (B_NOT_ALLOWED). Ids are never reused,
// so an id that died with its team is told from one that never existed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

  // The waiter of a kernel call: no user team.
  static constexpr team_id kNoUserTeam = -1;

  sem_id create(int32_t count, const char* name, team_id owner);
  status_t remove(sem_id id);
  // timeout: nullopt waits forever; 0 never blocks (B_WOULD_BLOCK).
  // user_team: the user team that waits, or kNoUserTeam for a kernel caller;
  // a user team may not acquire a kernel semaphore, and a team that is
  // ending waits no more (B_INTERRUPTED).
  status_t acquire(sem_id id, int32_t count, std::optional<bigtime_t> timeout_us,
                   team_id user_team = kNoUserTeam);
  status_t release(sem_id id, int32_t count);
  status_t get_count(sem_id id, int32_t* count) const;
  status_t set_owner(sem_id id, team_id team);

  bool exists(sem_id id) const;
  std::optional<SemaphoreInfo> info(sem_id id) const;
  std::optional<SemaphoreInfo> find_by_name(const std::string& name) const;
  std::vector<sem_id> owned_by(team_id team) const;

  // A team ends: its waits are woken with B_INTERRUPTED and it waits no more.
  void interrupt_team(team_id team);
  // A team has ended: the semaphores it owns go, each id remembered with
  // what it was ("semaphore 7 \"graphics/...\" of team 3 \"accelerant\"").
  void remove_team(team_id team, const std::string& team_name);
  // What an id that died with its team was; nullopt for any other id.
  std::optional<std::string> died_with_team(sem_id id) const;
  // Blocks until the semaphore has at least n waiters (for tests that need
  // threads parked before they go on); false when it is deleted first.
  bool wait_for_waiters(sem_id id, int n) const;

 private:
  // A blocked acquire. Why it ends is written under the lock; its wake is
  // a futex word set and woken after the lock is let go, so that a woken
  // thread runs without running into the lock its waker holds. A grant
  // writes nothing into the waiter: the waiters of a semaphore queue up
  // with rising tickets and a release grants a prefix of the queue, so a
  // waiter is granted once its ticket is at most the semaphore's last
  // granted one. A release that grants every waiter so takes the queue
  // whole and wakes the first before it touches the others.
  struct Waiter {
    int32_t count;
    team_id team = kNoUserTeam;
    uint64_t ticket = 0;
    bool deleted = false;
    bool interrupted = false;
    std::atomic<uint32_t> woken = 0;
  };
  using Woken = std::deque<std::shared_ptr<Waiter>>;
  struct Sem {
    sem_id id;
    std::string name;
    int32_t count;
    team_id owner;
    std::deque<std::shared_ptr<Waiter>> waiters;
    int64_t pending = 0;           // the units the waiters took off the count
    uint64_t next_ticket = 1;      // the next waiter's
    uint64_t granted_through = 0;  // the last granted waiter's ticket
    std::condition_variable waiters_changed;
  };
  // Under the lock: the wait ended (granted, deleted or interrupted).
  static bool ended(const Sem& sem, const Waiter& waiter);
  std::shared_ptr<Sem> find(sem_id id) const;
  void grant_waiters(Sem& sem, Woken& woken);
  void drop_waiter(Sem& sem, const std::shared_ptr<Waiter>& waiter, Woken& woken);
  // Called with the lock let go: wakes the threads of the waiters whose
  // waits ended, in the order they ended.
  static void wake(const Woken& woken);
  // Blocks until the waiter is woken (true) or the timeout passes (false).
  static bool wait_woken(Waiter& waiter, std::optional<bigtime_t> timeout_us);

  ObjectRegistry& objects_;
  mutable std::mutex mutex_;
  std::map<sem_id, std::shared_ptr<Sem>> sems_;
  sem_id next_id_ = 1;
  std::set<team_id> interrupted_teams_;
  std::map<sem_id, std::string> died_;
};

}  // namespace sim
