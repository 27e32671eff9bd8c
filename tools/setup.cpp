#include "tools/setup.h"

#include <fstream>

#include "shared/settings.h"
#include "sim/util/text.h"

namespace zelk_host {

sim::Result<sim::MachineDesc> load_machine(const std::optional<std::string>& machine_file,
                                           const std::optional<std::string>& lspci_file)
{
  if (machine_file)
    return sim::load_machine_toml_file(*machine_file);
  if (lspci_file)
    return sim::load_lspci_file(*lspci_file);
  return sim::default_machine();
}

sim::Result<PlacedSettings> place_settings(const std::optional<std::string>& settings_file,
                                           const std::filesystem::path& folder)
{
  PlacedSettings placed;
  if (!settings_file)
    return placed;
  sim::Result<std::string> text = sim::read_file(*settings_file);
  if (!text) {
    placed.note = "settings file " + *settings_file + " cannot be read (" + text.error().what +
                  "): the driver runs without " ZELK_SETTINGS_NAME;
    return placed;
  }
  std::filesystem::path copy = folder / ZELK_SETTINGS_NAME;
  std::ofstream out(copy, std::ios::binary);
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.close();
  if (!out)
    return sim::fail_at(copy.string(), 0, "cannot write the driver's copy of the settings file");
  placed.text = std::move(*text);
  return placed;
}

}  // namespace zelk_host
