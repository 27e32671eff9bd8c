// Machine files: a TOML document naming the PCI functions of a machine, as
// docs/machines.md describes. Every value is checked where it is read, so an
// error points at the line that holds it.
//
// toml++ 3.3 has two faults on damaged text, kept away from it here: an
// assertion in its key parser that fires on "[{" (which its parser then
// reports as the error it is, as builds without assert() show), and a
// whitespace lookup that falls into an unreachable branch for most non-ASCII
// characters from U+00A1 on. The assertion is compiled out, and text holding
// a character that lookup cannot answer for is refused at its line before
// toml++ sees it.
#define TOML_EXCEPTIONS 0
// The macro drops its argument unevaluated. Both defines have to stand ahead of the include, since
// toml++ reads its configuration macros while its header is being processed.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "sim/machine/machine.h"
#include "sim/machine/rules.h"
#include "sim/util/text.h"

namespace sim {
namespace {

// Whether toml++'s non-ASCII whitespace lookup has an answer for c, rather
// than reaching its unreachable branch.
bool toml_whitespace_lookup_answers(char32_t c)
{
  // Characters outside U+00A0..U+FEFF don't enter the block arithmetic below. This also keeps the
  // subtraction from wrapping and the block number at 63 or less, so the 64-bit shift stays
  // defined.
  if (c < 0xA0 || c > 0xFEFF)
    return true;
  // The range is cut into blocks of 0x3FA (1018) characters. U+4E2D, for example, gives (20013 -
  // 160) / 1018 = 19, and bit 19 of the mask is set, so it is answered for.
  const uint64_t child = (static_cast<uint64_t>(c) - 0xA0) / 0x3FA;
  if ((uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull)
    return true;
  // Blocks 0, 11 and 63 are clear in the mask and have an answer for just one character each:
  // these three, in that order. U+00E9 falls in block 0 without being U+00A0, so the result for it
  // is false.
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF)
    return true;
  // Blocks 5 and 7 are clear in the mask too, but are answered for as a whole.
  return child == 5 || child == 7;
}

// The first well-formed UTF-8 character of text the lookup cannot answer
// for, with its line; malformed UTF-8 is left to toml++, which refuses it.
std::optional<std::pair<char32_t, unsigned>> unreadable_character(std::string_view text)
{
  unsigned line = 1;
  for (size_t i = 0; i < text.size(); i++) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n')
      line++;
    // An ASCII byte is a whole character and needs no lookup. Newlines are counted above this
    // test, because they are ASCII and would otherwise be skipped.
    if (byte < 0x80)
      continue;
    // The lead byte tells the length of the sequence. A continuation byte (0x80..0xBF) standing
    // where a lead byte should be gets 0 and is stepped over, as is a sequence cut off by the end
    // of the text.
    size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size())
      continue;
    // The shifted mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for
    // three, 0x07 for four. For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = U+00E9.
    char32_t c = byte & (0x7F >> length);
    bool well_formed = true;
    for (size_t k = 1; k < length; k++) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      well_formed &= (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Just the lead byte is skipped here, so a newline inside the broken sequence is still visited
    // and counted.
    if (!well_formed)
      continue;
    if (!toml_whitespace_lookup_answers(c))
      return std::pair{c, line};
    // The loop's own i++ supplies the last step. The bytes jumped over are continuation bytes, so
    // no newline is missed.
    i += length - 1;
  }
  return std::nullopt;
}

// "vvvv:dddd", four hex digits each side.
std::optional<std::pair<uint16_t, uint16_t>> parse_id_pair(std::string_view text)
{
  // The exact length is what makes the two substr calls valid and rules out shortened ids:
  // "10de:110" has eight characters and is refused.
  if (text.size() != 9 || text[4] != ':')
    return std::nullopt;
  auto vendor = parse_hex<uint16_t>(text.substr(0, 4));
  auto device = parse_hex<uint16_t>(text.substr(5, 4));
  if (!vendor || !device)
    return std::nullopt;
  return std::pair{*vendor, *device};
}

// A config offset as a key: "0x7c" or "124".
std::optional<unsigned> parse_offset(std::string_view text)
{
  int base = 10;
  // Requiring more than two characters leaves a bare "0x" in base 10, where parsing stops at the x
  // and the final test refuses it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // At most four digits are taken after the prefix, so the value cannot overflow. Whether the
  // offset is one a device may use is left to check_config_offset().
  if (text.empty() || text.size() > 4)
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The number must reach to the end of the key; "7c" without a prefix stops at the c and is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The sizes a ROM image file may have: those of a ROM.
constexpr uint64_t kMinRomImage = 2048;
// Both limits equal those region_limits() gives for a ROM. The upper one is a power of two, so
// rounding an accepted image size up cannot exceed it.
constexpr uint64_t kMaxRomImage = 16u << 20;

// Reads one document into out_, device by device, stopping at the first error. Values are checked
// by the functions of rules.h, whose complaints carry no location, and this class adds the file
// and line. Use an instance for one read() call: the result is moved out of it, and slots_ keeps
// the slots claimed.
class MachineFileReader {
 public:
  explicit MachineFileReader(const std::string& file_name) : file_(file_name) {}

  Result<MachineDesc> read(std::string_view text)
  {
    // Each device is read before the machine is finished, since choosing free addresses and
    // finding overlaps needs the regions of them all.
    TRY(read_document(text));
    TRY(finish_machine(out_));
    return std::move(out_);
  }

 private:
  // --- reporting

  unexpected<Error> fail(const toml::source_region& where, const std::string& what) const
  {
    return fail_at(file_, static_cast<int>(where.begin.line), what);
  }
  unexpected<Error> fail(const toml::node& where, const std::string& what) const
  {
    return fail(where.source(), what);
  }
  // A rule's complaint, at the line of the value it is about.
  Status at_line(Status status, const toml::node& where) const
  {
    // Just the text of the rule's error is kept; fail() puts the file and the node's line to it.
    if (!status)
      return fail(where, status.error().what);
    return {};
  }

  std::string origin(const toml::node& node) const
  {
    return file_ + ":" + std::to_string(node.source().begin.line);
  }

  // Refuses the first key, in file order, that is not one of `known`.
  Status only_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                   const std::string& where) const
  {
    // A toml::table iterates in key order, not file order, so the whole table is searched for the
    // unknown key with the lowest line. Of two on the same line, the one iterated first is kept.
    const toml::key* first = nullptr;
    for (const auto& [key, value] : table) {
      if (std::find(known.begin(), known.end(), key.str()) != known.end())
        continue;
      if (!first || key.source().begin.line < first->source().begin.line)
        first = &key;
    }
    if (!first)
      return {};
    std::string list;
    for (std::string_view k : known)
      list += (list.empty() ? "" : ", ") + std::string(k);
    return fail(first->source(),
                "unknown key '" + std::string(first->str()) + "' in " + where + " (known: " + list + ")");
  }

  // --- typed values

  Result<int64_t> integer(const toml::node& node, const std::string& what, int64_t min, int64_t max) const
  {
    // value<int64_t>() also converts other types where nothing is lost, such as the float 3.0. The
    // is_integer() test is what refuses those.
    auto value = node.value<int64_t>();
    if (!node.is_integer() || !value)
      return fail(node, what + " must be an integer");
    if (*value < min || *value > max) {
      // Values whose upper limit is above 255 are shown in hex, the others in decimal: irq = 300
      // is reported as "300 is out of range (0..255)". A negative value is printed in decimal in
      // either case, because the cast to unsigned would show it as a huge number.
      auto show = [&](int64_t v) { return max > 255 ? hex0x(static_cast<uint64_t>(v)) : std::to_string(v); };
      return fail(node, what + " " + (*value < 0 ? std::to_string(*value) : show(*value)) +
                            " is out of range (" + show(min) + ".." + show(max) + ")");
    }
    return *value;
  }

  Result<std::string> string(const toml::node& node, const std::string& what) const
  {
    if (!node.is_string())
      return fail(node, what + " must be a string");
    return *node.value<std::string>();
  }

  Result<bool> boolean(const toml::node& node, const std::string& what) const
  {
    if (!node.is_boolean())
      return fail(node, what + " must be true or false");
    return *node.value<bool>();
  }

  // An integer byte count or a string such as "64K".
  Result<uint64_t> size(const toml::node& node, const std::string& what) const
  {
    // A size given as a string is returned without a range check, and an integer may be as large
    // as 4G. Callers therefore pass the result to check_region_size() before narrowing it to 32
    // bits.
    if (node.is_string()) {
      std::string text = *node.value<std::string>();
      auto parsed = parse_size(text);
      if (!parsed)
        return fail(node, what + " \"" + text + "\" is not a size (e.g. 4096, \"64K\", \"16M\", \"1G\")");
      return *parsed;
    }
    if (!node.is_integer())
      return fail(node, what + " must be an integer or a string such as \"16M\"");
    return static_cast<uint64_t>(TRY(integer(node, what, 1, int64_t{1} << 32)));
  }

  // --- the document

  Status read_document(std::string_view text)
  {
    // This has to come before toml::parse(), which must not meet such a character, even inside a
    // comment or a string.
    if (auto bad = unreadable_character(text)) {
      return fail_at(file_, static_cast<int>(bad->second),
                     "character U+" + hex_upper(bad->first, 4) +
                         " cannot be read in a machine file (keep machine files to ASCII)");
    }
    toml::parse_result parsed = toml::parse(text, std::string_view(file_));
    if (!parsed)
      return fail(parsed.error().source(), std::string(parsed.error().description()));
    const toml::table& root = parsed.table();
    TRY(only_keys(root, {"name", "agp_module", "device"}, "the machine"));

    // The default name is the file name without directory and extension: "boxes/dual.toml" gives
    // "dual". A 'name' key replaces it.
    out_.name = std::filesystem::path(file_).stem().string();
    if (const toml::node* name = root.get("name"))
      out_.name = TRY(string(*name, "'name'"));
    if (const toml::node* agp = root.get("agp_module"))
      out_.agp_module = TRY(boolean(*agp, "'agp_module'"));

    const toml::node* devices = root.get("device");
    if (!devices)
      return {};  // a machine without cards is a valid machine
    const toml::array* list = devices->as_array();
    // A single [device] table fails here too. Past this test each element is known to be a table,
    // which the dereference in the loop depends on.
    if (!list || !list->is_array_of_tables())
      return fail(*devices, "'device' must be an array of tables: write each as [[device]]");
    for (const toml::node& device : *list)
      TRY(read_device(*device.as_table()));
    return {};
  }

  // The order of the steps matters: the vendor id decides the default class, vendor and class
  // together decide whether this is a display card, and that decides which defaults apply to the
  // interrupt, BARs, ROM and refresh rates. The device is built in a local and joins out_ as the
  // last step.
  Status read_device(const toml::table& t)
  {
    TRY(only_keys(t,
                  {"slot", "id", "revision", "class", "subsystem", "irq", "pin", "bars", "rom", "refresh",
                   "config", "boot_vga", "bridge_control", "secondary_bus"},
                  "a device"));
    PciDeviceDesc d;
    // Set before the slot is claimed, because the registry stores the origin to name this device
    // if a later one wants the same slot.
    d.origin = origin(t);

    const toml::node* slot = t.get("slot");
    if (!slot)
      return fail(t, "device has no 'slot' (e.g. slot = \"01:00.0\")");
    std::string text = TRY(string(*slot, "'slot'"));
    auto parsed_slot = parse_slot(text);
    if (!parsed_slot)
      return fail(*slot, "bad slot \"" + text +
                             "\": expected \"BB:DD.F\" in hex (device up to 1f, "
                             "function up to 7), optionally after the domain \"0000:\"");
    d.slot = *parsed_slot;
    // A duplicate is reported at the later device's 'slot' line, with the earlier device named in
    // the message.
    TRY(at_line(slots_.claim(d), *slot));

    const toml::node* id = t.get("id");
    if (!id)
      return fail(t, "device has no 'id' (e.g. id = \"10de:0110\")");
    text = TRY(string(*id, "'id'"));
    auto ids = parse_id_pair(text);
    if (!ids)
      return fail(*id, "bad id \"" + text +
                           "\": expected \"vendor:device\", four hex digits each, e.g. \"10de:0110\"");
    if (ids->first == 0xffff || ids->first == 0)
      return fail(*id, "vendor id " + hex0x(ids->first) + " is what an empty slot reads, not a vendor");
    d.vendor_id = ids->first;
    d.device_id = ids->second;

    if (const toml::node* n = t.get("revision"))
      d.revision = static_cast<uint8_t>(TRY(integer(*n, "'revision'", 0, 0xff)));
    // Needs vendor_id to be set already. An explicit 'class' overrides it, and can thereby make a
    // card of a display vendor something other than a display card.
    d.class_code = default_class_code(d.vendor_id);
    if (const toml::node* n = t.get("class"))
      d.class_code = static_cast<uint32_t>(TRY(integer(*n, "'class'", 0, 0xffffff)));
    if (const toml::node* n = t.get("subsystem")) {
      text = TRY(string(*n, "'subsystem'"));
      auto sub = parse_id_pair(text);
      if (!sub)
        return fail(*n, "bad subsystem \"" + text + "\": expected \"vendor:device\", four hex digits each");
      d.subsystem_vendor_id = sub->first;
      d.subsystem_id = sub->second;
    }
    // Vendor and class are final from here on, so the answer holds for the rest of the function.
    const bool display = is_display_card(d);
    TRY(read_interrupt(t, display, d));

    // A 'bars' key turns the defaults off even when it lists nothing: bars = [] gives a display
    // card with no BARs. The same goes for 'rom', where false means no ROM.
    if (const toml::node* n = t.get("bars"))
      TRY(read_bars(*n, d));
    else if (display)
      give_default_bars(d);
    if (const toml::node* n = t.get("rom"))
      TRY(read_rom(*n, d));
    else if (display)
      give_default_rom(d);

    if (const toml::node* n = t.get("refresh")) {
      if (!display)
        return fail(*n, "'refresh' is for display cards only (class 0x03xxxx of a display vendor)");
      TRY(read_refresh(*n, d));
    } else if (display) {
      d.head_refresh_hz = {kDefaultRefreshHz};
    }
    if (const toml::node* n = t.get("config"))
      TRY(read_config(*n, d));
    // Tests the class alone, not is_display_card(), so a display device of another vendor can be
    // the boot card.
    if (const toml::node* n = t.get("boot_vga")) {
      d.boot_vga = TRY(boolean(*n, "'boot_vga'"));
      if (d.boot_vga && (d.class_code >> 16) != 0x03)
        return fail(*n, "'boot_vga' is for display devices only (class 0x03xxxx)");
      // Looks at earlier devices only, as this one is not in the list yet. Writing boot_vga =
      // false on several devices is no conflict.
      for (const PciDeviceDesc& other : out_.devices)
        if (other.boot_vga && d.boot_vga)
          return fail(*n, "the device at " + other.origin + " is the boot VGA card already");
    }

    // Both keys are tested against the class before either value is read, so a key on the wrong
    // kind of device is reported as such even if its value is bad as well.
    for (const char* key : {"bridge_control", "secondary_bus"}) {
      if (const toml::node* n = t.get(key); n && !is_pci_bridge(d))
        return fail(*n, std::string("'") + key + "' is for PCI-to-PCI bridges only (class 0x0604xx)");
    }
    if (const toml::node* n = t.get("bridge_control"))
      d.bridge_control = static_cast<uint16_t>(TRY(integer(*n, "'bridge_control'", 0, kBridgeControlBits)));
    if (const toml::node* n = t.get("secondary_bus")) {
      d.secondary_bus = static_cast<uint8_t>(TRY(integer(*n, "'secondary_bus'", 1, 0xff)));
      // Buses are numbered upwards going away from the root: a bridge on bus 1 may lead to bus 2,
      // but not to bus 1 or 0.
      if (*d.secondary_bus <= d.slot.bus)
        return fail(*n, "'secondary_bus' must lie above the bridge's own bus " + hex0x(d.slot.bus));
    }

    out_.devices.push_back(std::move(d));
    return {};
  }

  Status read_interrupt(const toml::table& t, bool display, PciDeviceDesc& d) const
  {
    const toml::node* irq = t.get("irq");
    const toml::node* pin = t.get("pin");
    if (pin)
      d.interrupt_pin = static_cast<uint8_t>(TRY(integer(*pin, "'pin'", 0, 4)));
    if (irq) {
      d.interrupt_line = static_cast<uint8_t>(TRY(integer(*irq, "'irq'", 0, 255)));
      if (!pin)
        d.interrupt_pin = 1;
      else if (d.interrupt_pin == 0)
        return fail(*pin, "'irq' is given but 'pin' is 0: a device without an interrupt pin has no IRQ");
    } else if (pin) {
      d.interrupt_line = d.interrupt_pin != 0 ? kUnroutedInterruptLine : 0;
    } else if (display) {
      d.interrupt_line = kDefaultInterruptLine;
      d.interrupt_pin = 1;
    }
    return {};
  }

  Status read_bars(const toml::node& node, PciDeviceDesc& d) const
  {
    const toml::array* bars = node.as_array();
    if (!bars)
      return fail(node, "'bars' must be an array of tables, BAR0 first");
    // Checked before the loop, which uses the position in the list as an index into d.bars.
    if (bars->size() > d.bars.size())
      return fail(node, std::to_string(bars->size()) + " BARs given; a device has at most 6");
    // The position is the BAR number, so an empty table serves as a placeholder: [{}, { size =
    // "16M" }] describes BAR1 and leaves BAR0 unused.
    for (size_t i = 0; i < bars->size(); ++i) {
      const toml::node& entry = *bars->get(i);
      const std::string name = region_name(i);
      const toml::table* bar = entry.as_table();
      if (!bar)
        return fail(entry, name + " must be a table such as { address = 0xe0000000, size = \"16M\" }");
      if (bar->empty())
        continue;  // {} leaves the BAR unused
      TRY(only_keys(*bar, {"address", "size", "prefetchable", "io"}, name));
      BarDesc& b = d.bars[i];
      // 'io' is read first because the prefetchable check, the size limits and the address range
      // all depend on it.
      if (const toml::node* n = bar->get("io"))
        b.io = TRY(boolean(*n, name + " 'io'"));
      if (const toml::node* n = bar->get("prefetchable")) {
        b.prefetchable = TRY(boolean(*n, name + " 'prefetchable'"));
        TRY(at_line(check_bar_type(i, b.io, b.prefetchable), *n));
      }
      const toml::node* size_node = bar->get("size");
      if (!size_node)
        return fail(entry, name + " has no 'size'");
      const RegionKind kind = b.io ? RegionKind::io : RegionKind::memory;
      const uint64_t bytes = TRY(size(*size_node, name + " size"));
      TRY(at_line(check_region_size(i, kind, bytes), *size_node));
      // Fits in 32 bits: the size check has limited it to 2 GiB for memory and 256 for I/O.
      b.size = static_cast<uint32_t>(bytes);
      if (const toml::node* n = bar->get("address"))
        b.address = TRY(address(*n, i, kind, bytes));
    }
    return {};
  }

  // A region's address: non-zero (an omitted one is chosen), aligned, inside its space.
  Result<uint32_t> address(const toml::node& node, size_t index, RegionKind kind, uint64_t bytes) const
  {
    const std::string what = region_name(index) + " address";
    // Zero is let through the range check so that it gets the message below, which tells how to
    // have an address chosen.
    const int64_t value = TRY(integer(node, what, 0, kind == RegionKind::io ? 0xffff : 0xffffffff));
    if (value == 0)
      return fail(node, what + " 0 is no address; leave 'address' out to have one chosen");
    TRY(at_line(check_region_address(index, kind, static_cast<uint64_t>(value), bytes), node));
    return static_cast<uint32_t>(value);
  }

  Status read_rom(const toml::node& node, PciDeviceDesc& d) const
  {
    // true asks for the generated default ROM, also on a device that would not get one by itself;
    // false removes it.
    if (node.is_boolean()) {
      if (*node.value<bool>())
        give_default_rom(d);
      else
        d.rom = {};
      return {};
    }
    const toml::table* rom = node.as_table();
    if (!rom)
      return fail(node, "'rom' must be a table such as { address = 0xe1000000, size = \"64K\" }, or false");
    TRY(only_keys(*rom, {"address", "size", "image"}, "the ROM"));
    // Starts from the default size. An image replaces that with its own rounded size, and an
    // explicit 'size' replaces either.
    d.rom = {0, kDefaultRomSize, {}};
    uint64_t image_size = 0;
    const toml::node* image = rom->get("image");
    if (image) {
      const std::string path = TRY(string(*image, "ROM 'image'"));
      std::filesystem::path resolved(path);
      // A relative path is taken from the directory of the machine file, not from the working
      // directory of the process.
      if (resolved.is_relative())
        resolved = std::filesystem::path(file_).parent_path() / resolved;
      // The error_code form reports a file that cannot be examined as a value instead of throwing.
      // Just the size is determined here; the content is not read.
      std::error_code ec;
      image_size = std::filesystem::file_size(resolved, ec);
      if (ec)
        return fail(*image, "cannot read ROM image " + resolved.string() + ": " + ec.message());
      if (image_size == 0)
        return fail(*image, "ROM image " + resolved.string() + " is empty");
      if (image_size < kMinRomImage || image_size > kMaxRomImage)
        return fail(*image, "ROM image " + resolved.string() + " is " + std::to_string(image_size) +
                                " bytes; a ROM holds " + format_size(kMinRomImage) + " to " +
                                format_size(kMaxRomImage));
      d.rom.image_file = resolved.string();
      // A ROM's size must be a power of two, so the image's is rounded up: 60000 bytes make a
      // 65536-byte ROM, while 65536 stays as it is.
      d.rom.size = static_cast<uint32_t>(std::bit_ceil(image_size));
    }
    if (const toml::node* n = rom->get("size")) {
      const uint64_t bytes = TRY(size(*n, "ROM size"));
      TRY(at_line(check_region_size(kRomRegion, RegionKind::rom, bytes), *n));
      // A size above the image's is accepted, such as 64K for a 32 KiB image.
      if (image && bytes < image_size)
        return fail(*n, "ROM size " + format_size(bytes) + " is smaller than its image (" +
                            std::to_string(image_size) + " bytes)");
      d.rom.size = static_cast<uint32_t>(bytes);
    }
    // Read last because alignment is judged against the final size. With the default 64K,
    // 0xe1008000 is refused, being 0x8000 past a multiple.
    if (const toml::node* n = rom->get("address"))
      d.rom.address = TRY(address(*n, kRomRegion, RegionKind::rom, d.rom.size));
    return {};
  }

  Status read_refresh(const toml::node& node, PciDeviceDesc& d) const
  {
    const toml::array* rates = node.as_array();
    if (!rates || rates->empty())
      return fail(node, "'refresh' must be an array of rates in Hz, one per head, e.g. [60.0, 75.0]");
    for (const toml::node& rate : *rates) {
      auto hz = rate.value<double>();
      // Integers count as numbers, so 60 is accepted as well as 60.0; strings and booleans are
      // not.
      if (!(rate.is_number() && hz))
        return fail(rate, "a refresh rate must be a number of Hz");
      if (Status ok = check_refresh_rate(*hz); !ok)
        return fail(rate, ok.error().what);
      d.head_refresh_hz.push_back(*hz);
    }
    return {};
  }

  Status read_config(const toml::node& node, PciDeviceDesc& d) const
  {
    const toml::table* words = node.as_table();
    if (!words)
      return fail(node, "'config' must be a table of dwords by offset, e.g. { 0x7c = 0x7c0 }");
    // TOML keys are text, so an offset written 0x7c arrives as the string "0x7c" and has to be
    // parsed here.
    for (const auto& [key, word] : *words) {
      auto offset = parse_offset(key.str());
      if (!offset)
        return fail(key.source(),
                    "config offset '" + std::string(key.str()) + "' is not a number such as 0x7c");
      if (auto rule = check_config_offset(*offset); !rule)
        return fail(key.source(), rule.error().what);
      const int64_t value = TRY(integer(word, "config dword at " + hex0x(*offset), 0, 0xffffffff));
      // The narrowing to a byte loses nothing, since check_config_offset() has limited the offset
      // to 0xfc.
      d.config_words[static_cast<uint8_t>(*offset)] = static_cast<uint32_t>(value);
    }
    return {};
  }

  // A reference, not a copy: the caller's string must outlive the reader.
  const std::string& file_;
  MachineDesc out_;
  // The slots claimed so far, with the origin of each holder.
  SlotRegistry slots_;
};

}  // namespace

// A new reader for each call, so no slots or devices carry over from one document to the next.
Result<MachineDesc> parse_machine_toml(std::string_view text, const std::string& file_name)
{
  return MachineFileReader(file_name).read(text);
}

}  // namespace sim
