// The kernel's fault log: what a real kernel would refuse or crash on,
// recorded, never tolerated in silence. Every fault reaches it one way,
// through report(): the export table's calls (Call::fault), the services
// that are handed the log, and the device models, whose FaultReport the
// board binds to it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct Fault {
  std::string kind;  // "unknown semaphore", "leak", ...
  std::string message;
};

// The log keeps the first kKept faults and the first kKept notes, and
// counts every one: a fault that repeats at each interrupt fills no memory.
class Faults {
 public:
  static constexpr size_t kKept = 1000;

  Faults() = default;
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // Safe from any thread, and from the page-fault trap's handler
  // (sim/trap/page_faults.cpp says why).
  void report(const std::string& kind, const std::string& message);

  std::vector<Fault> all() const;  // the first kKept
  std::vector<Fault> take();       // and forget them, count and all
  size_t count() const;            // every fault reported, kept or not
  // One "kind: message" line per fault kept, and a line for those not kept.
  std::string text() const;

  // A note: what the machine did that is no fault of anybody's but worth
  // knowing (a port nobody decodes, a semaphore that died with its team).
  // Kept apart from the faults, so a run with notes alone is clean.
  void note(const std::string& kind, const std::string& message);
  std::vector<Fault> notes() const;
  std::vector<Fault> take_notes();
  size_t note_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<Fault> notes_;
  size_t fault_count_ = 0;
  size_t note_count_ = 0;
};

}  // namespace sim
