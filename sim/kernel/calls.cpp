#include "sim/kernel/calls.h"

#include <algorithm>

#include "platform/os_types.h"

namespace sim {

std::string KernelCall::text() const
{
  return name + "(" + args + ") = " + std::to_string(result) + (injected ? " [injected]" : "");
}

void Trace::record(KernelCall call)
{
  std::lock_guard lock(mutex_);
  if (enabled_)
    calls_.push_back(std::move(call));
}

std::vector<KernelCall> Trace::calls() const
{
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> Trace::lines(const std::vector<std::string>& names) const
{
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (names.empty() || std::find(names.begin(), names.end(), c.name) != names.end())
      out.push_back(c.text());
  }
  return out;
}

size_t Trace::count(const std::string& name) const
{
  std::lock_guard lock(mutex_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const KernelCall& c) { return c.name == name; });
}

void Trace::clear()
{
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<KernelCall> Trace::take()
{
  std::lock_guard lock(mutex_);
  std::vector<KernelCall> out;
  out.swap(calls_);
  return out;
}

void Trace::set_enabled(bool on) { enabled_ = on; }

bool Trace::enabled() const { return enabled_; }

bool FaultInjector::has_predicates() const { return predicates_.load(std::memory_order_relaxed) != 0; }

void FaultInjector::fail_nth(const std::string& name, int n, int32_t status, bool persistent)
{
  std::lock_guard lock(mutex_);
  rules_.push_back({name, n - 1, persistent, nullptr, status, false});
}

void FaultInjector::fail_if(Predicate predicate, int32_t status)
{
  std::lock_guard lock(mutex_);
  rules_.push_back({"", -1, true, std::move(predicate), status, false});
  predicates_++;
}

void FaultInjector::refuse_write_combining(int32_t status)
{
  // map_physical_memory's numbers: size, address spec, protection (the name
  // and the physical address are not integers).
  fail_if(
      [](const KernelCall& call) {
        return call.name == "map_physical_memory" && call.numbers.size() >= 2 &&
               (call.numbers[1] & B_MTR_WC) != 0;
      },
      status);
}

void FaultInjector::clear()
{
  std::lock_guard lock(mutex_);
  rules_.clear();
  predicates_ = 0;
}

std::optional<int32_t> FaultInjector::check(const KernelCall& call)
{
  std::lock_guard lock(mutex_);
  counts_[call.name]++;
  std::optional<int32_t> result;
  for (auto& rule : rules_) {
    if (rule.spent)
      continue;
    if (rule.predicate) {
      if (!result && rule.predicate(call))
        result = rule.status;
      continue;
    }
    if (rule.name != call.name)
      continue;
    if (rule.countdown > 0) {
      rule.countdown--;
      continue;
    }
    if (!result)
      result = rule.status;
    if (!rule.persistent)
      rule.spent = true;
  }
  if (result)
    injected_++;
  return result;
}

std::map<std::string, int> FaultInjector::counts() const
{
  std::lock_guard lock(mutex_);
  return counts_;
}

int FaultInjector::injected() const
{
  std::lock_guard lock(mutex_);
  return injected_;
}

}  // namespace sim
