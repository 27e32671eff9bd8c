// Every call the add-on makes into the kernel, recorded in order with its
// arguments and result; and fault injection, a countdown in SQLite's manner:
// fail the Nth call of a name (once, or from then on), or every call that a
// predicate picks, with a chosen status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct KernelCall {
  std::string name;  // "create_sem", "pci.read_pci_config", ...
  std::string args;  // formatted: 0, "ZELK pd->kernel benaphore"
  // The same, one text per argument: 0 and "\"ZELK pd->kernel benaphore\"".
  std::vector<std::string> arg_values;
  int64_t result = 0;     // status, id, value or address; 0 for void calls
  bool injected = false;  // the result was forced by fault injection
  // The integer arguments as passed, in order (texts, pointers and booleans
  // left out): pci.get_nth_pci_info's index is numbers[0].
  std::vector<int64_t> numbers;
  int32_t thread = -1;  // the calling thread
  int64_t start = 0;    // system_time_ns() at entry and at return, in nanoseconds
  int64_t end = 0;
  std::string text() const;  // name(args) = result
};

// A call as the trace keeps it until someone reads it: its arguments as they
// came, and formatted only for a reader. A number or pointer is kept as its
// own bits; a text passed by pointer (a semaphore's or an area's name, a
// path) is copied when the call is recorded, since the caller's memory may
// change or be unloaded before the trace is read. Built by
// format::Recorded<A...> (sim/kernel/call_format.h), which knows the
// argument types of one call and formats them as they were passed.
struct CallRecord {
  static constexpr size_t kMaxArgs = 6;              // pci.write_pci_config has as many
  static constexpr uint64_t kNoText = ~uint64_t(0);  // a text argument that was NULL
  // Formats a record's arguments into a call's args, arg_values and numbers.
  using Describe = void (*)(const CallRecord& record, KernelCall& call);

  const char* name = nullptr;   // a literal of the simulator's own, never the add-on's
  Describe describe = nullptr;  // none: a call recorded without its arguments
  // Each argument's bits, in order; a text's offset in texts, or kNoText.
  uint64_t args[kMaxArgs] = {};
  std::string texts;  // the text arguments as they were at the call, each ended by '\0'
  int64_t result = 0;
  bool injected = false;
  int32_t thread = -1;
  int64_t start = 0;
  int64_t end = 0;

  KernelCall call() const;  // the call as the trace's readers see it
};

class Trace {
 public:
  void record(CallRecord&& call);
  std::vector<KernelCall> calls() const;
  // The calls whose name is one of names (or all when names is empty), as text.
  std::vector<std::string> lines(const std::vector<std::string>& names = {}) const;
  size_t count(const std::string& name) const;
  void clear();
  // The calls recorded so far, and forget them: a long run drains its trace.
  std::vector<KernelCall> take();
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }

 private:
  mutable std::mutex mutex_;
  std::vector<CallRecord> calls_;
  std::atomic<bool> enabled_ = true;  // read by every call, without the lock
};

class FaultInjector {
 public:
  using Predicate = std::function<bool(const KernelCall& call)>;

  // The nth call of name from now on (1 = the next) fails with status;
  // once, or that call and every later one.
  void fail_nth(const std::string& name, int n, int32_t status, bool persistent = false);
  // Every call that predicate picks fails with status.
  void fail_if(Predicate predicate, int32_t status);
  // Every map_physical_memory that asks for write combining (an address spec
  // with B_MTR_WC) fails with status, as on a machine whose memory type
  // registers are all taken; the same mapping without it succeeds.
  void refuse_write_combining(int32_t status);
  void clear();
  // Whether a rule looks at a call's arguments (a predicate rule).
  bool has_predicates() const;

  // Asked by every injectable call before it runs: the status to fail with.
  // A predicate rule looks at described, the call with its arguments, which
  // the caller passes when has_predicates() (else it sees the name alone).
  // name is a literal of the simulator's own: its count is found by the
  // literal's address, and with no rule set the call takes no lock.
  std::optional<int32_t> check(const char* name, const KernelCall* described = nullptr);
  // How many injectable calls of each name have been made.
  std::map<std::string, int> counts() const;
  int injected() const;  // how many calls were made to fail

 private:
  struct Rule {
    std::string name;
    int countdown = 0;  // calls of name still to let through; < 0 when a predicate rule
    bool persistent = false;
    Predicate predicate;
    int32_t status = 0;
    bool spent = false;
  };
  using Count = std::atomic<int>;
  // A literal's address and its name's count: filled once, under the lock,
  // count first, then name (release); read by every call without the lock.
  struct Slot {
    std::atomic<const char*> name = nullptr;
    Count* count = nullptr;
  };
  static constexpr size_t kSlots = 512;  // the simulator has some hundred call names

  Count& count_of(const char* name);
  std::optional<int32_t> apply_rules(std::string_view name, const KernelCall* described);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::atomic<int> predicates_ = 0;  // predicate rules set: read by every call, without the lock
  std::atomic<int> live_rules_ = 0;  // rules not spent: none, and a call takes no lock
  // One count per name, grown only under the lock; a count never moves.
  std::map<std::string, Count, std::less<>> counts_;
  Slot slots_[kSlots];
  int injected_ = 0;
};

}  // namespace sim
