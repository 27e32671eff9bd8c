/*
 * Renders a probe's result as text for a person or as JSON for a program, with pieces such as
 * settings_json that other reports can share. probe_text calls a helper for most sections, and
 * these append to one string, so the order of the calls is the order on the page. probe_json
 * assigns members to one ordered object, where the order of assignment counts in the same way.
 * Both take the settings through settings_fields, so they agree on names and order. Text from
 * drivers and files goes through printable() for the page and valid_utf8() for JSON.
 */
#include "tools/probe_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "sim/kernel/status_names.h"
#include "sim/util/text.h"
#include "tools/escape.h"

namespace zelk_host {
namespace {

// Members stay in the order written, as docs/zelk-host.md lists them.
using Json = nlohmann::ordered_json;

// One field of the settings record: text or a number.
struct SettingsField {
  // Serves as the label in the text and as the member name in the JSON, so a rename changes what
  // JSON readers see.
  const char* name;
  std::variant<std::string, uint32_t> value;
};

// The fifteen fields, in the record's order.
std::vector<SettingsField> settings_fields(const settings_record& r)
{
  // Takes the array by reference, so sizeof gives 256 and not a pointer's size. A field filled to
  // the end without a NUL gives all 256 characters.
  auto text = [](const char(&field)[256]) {
    return std::string(field, strnlen(field, sizeof(field)));  // the driver may leave no NUL
  };
  return {
      {"accelerant", text(r.accelerant)},
      {"primary", text(r.primary)},
      {"dumprom", r.dumprom},
      {"logmask", r.logmask},
      {"memory", r.memory},
      {"tv_output", r.tv_output},
      {"usebios", r.usebios},
      {"hardcursor", r.hardcursor},
      {"switchhead", r.switchhead},
      {"force_pci", r.force_pci},
      {"unhide_fw", r.unhide_fw},
      {"pgm_panel", r.pgm_panel},
      {"dma_acc", r.dma_acc},
      {"vga_on_tv", r.vga_on_tv},
      {"force_sync", r.force_sync},
  };
}

// Pads on the right. Text already at or over the width comes back uncut, and the test keeps the
// subtraction from wrapping.
std::string padded(const std::string& text, size_t width)
{
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// "01:00.0  10de:0110 rev a1", the device as lspci -n shows it.
std::string device_text(const sim::PciDeviceDesc& device)
{
  return sim::format_slot(device.slot) + "  " + device_id_text(device) + " rev " +
         sim::hex(device.revision, 2);
}

// The file name alone, for use inside sentences; probe_text prints the path as given on its driver
// line.
std::string driver_name(const ProbeReport& report)
{
  return printable(std::filesystem::path(report.driver).filename().string());
}

void text_cards(const ProbeReport& report, std::string& out)
{
  // Tested first, because cards is also empty after a failed init_driver and the plain "nothing"
  // below would hide the reason.
  if (report.init_driver != B_OK) {
    out += "published: nothing (init_driver failed: the kernel asks for no devices)\n";
    return;
  }
  if (report.cards.empty()) {
    out += "published: nothing\n";
    return;
  }
  // The width is measured on the printable form, since that is what gets printed and escaping can
  // change a path's length.
  size_t width = 0;
  for (const PublishedCard& card : report.cards)
    width = std::max(width, printable(card.path).size());
  out += "published (" + std::to_string(report.cards.size()) + "):\n";
  for (const PublishedCard& card : report.cards) {
    out += "  " + padded(printable(card.path), width) + "  ";
    out += card.device ? device_text(*card.device) : std::string("(no device on the bus has this key)");
    if (card.primary)
      out += "  (primary)";
    out += '\n';
  }
}

void text_passed_over(const ProbeReport& report, std::string& out)
{
  if (report.passed_over.empty()) {
    out += "passed over: nothing\n";
    return;
  }
  // The mask keeps the 24 bits of a PCI class code (base class, subclass, programming interface),
  // which fill the six digits exactly: a VGA controller shows as 030000.
  out += "passed over (" + std::to_string(report.passed_over.size()) + "):\n";
  for (const PassedOver& p : report.passed_over)
    out += "  " + device_text(p.device) + "  class " + sim::hex(p.device.class_code & 0xFFFFFF, 6) + "  " +
           p.reason + "\n";
}

void text_settings(const ProbeReport& report, std::string& out)
{
  // An absent record is not the same as an absent settings file: without the file the record is
  // still printed below, with the values the driver holds.
  if (!report.settings) {
    out += "settings: unknown (" + driver_name(report) + " has no current_settings record)\n";
    return;
  }
  out += "settings, as the driver read them";
  out += report.settings_file ? " (from " + printable(*report.settings_file) + "):\n"
                              : std::string(" (no " ZELK_SETTINGS_NAME "):\n");
  for (const SettingsField& field : settings_fields(*report.settings)) {
    // The longest names, such as accelerant, have ten letters, so a width of 12 leaves at least
    // two spaces before the value.
    out += "  " + padded(field.name, 12);
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      // The namespace is spelled out because a std::string argument would also bring std::quoted
      // into the lookup wherever <iomanip> is included.
      out += zelk_host::quoted(*text);
    } else {
      uint32_t number = std::get<uint32_t>(field.value);
      // A mask reads best in hex.
      out += std::strcmp(field.name, "logmask") == 0 ? sim::hex0x(number, 8) : std::to_string(number);
    }
    out += '\n';
  }
}

void text_settings_notes(const ProbeReport& report, std::string& out)
{
  if (report.settings_notes.empty())
    return;
  // The text takes each note as the single string message() gives; notes_json takes its where,
  // line and what apart.
  out += "settings file notes (" + std::to_string(report.settings_notes.size()) + "):\n";
  for (const sim::Error& note : report.settings_notes)
    out += "  " + printable(note.message()) + "\n";
}

void text_listing_notes(const ProbeReport& report, std::string& out)
{
  if (report.listing_notes.empty())
    return;
  out += "lspci listing notes (" + std::to_string(report.listing_notes.size()) + "):\n";
  for (const sim::Error& note : report.listing_notes)
    out += "  " + printable(note.message()) + "\n";
}

void text_faults(const ProbeReport& report, std::string& out)
{
  if (report.faults.empty()) {
    out += "faults: none\n";
    return;
  }
  out += "faults (" + std::to_string(report.faults.size()) + "):\n";
  for (const sim::Fault& fault : report.faults)
    out += "  " + printable(fault.kind) + ": " + printable(fault.message) + "\n";
}

// The argument when completes the heading: "after init_driver" gives "held after init_driver:
// nothing", or "held after init_driver (2):" with an object a line beneath.
void text_held(const char* when, const std::vector<std::string>& held, std::string& out)
{
  if (held.empty()) {
    out += std::string("held ") + when + ": nothing\n";
    return;
  }
  out += std::string("held ") + when + " (" + std::to_string(held.size()) + "):\n";
  for (const std::string& object : held)
    out += "  " + printable(object) + "\n";
}

}  // namespace

// A failure counts only for a device with a path: it turns "served as" into "published as" and is
// added after ", but". A device without a path is explained by its reason, and the last branch
// takes whatever is neither of the two named ones.
std::string answer_line(const DeviceAnswer& answer, const std::string& failure)
{
  std::string line = printable(device_label(answer)) + ": ";
  if (answer.path) {
    line += (failure.empty() ? "served as " : "published as ") + printable(*answer.path);
    if (answer.primary)
      line += " (primary)";
    if (!failure.empty())
      line += ", but " + failure;
  } else if (answer.reason == kNotSupported) {
    line += "not supported by this driver";
  } else if (answer.reason == kPastEighthCard) {
    line += "not served: past the eighth card (the driver serves eight at most)";
  } else {
    line += "not served: the driver never read it";
  }
  return line;
}

// Empty when at least one device has a path. Otherwise it names the first cause that holds: no
// display device, a refusal by init_hardware, a failed init_driver, then no card taken. The order
// matters because the probe runs init_driver even after init_hardware refused; when both failed,
// the earlier refusal is where the kernel would have stopped.
std::string no_card_line(const std::vector<DeviceAnswer>& answers, status_t init_hardware,
                         status_t init_driver, const std::string& driver_name)
{
  for (const DeviceAnswer& answer : answers)
    if (answer.path)
      return "";
  if (answers.empty())
    return "no display device on this machine: nothing for " + driver_name + " to serve";
  if (init_hardware != B_OK)
    return "no supported card on this machine: the kernel would not load " + driver_name +
           " (init_hardware answered " + sim::status_name(init_hardware) + ")";
  if (init_driver != B_OK)
    return "no card served: init_driver answered " + sim::status_name(init_driver);
  return "no card on this machine is served by " + driver_name;
}

// Parentheses and not braces: nlohmann may read braces as a list and wrap the string in an array
// of one.
nlohmann::ordered_json text_json(const std::string& text) { return Json(valid_utf8(text)); }

// open_text recognises an object by these two member names and prints it on one line, so renaming
// either changes that report too.
nlohmann::ordered_json status_json(status_t status)
{
  return Json{{"name", sim::status_name(status)}, {"value", status}};
}

nlohmann::ordered_json faults_json(const std::vector<sim::Fault>& faults)
{
  Json list = Json::array();
  for (const sim::Fault& fault : faults)
    list.push_back(Json{{"kind", text_json(fault.kind)}, {"message", text_json(fault.message)}});
  return list;
}

// An empty where becomes a null file, and a line of zero or less a null line. open_text relies on
// the nulls to leave out the "file:line: " prefix or its number.
nlohmann::ordered_json notes_json(const std::vector<Note>& notes)
{
  Json list = Json::array();
  for (const Note& note : notes)
    list.push_back(Json{{"kind", note.kind},
                        {"file", note.text.where.empty() ? Json(nullptr) : text_json(note.text.where)},
                        {"line", note.text.line > 0 ? Json(note.text.line) : Json(nullptr)},
                        {"text", text_json(note.text.what)}});
  return list;
}

// A device with a path is "served", or "failed" when failed_paths holds that path; one without a
// path gives its reason and a null path. Whole strings are compared, so failed_paths must spell a
// path as the answer does, a leading '-' in the key included.
nlohmann::ordered_json answers_json(const std::vector<DeviceAnswer>& answers,
                                    const std::vector<std::string>& failed_paths)
{
  Json list = Json::array();
  for (const DeviceAnswer& answer : answers) {
    bool failed = answer.path &&
                  std::find(failed_paths.begin(), failed_paths.end(), *answer.path) != failed_paths.end();
    list.push_back(Json{{"slot", sim::format_slot(answer.device.slot)},
                        {"id", device_id_text(answer.device)},
                        {"name", answer.name.empty() ? Json(nullptr) : text_json(answer.name)},
                        {"answer", answer.path ? (failed ? "failed" : "served") : answer.reason},
                        {"path", answer.path ? text_json(*answer.path) : Json(nullptr)},
                        {"primary", answer.primary}});
  }
  return list;
}

std::string probe_text(const ProbeReport& report)
{
  std::string out;
  // No failure is passed, so a device with a path reads "served as" here.
  for (const DeviceAnswer& answer : report.answers)
    out += answer_line(answer) + "\n";
  // The summary is empty as soon as one device has a path, and then adds no line.
  if (std::string none =
          no_card_line(report.answers, report.init_hardware, report.init_driver, driver_name(report));
      !none.empty())
    out += none + "\n";
  out += "\n";
  out += "machine: " + printable(report.machine) + "\n";
  out += "driver: " + printable(report.driver) + "\n";
  out += "init_hardware: " + sim::status_name(report.init_hardware);
  if (!report.kernel_would_load())
    out += " (the kernel would not load " + driver_name(report) + "; loaded anyway for the diagnosis)";
  out += "\n";
  out += "init_driver: " + sim::status_name(report.init_driver) + "\n";
  text_held("after init_driver", report.held_after_init_driver, out);
  text_cards(report, out);
  text_passed_over(report, out);
  text_listing_notes(report, out);
  text_settings(report, out);
  text_settings_notes(report, out);
  text_held("after uninit_driver and unload", report.held_after_unload, out);
  text_faults(report, out);
  return out;
}

// Used by probe_json and by block_fields, so a settings record looks the same in both reports.
nlohmann::ordered_json settings_json(const settings_record& record)
{
  Json settings = Json::object();
  for (const SettingsField& field : settings_fields(record)) {
    if (const auto* value = std::get_if<std::string>(&field.value))
      settings[field.name] = valid_utf8(*value);  // a JSON document holds no other bytes
    else
      settings[field.name] = std::get<uint32_t>(field.value);
  }
  return settings;
}

std::string probe_json(const ProbeReport& report)
{
  // Every text passes through valid_utf8(): a driver or a file may hand the
  // tool bytes that are no UTF-8, and a JSON document holds none.
  auto text = [](const std::string& value) { return Json(valid_utf8(value)); };
  auto texts = [&](const std::vector<std::string>& values) {
    Json array = Json::array();
    for (const std::string& value : values)
      array.push_back(text(value));
    return array;
  };
  // Sets both members even without a device, as nulls, so entries keep one shape. A published card
  // may lack a device; a passed-over one always has it.
  auto device_fields = [&](Json& object, const std::optional<sim::PciDeviceDesc>& device) {
    object["slot"] = device ? text(sim::format_slot(device->slot)) : Json(nullptr);
    object["id"] = device ? text(device_id_text(*device)) : Json(nullptr);
  };

  Json out = Json::object();
  out["schema_version"] = kSchemaVersion;
  out["command"] = "probe";
  out["machine"] = text(report.machine);
  out["driver"] = text(report.driver);
  out["settings_file"] = report.settings_file ? text(*report.settings_file) : Json(nullptr);
  out["answers"] = answers_json(report.answers);
  out["init_hardware"] = status_json(report.init_hardware);
  out["kernel_would_load"] = report.kernel_would_load();
  out["init_driver"] = status_json(report.init_driver);

  // published repeats the paths of cards as a plain list, in the same order.
  Json published = Json::array();
  Json cards = Json::array();
  for (const PublishedCard& card : report.cards) {
    published.push_back(text(card.path));
    Json entry = Json::object();
    entry["path"] = text(card.path);
    device_fields(entry, card.device);
    entry["primary"] = card.primary;
    cards.push_back(std::move(entry));
  }
  out["published"] = std::move(published);
  out["cards"] = std::move(cards);

  Json passed_over = Json::array();
  for (const PassedOver& p : report.passed_over) {
    Json entry = Json::object();
    device_fields(entry, p.device);
    entry["reason"] = p.reason;
    passed_over.push_back(std::move(entry));
  }
  out["passed_over"] = std::move(passed_over);

  if (report.settings) {
    out["settings"] = settings_json(*report.settings);
  } else {
    // The member stays, as null, when the driver has no record to show.
    out["settings"] = nullptr;
  }

  // What is held after init_driver is only reported. What is still held after the unload is listed
  // as leaks and makes ok() false.
  out["held_after_init_driver"] = texts(report.held_after_init_driver);
  out["faults"] = faults_json(report.faults);
  out["leaks"] = texts(report.held_after_unload);
  // Two sources share one list, the listing's notes first; kind is what tells them apart.
  std::vector<Note> notes;
  for (const sim::Error& note : report.listing_notes)
    notes.push_back({kListingNote, note});
  for (const sim::Error& note : report.settings_notes)
    notes.push_back({kSettingsNote, note});
  out["notes"] = notes_json(notes);
  out["ok"] = report.ok();
  // dump() throws on a string that is not valid UTF-8, so a new member with text from outside must
  // go through text() as well.
  return out.dump(2) + "\n";
}

}  // namespace zelk_host
