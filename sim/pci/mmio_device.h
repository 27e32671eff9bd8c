// A device that answers loads and stores in a memory region of its own (a
// register aperture) and may raise a level-triggered interrupt. The device
// decides what its registers do; the board (sim/board/) decides where it
// sits: it maps the aperture through the kernel's page-fault trap, connects
// the interrupt line to the kernel's interrupt controller, and hands the
// device the wiring below, so that a new device model needs no change to the
// kernel or to the board.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace sim {

// Where a fault a real machine would crash on is reported: the one callback
// type for it on the host side (the board binds it to the kernel's log).
using FaultReport = std::function<void(const std::string& kind, const std::string& message)>;

// When and by whom an access is made, as the kernel tells it.
struct AccessStamp {
  int64_t time = 0;
  int32_t thread = -1;
};

// What the board gives a device; any member may be empty.
struct MmioWiring {
  std::function<AccessStamp()> stamp;  // the time and thread of an access, asked under the device's lock
  std::function<void()> line_changed;  // the device's interrupt level may have changed
  std::function<void()> settle;        // returns once the interrupt controller has delivered what is due
  // The device's level rose on a thread of its own that models the hardware
  // raising the line: the line's handlers run on it, as the controller's would.
  std::function<void()> serve_here;
  // Starts a thread of the device's own (a generator of events) as a kernel
  // thread named for the device.
  std::function<std::thread(std::function<void()> body)> spawn;
  FaultReport report;  // an access a real machine would not complete
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // offset: from the start of the region; width: 1, 2 or 4 bytes.
  virtual uint32_t mmio_read(uint32_t offset, unsigned width) = 0;
  virtual void mmio_write(uint32_t offset, unsigned width, uint32_t value) = 0;

  // The region's place in physical memory; size 0 when the device has none.
  struct Region {
    uint64_t base = 0;
    uint64_t size = 0;
  };
  virtual Region mmio_region() const = 0;
  // Whether the device asserts its interrupt line now.
  virtual bool interrupt_asserted() const { return false; }

  // Called once by the board at boot, before any access.
  virtual void connect(MmioWiring wiring) = 0;
  // Called by the board before the kernel stops: the device stops whatever
  // runs on its own (a generator of events) and calls no wiring afterwards.
  virtual void disconnect() = 0;
};

}  // namespace sim
