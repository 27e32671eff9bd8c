// What every zelk-host command does before it boots the simulator: choose the
// machine and hand the driver the user's settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sim/machine/machine.h"
#include "sim/util/error.h"

namespace zelk_host {

// The machine file when one is named, else the lspci listing, else the
// built-in machine.
sim::Result<sim::MachineDesc> load_machine(const std::optional<std::string>& machine_file,
                                           const std::optional<std::string>& lspci_file);

// The user's settings file as the driver will find it.
struct PlacedSettings {
  std::optional<std::string> text;  // the file's bytes, copied in as zelk.settings
  std::string note;                 // why a named file was not used: it cannot be read
};

// Copies settings_file into folder as the driver's zelk.settings. A file
// that cannot be read is no settings file (the driver then runs without
// one, as the kernel would) and the note says why; an error only when the
// copy cannot be written.
sim::Result<PlacedSettings> place_settings(const std::optional<std::string>& settings_file,
                                           const std::filesystem::path& folder);

}  // namespace zelk_host
