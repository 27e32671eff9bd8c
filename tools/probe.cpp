#include "tools/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "sim/kernel/device_manager.h"
#include "sim/pci/pci_bus.h"
#include "sim/util/scratch_folder.h"

namespace zelk_host {
namespace {

constexpr const char* kPublishedPrefix = "graphics/";

bool load_machine(const ProbeOptions& options, sim::MachineDesc& machine, std::string& error)
{
  if (!options.machine_file && !options.lspci_file) {
    machine = sim::default_machine();
    return true;
  }
  auto loaded = options.machine_file ? sim::load_machine_toml_file(*options.machine_file)
                                     : sim::load_lspci_file(*options.lspci_file);
  if (!loaded) {
    error = loaded.error().message();
    return false;
  }
  machine = std::move(*loaded);
  return true;
}

// The whole file, or false with error holding the system's reason.
bool read_whole_file(const std::string& path, std::string& text, std::string& error)
{
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  text.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// A --settings file that cannot be read is, as for the driver, no settings
// file at all: the note says why.
void place_settings(const ProbeOptions& options, const std::filesystem::path& folder, ProbeReport& report)
{
  if (!options.settings_file)
    return;
  std::string text, why;
  if (!read_whole_file(*options.settings_file, text, why)) {
    report.settings_note = "settings file " + *options.settings_file + " cannot be read (" + why +
                           "): the driver runs without " ZELK_SETTINGS_NAME;
    return;
  }
  std::filesystem::path copy = folder / ZELK_SETTINGS_NAME;
  std::ofstream out(copy, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + copy.string());
  report.settings_file = *options.settings_file;
}

// The PCI indices the driver read with success during init_driver.
std::set<int32_t> indices_read(const std::vector<sim::KernelCall>& calls, size_t first)
{
  std::set<int32_t> read;
  for (size_t i = first; i < calls.size(); i++) {
    const sim::KernelCall& call = calls[i];
    if (call.name != "pci.get_nth_pci_info" || call.result != B_OK)
      continue;
    try {
      read.insert(std::stoi(call.args));
    } catch (const std::exception&) {
      throw std::runtime_error("the kernel traced pci.get_nth_pci_info(" + call.args +
                               "), which names no index");
    }
  }
  return read;
}

// Matches the published nodes to the bus's devices by their keys, and says
// why every other device has none.
void sort_devices(sim::PciBus& bus, const std::vector<std::string>& published, const std::set<int32_t>& read,
                  ProbeReport& report)
{
  for (const std::string& path : published) {
    PublishedCard card;
    card.path = path;
    std::string key =
        path.rfind(kPublishedPrefix, 0) == 0 ? path.substr(std::strlen(kPublishedPrefix)) : path;
    card.primary = !key.empty() && key[0] == '-';
    if (card.primary)
      key.erase(0, 1);
    for (size_t i = 0; i < bus.count(); i++) {
      const sim::PciDeviceDesc& device = bus.nth(i)->description();
      if (card_key(device) == key) {
        card.device = device;
        break;
      }
    }
    report.cards.push_back(std::move(card));
  }

  for (size_t i = 0; i < bus.count(); i++) {
    const sim::PciDeviceDesc& device = bus.nth(i)->description();
    bool has_node = false;
    for (const PublishedCard& card : report.cards)
      has_node = has_node || (card.device && card.device->slot == device.slot);
    if (has_node)
      continue;
    const char* reason = kNeverRead;
    if (read.count(static_cast<int32_t>(i)))
      reason = kNotSupported;
    else if (published.size() >= kMaxCards)
      reason = kPastEighthCard;
    report.passed_over.push_back({device, reason});
  }
}

}  // namespace

std::string card_key(const sim::PciDeviceDesc& device)
{
  char key[32];
  std::snprintf(key, sizeof(key), "%04X_%04X_%02X%02X%02X", device.vendor_id, device.device_id,
                device.slot.bus, device.slot.device, device.slot.function);
  return key;
}

std::string device_id_text(const sim::PciDeviceDesc& device)
{
  char id[16];
  std::snprintf(id, sizeof(id), "%04x:%04x", device.vendor_id, device.device_id);
  return id;
}

static std::vector<std::string> held_by_driver(sim::Kernel& kernel)
{
  std::vector<std::string> held;
  for (const sim::KernelObject& object : kernel.held_by_addon())
    held.push_back(sim::to_string(object));
  return held;
}

bool run_probe(const ProbeOptions& options, ProbeReport& report, std::string& error)
{
  report = {};
  report.driver = options.driver;

  sim::MachineDesc machine;
  if (!load_machine(options, machine, error))
    return false;
  report.machine = machine.name;

  sim::ScratchFolder scratch("zelk-host");
  place_settings(options, scratch.path(), report);

  sim::KernelOptions kernel_options;
  kernel_options.machine = std::move(machine);
  kernel_options.settings_dir = scratch.path();
  auto booted = sim::Kernel::boot(std::move(kernel_options));
  if (!booted) {
    error = booted.error().message();
    return false;
  }
  std::unique_ptr<sim::Kernel> kernel = std::move(*booted);

  sim::DeviceManager devices(*kernel);
  if (sim::Status loaded = devices.load(options.driver); !loaded) {
    error = loaded.error().message();
    return false;
  }

  // The kernel would stop at a refusal; the probe goes on, since what the
  // driver would have done is the diagnosis.
  report.init_hardware = devices.init_hardware();
  size_t enumeration_start = kernel->trace().calls().size();
  report.init_driver = devices.init_driver();
  std::vector<sim::KernelCall> calls = kernel->trace().calls();
  report.held_after_init_driver = held_by_driver(*kernel);

  if (const void* record = devices.debug_address("current_settings")) {
    settings_record settings;
    std::memcpy(&settings, record, sizeof(settings));
    report.settings = settings;
  }

  // After a failed init_driver the driver has no list to publish, and the
  // kernel asks for none.
  std::vector<std::string> published;
  if (report.init_driver == B_OK)
    published = devices.publish();
  sort_devices(kernel->pci(), published, indices_read(calls, enumeration_start), report);

  // A failed init_driver was checked for leaks when it returned.
  if (report.init_driver == B_OK)
    devices.uninit_driver();
  devices.unload();
  report.held_after_unload = held_by_driver(*kernel);
  report.faults = kernel->take_faults();
  return true;
}

}  // namespace zelk_host
