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

class Faults {
 public:
  Faults() = default;
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // Safe from any thread, and from the page-fault trap's handler
  // (sim/trap/page_faults.cpp says why).
  void report(const std::string& kind, const std::string& message);

  std::vector<Fault> all() const;
  std::vector<Fault> take();  // and forget them
  // One "kind: message" line per fault.
  std::string text() const;

  // A note: what the machine did that is no fault of anybody's but worth
  // knowing (a port nobody decodes, a semaphore that died with its team).
  // Kept apart from the faults, so a run with notes alone is clean.
  void note(const std::string& kind, const std::string& message);
  std::vector<Fault> notes() const;
  std::vector<Fault> take_notes();

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<Fault> notes_;
};

}  // namespace sim
