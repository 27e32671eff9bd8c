/*
 * Turns a finished RunReport into the printed report or into one JSON object. Both forms walk the
 * same data: an answer for each display device, the driver's two init statuses, then a section per
 * card, the faults and the leaks. card_text and card_json build the card sections and stop early
 * at the same two points, a client that did not load and an open that failed. Missing values are
 * mostly left out of the text but written as null in the JSON, so a new field in the report has to
 * be placed in both.
 */
#include "tools/run_output.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

#include "sim/kernel/status_names.h"
#include "sim/util/text.h"
#include "tools/escape.h"
#include "tools/probe_job.h"
#include "tools/probe_output.h"

namespace zelk_host {

std::string status_text(status_t status)
{
  std::string name = sim::status_name(status);
  return name + " (" + sim::hex32(static_cast<uint32_t>(status)) + ")";
}

std::string config_label(const client_report& r)
{
  std::string label =
      "config word " + (r.config_offset == 0 ? std::string("0") : "0x" + sim::hex_upper(r.config_offset, 2));
  // A size of 0 adds nothing, just as the usual 4 does; a size of 2 gives "config word 0x2C (2
  // bytes)".
  if (r.config_size != 0 && r.config_size != 4)
    label += " (" + std::to_string(r.config_size) + " bytes)";
  return label;
}

namespace {

constexpr int kLabelWidth = 18;

// Pads the label to kLabelWidth after a two-space indent, so values start after 20 characters:
// "open" gets 14 spaces. A label of 18 characters or more still gets one space, which keeps it
// apart from its value but pushes the value to the right.
void line(std::string& out, const std::string& label, const std::string& value)
{
  out += "  " + label + std::string(label.size() < kLabelWidth ? kLabelWidth - label.size() : 1, ' ') +
         value + "\n";
}

std::string slot_text(uint8_t bus, uint8_t slot, uint8_t function)
{
  return sim::hex(bus, 2) + ":" + sim::hex(slot, 2) + "." + std::to_string(function);
}

std::string rom_source(const client_report& r) { return r.rom.from_legacy ? "legacy" : "expansion"; }

std::string yes_no(bool value, const char* yes, const char* no) { return value ? yes : no; }

// "head 1 only 30, head 2 only 25, both 5"; a one-head card's in one count.
std::string wake_causes_text(const WakeCauses& c, size_t heads)
{
  std::string text = "head 1 only " + std::to_string(c.head1_only);
  // With one head there is no second to compare with, so the counts for head 2 and for both are
  // dropped even if they are not zero.
  if (heads >= 2)
    text += ", head 2 only " + std::to_string(c.head2_only) + ", both " + std::to_string(c.both);
  if (c.neither > 0)
    text += ", no blank " + std::to_string(c.neither);
  return text;
}

// Appends one card's section. Past a successful open, most lines depend on the status or id of
// their own step, because a client that fails part-way has no answer for the later ones; the steps
// it did reach are still printed, and the result line names the one that failed.
void card_text(std::string& out, const CardRun& card)
{
  // The report is dereferenced before load_error is looked at, so even a card whose client was not
  // loaded must carry one.
  const client_report& r = *card.report;
  out += "\ncard " + card.path;
  if (card.device)
    out += "  (" + device_id_text(*card.device) + " at " +
           slot_text(card.device->slot.bus, card.device->slot.device, card.device->slot.function) + ", IRQ " +
           std::to_string(card.device->interrupt_line) + ")";
  out += "\n";
  if (!card.load_error.empty()) {
    line(out, "client", "not loaded: " + card.load_error);
    return;
  }
  line(out, "open", status_text(r.open_status));
  if (r.open_status != B_OK) {
    line(out, "result", std::string("failed to ") + r.failed + ": " + status_text(card.result));
    return;
  }
  if (r.signature_status == B_OK)
    line(out, "accelerant", r.accelerant);
  if (r.shared_area >= 0)
    line(out, "shared area",
         std::to_string(r.shared_area) + " \"" + r.shared_area_name + "\", cloned as " +
             std::to_string(r.clone));
  // Identity, areas, interrupt and ROM facts were read from the driver's shared block through the
  // clone, so with a negative clone id none of them is printed.
  if (r.clone >= 0) {
    line(out, "identity",
         sim::hex(r.vendor, 4) + ":" + sim::hex(r.device, 4) + " revision " + sim::hex(r.revision, 2) +
             " at " + slot_text(r.bus, r.slot, r.function));
    line(out, "registers",
         "area " + std::to_string(r.regs_area_id) + " at " + sim::hex32(r.regs_kernel_addr));
    line(out, "framebuffer",
         "area " + std::to_string(r.fb_area_id) + " at " + sim::hex32(r.fb_kernel_addr) + ", PCI " +
             sim::hex32(r.fb_phys_addr));
    line(out, "DMA window",
         "area " + std::to_string(r.cmd_area_id) + " at " + sim::hex32(r.cmd_kernel_addr) + ", physical " +
             sim::hex32(r.cmd_phys_addr) + " (buffer area " + std::to_string(r.cmd_raw_area_id) + ")");
    line(out, "interrupt",
         r.irq_installed ? "installed, semaphore " + std::to_string(r.vblank_sem_id)
                         : "none: the card runs without vertical-blank interrupts");
    // The size byte counts units of 512 bytes, so 128 is shown as 65536 bytes. The PCIR ids and
    // ids_match are used only when the structure was found; otherwise the text is "missing".
    line(out, "ROM copy",
         rom_source(r) + "; signature " + yes_no(r.rom.signature, "ok", "bad") + ", size byte " +
             std::to_string(r.rom.size_blocks) + " (" + std::to_string(r.rom.size_blocks * 512) +
             " bytes), PCIR " +
             (r.rom.pcir_found ? sim::hex(r.rom.pcir_vendor, 4) + ":" + sim::hex(r.rom.pcir_device, 4) +
                                     yes_no(r.rom.ids_match, " (this card)", " (another card)")
                               : std::string("missing")) +
             ", checksum " + yes_no(r.rom.checksum, "ok", "bad"));
  }
  if (r.path_status == B_OK)
    line(out, "device path", r.device_path);
  if (r.config_status == B_OK)
    line(out, config_label(r), sim::hex32(r.config_word0));
  if (r.isa_status == B_OK)
    line(out, "VGA misc output", "0x" + sim::hex(r.misc_output & 0xFF, 2));
  // Three outcomes: no AGP module, a module that found device 0, and a module that did not.
  // agp_found is read only when the module is present.
  if (r.agp_status == B_OK)
    line(out, "AGP",
         r.agp_present ? yes_no(r.agp_found, "module present, device 0 found", "module present, no device 0")
                       : std::string("no module"));
  // A skipped wait and a wait for at least one blank each get lines; when neither holds, the
  // section says nothing about blanks.
  if (r.vblank_skipped)
    line(out, "vertical blanks", "skipped: no interrupt");
  else if (r.vblanks_waited > 0) {
    std::string text = std::to_string(r.vblanks_woken) + " of " + std::to_string(r.vblanks_waited) + " woken";
    if (card.rate_hz) {
      char rate[32];
      std::snprintf(rate, sizeof(rate), " at %.1f Hz", *card.rate_hz);
      text += rate;
    }
    line(out, "vertical blanks", text);
    // The vector counts heads from 0 while the report numbers them from 1, hence the + 1 in the
    // label.
    for (size_t head = 0; head < card.heads.size(); head++) {
      const HeadRun& h = card.heads[head];
      char rate[32];
      std::snprintf(rate, sizeof(rate), "%g Hz", h.refresh_hz);
      line(out, "head " + std::to_string(head + 1) + " blanks",
           std::to_string(h.blanks) + " at " + rate + ", acknowledged " + std::to_string(h.acknowledged) +
               " times by the handler");
    }
    if (card.wakes_after)
      line(out, "wakes after", wake_causes_text(*card.wakes_after, card.heads.size()));
    if (card.latency_us)
      line(out, "wake latency",
           "p50 " + std::to_string(card.latency_us->p50) + " us, p99 " +
               std::to_string(card.latency_us->p99) + " us, max " + std::to_string(card.latency_us->max) +
               " us");
  }
  // HeadAccuracy carries the head's number as it is printed, so unlike the loop over heads it gets
  // no + 1.
  for (const HeadAccuracy& a : card.accuracy)
    line(out, "head " + std::to_string(a.head) + " accuracy", accuracy_text(a));
  for (const std::string& printed : card.printed)
    line(out, "printed", printable(printed));
  line(out, "close", status_text(r.close_status));
  for (const std::string& note : card.port_notes)
    line(out, "note", note);
  line(out, "result",
       card.result == B_OK ? std::string("ok")
                           : std::string("failed to ") + r.failed + ": " + status_text(card.result));
}

// Builds one card's object. After a load error or a failed open it is returned with its first keys
// only, so a reader must accept missing ones. Past the open the step fields are written without
// testing their own status, unlike in card_text: result and failed_step tell how far the client
// came.
nlohmann::ordered_json card_json(const CardRun& card)
{
  const client_report& r = *card.report;
  nlohmann::ordered_json j;
  j["path"] = card.path;
  // Both branches are spelled as ordered_json because a conditional expression needs one type, and
  // a string and nullptr share none.
  j["slot"] = card.device ? nlohmann::ordered_json(sim::format_slot(card.device->slot))
                          : nlohmann::ordered_json(nullptr);
  j["id"] =
      card.device ? nlohmann::ordered_json(device_id_text(*card.device)) : nlohmann::ordered_json(nullptr);
  if (!card.load_error.empty()) {
    j["client_error"] = card.load_error;
    return j;
  }
  j["open"] = status_json(r.open_status);
  j["result"] = status_json(card.result);
  j["failed_step"] = r.failed[0] ? nlohmann::ordered_json(r.failed) : nlohmann::ordered_json(nullptr);
  if (r.open_status != B_OK)
    return j;
  j["accelerant"] = r.accelerant;
  // A brace list made only of pairs that start with a string becomes a JSON object here, not an
  // array of arrays.
  j["shared_area"] = {{"id", r.shared_area}, {"name", r.shared_area_name}};
  // What the client read from the block, in lspci's forms.
  j["identity"] = {{"id", sim::hex(r.vendor, 4) + ":" + sim::hex(r.device, 4)},
                   {"revision", sim::hex(r.revision, 2)},
                   {"slot", slot_text(r.bus, r.slot, r.function)}};
  j["regs_area_id"] = r.regs_area_id;
  j["regs_kernel_addr"] = r.regs_kernel_addr;
  j["fb_area_id"] = r.fb_area_id;
  j["fb_kernel_addr"] = r.fb_kernel_addr;
  j["fb_phys_addr"] = r.fb_phys_addr;
  j["cmd_raw_area_id"] = r.cmd_raw_area_id;
  j["cmd_area_id"] = r.cmd_area_id;
  j["cmd_kernel_addr"] = r.cmd_kernel_addr;
  j["cmd_phys_addr"] = r.cmd_phys_addr;
  j["irq_installed"] = r.irq_installed;
  j["vblank_sem_id"] = r.vblank_sem_id;
  j["rom"] = {{"source", rom_source(r)},
              {"signature", r.rom.signature != 0},
              {"size_blocks", r.rom.size_blocks},
              {"pcir_id", r.rom.pcir_found ? nlohmann::ordered_json(sim::hex(r.rom.pcir_vendor, 4) + ":" +
                                                                    sim::hex(r.rom.pcir_device, 4))
                                           : nlohmann::ordered_json(nullptr)},
              {"checksum", r.rom.checksum != 0}};
  j["device_path"] = r.device_path;
  j["config_word0"] = r.config_word0;
  j["config_offset"] = r.config_offset;
  j["config_size"] = r.config_size;
  j["vga_misc_output"] = r.misc_output;
  j["agp"] = {{"present", r.agp_present != 0}, {"found", r.agp_found != 0}};
  nlohmann::ordered_json vblank;
  vblank["skipped"] = r.vblank_skipped != 0;
  vblank["waited"] = r.vblanks_waited;
  vblank["woken"] = r.vblanks_woken;
  vblank["rate_hz"] = card.rate_hz ? nlohmann::ordered_json(*card.rate_hz) : nlohmann::ordered_json(nullptr);
  if (card.latency_us)
    vblank["latency_us"] = {
        {"p50", card.latency_us->p50}, {"p99", card.latency_us->p99}, {"max", card.latency_us->max}};
  else
    vblank["latency_us"] = nullptr;
  vblank["heads"] = nlohmann::ordered_json::array();
  for (size_t head = 0; head < card.heads.size(); head++)
    vblank["heads"].push_back({{"head", head + 1},
                               {"refresh_hz", card.heads[head].refresh_hz},
                               {"blanks", card.heads[head].blanks},
                               {"acknowledged", card.heads[head].acknowledged}});
  if (card.wakes_after)
    vblank["wakes_after"] = {{"head1_only", card.wakes_after->head1_only},
                             {"head2_only", card.wakes_after->head2_only},
                             {"both", card.wakes_after->both},
                             {"neither", card.wakes_after->neither}};
  else
    vblank["wakes_after"] = nullptr;
  vblank["accuracy"] = nlohmann::ordered_json::array();
  for (const HeadAccuracy& a : card.accuracy)
    vblank["accuracy"].push_back(
        {{"head", a.head},
         {"period_us", a.period_us},
         {"wakes", a.wakes},
         {"deviation_us", a.deviation_us ? nlohmann::ordered_json(
                                               {{"p50", a.deviation_us->p50}, {"p99", a.deviation_us->p99}})
                                         : nlohmann::ordered_json(nullptr)},
         {"missed", a.missed}});
  j["vblank"] = vblank;
  j["printed"] = card.printed;
  j["close"] = status_json(r.close_status);
  return j;
}

}  // namespace

// Asks RunReport::failure about each card and keeps the paths whose answer is not empty, in the
// order of the cards. run_json hands the list to answers_json.
std::vector<std::string> failed_paths(const RunReport& report)
{
  std::vector<std::string> paths;
  for (const CardRun& card : report.cards)
    if (!report.failure(card).empty())
      paths.push_back(card.path);
  return paths;
}

std::string driver_file_name(const RunReport& report)
{
  return printable(std::filesystem::path(report.driver).filename().string());
}

std::string run_text(const RunReport& report)
{
  std::string out;
  for (const DeviceAnswer& answer : report.answers) {
    std::string failure;
    for (const CardRun& card : report.cards)
      if (answer.path && card.path == *answer.path)
        failure = report.failure(card);
    out += answer_line(answer, failure) + "\n";
  }
  // Kept for the whole function, as it is printed here and again as the verdict when the run was
  // not ok.
  std::string no_card =
      no_card_line(report.answers, report.init_hardware, report.init_driver, driver_file_name(report));
  if (!no_card.empty())
    out += no_card + "\n";
  out += "\nzelk-host run on " + printable(report.machine) + "\n";
  line(out, "driver", report.driver);
  line(out, "client", report.client);
  line(out, "boot volume", report.boot_dir.string() + " (ROM dumps go to its home/)");
  if (report.settings_file)
    line(out, "settings", *report.settings_file);
  line(out, "init_hardware", status_text(report.init_hardware));
  // RunReport starts init_driver at B_ERROR, so without this test a call that was not made could
  // read as one that failed.
  if (report.init_hardware == B_OK)
    line(out, "init_driver", status_text(report.init_driver));
  std::string published;
  for (const std::string& path : report.published)
    published += (published.empty() ? "" : ", ") + path;
  line(out, "published", published.empty() ? "nothing" : published);
  for (const std::string& note : report.notes)
    line(out, "note", note);
  // The two note sections are left out when empty, while the faults and the list of what was left
  // held always appear, with "none" or "nothing" when there is nothing to list.
  if (!report.listing_notes.empty()) {
    out += "\nlspci listing notes (" + std::to_string(report.listing_notes.size()) + ")\n";
    for (const sim::Error& note : report.listing_notes)
      out += "  " + printable(note.message()) + "\n";
  }
  if (!report.settings_notes.empty()) {
    out += "\nsettings file notes (" + std::to_string(report.settings_notes.size()) + ")\n";
    for (const sim::Error& note : report.settings_notes)
      out += "  " + printable(note.message()) + "\n";
  }
  for (const CardRun& card : report.cards)
    card_text(out, card);

  out += "\nfaults\n";
  if (report.faults.empty())
    out += "  none\n";
  for (const sim::Fault& fault : report.faults)
    out += "  " + fault.kind + ": " + fault.message + "\n";
  out += "left held by the driver\n";
  if (report.leaks.empty())
    out += "  nothing\n";
  for (const std::string& leak : report.leaks)
    out += "  " + leak + "\n";
  // Three verdicts in this order: ok wins; otherwise a no-card line, if there is one, says more
  // than FAILED and replaces it.
  if (report.ok())
    out += "\nok: every card served, nothing left behind\n";
  else if (!no_card.empty())
    out += "\n" + no_card + "\n";
  else
    out += "\nFAILED: see above\n";
  return out;
}

std::string run_json(const RunReport& report)
{
  nlohmann::ordered_json j;
  j["schema_version"] = kSchemaVersion;
  j["command"] = "run";
  j["machine"] = text_json(report.machine);
  j["driver"] = text_json(report.driver);
  j["client"] = text_json(report.client);
  j["settings_file"] =
      report.settings_file ? text_json(*report.settings_file) : nlohmann::ordered_json(nullptr);
  j["boot_dir"] = text_json(report.boot_dir.string());
  j["answers"] = answers_json(report.answers, failed_paths(report));
  j["init_hardware"] = status_json(report.init_hardware);
  // Null says that init_driver does not count here because init_hardware did not answer B_OK.
  j["init_driver"] = report.init_hardware == B_OK ? status_json(report.init_driver) : nullptr;
  j["published"] = nlohmann::ordered_json::array();
  for (const std::string& path : report.published)
    j["published"].push_back(text_json(path));
  j["cards"] = nlohmann::ordered_json::array();
  for (const CardRun& card : report.cards)
    j["cards"].push_back(card_json(card));
  j["faults"] = faults_json(report.faults);
  j["leaks"] = nlohmann::ordered_json::array();
  for (const std::string& leak : report.leaks)
    j["leaks"].push_back(text_json(leak));
  // Gathers four sources into one list, each note tagged with its kind: the listing, the settings,
  // the ROM dumps and the port answers, in that order.
  std::vector<Note> notes;
  for (const sim::Error& note : report.listing_notes)
    notes.push_back({kListingNote, note});
  for (const sim::Error& note : report.settings_notes)
    notes.push_back({kSettingsNote, note});
  for (const std::string& note : report.notes)
    notes.push_back({kRomDumpNote, sim::Error{note, {}, 0}});
  // The list is not nested under the cards, so each port note starts with its card's path, as in
  // "graphics/10DE_0110_010000: ...".
  for (const CardRun& card : report.cards)
    for (const std::string& note : card.port_notes)
      notes.push_back({kPortNote, sim::Error{card.path + ": " + note, {}, 0}});
  j["notes"] = notes_json(notes);
  j["ok"] = report.ok();
  return j.dump(2) + "\n";
}

}  // namespace zelk_host
