/*
 * Turns a card's shared block into a JSON object, and a finished report into lines of text.
 * block_fields picks the members and fixes their order, since ordered_json keeps insertion order.
 * open_text has no list of the block's fields: it walks the report it is given and picks a layout
 * from each member's key and JSON type, so a new field prints without a change there. The two meet
 * in the key names, whose endings help decide which numbers are printed in hex.
 */
#include "tools/open_output.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "sim/util/text.h"
#include "tools/escape.h"
#include "tools/probe_output.h"

namespace zelk_host {
namespace {

using nlohmann::ordered_json;

// Two digits a byte with no separator, so the 16 bytes taken from rom_copy give 32 characters.
std::string hex_bytes(const uint8_t* bytes, size_t count)
{
  std::string text;
  for (size_t i = 0; i < count; i++)
    text += sim::hex(bytes[i], 2);
  return text;
}

// Ids, addresses and words read in hex; counts, numbers and flags in decimal.
bool shown_in_hex(const std::string& key)
{
  // The key must be longer than the suffix, which also keeps the subtraction from wrapping.
  // regs_user_rw matches _rw and can print in hex; regs_area_id matches none and prints in
  // decimal.
  for (const char* suffix : {"_addr", "_word", "_vendor", "_device", "_revision", "_rw"})
    if (key.size() > std::strlen(suffix) &&
        key.compare(key.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
      return true;
  return false;
}

}  // namespace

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

std::string open_text(const ordered_json& report)
{
  std::string out;
  for (const auto& [key, value] : report.items()) {
    if (key == "schema_version" || key == "command" || key == "ok")
      continue;
    if (key == "notes") {
      for (const auto& note : value) {
        std::string where;
        // file is null for a note tied to no file, and the line is shown only behind a file name.
        if (note["file"].is_string())
          where = note["file"].get<std::string>() +
                  (note["line"].is_number() ? ":" + note["line"].dump() : "") + ": ";
        out += "note " + printable(where + note["text"].get<std::string>()) + "\n";
      }
    } else if (key == "faults") {
      for (const auto& fault : value)
        out += "fault " +
               printable(fault["kind"].get<std::string>() + ": " + fault["message"].get<std::string>()) +
               "\n";
    } else if (key == "leaks") {
      for (const auto& leak : value)
        out += "left held " + printable(leak.get<std::string>()) + "\n";
    } else if (value.is_object() && value.contains("name") && value.contains("value")) {
      // The shape status_json gives. It must be tested before the plain object below, which would
      // take it too. The value is read signed because status codes can be negative.
      out += key + " " + value["name"].get<std::string>() + " (" + sim::hex32(value["value"].get<int32_t>()) +
             ")\n";
    } else if (value.is_object()) {
      out += key + ":\n";
      // dump() keeps the JSON quoting, so a text setting appears in quotes and a number bare.
      for (const auto& [field, setting] : value.items())
        out += "  " + field + " " + setting.dump() + "\n";
    } else if (value.is_string()) {
      out += key + " " + printable(value.get<std::string>()) + "\n";
    } else if (value.is_number_unsigned() && shown_in_hex(key)) {
      // Unsigned numbers only: a signed one falls through to dump() and prints in decimal,
      // whatever its key ends in.
      out += key + " " + sim::hex0x(value.get<uint32_t>(), 8) + "\n";
    } else {
      out += key + " " + value.dump() + "\n";
    }
  }
  return out;
}

}  // namespace zelk_host
