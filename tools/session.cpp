#include "tools/session.h"

#include <cstring>
#include <fstream>
#include <map>

#include "shared/settings.h"
#include "sim/board/board.h"
#include "sim/kernel/status_names.h"
#include "sim/pci/pci_bus.h"
#include "sim/util/text.h"

namespace zelk_host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPublishedPrefix = "graphics/";

// The driver's dump file of a card, as it names it on the boot volume.
std::string rom_dump_path(const std::string& key) { return "/boot/home/zelk." + key + ".rom"; }

}  // namespace

sim::Result<sim::MachineDesc> load_machine(const std::optional<std::string>& machine_file,
                                           const std::optional<std::string>& lspci_file)
{
  if (machine_file)
    return sim::load_machine_toml_file(*machine_file);
  if (lspci_file)
    return sim::load_lspci_file(*lspci_file);
  return sim::default_machine();
}

std::string card_key(const sim::PciDeviceDesc& device)
{
  return sim::card_key(device.vendor_id, device.device_id, device.slot.bus, device.slot.device,
                       device.slot.function);
}

std::string key_of_path(const std::string& path)
{
  std::string key = path.rfind(kPublishedPrefix, 0) == 0 ? path.substr(std::strlen(kPublishedPrefix)) : path;
  if (!key.empty() && key[0] == '-')
    key.erase(0, 1);
  return key;
}

bool is_primary_path(const std::string& path)
{
  size_t start = path.rfind(kPublishedPrefix, 0) == 0 ? std::strlen(kPublishedPrefix) : 0;
  return path.size() > start && path[start] == '-';
}

Session::Session(sim::MachineDesc machine, sim::ScratchFolder settings_folder, std::string driver)
    : machine_(std::move(machine)), driver_(std::move(driver)), settings_folder_(std::move(settings_folder))
{}

Session::~Session() = default;

sim::Result<Session> Session::prepare(const SessionOptions& options)
{
  sim::MachineDesc machine = TRY(load_machine(options.machine_file, options.lspci_file));
  sim::ScratchFolder folder = TRY(sim::ScratchFolder::create("zelk-host"));
  Session session(std::move(machine), std::move(folder), options.driver);
  if (!options.settings_file)
    return session;

  sim::Result<std::string> text = sim::read_file(*options.settings_file);
  if (!text) {
    session.settings_note_ = "settings file " + *options.settings_file + " cannot be read (" +
                             text.error().what + "): the driver runs without " ZELK_SETTINGS_NAME;
    return session;
  }
  fs::path copy = session.settings_folder_.path() / ZELK_SETTINGS_NAME;
  std::ofstream out(copy, std::ios::binary);
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.close();
  if (!out)
    return sim::fail_at(copy.string(), 0, "cannot write the driver's copy of the settings file");
  session.settings_file_ = *options.settings_file;
  session.settings_text_ = std::move(*text);
  return session;
}

sim::Status Session::make_boot_volume(const fs::path& root)
{
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec)
    return sim::fail_at(root.string(), 0, "cannot make the boot volume: " + ec.message());
  fs::create_directory(root / "home", ec);  // what cannot be made is the driver's to meet
  boot_volume_ = root;
  return {};
}

sim::Status Session::boot()
{
  sim::KernelOptions options;
  options.machine = machine_;
  options.settings_dir = settings_folder_.path();
  if (boot_volume_)
    options.boot_dir = *boot_volume_;
  kernel_ = TRY(sim::boot(std::move(options)));
  devices_ = std::make_unique<sim::DeviceManager>(*kernel_);
  return {};
}

sim::Status Session::load_driver() { return devices_->load(driver_); }

status_t Session::init_driver()
{
  status_t status = devices_->init_driver();
  driver_initialised_ = status == B_OK;
  return status;
}

void Session::stop()
{
  // A failed init_driver was checked for leaks when it returned.
  if (driver_initialised_)
    devices_->uninit_driver();
  driver_initialised_ = false;
  devices_->unload();
}

std::optional<sim::PciDeviceDesc> Session::device_of(const std::string& path)
{
  const std::string key = key_of_path(path);
  sim::PciBus& bus = kernel_->pci();
  for (size_t i = 0; i < bus.count(); i++)
    if (card_key(bus.nth(i)->description()) == key)
      return bus.nth(i)->description();
  return std::nullopt;
}

std::vector<std::string> Session::rom_dump_notes(const std::vector<std::string>& published)
{
  // The dump's open, as the kernel's trace formats its first argument.
  std::vector<std::string> dumps;
  for (const std::string& path : published)
    dumps.push_back(rom_dump_path(key_of_path(path)));

  std::vector<std::optional<std::string>> notes(dumps.size());
  std::map<int64_t, size_t> open_dumps;  // descriptor: the dump it writes
  std::vector<sim::KernelCall> calls = kernel_->trace().calls();
  for (const sim::KernelCall& call : calls) {
    if (call.name == "open") {
      for (size_t i = 0; i < dumps.size(); i++) {
        if (call.args.rfind("\"" + dumps[i] + "\"", 0) != 0)
          continue;
        if (call.result >= 0)
          open_dumps[call.result] = i;
        else if (!notes[i])
          notes[i] = "cannot be written: the driver's open answered " +
                     sim::status_name(static_cast<status_t>(call.result));
      }
    } else if (call.name == "write" && call.numbers.size() == 2) {
      auto dump = open_dumps.find(call.numbers[0]);
      if (dump == open_dumps.end() || notes[dump->second])
        continue;
      if (call.result < 0)
        notes[dump->second] =
            "is incomplete: a write answered " + sim::status_name(static_cast<status_t>(call.result));
      else if (call.result < call.numbers[1])
        notes[dump->second] = "is incomplete: a write of " + std::to_string(call.numbers[1]) +
                              " bytes took " + std::to_string(call.result);
    } else if (call.name == "close" && !call.numbers.empty()) {
      open_dumps.erase(call.numbers[0]);
    }
  }

  std::vector<std::string> out;
  for (size_t i = 0; i < dumps.size(); i++)
    if (notes[i]) {
      fs::path host = kernel_->files().host_path(dumps[i]);
      out.push_back("the ROM dump " + dumps[i] + " (" + (host.empty() ? "no boot volume" : host.string()) +
                    ") " + *notes[i]);
    }
  return out;
}

}  // namespace zelk_host
