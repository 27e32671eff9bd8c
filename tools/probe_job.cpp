#include "tools/probe_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "sim/pci/pci_bus.h"
#include "sim/settings/driver_settings.h"
#include "sim/util/text.h"

namespace zelk_host {
namespace {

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
void classify_devices(Session& session, const std::vector<std::string>& published,
                      const std::set<int64_t>& read, ProbeReport& report)
{
  for (const std::string& path : published) {
    PublishedCard card;
    card.path = path;
    card.primary = is_primary_path(path);
    card.device = session.device_of(path);
    report.cards.push_back(std::move(card));
  }

  sim::PciBus& bus = session.kernel().pci();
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

std::string device_id_text(const sim::PciDeviceDesc& device)
{
  return sim::hex(device.vendor_id, 4) + ":" + sim::hex(device.device_id, 4);
}

sim::Result<ProbeReport> run_probe(const ProbeOptions& options)
{
  ProbeReport report;
  report.driver = options.driver;

  Session session = TRY(Session::prepare({.machine_file = options.machine_file,
                                          .lspci_file = options.lspci_file,
                                          .settings_file = options.settings_file,
                                          .driver = options.driver}));
  report.machine = session.machine().name;
  report.listing_notes = session.machine().notes;
  // A --settings file that cannot be read is, as for the driver, no
  // settings file at all: the note says why.
  report.settings_note = session.settings_note();
  if (session.settings_text()) {
    report.settings_file = *session.settings_file();
    report.settings_notes = settings_notes(*session.settings_file(), *session.settings_text());
  }
  TRY(session.boot());
  TRY(session.load_driver());
  sim::Kernel& kernel = session.kernel();

  // The kernel would stop at a refusal; the probe goes on, since what the
  // driver would have done is the diagnosis.
  report.init_hardware = session.init_hardware();
  size_t enumeration_start = kernel.trace().calls().size();
  report.init_driver = session.init_driver();
  std::vector<sim::KernelCall> calls = kernel.trace().calls();
  report.held_after_init_driver = held_by_driver(kernel);

  if (const void* record = session.devices().debug_address("current_settings")) {
    settings_record settings;
    std::memcpy(&settings, record, sizeof(settings));
    report.settings = settings;
  }

  // After a failed init_driver the driver has no list to publish, and the
  // kernel asks for none.
  std::vector<std::string> published;
  if (report.init_driver == B_OK)
    published = session.publish();
  classify_devices(session, published, indices_read(calls, enumeration_start), report);

  session.stop();
  report.held_after_unload = held_by_driver(kernel);
  report.faults = kernel.take_faults();
  return report;
}

}  // namespace zelk_host
