#include "sim/kernel/threads.h"

#include <atomic>
#include <cstring>

#include "sim/kernel/objects.h"

namespace sim {
namespace {

std::atomic<uint64_t> generations{1};

struct HostThreadState {
  uint64_t generation = 0;
  ThreadRecord record;
  bool in_interrupt = false;
};
thread_local HostThreadState host_thread;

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
  if (host_thread.generation != generation_) {
    host_thread.generation = generation_;
    host_thread.record = register_thread(kKernelTeam, "kernel thread");
  }
  return host_thread.record;
}

std::thread Threads::spawn(team_id team, const std::string& name, std::function<void()> fn)
{
  ThreadRecord record = register_thread(team, name);
  uint64_t generation = generation_;
  return std::thread([record, generation, fn = std::move(fn)] {
    host_thread.generation = generation;
    host_thread.record = record;
    fn();
  });
}

Threads::Adopt::Adopt(Threads& threads, team_id team, const std::string& name)
    : threads_(threads), saved_(host_thread.record), saved_generation_(host_thread.generation)
{
  host_thread.generation = threads.generation_;
  host_thread.record = threads.register_thread(team, name);
}

Threads::Adopt::~Adopt()
{
  {
    std::lock_guard lock(threads_.mutex_);
    threads_.threads_.erase(host_thread.record.id);
  }
  host_thread.record = saved_;
  host_thread.generation = saved_generation_;
}

bool Threads::info(thread_id id, thread_info& out) const
{
  std::lock_guard lock(mutex_);
  auto it = threads_.find(id);
  if (it == threads_.end())
    return false;
  std::memset(&out, 0, sizeof(out));
  out.thread = it->second.id;
  out.team = it->second.team;
  std::strncpy(out.name, it->second.name.c_str(), sizeof(out.name) - 1);
  return true;
}

bool Threads::in_interrupt() { return host_thread.in_interrupt; }
void Threads::set_in_interrupt(bool on) { host_thread.in_interrupt = on; }

}  // namespace sim
