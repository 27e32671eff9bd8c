#include "sim/kernel/threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include "sim/kernel/objects.h"

namespace sim {
namespace {

std::atomic<uint64_t> generations{1};

// What a host thread keeps that needs construction: reached on the paths
// that register or adopt, through HostThreadState::storage.
struct HostThreadStorage {
  ThreadRecord record;                 // its own: a kernel thread's or a spawned one's
  std::deque<ThreadRecord> adoptions;  // storage of the adoptions, one per depth, kept
};
thread_local HostThreadStorage host_storage;

// What every call reads: plain words, constant-initialised, so that no
// access checks whether the thread's storage has been constructed.
struct HostThreadState {
  uint64_t generation = 0;
  const ThreadRecord* own = nullptr;      // host_storage.record once registered
  const ThreadRecord* adopted = nullptr;  // the thread of a team it joined for a call, if any
  HostThreadStorage* storage = nullptr;   // &host_storage, once reached
  size_t depth = 0;                       // adoptions in progress
  bool in_interrupt = false;
};
constinit thread_local HostThreadState host_thread;

HostThreadStorage& storage()
{
  if (host_thread.storage == nullptr)
    host_thread.storage = &host_storage;
  return *host_thread.storage;
}

// Makes record the host thread's own, for the kernel of generation.
void set_own(uint64_t generation, const ThreadRecord& record)
{
  HostThreadStorage& kept = storage();
  kept.record = record;
  host_thread.generation = generation;
  host_thread.own = &kept.record;
  host_thread.adopted = nullptr;
}

}  // namespace

Threads::Threads() : generation_(generations++) { teams_[kKernelTeam] = "kernel_team"; }

team_id Threads::create_team(const std::string& name)
{
  std::lock_guard lock(mutex_);
  team_id id = next_team_++;
  teams_[id] = name;
  return id;
}

bool Threads::team_exists(team_id team) const
{
  std::lock_guard lock(mutex_);
  return teams_.count(team) != 0;
}

std::string Threads::team_name(team_id team) const
{
  std::lock_guard lock(mutex_);
  auto it = teams_.find(team);
  return it == teams_.end() ? std::string() : it->second;
}

void Threads::remove_team(team_id team)
{
  std::lock_guard lock(mutex_);
  teams_.erase(team);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->second.team == team)
      it = threads_.erase(it);
    else
      ++it;
  }
  std::erase_if(adopted_, [team](const ThreadRecord* record) { return record->team == team; });
}

ThreadRecord Threads::register_thread(team_id team, const std::string& name)
{
  std::lock_guard lock(mutex_);
  ThreadRecord record{next_thread_++, team, name};
  threads_[record.id] = record;
  return record;
}

const ThreadRecord& Threads::current()
{
  if (host_thread.generation != generation_)
    set_own(generation_, register_thread(kKernelTeam, "kernel thread"));
  return host_thread.adopted != nullptr ? *host_thread.adopted : *host_thread.own;
}

std::thread Threads::spawn(team_id team, const std::string& name, std::function<void()> fn)
{
  ThreadRecord record = register_thread(team, name);
  uint64_t generation = generation_;
  return std::thread([record, generation, fn = std::move(fn)] {
    set_own(generation, record);
    fn();
  });
}

Threads::Adopt::Adopt(Threads& threads, team_id team, const std::string& name)
    : threads_(threads), saved_adopted_(host_thread.adopted), saved_generation_(host_thread.generation)
{
  std::deque<ThreadRecord>& adoptions = storage().adoptions;
  if (host_thread.depth == adoptions.size())
    adoptions.emplace_back();
  record_ = &adoptions[host_thread.depth++];
  record_->team = team;
  record_->name = name;  // into the storage of the last adoption at this depth
  {
    std::lock_guard lock(threads.mutex_);
    record_->id = threads.next_thread_++;
    threads.adopted_.push_back(record_);
  }
  host_thread.generation = threads.generation_;
  host_thread.adopted = record_;
}

Threads::Adopt::~Adopt()
{
  {
    std::lock_guard lock(threads_.mutex_);
    auto listed = std::find(threads_.adopted_.begin(), threads_.adopted_.end(), record_);
    if (listed != threads_.adopted_.end()) {  // not when its team was removed during the call
      *listed = threads_.adopted_.back();
      threads_.adopted_.pop_back();
    }
  }
  host_thread.depth--;
  host_thread.adopted = saved_adopted_;
  host_thread.generation = saved_generation_;
}

bool Threads::info(thread_id id, thread_info& out) const
{
  std::lock_guard lock(mutex_);
  const ThreadRecord* record = nullptr;
  if (auto it = threads_.find(id); it != threads_.end()) {
    record = &it->second;
  } else {
    for (const ThreadRecord* adopted : adopted_)
      if (adopted->id == id)
        record = adopted;
  }
  if (record == nullptr)
    return false;
  std::memset(&out, 0, sizeof(out));
  out.thread = record->id;
  out.team = record->team;
  std::strncpy(out.name, record->name.c_str(), sizeof(out.name) - 1);
  return true;
}

bool Threads::in_interrupt() { return host_thread.in_interrupt; }
void Threads::set_in_interrupt(bool on) { host_thread.in_interrupt = on; }

}  // namespace sim
