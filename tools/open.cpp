#include "tools/open.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "shared/shared_block.h"
#include "sim/board/board.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/status_names.h"
#include "sim/machine/machine.h"
#include "sim/user/user_team.h"
#include "sim/util/error.h"
#include "sim/util/scratch_folder.h"
#include "sim/util/text.h"
#include "tools/driver_path.h"
#include "tools/probe_output.h"
#include "tools/setup.h"

namespace zelk_host {
namespace {

using nlohmann::ordered_json;

// The boot volume: the folder given, or a new one that outlives the tool
// (the ROM dump lands in it), with its home folder.
sim::Result<std::filesystem::path> boot_volume(const OpenCommand& options)
{
  if (options.boot)
    return std::filesystem::path(*options.boot);
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-boot-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return sim::fail("cannot make a boot folder in " + std::filesystem::temp_directory_path().string() +
                     ": " + std::strerror(errno));
  std::error_code ec;
  std::filesystem::create_directory(std::filesystem::path(pattern) / "home", ec);
  if (ec)
    return sim::fail("cannot make " + pattern + "/home: " + ec.message());
  return std::filesystem::path(pattern);
}

// open names one card and prints its block: a settings file it cannot read
// is the user's error, not a run without settings.
sim::Status place_settings(const OpenCommand& options, const std::filesystem::path& folder)
{
  PlacedSettings placed = TRY(zelk_host::place_settings(options.settings, folder));
  if (!placed.note.empty())
    return sim::fail(placed.note);
  return {};
}

std::string hex_bytes(const uint8_t* bytes, size_t count)
{
  std::string text;
  for (size_t i = 0; i < count; i++)
    text += sim::hex(bytes[i], 2);
  return text;
}

// Every field the driver writes, by its name in shared/shared_block.h.
ordered_json block_fields(const shared_block& si)
{
  return ordered_json{
      {"card_vendor", si.card_vendor},
      {"card_device", si.card_device},
      {"card_revision", si.card_revision},
      {"card_bus", si.card_bus},
      {"card_slot", si.card_slot},
      {"card_function", si.card_function},
      {"client_flag", si.client_flag},
      {"regs_user_rw", si.regs_user_rw},
      {"regs_kernel_addr", si.regs_kernel_addr},
      {"regs_area_id", si.regs_area_id},
      {"fb_area_id", si.fb_area_id},
      {"cmd_raw_area_id", si.cmd_raw_area_id},
      {"cmd_area_id", si.cmd_area_id},
      {"fb_kernel_addr", si.fb_kernel_addr},
      {"fb_phys_addr", si.fb_phys_addr},
      {"cmd_kernel_addr", si.cmd_kernel_addr},
      {"cmd_phys_addr", si.cmd_phys_addr},
      {"irq_flags", si.irq_flags},
      {"vblank_sem_id", si.vblank_sem_id},
      {"irq_installed", si.irq_installed},
      {"crtc2_present", si.crtc2_present},
      {"igp_memory_word", si.igp_memory_word},
      {"rom_copy", hex_bytes(si.rom_copy, 16)},
      {"settings_copy", settings_json(si.settings_copy)},
  };
}

// Ids, addresses and words read in hex; counts, numbers and flags in decimal.
bool shown_in_hex(const std::string& key)
{
  for (const char* suffix : {"_addr", "_word", "_vendor", "_device", "_revision", "_rw"})
    if (key.size() > std::strlen(suffix) &&
        key.compare(key.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
      return true;
  return false;
}

// "card_vendor 0x000010de", "regs_area_id 1003".
std::string text_report(const ordered_json& report)
{
  std::string out;
  for (const auto& [key, value] : report.items()) {
    if (value.is_object()) {
      out += key + ":\n";
      for (const auto& [field, setting] : value.items())
        out += "  " + field + " " + setting.dump() + "\n";
    } else if (value.is_string()) {
      out += key + " " + value.get<std::string>() + "\n";
    } else if (value.is_number_unsigned() && shown_in_hex(key)) {
      out += key + " " + sim::hex0x(value.get<uint32_t>(), 8) + "\n";
    } else {
      out += key + " " + value.dump() + "\n";
    }
  }
  return out;
}

sim::Result<ordered_json> open_card(const OpenCommand& options, const std::string& driver)
{
  sim::MachineDesc machine = TRY(load_machine(options.machine, options.lspci));
  std::filesystem::path boot = TRY(boot_volume(options));
  sim::ScratchFolder scratch = TRY(sim::ScratchFolder::create("zelk-host"));
  TRY(place_settings(options, scratch.path()));

  sim::KernelOptions kernel_options;
  kernel_options.machine = std::move(machine);
  kernel_options.settings_dir = scratch.path();
  kernel_options.boot_dir = boot;
  std::unique_ptr<sim::Kernel> kernel = TRY(sim::boot(std::move(kernel_options)));
  sim::DeviceManager devices(*kernel);
  TRY(devices.load(driver));
  status_t init = devices.init_driver();
  if (init != B_OK)
    return sim::fail("init_driver answered " + sim::status_name(init));
  devices.publish();

  ordered_json report;
  report["boot"] = boot.string();
  std::string path = options.path.rfind("/dev/", 0) == 0 ? options.path.substr(5) : options.path;
  {
    sim::UserTeam team(*kernel, devices, "zelk-host");
    int fd = team.open(path);
    report["open"] = sim::status_name(fd < 0 ? fd : B_OK);
    if (fd >= 0) {
      std::string key = path.substr(path.rfind('/') + 1);
      if (!key.empty() && key[0] == '-')
        key.erase(0, 1);
      std::string name = key + " shared";
      report["shared_area_name"] = name;
      auto area = kernel->areas().find_by_name(name);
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
  devices.uninit_driver();
  devices.unload();
  std::vector<sim::Fault> faults = kernel->take_faults();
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
  std::cout << (json ? report->dump(2) + "\n" : text_report(*report));
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace zelk_host
