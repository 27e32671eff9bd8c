#include "sim/kernel/faults.h"

#include <utility>

namespace sim {

void Faults::report(const std::string& kind, const std::string& message)
{
  std::lock_guard lock(mutex_);
  faults_.push_back({kind, message});
}

std::vector<Fault> Faults::all() const
{
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<Fault> Faults::take()
{
  std::lock_guard lock(mutex_);
  return std::exchange(faults_, {});
}

std::string Faults::text() const
{
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& f : faults_)
    text += f.kind + ": " + f.message + "\n";
  return text;
}

void Faults::note(const std::string& kind, const std::string& message)
{
  std::lock_guard lock(mutex_);
  notes_.push_back({kind, message});
}

std::vector<Fault> Faults::notes() const
{
  std::lock_guard lock(mutex_);
  return notes_;
}

std::vector<Fault> Faults::take_notes()
{
  std::lock_guard lock(mutex_);
  return std::exchange(notes_, {});
}

}  // namespace sim
