#include "tools/probe.h"
#include "tools/setup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "sim/board/board.h"
#include "sim/kernel/device_manager.h"
#include "sim/pci/pci_bus.h"
#include "sim/settings/driver_settings.h"
#include "sim/util/scratch_folder.h"
#include "sim/util/text.h"

namespace zelk_host {
namespace {

constexpr const char* kPublishedPrefix = "graphics/";

// The keys the driver reads from zelk.settings, and of them the numbers it
// converts with strtoul.
constexpr const char* kSettingsKeys[] = {"accelerant", "primary",    "dumprom", "logmask",    "memory",
                                         "tv_output",  "hardcursor", "usebios", "switchhead", "force_pci",
                                         "unhide_fw",  "pgm_panel",  "dma_acc", "vga_on_tv",  "force_sync"};
constexpr const char* kNumberKeys[] = {"logmask", "memory", "tv_output"};

// What the reader of the file should hear of it: what the syntax tolerated,
// a driver key whose value runs on over lines (a quote left open takes the
// lines after it into the value), a number strtoul cannot hold in 32 bits.
std::vector<sim::Error> settings_notes(const std::string& file, const std::string& text)
{
  const sim::DriverSettings settings = sim::DriverSettings::parse(text);
  std::vector<sim::Error> notes;
  for (const sim::DriverSettingsDiagnostic& d : settings.diagnostics())
    notes.push_back({d.message, file, static_cast<int>(d.line)});

  for (const char* key : kSettingsKeys) {
    const sim::DriverParameter* p = settings.find(key);
    if (p == nullptr || p->values.empty())
      continue;
    const std::string& value = p->values.front();
    if (size_t breaks = std::count(value.begin(), value.end(), '\n'))
      notes.push_back({std::string("the value of ") + key + " holds " + std::to_string(breaks) +
                           (breaks == 1 ? " line break" : " line breaks") +
                           " (a quote left open takes the lines after it)",
                       file, static_cast<int>(p->line)});
  }

  for (const char* key : kNumberKeys) {
    const sim::DriverParameter* p = settings.find(key);
    if (p == nullptr || p->values.empty())
      continue;
    const char* value = p->values.front().c_str();  // the driver sees the text up to a NUL
    char* end = nullptr;
    errno = 0;
    unsigned long number = std::strtoul(value, &end, 0);
    if (errno == ERANGE && *end == '\0')
      notes.push_back({std::string(key) + " " + value + " does not fit in 32 bits: the driver stores " +
                           std::to_string(static_cast<uint32_t>(number)) + ", what strtoul gives",
                       file, static_cast<int>(p->line)});
  }
  return notes;
}

// A --settings file that cannot be read is, as for the driver, no settings
// file at all: the note says why.
sim::Status place_settings(const ProbeOptions& options, const std::filesystem::path& folder,
                           ProbeReport& report)
{
  PlacedSettings placed = TRY(zelk_host::place_settings(options.settings_file, folder));
  report.settings_note = placed.note;
  if (placed.text) {
    report.settings_file = *options.settings_file;
    report.settings_notes = settings_notes(*options.settings_file, *placed.text);
  }
  return {};
}

// The PCI indices the driver read with success during init_driver.
std::set<int64_t> indices_read(const std::vector<sim::KernelCall>& calls, size_t first)
{
  std::set<int64_t> read;
  for (size_t i = first; i < calls.size(); i++) {
    const sim::KernelCall& call = calls[i];
    if (call.name == "pci.get_nth_pci_info" && call.result == B_OK && !call.numbers.empty())
      read.insert(call.numbers[0]);
  }
  return read;
}

// Matches the published nodes to the bus's devices by their keys, and
// classifies every other device by why it has none.
void classify_devices(sim::PciBus& bus, const std::vector<std::string>& published,
                      const std::set<int64_t>& read, ProbeReport& report)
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

  std::set<sim::PciSlot> with_node;
  for (const PublishedCard& card : report.cards)
    if (card.device)
      with_node.insert(card.device->slot);
  for (size_t i = 0; i < bus.count(); i++) {
    const sim::PciDeviceDesc& device = bus.nth(i)->description();
    if (with_node.count(device.slot))
      continue;
    const char* reason = kNeverRead;
    if (read.count(static_cast<int64_t>(i)))
      reason = kNotSupported;
    else if (published.size() >= kMaxCards)
      reason = kPastEighthCard;
    report.passed_over.push_back({device, reason});
  }
}

std::vector<std::string> held_by_driver(sim::Kernel& kernel)
{
  std::vector<std::string> held;
  for (const sim::KernelObject& object : kernel.held_by_addon())
    held.push_back(sim::to_string(object));
  return held;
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
  return sim::hex(device.vendor_id, 4) + ":" + sim::hex(device.device_id, 4);
}

sim::Result<ProbeReport> run_probe(const ProbeOptions& options)
{
  ProbeReport report;
  report.driver = options.driver;

  sim::MachineDesc machine = TRY(load_machine(options.machine_file, options.lspci_file));
  report.machine = machine.name;

  sim::ScratchFolder scratch = TRY(sim::ScratchFolder::create("zelk-host"));
  TRY(place_settings(options, scratch.path(), report));

  sim::KernelOptions kernel_options;
  kernel_options.machine = std::move(machine);
  kernel_options.settings_dir = scratch.path();
  std::unique_ptr<sim::Kernel> kernel = TRY(sim::boot(std::move(kernel_options)));

  sim::DeviceManager devices(*kernel);
  TRY(devices.load(options.driver));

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
  classify_devices(kernel->pci(), published, indices_read(calls, enumeration_start), report);

  // A failed init_driver was checked for leaks when it returned.
  if (report.init_driver == B_OK)
    devices.uninit_driver();
  devices.unload();
  report.held_after_unload = held_by_driver(*kernel);
  report.faults = kernel->take_faults();
  return report;
}

}  // namespace zelk_host
