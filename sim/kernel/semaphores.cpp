/*
 * Counting semaphores with a strict first-come queue. A blocked acquire takes its units off the
 * count at once, queues a Waiter with a rising ticket and sleeps on that waiter's own futex
 * without mutex_. Release, removal, interruption and timeouts settle the queue under mutex_,
 * collect the waiters whose wait is over and wake them after unlocking. Count plus pending, the
 * units queued waiters ask for, is what is really free.
 */
#include "sim/kernel/semaphores.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>

#include "sim/kernel/objects.h"

namespace sim {

sem_id Semaphores::create(int32_t count, const char* name, team_id owner)
{
  if (count < 0)
    return B_BAD_VALUE;
  std::lock_guard lock(mutex_);
  auto sem = std::make_shared<Sem>();
  sem->id = next_id_++;
  // Cut to leave room for the terminating null in a buffer of B_OS_NAME_LENGTH bytes.
  sem->name = name ? std::string(name).substr(0, B_OS_NAME_LENGTH - 1) : "unnamed semaphore";
  sem->count = count;
  sem->owner = owner;
  sems_[sem->id] = sem;
  objects_.add(ObjectKind::semaphore, sem->id, sem->name, owner);
  return sem->id;
}

// The caller holds mutex_. The shared pointer keeps the semaphore alive for a thread still using
// it after remove has erased the id.
std::shared_ptr<Semaphores::Sem> Semaphores::find(sem_id id) const
{
  auto it = sems_.find(id);
  return it == sems_.end() ? nullptr : it->second;
}

// Called without mutex_, so a woken thread does not run straight into the lock. The list's shared
// pointers keep each waiter alive through the system call even if its thread has already returned.
void Semaphores::wake(const Woken& woken)
{
  for (const auto& waiter : woken) {
    // Stored before the wake, so a thread about to sleep finds the value changed and does not. The
    // release order also makes the deleted and interrupted flags visible to the waiter without the
    // lock.
    waiter->woken.store(1, std::memory_order_release);
    syscall(SYS_futex, &waiter->woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

// Returns false only once the deadline has passed; without a timeout it waits until woken. The
// time left is worked out anew in each round, so a signal or stray wake neither ends the wait nor
// lengthens it.
bool Semaphores::wait_woken(Waiter& waiter, std::optional<bigtime_t> timeout_us)
{
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + microseconds(timeout_us.value_or(0));
  while (waiter.woken.load(std::memory_order_acquire) == 0) {
    timespec left{};
    if (timeout_us) {
      const auto now = steady_clock::now();
      if (now >= deadline)
        return false;
      const auto ns = duration_cast<nanoseconds>(deadline - now).count();
      // 2500000000 ns become 2 s and 500000000 ns. The cap keeps the seconds within a 32-bit
      // time_t; a wait cut short by it just goes round again.
      left.tv_sec = static_cast<time_t>(std::min<int64_t>(ns / 1000000000, INT_MAX));
      left.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    syscall(SYS_futex, &waiter.woken, FUTEX_WAIT_PRIVATE, 0, timeout_us ? &left : nullptr, nullptr, 0);
  }
  return true;
}

status_t Semaphores::remove(sem_id id)
{
  Woken woken;
  {
    std::lock_guard lock(mutex_);
    auto sem = find(id);
    if (!sem)
      return B_BAD_SEM_ID;
    for (auto& waiter : sem->waiters)
      waiter->deleted = true;
    woken.swap(sem->waiters);
    sem->pending = 0;
    // Threads in wait_for_waiters recheck only once the lock is free, and by then the id is gone.
    sem->waiters_changed.notify_all();
    sems_.erase(id);
    objects_.remove(ObjectKind::semaphore, id);
  }
  wake(woken);
  return B_OK;
}

// Needs mutex_. A grant is recorded as one ticket number for the queue, not in each waiter, which
// lets grant_waiters release a whole queue without visiting it.
bool Semaphores::ended(const Sem& sem, const Waiter& waiter)
{
  return waiter.ticket <= sem.granted_through || waiter.deleted || waiter.interrupted;
}

// Units that are free: the count plus what the waiters already took off it.
// When they cover every waiter, the queue goes whole, none of its waiters
// read: the last granted ticket is the last one handed out, as a waiter
// that left the queue before is never asked again.
void Semaphores::grant_waiters(Sem& sem, Woken& woken)
{
  // Say the count was 1 and waiters want 3 and then 1: count is -3, pending 4, free 1. The second
  // would fit but must not overtake the first. After a release of 2, free is 3: the first is
  // granted, pending drops to 1 and the second waits on. The count is untouched, as the units were
  // taken when queuing.
  int64_t free_units = sem.count + sem.pending;
  if (!sem.waiters.empty() && sem.pending <= free_units) {
    sem.granted_through = sem.next_ticket - 1;
    sem.pending = 0;
    // The list already holds waiters when interrupt_team gathers them over several semaphores;
    // then these are appended.
    if (woken.empty())
      woken.swap(sem.waiters);
    else {
      std::move(sem.waiters.begin(), sem.waiters.end(), std::back_inserter(woken));
      sem.waiters.clear();
    }
  }
  while (!sem.waiters.empty() && sem.waiters.front()->count <= free_units) {
    auto waiter = std::move(sem.waiters.front());
    sem.waiters.pop_front();
    free_units -= waiter->count;
    sem.pending -= waiter->count;
    sem.granted_through = waiter->ticket;
    woken.push_back(std::move(waiter));
  }
  sem.waiters_changed.notify_all();
}

// Needs mutex_, and the waiter must still be due its units back. Its leaving can let others
// through: with a count of 1 and waiters for 3 and 1, dropping the first leaves count 0 and
// pending 1, so the second is granted.
void Semaphores::drop_waiter(Sem& sem, const std::shared_ptr<Waiter>& waiter, Woken& woken)
{
  auto& queue = sem.waiters;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it == waiter) {
      queue.erase(it);
      sem.pending -= waiter->count;
      break;
    }
  }
  sem.count += waiter->count;  // what the waiter took off the count goes back
  grant_waiters(sem, woken);
}

status_t Semaphores::acquire(sem_id id, int32_t count, std::optional<bigtime_t> timeout_us, team_id user_team)
{
  if (count < 1)
    return B_BAD_VALUE;
  std::unique_lock lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  if (user_team != kNoUserTeam && sem->owner == kKernelTeam)
    return B_NOT_ALLOWED;
  if (user_team != kNoUserTeam && interrupted_teams_.count(user_team))
    return B_INTERRUPTED;
  // Free units alone are not enough: while others queue, a newcomer lines up behind them.
  if (sem->waiters.empty() && sem->count >= count) {
    sem->count -= count;
    return B_OK;
  }
  // A timeout of zero or less means try once, without queuing.
  if (timeout_us && *timeout_us <= 0)
    return B_WOULD_BLOCK;

  // The count may go below zero: 1 free unit and a request for 3 leave -2.
  sem->count -= count;
  auto waiter = std::make_shared<Waiter>();
  waiter->count = count;
  waiter->team = user_team;
  waiter->ticket = sem->next_ticket++;
  sem->pending += count;
  sem->waiters.push_back(waiter);
  sem->waiters_changed.notify_all();

  lock.unlock();
  if (!wait_woken(*waiter, timeout_us)) {
    // Timed out, unless the wait ended meanwhile and its wake is on the way.
    lock.lock();
    // Checked again under the lock, since a grant may have come between the timeout and here. Then
    // the units belong to this thread, and returning B_TIMED_OUT would lose them.
    if (!ended(*sem, *waiter)) {
      Woken woken;
      drop_waiter(*sem, waiter, woken);
      lock.unlock();
      wake(woken);
      return B_TIMED_OUT;
    }
  }
  // Tested first, because an interrupted waiter may also have been granted, and its units have
  // gone back.
  if (waiter->interrupted)
    return B_INTERRUPTED;  // drop_waiter ran when it was woken
  return waiter->deleted ? B_BAD_SEM_ID : B_OK;
}

void Semaphores::interrupt_team(team_id team)
{
  Woken woken;
  std::unique_lock lock(mutex_);
  // Recorded under the same lock as the scan, so a thread of the team either is found in a queue
  // or is refused when it enters acquire.
  interrupted_teams_.insert(team);
  for (auto& [id, sem] : sems_) {
    Woken ending;
    for (auto& waiter : sem->waiters)
      if (waiter->team == team)  // a waiter still queued is not granted
        ending.push_back(waiter);
    // Dropping one waiter can grant a later one in this list. That one is interrupted all the
    // same: it is no longer queued, its units return to the count, and it merely appears twice in
    // woken.
    for (auto& waiter : ending) {
      waiter->interrupted = true;
      drop_waiter(*sem, waiter, woken);
      woken.push_back(waiter);
    }
  }
  lock.unlock();
  wake(woken);
}

void Semaphores::remove_team(team_id team, const std::string& team_name)
{
  // Walks a snapshot, as remove takes mutex_ itself and changes the map. An id removed by another
  // thread meanwhile is skipped.
  for (sem_id id : owned_by(team)) {
    std::string name;
    {
      std::lock_guard lock(mutex_);
      auto sem = find(id);
      if (!sem)
        continue;
      name = sem->name;
      // Noted before remove, so a waiter woken with B_BAD_SEM_ID can already look up what
      // happened.
      died_[id] = "semaphore " + std::to_string(id) + " \"" + name + "\" of team " + std::to_string(team) +
                  " \"" + team_name + "\"";
    }
    remove(id);
  }
}

std::optional<std::string> Semaphores::died_with_team(sem_id id) const
{
  std::lock_guard lock(mutex_);
  auto it = died_.find(id);
  if (it == died_.end())
    return std::nullopt;
  return it->second;
}

status_t Semaphores::release(sem_id id, int32_t count)
{
  if (count < 0)
    return B_BAD_VALUE;
  Woken woken;
  {
    std::lock_guard lock(mutex_);
    auto sem = find(id);
    if (!sem)
      return B_BAD_SEM_ID;
    sem->count += count;
    grant_waiters(*sem, woken);
  }
  wake(woken);
  return B_OK;
}

status_t Semaphores::get_count(sem_id id, int32_t* count) const
{
  std::lock_guard lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  *count = sem->count;
  return B_OK;
}

status_t Semaphores::set_owner(sem_id id, team_id team)
{
  std::lock_guard lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  // The owner is kept here and in the registry, and both must change together. Waiters already
  // queued stay; acquire checks the owner only on entry.
  sem->owner = team;
  objects_.set_owner(ObjectKind::semaphore, id, team);
  return B_OK;
}

bool Semaphores::exists(sem_id id) const
{
  std::lock_guard lock(mutex_);
  return find(id) != nullptr;
}

std::optional<SemaphoreInfo> Semaphores::info(sem_id id) const
{
  std::lock_guard lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return std::nullopt;
  return SemaphoreInfo{sem->id, sem->name, sem->count, sem->owner, (int)sem->waiters.size()};
}

std::optional<SemaphoreInfo> Semaphores::find_by_name(const std::string& name) const
{
  std::lock_guard lock(mutex_);
  for (const auto& [id, sem] : sems_) {
    if (sem->name == name)
      return SemaphoreInfo{sem->id, sem->name, sem->count, sem->owner, (int)sem->waiters.size()};
  }
  return std::nullopt;
}

std::vector<sem_id> Semaphores::owned_by(team_id team) const
{
  std::lock_guard lock(mutex_);
  std::vector<sem_id> out;
  for (const auto& [id, sem] : sems_)
    if (sem->owner == team)
      out.push_back(id);
  return out;
}

bool Semaphores::wait_for_waiters(sem_id id, int n) const
{
  std::unique_lock lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return false;
  // Waits without a time limit until n threads are queued or the id is removed, which gives false.
  // The shared pointer keeps the condition variable alive after removal.
  sem->waiters_changed.wait(lock, [&] { return (int)sem->waiters.size() >= n || !find(id); });
  return find(id) != nullptr;
}

}  // namespace sim
