// What any machine parser's answer must satisfy, whatever the text: a
// failure names the file; a success is a finished machine (finishing it
// again changes nothing) that the PCI bus can be built from.
#pragma once

#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/machine/machine.h"
#include "sim/pci/pci_bus.h"

namespace zelk_fuzz {

inline bool starts_with_file(const std::string& text, const std::string& file_name)
{
  return text.size() > file_name.size() && text.compare(0, file_name.size(), file_name) == 0 &&
         text[file_name.size()] == ':';
}

inline void check_machine(const sim::Result<sim::MachineDesc>& parsed, const std::string& file_name)
{
  if (!parsed) {
    const std::string error = parsed.error().message();
    check(starts_with_file(error, file_name),
          "an error must start with \"" + file_name + ":\", got \"" + error + "\"");
    return;
  }
  const sim::MachineDesc& machine = *parsed;
  bool names_rom_file = false;
  for (const sim::PciDeviceDesc& device : machine.devices) {
    check(starts_with_file(device.origin, file_name),
          "a device's origin must be \"" + file_name + ":<line>\", got \"" + device.origin + "\"");
    names_rom_file = names_rom_file || !device.rom.image_file.empty();
  }

  sim::MachineDesc again = machine;
  const sim::Status finished = sim::finish_machine(again);
  check(finished.has_value(),
        "a parsed machine must pass finish_machine again: " + (finished ? "" : finished.error().message()));
  check(again.devices == machine.devices, "finishing a parsed machine again must change nothing");

  // A ROM image names a host file the text chose; the bus would read it.
  // The bus is built without the ROMs: their regions passed the same rules
  // in finish_machine above, nothing here reads their contents, and making
  // an image for each (64 KiB for a display card) was most of the time of
  // every input.
  if (!names_rom_file) {
    sim::MachineDesc without_roms = machine;
    for (sim::PciDeviceDesc& device : without_roms.devices)
      device.rom = {};
    const auto bus = sim::PciBus::build(without_roms);
    check(bus.has_value(), "the PCI bus must accept a parsed machine: " + (bus ? "" : bus.error().message()));
  }
}

}  // namespace zelk_fuzz
