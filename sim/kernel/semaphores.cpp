#include "sim/kernel/semaphores.h"

#include <chrono>

#include "sim/kernel/objects.h"

namespace sim {

sem_id Semaphores::create(int32_t count, const char* name, team_id owner)
{
  if (count < 0)
    return B_BAD_VALUE;
  std::lock_guard lock(mutex_);
  auto sem = std::make_shared<Sem>();
  sem->id = next_id_++;
  sem->name = name ? std::string(name).substr(0, B_OS_NAME_LENGTH - 1) : "unnamed semaphore";
  sem->count = count;
  sem->owner = owner;
  sems_[sem->id] = sem;
  objects_.add(ObjectKind::semaphore, sem->id, sem->name, owner);
  return sem->id;
}

std::shared_ptr<Semaphores::Sem> Semaphores::find(sem_id id) const
{
  auto it = sems_.find(id);
  return it == sems_.end() ? nullptr : it->second;
}

status_t Semaphores::remove(sem_id id)
{
  std::lock_guard lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  for (auto& waiter : sem->waiters) {
    waiter->deleted = true;
    waiter->wake.notify_one();
  }
  sem->waiters.clear();
  sem->waiters_changed.notify_all();
  sems_.erase(id);
  objects_.remove(ObjectKind::semaphore, id);
  return B_OK;
}

// Units that are free: the count plus what the waiters already took off it.
void Semaphores::grant_waiters(Sem& sem)
{
  int64_t pending = 0;
  for (auto& waiter : sem.waiters)
    pending += waiter->count;
  int64_t free_units = sem.count + pending;
  while (!sem.waiters.empty() && sem.waiters.front()->count <= free_units) {
    auto waiter = sem.waiters.front();
    sem.waiters.pop_front();
    free_units -= waiter->count;
    waiter->granted = true;
    waiter->wake.notify_one();
  }
  sem.waiters_changed.notify_all();
}

status_t Semaphores::acquire(sem_id id, int32_t count, std::optional<bigtime_t> timeout_us)
{
  if (count < 1)
    return B_BAD_VALUE;
  std::unique_lock lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  if (sem->waiters.empty() && sem->count >= count) {
    sem->count -= count;
    return B_OK;
  }
  if (timeout_us && *timeout_us <= 0)
    return B_WOULD_BLOCK;

  sem->count -= count;
  auto waiter = std::make_shared<Waiter>();
  waiter->count = count;
  sem->waiters.push_back(waiter);
  sem->waiters_changed.notify_all();

  auto done = [&] { return waiter->granted || waiter->deleted; };
  if (timeout_us) {
    if (!waiter->wake.wait_for(lock, std::chrono::microseconds(*timeout_us), done)) {
      // Timed out: give back what this waiter took off the count.
      auto& queue = sem->waiters;
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (*it == waiter) {
          queue.erase(it);
          break;
        }
      }
      sem->count += count;
      grant_waiters(*sem);
      return B_TIMED_OUT;
    }
  } else {
    waiter->wake.wait(lock, done);
  }
  return waiter->deleted ? B_BAD_SEM_ID : B_OK;
}

status_t Semaphores::release(sem_id id, int32_t count)
{
  if (count < 0)
    return B_BAD_VALUE;
  std::lock_guard lock(mutex_);
  auto sem = find(id);
  if (!sem)
    return B_BAD_SEM_ID;
  sem->count += count;
  grant_waiters(*sem);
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
  sem->waiters_changed.wait(lock, [&] { return (int)sem->waiters.size() >= n || !find(id); });
  return find(id) != nullptr;
}

}  // namespace sim
