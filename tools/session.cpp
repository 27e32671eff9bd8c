/*
 * Prepares and holds one simulated machine with the driver on it, and explains afterwards what the
 * driver did. Session::prepare reads the machine and the settings; make_boot_volume, when wanted,
 * comes before boot, which makes the kernel and the device manager that the later steps use. Then
 * come load_driver, init_hardware, init_driver and stop. init_driver also records from the
 * kernel's trace which PCI indices the driver read, and display_answers uses them to say why a
 * device was not published. The helpers at the top find names in an lspci listing and check the
 * settings file.
 */
#include "tools/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "shared/settings.h"
#include "sim/board/board.h"
#include "sim/kernel/status_names.h"
#include "sim/pci/pci_bus.h"
#include "sim/settings/driver_settings.h"
#include "sim/util/text.h"

namespace zelk_host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPublishedPrefix = "graphics/";

// The driver's dump file of a card, as it names it on the boot volume.
std::string rom_dump_path(const std::string& key) { return "/boot/home/zelk." + key + ".rom"; }

// The keys the driver reads from zelk.settings: its two texts and the
// numbers it converts with strtoul.
constexpr const char* kSettingsKeys[] = {"accelerant", "primary",    "dumprom", "logmask",    "memory",
                                         "tv_output",  "hardcursor", "usebios", "switchhead", "force_pci",
                                         "unhide_fw",  "pgm_panel",  "dma_acc", "vga_on_tv",  "force_sync"};
// These two get a length check in settings_notes and the numbers below a strtoul check; the
// remaining keys are only looked at for line breaks.
constexpr const char* kTextKeys[] = {"accelerant", "primary"};
constexpr const char* kNumberKeys[] = {"logmask", "memory", "tv_output"};
// The longest text the driver copies into its 256-byte fields.
constexpr size_t kLongestText = 254;

// A display controller by its PCI base class.
constexpr uint32_t kDisplayClass = 0x03;

bool is_display(const sim::PciDeviceDesc& device) { return (device.class_code >> 16) == kDisplayClass; }

// Carriage returns are stripped too, so lines from a file with CRLF endings compare like others.
// Text made only of blanks gives an empty string.
std::string trimmed(std::string_view text)
{
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos)
    return "";
  size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// lspci's name "NVIDIA Corporation NV11 [GeForce2 MX/MX 400]" as the board's
// own, the part in brackets at its end, when it has one.
std::string short_name(std::string name)
{
  name = trimmed(name);
  // The open + 2 test asks for at least one character between the brackets: "NV11 [GeForce2 MX]"
  // has its bracket at 5 and size 18, so 18 - 5 - 2 = 11 characters are taken, while "[]" is
  // returned unchanged.
  if (!name.empty() && name.back() == ']')
    if (size_t open = name.rfind('['); open != std::string::npos && open + 2 < name.size())
      return name.substr(open + 1, name.size() - open - 2);
  return name;
}

// A name with its own trailing id in brackets ("NV11 [GeForce2 MX] [0110]")
// without it; an id alone is no name.
std::string without_id(std::string name, const std::string& id)
{
  name = trimmed(name);
  std::string suffix = "[" + id + "]";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name = trimmed(name.substr(0, name.size() - suffix.size()));
  return name == id ? "" : name;
}

// The device's name from the listing's lines: on the device's own line
// ("01:00.0 VGA compatible controller [0300]: NVIDIA ... [10de:0110]", or
// its quoted form), or on the "Device:" line of its -vmm record.
std::string listed_name(const std::vector<std::string>& lines, const sim::PciDeviceDesc& device)
{
  // origin is expected to end in a colon and the device's line number, counted from 1; the last
  // colon is taken, so one in a file name does not matter.
  size_t colon = device.origin.rfind(':');
  if (colon == std::string::npos)
    return "";
  size_t line = std::strtoul(device.origin.c_str() + colon + 1, nullptr, 10);
  // strtoul gives 0 for text that is no number. With a machine that did not come from a listing,
  // lines is empty and any number is too large, so no name is found.
  if (line == 0 || line > lines.size())
    return "";
  const std::string& text = lines[line - 1];
  std::string slot = sim::format_slot(device.slot);
  // Only the searches use the lowercase copy; it has the same length, so a position found in it
  // also holds in text, from which the name is cut with its capitals.
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find(slot);
  if (at == std::string::npos)
    return "";
  std::string rest = trimmed(std::string_view(text).substr(at + slot.size()));
  std::string id = sim::hex(device.vendor_id, 4) + ":" + sim::hex(device.device_id, 4);
  if (rest.empty()) {  // "Slot:\t01:00.0", then the record's fields up to a blank line
    // line counts from 1, so as an index it is already the line after the slot's.
    for (size_t i = line; i < lines.size() && !trimmed(lines[i]).empty(); i++)
      if (std::string field = trimmed(lines[i]); field.rfind("Device:", 0) == 0)
        return short_name(without_id(field.substr(7), sim::hex(device.device_id, 4)));
    return "";
  }
  if (rest[0] == '"') {  // 01:00.0 "class" "vendor" "device" ...
    std::vector<std::string> words;
    for (size_t i = 0; i < rest.size() && words.size() < 3;) {
      size_t open = rest.find('"', i);
      size_t close = open == std::string::npos ? open : rest.find('"', open + 1);
      if (close == std::string::npos)
        break;
      words.push_back(rest.substr(open + 1, close - open - 1));
      i = close + 1;
    }
    return words.size() == 3 ? short_name(without_id(words[2], sim::hex(device.device_id, 4))) : "";
  }
  // "...: NVIDIA Corporation NV11 [GeForce2 MX/MX 400] [10de:0110]"; the -n form has no name.
  size_t from = text.find(": ", at + slot.size());
  size_t id_at = lower.find(id, at + slot.size());
  // The name lies between the first ": " after the slot and the id. In "01:00.0 0300: 10de:0110"
  // the two meet, which passes this test and gives an empty name.
  if (from == std::string::npos || id_at == std::string::npos || from + 2 > id_at)
    return "";
  std::string name = trimmed(std::string_view(text).substr(from + 2, id_at - from - 2));
  // The id was searched without its opening bracket, so "NV11 [GeForce2 MX/MX 400] [" remains; the
  // last bracket has to go before short_name can pick "GeForce2 MX/MX 400".
  if (!name.empty() && name.back() == '[')
    name = trimmed(name.substr(0, name.size() - 1));
  return short_name(name);
}

std::vector<std::string> split_lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A file that did not read as its option's kind, read as the other's: when
// it is that, the error says which option was meant.
sim::Error wrong_option(const sim::Error& error, const std::string& file, bool given_as_machine)
{
  sim::Result<std::string> text = sim::read_file(file);
  if (!text)
    return error;
  bool other = given_as_machine ? sim::parse_lspci(*text, file).has_value()
                                : sim::parse_machine_toml(*text, file).has_value();
  if (!other)
    return error;
  return sim::Error{given_as_machine ? "this is an lspci listing, not a machine file: give it with --lspci"
                                     : "this is a machine file, not an lspci listing: give it with --machine",
                    file, 0};
}

}  // namespace

// The machine file wins if both are given; with neither, the simulator's default machine is used.
// A failed load goes through wrong_option for a clearer error.
sim::Result<sim::MachineDesc> load_machine(const std::optional<std::string>& machine_file,
                                           const std::optional<std::string>& lspci_file)
{
  if (machine_file) {
    sim::Result<sim::MachineDesc> machine = sim::load_machine_toml_file(*machine_file);
    if (!machine)
      return sim::unexpected(wrong_option(machine.error(), *machine_file, true));
    return machine;
  }
  if (lspci_file) {
    sim::Result<sim::MachineDesc> machine = sim::load_lspci_file(*lspci_file);
    if (!machine)
      return sim::unexpected(wrong_option(machine.error(), *lspci_file, false));
    return machine;
  }
  return sim::default_machine();
}

sim::Result<fs::path> temporary_folder()
{
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) {
    const char* variable = std::getenv("TMPDIR");
    return sim::fail(std::string("cannot use the temporary folder") +
                     (variable ? std::string(" ") + variable + " (TMPDIR)" : std::string()) + ": " +
                     ec.message());
  }
  return folder;
}

// A given folder is returned as it is and not made here; make_boot_volume creates it. Without one,
// each call makes a new folder.
sim::Result<fs::path> boot_folder(const std::optional<std::string>& given)
{
  if (given)
    return fs::path(*given);
  fs::path folder = TRY(temporary_folder());
  // mkdtemp replaces the six X in place, so pattern needs its own writable buffer and holds the
  // real name afterwards.
  std::string pattern = (folder / "zelk-host-boot-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return sim::fail("cannot make a boot folder in " + folder.string() + ": " + std::strerror(errno));
  return fs::path(pattern);
}

// Takes over the parser's own complaints, then makes three passes over known keys, looking at the
// first value of each. Notes are grouped by pass, not by line, and one key can get several.
std::vector<sim::Error> settings_notes(const std::string& file, const std::string& text)
{
  const sim::DriverSettings settings = sim::DriverSettings::parse(text);
  std::vector<sim::Error> notes;
  for (const sim::DriverSettingsDiagnostic& d : settings.diagnostics())
    notes.push_back({d.message, file, static_cast<int>(d.line)});

  // A quote left open takes the lines after it into the value.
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

  // The driver takes a text of 1 to 254 characters and keeps its default otherwise.
  for (const char* key : kTextKeys) {
    const sim::DriverParameter* p = settings.find(key);
    if (p == nullptr || p->values.empty())
      continue;
    size_t length = std::strlen(p->values.front().c_str());  // the driver sees the text up to a NUL
    if (length > kLongestText)
      notes.push_back({std::string("the value of ") + key + " is " + std::to_string(length) +
                           " characters long: the driver takes at most " + std::to_string(kLongestText) +
                           " and keeps its default",
                       file, static_cast<int>(p->line)});
  }

  // strtoul in base 0, taken only when it reads the whole value.
  for (const char* key : kNumberKeys) {
    const sim::DriverParameter* p = settings.find(key);
    if (p == nullptr || p->values.empty())
      continue;
    const char* value = p->values.front().c_str();
    char* end = nullptr;
    // strtoul sets errno only on failure, so a value left by an earlier call would look like this
    // one's.
    errno = 0;
    // Base 0 takes 0x10 as 16 and 010 as 8. For "12abc" end stops at the a, so the value was not
    // read whole and is noted; an empty value ends at once and gets no note.
    unsigned long number = std::strtoul(value, &end, 0);
    if (*end != '\0')
      notes.push_back(
          {std::string(key) + " " + value + " is not a number as the driver reads one: it keeps 0", file,
           static_cast<int>(p->line)});
    else if (errno == ERANGE)
      notes.push_back({std::string(key) + " " + value + " does not fit in 32 bits: the driver stores " +
                           std::to_string(static_cast<uint32_t>(number)) + ", what strtoul gives",
                       file, static_cast<int>(p->line)});
  }
  return notes;
}

std::string device_label(const DeviceAnswer& answer)
{
  std::string label = sim::format_slot(answer.device.slot);
  if (!answer.name.empty())
    label += " " + answer.name;
  return label + " [" + sim::hex(answer.device.vendor_id, 4) + ":" + sim::hex(answer.device.device_id, 4) +
         "]";
}

// device_of and display_answers compare this key with the one key_of_path cuts from a published
// path, so the two must keep the same form.
std::string card_key(const sim::PciDeviceDesc& device)
{
  return sim::card_key(device.vendor_id, device.device_id, device.slot.bus, device.slot.device,
                       device.slot.function);
}

// "graphics/10DE_0110_010000" and "graphics/-10DE_0110_010000" both give "10DE_0110_010000". A
// path without the prefix is taken as the key itself, still less one leading hyphen.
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

// Nothing is booted yet. A machine that does not load or a scratch folder that cannot be made is
// an error, whereas an unreadable settings file only leaves a note and the driver runs without it.
sim::Result<Session> Session::prepare(const SessionOptions& options)
{
  sim::MachineDesc machine = TRY(load_machine(options.machine_file, options.lspci_file));
  TRY(temporary_folder());
  sim::ScratchFolder folder = TRY(sim::ScratchFolder::create("zelk-host"));
  Session session(std::move(machine), std::move(folder), options.driver);
  // The listing is read again as text because display_answers takes the names from its lines; if
  // that fails, the devices just have no name.
  if (options.lspci_file)
    if (sim::Result<std::string> listing = sim::read_file(*options.lspci_file))
      session.listing_text_ = std::move(*listing);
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
  // Buffered bytes may be written out only at the close, so the stream is tested after it and not
  // before.
  out.close();
  if (!out)
    return sim::fail_at(copy.string(), 0, "cannot write the driver's copy of the settings file");
  session.settings_file_ = *options.settings_file;
  session.settings_notes_ = settings_notes(*options.settings_file, *text);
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
  // Copied, not moved: input_notes still needs machine_.notes afterwards.
  options.machine = machine_;
  options.settings_dir = settings_folder_.path();
  if (boot_volume_)
    options.boot_dir = *boot_volume_;
  kernel_ = TRY(sim::boot(std::move(options)));
  // Built on the kernel, so it comes second; the driver steps below go through devices_ and need
  // boot to have succeeded.
  devices_ = std::make_unique<sim::DeviceManager>(*kernel_);
  return {};
}

sim::Status Session::load_driver() { return devices_->load(driver_); }

status_t Session::init_hardware()
{
  status_t status = devices_->init_hardware();
  init_hardware_refused_ = status != B_OK;
  return status;
}

status_t Session::init_driver()
{
  // Calls traced before this point, such as those of init_hardware, do not count as enumeration.
  size_t start = kernel_->trace().calls().size();
  status_t status = devices_->init_driver();
  // The PCI indices the driver read with success while it enumerated.
  std::vector<sim::KernelCall> calls = kernel_->trace().calls();
  // Makes the set exist even if no index was read: an empty set means init_driver ran and read
  // none, no set means that it did not run.
  indices_read_.emplace();
  for (size_t i = start; i < calls.size(); i++)
    if (calls[i].name == "pci.get_nth_pci_info" && calls[i].result == B_OK && !calls[i].numbers.empty())
      indices_read_->insert(calls[i].numbers[0]);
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

// Tells why a device has no node. If init_driver did not run, a refusal by init_hardware counts as
// not supported. If the driver read the device's index and still published nothing for it, that is
// not supported too. For an index that was not read, kMaxCards published nodes mean the driver was
// full; with fewer, the device was never looked at.
std::string Session::reason_passed_over(size_t bus_index, size_t published_count)
{
  if (!indices_read_)
    return init_hardware_refused_ ? kNotSupported : kNeverRead;
  if (indices_read_->count(static_cast<int64_t>(bus_index)))
    return kNotSupported;
  return published_count >= kMaxCards ? kPastEighthCard : kNeverRead;
}

std::vector<DeviceAnswer> Session::display_answers(const std::vector<std::string>& published)
{
  std::vector<std::string> lines = listing_text_ ? split_lines(*listing_text_) : std::vector<std::string>();
  std::map<std::string, const std::string*> by_key;
  for (const std::string& path : published)
    by_key[key_of_path(path)] = &path;
  std::vector<DeviceAnswer> answers;
  sim::PciBus& bus = kernel_->pci();
  // i is also compared with the indices the driver passed to get_nth_pci_info, so devices that are
  // not displays are skipped but still counted.
  for (size_t i = 0; i < bus.count(); i++) {
    const sim::PciDeviceDesc& device = bus.nth(i)->description();
    if (!is_display(device))
      continue;
    DeviceAnswer answer;
    answer.device = device;
    answer.name = listed_name(lines, device);
    if (auto found = by_key.find(card_key(device)); found != by_key.end()) {
      answer.path = *found->second;
      answer.primary = is_primary_path(*found->second);
    } else {
      answer.reason = reason_passed_over(i, published.size());
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::vector<Note> Session::input_notes() const
{
  std::vector<Note> notes;
  for (const sim::Error& note : machine_.notes)
    notes.push_back({kListingNote, note});
  for (const sim::Error& note : settings_notes_)
    notes.push_back({kSettingsNote, note});
  return notes;
}

// Replays the kernel's trace in order, following each dump from its open through its writes to its
// close. Only the first problem of a dump is kept, and a dump that was never opened gets no note.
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
        // The closing quote is part of the comparison, so a longer file name with the same start
        // does not match.
        if (call.args.rfind("\"" + dumps[i] + "\"", 0) != 0)
          continue;
        if (call.result >= 0)
          open_dumps[call.result] = i;
        else if (!notes[i])
          notes[i] = "cannot be written: the driver's open answered " +
                     sim::status_name(static_cast<status_t>(call.result));
      }
    } else if (call.name == "write" && call.numbers.size() == 2) {
      // numbers holds the descriptor and the length asked for. Writes to descriptors that are not
      // a dump's are passed over.
      auto dump = open_dumps.find(call.numbers[0]);
      if (dump == open_dumps.end() || notes[dump->second])
        continue;
      // A negative result is an error status; a smaller count than asked for is a short write,
      // such as 4096 taken of 65536.
      if (call.result < 0)
        notes[dump->second] =
            "is incomplete: a write answered " + sim::status_name(static_cast<status_t>(call.result));
      else if (call.result < call.numbers[1])
        notes[dump->second] = "is incomplete: a write of " + std::to_string(call.numbers[1]) +
                              " bytes took " + std::to_string(call.result);
    } else if (call.name == "close" && !call.numbers.empty()) {
      // Descriptor numbers can be used again after a close; left in the map, this one would charge
      // another file's writes to the dump.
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
