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

class Trace {
 public:
  void record(KernelCall call);
  std::vector<KernelCall> calls() const;
  // The calls whose name is one of names (or all when names is empty), as text.
  std::vector<std::string> lines(const std::vector<std::string>& names = {}) const;
  size_t count(const std::string& name) const;
  void clear();
  // The calls recorded so far, and forget them: a long run drains its trace.
  std::vector<KernelCall> take();
  void set_enabled(bool on);
  bool enabled() const;

 private:
  mutable std::mutex mutex_;
  std::vector<KernelCall> calls_;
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
  std::optional<int32_t> check(const KernelCall& call);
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
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::atomic<int> predicates_ = 0;  // predicate rules set: read by every call, without the lock
  std::map<std::string, int> counts_;
  int injected_ = 0;
};

}  // namespace sim
