#include "tools/open.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "shared/shared_block.h"
#include "sim/kernel/status_names.h"
#include "sim/user/user_team.h"
#include "sim/util/error.h"
#include "tools/driver_path.h"
#include "tools/open_output.h"
#include "tools/session.h"

namespace zelk_host {
namespace {

using nlohmann::ordered_json;

// The boot volume: the folder given, or a new one that outlives the tool
// (the ROM dump lands in it).
sim::Result<std::filesystem::path> boot_root(const OpenCommand& options)
{
  if (options.boot)
    return std::filesystem::path(*options.boot);
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-boot-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return sim::fail("cannot make a boot folder in " + std::filesystem::temp_directory_path().string() +
                     ": " + std::strerror(errno));
  return std::filesystem::path(pattern);
}

sim::Result<ordered_json> open_card(const OpenCommand& options, const std::string& driver)
{
  Session session = TRY(Session::prepare({.machine_file = options.machine,
                                          .lspci_file = options.lspci,
                                          .settings_file = options.settings,
                                          .driver = driver}));
  // open names one card and prints its block: a settings file it cannot
  // read is the user's error, not a run without settings.
  if (!session.settings_note().empty())
    return sim::fail(session.settings_note());
  std::filesystem::path boot = TRY(boot_root(options));
  TRY(session.make_boot_volume(boot));
  TRY(session.boot());
  TRY(session.load_driver());
  sim::Kernel& kernel = session.kernel();
  // No init_hardware: the card is named, and open shows what its open builds.
  status_t init = session.init_driver();
  if (init != B_OK)
    return sim::fail("init_driver answered " + sim::status_name(init));
  std::vector<std::string> published = session.publish();

  ordered_json report;
  report["boot"] = boot.string();
  std::string path = options.path.rfind("/dev/", 0) == 0 ? options.path.substr(5) : options.path;
  {
    sim::UserTeam team(kernel, session.devices(), "zelk-host");
    int fd = team.open(path);
    report["open"] = sim::status_name(fd < 0 ? fd : B_OK);
    if (fd >= 0) {
      std::string name = key_of_path(path) + " shared";
      report["shared_area_name"] = name;
      auto area = kernel.areas().find_by_name(name);
      void* address = nullptr;
      area_id clone =
          area ? team.clone_area("zelk-host shared block", &address, B_ANY_ADDRESS, B_READ_AREA, area->id)
               : B_NAME_NOT_FOUND;
      if (clone < 0)
        return sim::fail("cannot clone the area " + name + ": " + sim::status_name(clone));
      ordered_json fields = block_fields(*static_cast<shared_block*>(address));
      for (const auto& [field, value] : fields.items())
        report[field] = value;
      team.delete_area(clone);
      team.close(fd);
    }
  }
  session.stop();
  std::vector<std::string> notes = session.rom_dump_notes(published);
  if (!notes.empty())
    report["notes"] = notes;
  std::vector<sim::Fault> faults = kernel.take_faults();
  if (!faults.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& f : faults)
      list.push_back(f.kind + ": " + f.message);
    report["faults"] = list;
  }
  return report;
}

}  // namespace

void OpenCommand::add_to(CLI::App& app)
{
  CLI::App* open = app.add_subcommand(
      "open", "Open a card's node from a user team, as its accelerant does, and print every field the "
              "driver wrote into the card's shared block; then close and unload");
  open->add_option("PATH", path, "The node, e.g. graphics/10DE_0110_010000")->required();
  auto* machine_option =
      open->add_option("--machine", machine, "Machine file (TOML) to run on")->type_name("FILE");
  auto* lspci_option = open->add_option("--lspci", lspci, "lspci listing of the machine")->type_name("FILE");
  machine_option->excludes(lspci_option);
  lspci_option->excludes(machine_option);
  open->add_option("--settings", settings, "Settings file the driver reads as zelk.settings")
      ->type_name("FILE");
  open->add_option("--boot", boot,
                   "The boot volume's root, where /boot/home and the ROM dump are (else a new folder the "
                   "output names)")
      ->type_name("DIR");
  open->add_flag("--json", json, "One JSON object instead of text");
  open->add_option("--driver", driver,
                   "The driver file (else $ZELK_DRIVER, the build's, or zelk.driver beside "
                   "this tool)")
      ->type_name("PATH");
}

int OpenCommand::run() const
{
  sim::Result<std::string> driver_file = find_driver(driver);
  if (!driver_file) {
    std::cerr << "zelk-host: " << driver_file.error().message() << "\n";
    return 1;
  }
  sim::Result<ordered_json> report = open_card(*this, *driver_file);
  if (!report) {
    std::cerr << "zelk-host: " << report.error().message() << "\n";
    return 1;
  }
  std::cout << (json ? report->dump(2) + "\n" : open_text(*report));
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace zelk_host
