// The interrupt controller. Handlers run in interrupt context, in a thread of
// the controller's own or in the thread that models the hardware raising a
// line (a card's blank generator), a line never nested: every handler
// installed on a line is called, in installation order, while the line is
// asserted. Lines are level-triggered and may be shared by several devices;
// each device is a source that answers whether it asserts its line, and says
// when that may have changed. A test can also raise a line once itself.
//
// Handler results are counted per line, B_INVOKE_SCHEDULER among them. A
// line that is still asserted after storm_threshold deliveries in a row,
// whatever its handlers answered, is an interrupt storm: the controller
// masks it and reports it, as a kernel does, with what the sources still
// asserting it say of the cause. A healthy line drops once its handlers
// have acknowledged it, so a busy shared line never comes near.
//
// Every delivery is logged (the line, when it began and ended on the
// kernel's clock, the controller's thread and each handler's result), the
// latest kDeliveryLogLimit of them kept, for a run's timeline; once the log
// is full, each delivery takes the place of the oldest record.
//
// A line keeps its handlers as a list of its own, replaced whole when one
// is installed or removed: a delivery runs the list it found when it began,
// and remove() returns once the line is no longer served, so no delivery
// runs a removed handler after remove() returned.
//
// Time belongs to the caller: settle() returns once the controller has
// nothing left to deliver, so a test waits on the controller, never on a clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_types.h"

namespace sim {

class Faults;
class ObjectRegistry;
class Threads;

struct InstalledHandler {
  int32_t irq;
  interrupt_handler handler;
  void* data;
  uint64_t key;  // the handler's entry in the object registry
};

struct LineCounts {
  uint64_t deliveries = 0;        // times the line's handlers were run
  uint64_t unhandled = 0;         // handler calls answered B_UNHANDLED_INTERRUPT
  uint64_t handled = 0;           // ... B_HANDLED_INTERRUPT
  uint64_t invoke_scheduler = 0;  // ... B_INVOKE_SCHEDULER
  bool masked = false;            // masked after a storm
  bool operator==(const LineCounts&) const = default;
};

// One run of a line's handlers.
struct DeliveryRecord {
  int32_t irq = -1;
  int32_t thread = -1;  // the controller's thread, where the handlers ran
  int64_t start = 0;    // system_time() before the first handler and after the last
  int64_t end = 0;
  std::vector<int32_t> results;  // each handler's, in installation order
  bool operator==(const DeliveryRecord&) const = default;
};

class Interrupts {
 public:
  static constexpr uint32_t kDefaultStormThreshold = 1000;
  static constexpr size_t kDeliveryLogLimit = 65536;

  // The controller's thread is a kernel thread named "interrupt controller";
  // a storm is reported to faults.
  Interrupts(ObjectRegistry& objects, Threads& threads, Faults& faults);
  ~Interrupts();  // stops the controller
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  void set_storm_threshold(uint32_t deliveries);

  status_t install(int32_t irq, interrupt_handler handler, void* data, uint32_t flags, int owner);
  // Waits until no delivery on the line runs the handler any more.
  status_t remove(int32_t irq, interrupt_handler handler, void* data);
  std::vector<InstalledHandler> handlers(int32_t irq = -1) const;

  // A level-triggered source on a line: asked whether it asserts it, and,
  // when a storm is reported while it does, what it can tell of the cause
  // ("card 02:00.0's handler held off: ..."; empty for nothing to say).
  void connect(int32_t irq, std::function<bool()> asserted, std::function<std::string()> storm_cause = {});
  // A source's level changed. Left to the thread serving the line, if one
  // is: it looks at the level again before it lets the line go.
  void line_changed(int32_t irq);
  // A source's level rose on the thread that models the hardware raising it
  // (a card's blank generator): the line's handlers run on this thread, in
  // interrupt context, for as long as the line stays asserted. A line
  // another thread serves is left to that thread.
  void serve_here(int32_t irq);

  // Runs every handler of the line once, in interrupt context, and returns
  // the strongest result of them.
  int32_t raise(int32_t irq);
  // Returns once no unmasked line with handlers is asserted and nothing is
  // being delivered.
  void settle();
  LineCounts counts(int32_t irq) const;
  // The logged deliveries, oldest first, and how many older ones the log let go.
  std::vector<DeliveryRecord> deliveries() const;
  uint64_t deliveries_dropped() const;
  void set_delivery_log_limit(size_t records);

  // Stops the controller thread (the kernel does before it goes).
  void stop();

 private:
  struct Source {
    std::function<bool()> asserted;
    std::function<std::string()> storm_cause;
  };
  using HandlerList = std::vector<InstalledHandler>;
  struct Line {
    std::vector<Source> sources;
    std::shared_ptr<const HandlerList> handlers;  // installation order; none for no handler
    std::vector<int32_t> results;                 // the results of the delivery that runs, by its claimant
    LineCounts counts;
    uint32_t asserted_in_a_row = 0;  // deliveries after which the line stayed asserted
    uint32_t claimed_in_a_row = 0;   // ... of them with a handler that answered other than unhandled
    bool in_service = false;         // a thread runs its handlers or looks at its level
  };
  struct Delivery {
    int32_t strongest = B_UNHANDLED_INTERRUPT;
    bool all_unhandled = true;
    int64_t start = 0;
    int64_t end = 0;
    LineCounts counted;
  };
  void run();
  // Claims the line (false when another thread serves it) and lets it go.
  bool claim_locked(int32_t irq);
  void release_locked(int32_t irq);
  // With the line claimed: delivers while it needs service, once or until it
  // drops (or is masked), counting the deliveries it stayed asserted after.
  void serve_locked(std::unique_lock<std::mutex>& lock, int32_t irq, bool once);
  // With the line claimed: runs its handlers with the lock let go, and
  // logs and counts the delivery once it has the lock again.
  Delivery deliver_locked(std::unique_lock<std::mutex>& lock, int32_t irq);
  void log_locked(int32_t irq, const Delivery& delivery);
  // The line's handler list rebuilt from handlers_.
  void relist_locked(int32_t irq);
  bool asserted_locked(int32_t irq) const;
  bool needs_service_locked(int32_t irq) const;
  std::string storm_report_locked(int32_t irq) const;

  ObjectRegistry& objects_;
  Threads& threads_;
  Faults& faults_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // the controller: something to do
  std::condition_variable quiet_;  // waiters: the controller finished a round
  std::vector<InstalledHandler> handlers_;
  std::map<int32_t, Line> lines_;
  uint64_t next_key_ = 1;
  uint32_t storm_threshold_ = kDefaultStormThreshold;
  std::vector<DeliveryRecord> log_;  // a ring once full: log_head_ the oldest
  size_t log_head_ = 0;
  size_t log_limit_ = kDeliveryLogLimit;
  uint64_t log_dropped_ = 0;

  std::deque<std::pair<uint64_t, int32_t>> pulses_;  // ticket, line
  std::map<uint64_t, int32_t> pulse_results_;
  uint64_t next_ticket_ = 1;
  bool dirty_ = false;  // a level may have changed since the last look
  bool busy_ = false;   // the controller is in a round
  int in_service_ = 0;  // lines claimed by a thread
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sim
