/*
 * Two capped lists, faults and notes, each with a running total, all behind one mutex. The totals
 * go on counting past the cap, and taking a list resets its total with it.
 */
#include "sim/kernel/faults.h"

#include <utility>

namespace sim {

void Faults::report(const std::string& kind, const std::string& message)
{
  std::lock_guard lock(mutex_);
  // The count is compared before it grows: the 1000th fault sees 999 and is kept, the 1001st sees
  // 1000 and is only counted.
  if (fault_count_++ < kKept)
    faults_.push_back({kind, message});
}

size_t Faults::count() const
{
  std::lock_guard lock(mutex_);
  return fault_count_;
}

size_t Faults::note_count() const
{
  std::lock_guard lock(mutex_);
  return note_count_;
}

std::vector<Fault> Faults::all() const
{
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<Fault> Faults::take()
{
  std::lock_guard lock(mutex_);
  fault_count_ = 0;
  return std::exchange(faults_, {});
}

std::string Faults::text() const
{
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& f : faults_)
    text += f.kind + ": " + f.message + "\n";
  // With 1003 faults reported, 1000 are listed and this line speaks of 3 more.
  if (fault_count_ > faults_.size())
    text += "... and " + std::to_string(fault_count_ - faults_.size()) + " more faults, not kept\n";
  return text;
}

void Faults::note(const std::string& kind, const std::string& message)
{
  std::lock_guard lock(mutex_);
  if (note_count_++ < kKept)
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
  note_count_ = 0;
  return std::exchange(notes_, {});
}

}  // namespace sim
