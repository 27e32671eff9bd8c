// Interrupt handlers and their delivery. Time belongs to the test: a test
// raises an interrupt line itself, and the handlers run at once in the
// calling thread, in interrupt context.
#pragma once

#include <mutex>
#include <vector>

#include "platform/os_types.h"

namespace sim {

class ObjectRegistry;

struct InstalledHandler {
  int32_t irq;
  interrupt_handler handler;
  void* data;
  uint64_t key;  // the handler's entry in the object registry
};

class Interrupts {
 public:
  explicit Interrupts(ObjectRegistry& objects) : objects_(objects) {}

  status_t install(int32_t irq, interrupt_handler handler, void* data, uint32_t flags, int owner);
  status_t remove(int32_t irq, interrupt_handler handler, void* data);
  std::vector<InstalledHandler> handlers(int32_t irq = -1) const;

  // Runs every handler of the line; the strongest result of them.
  int32_t raise(int32_t irq);

 private:
  ObjectRegistry& objects_;
  mutable std::mutex mutex_;
  std::vector<InstalledHandler> handlers_;
  uint64_t next_key_ = 1;
};

}  // namespace sim
