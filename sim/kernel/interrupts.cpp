/*
 * Keeps the installed handlers in one list and runs those of a line in the thread that calls
 * raise(). The mutex guards the list but is not held while handlers run.
 */
#include "sim/kernel/interrupts.h"

#include <string>

#include "sim/kernel/objects.h"
#include "sim/kernel/threads.h"

namespace sim {

status_t Interrupts::install(int32_t irq, interrupt_handler handler, void* data, uint32_t flags, int owner)
{
  (void)flags;
  if (irq < 0 || irq > 255 || handler == nullptr)
    return B_BAD_VALUE;
  std::lock_guard lock(mutex_);
  uint64_t key = next_key_++;
  handlers_.push_back({irq, handler, data, key});
  objects_.add(ObjectKind::interrupt_handler, key, "irq " + std::to_string(irq), owner);
  return B_OK;
}

status_t Interrupts::remove(int32_t irq, interrupt_handler handler, void* data)
{
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < handlers_.size(); i++) {
    auto& h = handlers_[i];
    // Line, handler and data must all match; of equal entries the earliest goes.
    if (h.irq == irq && h.handler == handler && h.data == data) {
      objects_.remove(ObjectKind::interrupt_handler, h.key);
      handlers_.erase(handlers_.begin() + i);
      return B_OK;
    }
  }
  return B_ERROR;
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

int32_t Interrupts::raise(int32_t irq)
{
  int32_t result = B_UNHANDLED_INTERRUPT;
  Threads::set_in_interrupt(true);
  // handlers() returns a copy and lets the lock go, so a handler may call install() or remove()
  // without deadlock; the change shows at the next raise.
  for (auto& h : handlers(irq)) {
    int32_t r = h.handler(h.data);
    // The strongest result is the greatest number, B_UNHANDLED_INTERRUPT when no handler gives
    // more.
    if (r > result)
      result = r;
  }
  Threads::set_in_interrupt(false);
  return result;
}

}  // namespace sim
