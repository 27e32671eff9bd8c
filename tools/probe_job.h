// zelk-host probe: zelk.driver loaded on a simulated machine as the kernel
// loads it at boot, and what it made of the machine, found from outside:
// its answers, the nodes it published, the PCI devices it read and passed
// over (from the kernel's trace), and its settings record as it read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/os_types.h"
#include "shared/settings.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/util/error.h"
#include "tools/session.h"

namespace zelk_host {

struct ProbeOptions {
  std::optional<std::string> machine_file;  // TOML; exclusive with lspci_file
  std::optional<std::string> lspci_file;
  std::optional<std::string> settings_file;  // copied in as zelk.settings when readable
  std::string driver;                        // the zelk.driver file
};

// A published node and the device behind it.
struct PublishedCard {
  std::string path;                          // "graphics/-10DE_0110_010000"
  bool primary = false;                      // the path's key carries '-'
  std::optional<sim::PciDeviceDesc> device;  // none when no device has its key
};

// A device on the bus that has no node.
struct PassedOver {
  sim::PciDeviceDesc device;
  std::string reason;  // kNotSupported, kPastEighthCard or kNeverRead
};

struct ProbeReport {
  std::string machine;                       // the machine's name
  std::string driver;                        // the driver file run
  std::optional<std::string> settings_file;  // what the driver found as zelk.settings
  std::string settings_note;                 // why a --settings file was not used
  // What a reader of the settings file should know that the driver does not
  // say: what the syntax tolerated, a value that runs over several lines, a
  // number too large for its field. Each names the file and its line.
  std::vector<sim::Error> settings_notes;
  // What the lspci reader dropped, guessed, repaired or joined to make the
  // machine, each at the listing's line; a machine file gives none.
  std::vector<sim::Error> listing_notes;
  status_t init_hardware = B_ERROR;
  status_t init_driver = B_ERROR;
  std::vector<DeviceAnswer> answers;        // every display-class device, in bus order
  std::vector<PublishedCard> cards;         // in the order published
  std::vector<PassedOver> passed_over;      // in bus order
  std::optional<settings_record> settings;  // none when the driver has no current_settings
  std::vector<sim::Fault> faults;
  // What the add-on held, by the kernel's own accounting ("module
  // bus_managers/pci/v1", "semaphore ZELK pd->kernel benaphore", ...).
  std::vector<std::string> held_after_init_driver;
  std::vector<std::string> held_after_unload;

  bool kernel_would_load() const { return init_hardware == B_OK; }
  // The driver loaded, initialised and left nothing; no fault was seen.
  bool ok() const
  {
    return init_hardware == B_OK && init_driver == B_OK && faults.empty() && held_after_unload.empty();
  }
};

// Runs the probe in a prepared session. An error (the loader's message,
// ...) when the tool itself cannot do its job; whatever the driver answers,
// the probe is done and gives its report.
sim::Result<ProbeReport> run_probe(Session& session, const ProbeOptions& options);

// "10de:0110", as lspci prints ids.
std::string device_id_text(const sim::PciDeviceDesc& device);

}  // namespace zelk_host
