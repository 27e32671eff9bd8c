/*
 * Two routes lead to a line's handlers: the controller's thread in run(), woken through wake_ by a
 * queued pulse or by dirty_, and a caller's own thread in serve_here(). Either must claim the line
 * first; deliver_locked() then lets mutex_ go while the handlers run, so it is the claim, not the
 * lock, that keeps a line from nesting. raise(), remove(), settle() and run() itself wait on
 * quiet_ for claims and rounds to end. Sources are asked with mutex_ held, so their callbacks must
 * not call this class.
 */
#include "sim/kernel/interrupt_controller.h"

#include <algorithm>
#include <string>

#include "sim/kernel/clock.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/objects.h"
#include "sim/kernel/threads.h"

namespace sim {

Interrupts::Interrupts(ObjectRegistry& objects, Threads& threads, Faults& faults)
    : objects_(objects), threads_(threads), faults_(faults)
{
  // Started in the body, once the mutex, the maps and the flags that run() uses are constructed.
  thread_ = std::thread([this] {
    Threads::Adopt controller(threads_, kKernelTeam, "interrupt controller");
    run();
  });
}

Interrupts::~Interrupts() { stop(); }

// May be called again, since a joined thread is no longer joinable. A handler on the controller's
// thread must not call it: a thread cannot join itself. The last signal lets waiters see stopping_
// and return.
void Interrupts::stop()
{
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
  quiet_.notify_all();
}

void Interrupts::set_storm_threshold(uint32_t deliveries)
{
  std::lock_guard lock(mutex_);
  // 0 is taken as 1: the first delivery that leaves the line asserted masks it.
  storm_threshold_ = deliveries ? deliveries : 1;
}

status_t Interrupts::install(int32_t irq, interrupt_handler handler, void* data, uint32_t flags, int owner)
{
  (void)flags;
  if (irq < 0 || irq > 255 || handler == nullptr)
    return B_BAD_VALUE;
  bool due;
  {
    std::lock_guard lock(mutex_);
    uint64_t key = next_key_++;
    handlers_.push_back({irq, handler, data, key});
    relist_locked(irq);
    objects_.add(ObjectKind::interrupt_handler, key, "irq " + std::to_string(irq), owner);
    // A line asserted before has a handler now: a delivery is due. Any
    // other line is looked at when a source tells it changed.
    due = needs_service_locked(irq);
    if (due)
      dirty_ = true;
  }
  if (due)
    wake_.notify_all();
  return B_OK;
}

status_t Interrupts::remove(int32_t irq, interrupt_handler handler, void* data)
{
  std::unique_lock lock(mutex_);
  for (size_t i = 0; i < handlers_.size(); i++) {
    auto& h = handlers_[i];
    if (h.irq == irq && h.handler == handler && h.data == data) {
      objects_.remove(ObjectKind::interrupt_handler, h.key);
      // The registry key is read before this, as h no longer refers to the removed handler
      // afterwards.
      handlers_.erase(handlers_.begin() + i);
      // Done before the wait, so that a delivery starting meanwhile already finds the new list,
      // while one under way keeps the old.
      relist_locked(irq);
      // A kernel returns only when the handler runs nowhere any more; from
      // the handler itself it cannot wait.
      if (!Threads::in_interrupt())
        quiet_.wait(lock, [&] {
          auto line = lines_.find(irq);
          return line == lines_.end() || !line->second.in_service || stopping_;
        });
      return B_OK;
    }
  }
  return B_ERROR;
}

void Interrupts::relist_locked(int32_t irq)
{
  // A fresh list instead of a change in place: a delivery reads its list without the lock.
  auto list = std::make_shared<HandlerList>();
  for (auto& h : handlers_)
    if (h.irq == irq)
      list->push_back(h);
  lines_[irq].handlers = list->empty() ? nullptr : std::move(list);
}

std::vector<InstalledHandler> Interrupts::handlers(int32_t irq) const
{
  std::lock_guard lock(mutex_);
  std::vector<InstalledHandler> out;
  for (auto& h : handlers_)
    if (irq < 0 || h.irq == irq)
      out.push_back(h);
  return out;
}

void Interrupts::connect(int32_t irq, std::function<bool()> asserted,
                         std::function<std::string()> storm_cause)
{
  {
    std::lock_guard lock(mutex_);
    lines_[irq].sources.push_back({std::move(asserted), std::move(storm_cause)});
    // The new source may assert its line already, so a round is due without waiting for
    // line_changed().
    dirty_ = true;
  }
  wake_.notify_all();
}

void Interrupts::line_changed(int32_t irq)
{
  {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(irq);
    if (it != lines_.end() && it->second.in_service)
      return;
    dirty_ = true;
  }
  wake_.notify_all();
}

void Interrupts::serve_here(int32_t irq)
{
  std::unique_lock lock(mutex_);
  // stopping_ is tested first, so that a refused call leaves no claim behind to be released.
  if (stopping_ || !claim_locked(irq))
    return;
  serve_locked(lock, irq, false);
  release_locked(irq);
  lock.unlock();
  quiet_.notify_all();
}

bool Interrupts::claim_locked(int32_t irq)
{
  Line& line = lines_[irq];
  if (line.in_service)
    return false;
  line.in_service = true;
  in_service_++;
  return true;
}

void Interrupts::release_locked(int32_t irq)
{
  lines_[irq].in_service = false;
  in_service_--;
}

void Interrupts::serve_locked(std::unique_lock<std::mutex>& lock, int32_t irq, bool once)
{
  // The level read after a delivery is the one the next round looks at:
  // under the lock, so that a change the sources tell meanwhile (left to
  // this thread) is seen before the line is let go.
  bool asserted = needs_service_locked(irq);
  while (!stopping_ && asserted) {
    Delivery delivery = deliver_locked(lock, irq);
    Line& after = lines_[irq];
    asserted = asserted_locked(irq);
    // Both counters live in the line, so they carry over between calls and serving threads. With a
    // threshold of 3, three deliveries that each leave the line asserted mask it; two such and
    // then one after which it drops start again from 0.
    if (asserted) {
      after.asserted_in_a_row++;
      if (!delivery.all_unhandled)
        after.claimed_in_a_row++;
      if (after.asserted_in_a_row >= storm_threshold_) {
        // Set before the lock goes, so that the line gets no further level-triggered service;
        // nothing in this class clears it again. The report's text is built under the lock because
        // it reads the line's counters and sources.
        after.counts.masked = true;
        std::string report = storm_report_locked(irq);
        lock.unlock();
        faults_.report("interrupt storm", report);
        lock.lock();
      }
    } else {
      after.asserted_in_a_row = 0;
      after.claimed_in_a_row = 0;
    }
    // The controller's thread delivers once per call, so that it looks at the lowest line again
    // between deliveries; serve_here() stays until the line drops.
    if (once)
      return;
    // The storm count above looks at the level alone. Going on also takes an unmasked line with a
    // handler left, since a handler may have removed itself meanwhile.
    asserted = asserted && !after.counts.masked && after.handlers != nullptr;
  }
}

// Queues a pulse under a ticket and waits for the controller to store that ticket's result. A
// handler on the controller's thread must not call this, as it would wait for itself. When stop()
// comes before the delivery, the answer is B_UNHANDLED_INTERRUPT.
int32_t Interrupts::raise(int32_t irq)
{
  std::unique_lock lock(mutex_);
  uint64_t ticket = next_ticket_++;
  pulses_.push_back({ticket, irq});
  wake_.notify_all();
  quiet_.wait(lock, [&] { return pulse_results_.count(ticket) != 0 || stopping_; });
  auto it = pulse_results_.find(ticket);
  if (it == pulse_results_.end())
    return B_UNHANDLED_INTERRUPT;
  int32_t result = it->second;
  // Each ticket is read once, so its entry goes and the map does not grow with every raise.
  pulse_results_.erase(it);
  return result;
}

void Interrupts::settle()
{
  std::unique_lock lock(mutex_);
  // busy_ covers a round while its lock is let go for the handlers, and in_service_ covers lines
  // served by other threads.
  quiet_.wait(lock, [&] { return stopping_ || (!busy_ && !dirty_ && pulses_.empty() && in_service_ == 0); });
}

std::vector<DeliveryRecord> Interrupts::deliveries() const
{
  std::lock_guard lock(mutex_);
  std::vector<DeliveryRecord> out;
  out.reserve(log_.size());
  for (size_t i = 0; i < log_.size(); i++)
    out.push_back(log_[(log_head_ + i) % log_.size()]);
  return out;
}

uint64_t Interrupts::deliveries_dropped() const
{
  std::lock_guard lock(mutex_);
  return log_dropped_;
}

void Interrupts::set_delivery_log_limit(size_t records)
{
  std::lock_guard lock(mutex_);
  log_limit_ = records;
  // Oldest first from the start, so that the log grows at its end again.
  std::rotate(log_.begin(), log_.begin() + (std::ptrdiff_t)log_head_, log_.end());
  log_head_ = 0;
  if (log_.size() <= log_limit_)
    return;
  // With 10 records and a new limit of 3, the 7 oldest go and count as dropped.
  size_t dropped = log_.size() - log_limit_;
  log_.erase(log_.begin(), log_.begin() + (std::ptrdiff_t)dropped);
  log_dropped_ += dropped;
}

LineCounts Interrupts::counts(int32_t irq) const
{
  std::lock_guard lock(mutex_);
  auto it = lines_.find(irq);
  return it == lines_.end() ? LineCounts{} : it->second.counts;
}

bool Interrupts::asserted_locked(int32_t irq) const
{
  auto it = lines_.find(irq);
  if (it == lines_.end())
    return false;
  for (const auto& source : it->second.sources)
    if (source.asserted())
      return true;
  return false;
}

bool Interrupts::needs_service_locked(int32_t irq) const
{
  // Tested before the sources are asked: a masked line, or one without handlers, needs no service
  // whatever its level.
  auto it = lines_.find(irq);
  if (it == lines_.end() || it->second.counts.masked)
    return false;
  return it->second.handlers != nullptr && asserted_locked(irq);
}

std::string Interrupts::storm_report_locked(int32_t irq) const
{
  // at() needs the line to exist, which holds as the caller has claimed it.
  const Line& line = lines_.at(irq);
  std::string times = std::to_string(line.asserted_in_a_row) + " times in a row";
  std::string report = "irq " + std::to_string(irq) + " masked: it stayed asserted ";
  if (line.claimed_in_a_row == 0)
    report += "while every handler answered B_UNHANDLED_INTERRUPT, " + times;
  else
    report += "after its handlers ran, " + times + ", though they claimed it " +
              std::to_string(line.claimed_in_a_row) + " times";
  for (const auto& source : line.sources)
    if (source.storm_cause && source.asserted()) {
      std::string cause = source.storm_cause();
      if (!cause.empty())
        report += "; " + cause;
    }
  return report;
}

// In interrupt context: every handler of the line, in installation order,
// the line claimed by the caller, which keeps its list of handlers and its
// results to itself meanwhile. remove() waits for the claim to end.
Interrupts::Delivery Interrupts::deliver_locked(std::unique_lock<std::mutex>& lock, int32_t irq)
{
  Line& line = lines_[irq];  // a map's element stays where it is
  // This copy of the pointer keeps the list alive while a handler installs or removes others and
  // the line's own pointer moves on.
  std::shared_ptr<const HandlerList> handlers = line.handlers;
  std::vector<int32_t>& results = line.results;
  lock.unlock();
  Delivery delivery;
  results.clear();
  delivery.start = system_time();
  Threads::set_in_interrupt(true);
  if (handlers)
    for (const InstalledHandler& h : *handlers) {
      int32_t result = h.handler(h.data);
      results.push_back(result);
      // The strongest result is the greatest number, starting from B_UNHANDLED_INTERRUPT.
      if (result > delivery.strongest)
        delivery.strongest = result;
      if (result != B_UNHANDLED_INTERRUPT)
        delivery.all_unhandled = false;
      if (result == B_UNHANDLED_INTERRUPT)
        delivery.counted.unhandled++;
      else if (result == B_INVOKE_SCHEDULER)
        delivery.counted.invoke_scheduler++;
      else
        delivery.counted.handled++;
    }
  Threads::set_in_interrupt(false);
  delivery.end = system_time();
  lock.lock();
  // Logged before the caller releases its claim, because the results still lie in the line, where
  // the next delivery clears them.
  log_locked(irq, delivery);
  quiet_.notify_all();
  return delivery;
}

void Interrupts::log_locked(int32_t irq, const Delivery& delivery)
{
  Line& line = lines_[irq];
  // Without this case a limit of 0 would index an empty ring and divide by its size. The line's
  // counts below grow all the same.
  if (log_limit_ == 0) {
    log_dropped_++;
  } else {
    DeliveryRecord* record;
    if (log_.size() < log_limit_) {
      record = &log_.emplace_back();
    } else {
      record = &log_[log_head_];  // the oldest goes; its results' room is kept
      // The slot after the one overwritten now holds the oldest record: in a full ring of 4, head
      // 3 moves to 0.
      log_head_ = (log_head_ + 1) % log_.size();
      log_dropped_++;
    }
    record->irq = irq;
    record->thread = threads_.current().id;
    record->start = delivery.start;
    record->end = delivery.end;
    record->results.assign(line.results.begin(), line.results.end());
  }
  LineCounts& counts = line.counts;
  counts.deliveries++;
  counts.unhandled += delivery.counted.unhandled;
  counts.handled += delivery.counted.handled;
  counts.invoke_scheduler += delivery.counted.invoke_scheduler;
}

void Interrupts::run()
{
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || dirty_ || !pulses_.empty(); });
    if (stopping_)
      return;
    // Set under the same hold of the lock that takes the work, so settle() sees no gap between an
    // emptied queue and its delivery.
    busy_ = true;
    while (!pulses_.empty()) {
      auto [ticket, irq] = pulses_.front();
      pulses_.pop_front();
      // The test itself claims the line once it is free. When stopping_ ends the wait no claim was
      // made, so leaving the loop has nothing to release.
      quiet_.wait(lock, [&, irq = irq] { return stopping_ || claim_locked(irq); });
      if (stopping_)
        break;
      // A pulse runs the handlers once whatever the line's level or mask, and leaves the storm
      // counters alone.
      Delivery delivery = deliver_locked(lock, irq);
      release_locked(irq);
      // Stored before the lock is next let go, so a waiter woken by deliver_locked() finds it.
      pulse_results_[ticket] = delivery.strongest;
    }
    // Level-triggered lines: serviced for as long as they stay asserted,
    // but for those another thread serves (it looks again before letting go).
    dirty_ = false;
    bool serviced = true;
    while (serviced && !stopping_) {
      serviced = false;
      for (auto& [irq, line] : lines_) {
        if (line.in_service || !needs_service_locked(irq))
          continue;
        int32_t number = irq;
        claim_locked(number);
        serve_locked(lock, number, true);
        release_locked(number);
        serviced = true;
        break;  // the map may have changed while unlocked: look again from the lowest line
      }
    }
    busy_ = false;
    quiet_.notify_all();
  }
}

}  // namespace sim
