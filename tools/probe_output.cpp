#include "tools/probe_output.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include "sim/kernel/status_names.h"
#include "tools/json_writer.h"

namespace zelk_host {
namespace {

// One field of the settings record: text or a number.
struct SettingsField {
  const char* name;
  std::variant<std::string, uint32_t> value;
};

// The fifteen fields, in the record's order.
std::vector<SettingsField> settings_fields(const settings_record& r)
{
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

std::string padded(const std::string& text, size_t width)
{
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string hex2(unsigned value)
{
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), "%02x", value & 0xFF);
  return buffer;
}

std::string hex6(uint32_t value)
{
  char buffer[12];
  std::snprintf(buffer, sizeof(buffer), "%06x", value & 0xFFFFFF);
  return buffer;
}

// "01:00.0  10de:0110 rev a1", the device as lspci -n shows it.
std::string device_text(const sim::PciDeviceDesc& device)
{
  return sim::format_slot(device.slot) + "  " + device_id_text(device) + " rev " + hex2(device.revision);
}

std::string driver_name(const ProbeReport& report)
{
  return std::filesystem::path(report.driver).filename().string();
}

void text_cards(const ProbeReport& report, std::string& out)
{
  if (report.init_driver != B_OK) {
    out += "published: nothing (init_driver failed: the kernel asks for no devices)\n";
    return;
  }
  if (report.cards.empty()) {
    out += "published: nothing\n";
    return;
  }
  size_t width = 0;
  for (const PublishedCard& card : report.cards)
    width = std::max(width, card.path.size());
  out += "published (" + std::to_string(report.cards.size()) + "):\n";
  for (const PublishedCard& card : report.cards) {
    out += "  " + padded(card.path, width) + "  ";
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
  out += "passed over (" + std::to_string(report.passed_over.size()) + "):\n";
  for (const PassedOver& p : report.passed_over)
    out += "  " + device_text(p.device) + "  class " + hex6(p.device.class_code) + "  " + p.reason + "\n";
}

void text_settings(const ProbeReport& report, std::string& out)
{
  if (!report.settings) {
    out += "settings: unknown (" + driver_name(report) + " has no current_settings record)\n";
    return;
  }
  out += "settings, as the driver read them";
  out += report.settings_file ? " (from " + *report.settings_file + "):\n"
                              : std::string(" (no " ZELK_SETTINGS_NAME "):\n");
  for (const SettingsField& field : settings_fields(*report.settings)) {
    out += "  " + padded(field.name, 12);
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      out += json_quote(*text);
    } else {
      uint32_t number = std::get<uint32_t>(field.value);
      char buffer[16];
      if (std::strcmp(field.name, "logmask") == 0)
        std::snprintf(buffer, sizeof(buffer), "0x%08x", number);  // a mask reads best in hex
      else
        std::snprintf(buffer, sizeof(buffer), "%u", number);
      out += buffer;
    }
    out += '\n';
  }
}

void text_faults(const ProbeReport& report, std::string& out)
{
  if (report.faults.empty()) {
    out += "faults: none\n";
    return;
  }
  out += "faults (" + std::to_string(report.faults.size()) + "):\n";
  for (const sim::Fault& fault : report.faults)
    out += "  " + fault.kind + ": " + fault.message + "\n";
}

void json_device_fields(JsonWriter& w, const std::optional<sim::PciDeviceDesc>& device)
{
  w.key("slot");
  if (device)
    w.string(sim::format_slot(device->slot));
  else
    w.null();
  w.key("id");
  if (device)
    w.string(device_id_text(*device));
  else
    w.null();
}

void text_held(const char* when, const std::vector<std::string>& held, std::string& out)
{
  if (held.empty()) {
    out += std::string("held ") + when + ": nothing\n";
    return;
  }
  out += std::string("held ") + when + " (" + std::to_string(held.size()) + "):\n";
  for (const std::string& object : held)
    out += "  " + object + "\n";
}

void json_strings(JsonWriter& w, const char* key, const std::vector<std::string>& items)
{
  w.key(key);
  w.begin_array();
  for (const std::string& item : items)
    w.string(item);
  w.end_array();
}

}  // namespace

std::string probe_text(const ProbeReport& report)
{
  std::string out;
  out += "machine: " + report.machine + "\n";
  out += "driver: " + report.driver + "\n";
  out += "init_hardware: " + sim::status_name(report.init_hardware);
  if (!report.kernel_would_load())
    out += " (the kernel would not load " + driver_name(report) + "; loaded anyway for the diagnosis)";
  out += "\n";
  out += "init_driver: " + sim::status_name(report.init_driver) + "\n";
  text_held("after init_driver", report.held_after_init_driver, out);
  text_cards(report, out);
  text_passed_over(report, out);
  text_settings(report, out);
  text_held("after uninit_driver and unload", report.held_after_unload, out);
  text_faults(report, out);
  return out;
}

std::string probe_json(const ProbeReport& report)
{
  JsonWriter w;
  w.begin_object();
  w.key("machine");
  w.string(report.machine);
  w.key("driver");
  w.string(report.driver);
  w.key("settings_file");
  if (report.settings_file)
    w.string(*report.settings_file);
  else
    w.null();
  w.key("init_hardware");
  w.string(sim::status_name(report.init_hardware));
  w.key("kernel_would_load");
  w.boolean(report.kernel_would_load());
  w.key("init_driver");
  w.string(sim::status_name(report.init_driver));

  w.key("published");
  w.begin_array(JsonWriter::Layout::inline_);
  for (const PublishedCard& card : report.cards)
    w.string(card.path);
  w.end_array();

  w.key("cards");
  w.begin_array();
  for (const PublishedCard& card : report.cards) {
    w.begin_object(JsonWriter::Layout::inline_);
    w.key("path");
    w.string(card.path);
    json_device_fields(w, card.device);
    w.key("primary");
    w.boolean(card.primary);
    w.end_object();
  }
  w.end_array();

  w.key("passed_over");
  w.begin_array();
  for (const PassedOver& p : report.passed_over) {
    w.begin_object(JsonWriter::Layout::inline_);
    json_device_fields(w, p.device);
    w.key("reason");
    w.string(p.reason);
    w.end_object();
  }
  w.end_array();

  w.key("settings");
  if (report.settings) {
    w.begin_object();
    for (const SettingsField& field : settings_fields(*report.settings)) {
      w.key(field.name);
      if (const auto* text = std::get_if<std::string>(&field.value))
        w.string(*text);
      else
        w.number(std::get<uint32_t>(field.value));
    }
    w.end_object();
  } else {
    w.null();
  }

  json_strings(w, "held_after_init_driver", report.held_after_init_driver);
  json_strings(w, "held_after_unload", report.held_after_unload);

  w.key("faults");
  w.begin_array();
  for (const sim::Fault& fault : report.faults) {
    w.begin_object(JsonWriter::Layout::inline_);
    w.key("kind");
    w.string(fault.kind);
    w.key("message");
    w.string(fault.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.text() + "\n";
}

}  // namespace zelk_host
