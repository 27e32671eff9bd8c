// The page-fault trap, as Linux's mmiotrace does it. The kernel's mapping of
// a device's register aperture has no access rights: every load or store
// through it faults, and the handler here hands the access to the device's
// model (an MmioDevice) and completes it. The mov forms a compiler emits for
// volatile loads and stores (sim/trap/mov_decoder.h) are emulated in place. Any other instruction is single-stepped on the opened page while
// every other thread of the process is held, so that no access of another
// thread slips past the model; the step reads the word from the model first
// and writes it back when the instruction changed it.
//
// Read-only mappings are watched too: a store into one is reported, and
// lands on a private copy of its page, so the area's memory stays untouched.
//
// A fault in no trapped range goes on to the handler that was installed
// before (a sanitizer's, or the default one, which ends the process), after
// a line on stderr naming the address and the instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sim/pci/mmio_device.h"
#include "sim/util/error.h"

namespace sim {

using TrapId = int;

struct TrapCounts {
  uint64_t emulated = 0;        // mov forms completed in place
  uint64_t stepped = 0;         // other instructions single-stepped
  uint64_t refused_stores = 0;  // stores into read-only mappings
};

// Process-wide, as signal handlers are; installed at the first trap.
class PageFaults {
 public:
  // [start, start + size) is page-aligned and mapped with no access rights;
  // an access at start + n reaches device at device_offset + n.
  static Result<TrapId> trap_registers(void* start, size_t size, MmioDevice& device, uint32_t device_offset);
  // [start, start + size) is page-aligned and mapped read-only; a store at
  // start + n is reported through on_store(n).
  static Result<TrapId> watch_read_only(void* start, size_t size, std::function<void(uint32_t)> on_store);
  // Returns once no fault handler uses the range any more: true when a
  // store into a read-only range was refused meanwhile, so that a page of
  // it is a private copy, no longer a view of the memory it mapped.
  static bool remove(TrapId id);
  static TrapCounts counts();
};

}  // namespace sim
