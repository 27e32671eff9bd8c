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

// Matches the published nodes to the bus's devices by their keys, and
// classifies every other device by why it has none.
void classify_devices(Session& session, const std::vector<std::string>& published, ProbeReport& report)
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
    report.passed_over.push_back({device, session.reason_passed_over(i, published.size())});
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

sim::Result<ProbeReport> run_probe(Session& session, const ProbeOptions& options)
{
  ProbeReport report;
  report.driver = options.driver;
  report.machine = session.machine().name;
  report.listing_notes = session.machine().notes;
  // A --settings file that cannot be read is, as for the driver, no
  // settings file at all: the note says why.
  report.settings_note = session.settings_note();
  if (session.settings_text()) {
    report.settings_file = *session.settings_file();
    report.settings_notes = session.settings_file_notes();
  }
  TRY(session.boot());
  TRY(session.load_driver());
  sim::Kernel& kernel = session.kernel();

  // The kernel would stop at a refusal; the probe goes on, since what the
  // driver would have done is the diagnosis.
  report.init_hardware = session.init_hardware();
  report.init_driver = session.init_driver();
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
  classify_devices(session, published, report);
  report.answers = session.display_answers(published);

  session.stop();
  report.held_after_unload = held_by_driver(kernel);
  report.faults = kernel.take_faults();
  return report;
}

}  // namespace zelk_host
