#include "sim/kernel/calls.h"

#include <algorithm>
#include <cstdint>

#include "platform/os_types.h"

namespace sim {

std::string KernelCall::text() const
{
  return name + "(" + args + ") = " + std::to_string(result) + (injected ? " [injected]" : "");
}

KernelCall CallRecord::call() const
{
  KernelCall out;
  out.name = name;
  if (describe != nullptr)
    describe(*this, out);
  out.result = result;
  out.injected = injected;
  out.thread = thread;
  out.start = start;
  out.end = end;
  return out;
}

namespace {

std::vector<KernelCall> formatted(const std::vector<CallRecord>& records)
{
  std::vector<KernelCall> out;
  out.reserve(records.size());
  for (const CallRecord& record : records)
    out.push_back(record.call());
  return out;
}

}  // namespace

void Trace::record(CallRecord&& call)
{
  std::lock_guard lock(mutex_);
  if (enabled_)
    calls_.push_back(std::move(call));
}

// The readers copy the records under the lock and format them outside it,
// so that the threads still recording wait for a copy, not for the
// formatting of the whole trace.
std::vector<KernelCall> Trace::calls() const
{
  std::vector<CallRecord> records;
  {
    std::lock_guard lock(mutex_);
    records = calls_;
  }
  return formatted(records);
}

std::vector<std::string> Trace::lines(const std::vector<std::string>& names) const
{
  std::vector<CallRecord> records;
  {
    std::lock_guard lock(mutex_);
    for (const CallRecord& c : calls_) {
      if (names.empty() || std::find(names.begin(), names.end(), c.name) != names.end())
        records.push_back(c);
    }
  }
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const CallRecord& record : records)
    out.push_back(record.call().text());
  return out;
}

size_t Trace::count(const std::string& name) const
{
  std::lock_guard lock(mutex_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord& c) { return name == c.name; });
}

void Trace::clear()
{
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<KernelCall> Trace::take()
{
  std::vector<CallRecord> records;
  {
    std::lock_guard lock(mutex_);
    records.swap(calls_);
  }
  return formatted(records);
}

void Trace::set_enabled(bool on) { enabled_ = on; }

bool FaultInjector::has_predicates() const { return predicates_.load(std::memory_order_relaxed) != 0; }

void FaultInjector::fail_nth(const std::string& name, int n, int32_t status, bool persistent)
{
  std::lock_guard lock(mutex_);
  rules_.push_back({name, n - 1, persistent, nullptr, status, false});
  live_rules_++;
}

void FaultInjector::fail_if(Predicate predicate, int32_t status)
{
  std::lock_guard lock(mutex_);
  rules_.push_back({"", -1, true, std::move(predicate), status, false});
  predicates_++;
  live_rules_++;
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
  live_rules_ = 0;
}

// The count of a name, found by the literal's address: the first call made
// through a literal registers it under the lock, and every later one finds
// it in the slots without the lock. Two literals of one name (two files'
// "user_memcpy") share one count.
FaultInjector::Count& FaultInjector::count_of(const char* name)
{
  const size_t first = (reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull >> 32) % kSlots;
  for (size_t i = 0; i < kSlots; i++) {
    const Slot& slot = slots_[(first + i) % kSlots];
    const char* there = slot.name.load(std::memory_order_acquire);
    if (there == name)
      return *slot.count;
    if (there == nullptr)
      break;
  }
  std::lock_guard lock(mutex_);
  auto counted = counts_.find(std::string_view(name));
  if (counted == counts_.end())
    counted = counts_.try_emplace(std::string(name), 0).first;
  for (size_t i = 0; i < kSlots; i++) {
    Slot& slot = slots_[(first + i) % kSlots];
    const char* there = slot.name.load(std::memory_order_relaxed);
    if (there == name)
      break;
    if (there == nullptr) {
      slot.count = &counted->second;
      slot.name.store(name, std::memory_order_release);
      break;
    }
  }
  return counted->second;  // every slot taken: found under the lock each time
}

std::optional<int32_t> FaultInjector::check(const char* name, const KernelCall* described)
{
  Count& count = count_of(name);
  // A rule set before this call began is seen here: fail_nth stores the
  // count of live rules before it returns.
  if (live_rules_.load() == 0) {
    count.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  count.fetch_add(1, std::memory_order_relaxed);
  return apply_rules(name, described);
}

std::optional<int32_t> FaultInjector::apply_rules(std::string_view name, const KernelCall* described)
{
  std::optional<KernelCall> name_only;  // what a predicate sees of a call passed without its arguments
  std::optional<int32_t> result;
  for (auto& rule : rules_) {
    if (rule.spent)
      continue;
    if (rule.predicate) {
      if (result)
        continue;
      if (described == nullptr) {
        name_only.emplace();
        name_only->name = name;
        described = &*name_only;
      }
      if (rule.predicate(*described))
        result = rule.status;
      continue;
    }
    if (rule.name != name)
      continue;
    if (rule.countdown > 0) {
      rule.countdown--;
      continue;
    }
    if (!result)
      result = rule.status;
    if (!rule.persistent) {
      rule.spent = true;
      live_rules_--;
    }
  }
  if (result)
    injected_++;
  return result;
}

std::map<std::string, int> FaultInjector::counts() const
{
  std::lock_guard lock(mutex_);
  std::map<std::string, int> out;
  for (const auto& [name, count] : counts_) {
    // A count registered by a call that has not counted itself yet is no call.
    if (int n = count.load(std::memory_order_relaxed); n != 0)
      out.emplace(name, n);
  }
  return out;
}

int FaultInjector::injected() const
{
  std::lock_guard lock(mutex_);
  return injected_;
}

}  // namespace sim
