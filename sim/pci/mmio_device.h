// A device that answers loads and stores in a memory region of its own (a
// register aperture). The kernel's page-fault trap hands it every access the
// add-on makes through a mapping of that region.
#pragma once

#include <cstdint>

namespace sim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // offset: from the start of the region; width: 1, 2 or 4 bytes.
  virtual uint32_t mmio_read(uint32_t offset, unsigned width) = 0;
  virtual void mmio_write(uint32_t offset, unsigned width, uint32_t value) = 0;
};

}  // namespace sim
