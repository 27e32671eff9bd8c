// lspci listings as users paste them: any of the -n, -nn, -v, -vv, -k and
// -vmm forms, old and new pciutils, with or without the -D domain, quoted,
// numbered or wrapped by the software that carried them. docs/machines.md
// lists what is read and the defaults for what a listing leaves out.
//
// Reading goes in three passes: find the prefix every line carries, rebuild
// the logical lines that wrapping broke, then read each line as a device
// header, a verbose field or a -vmm field of the current device.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <span>

#include "sim/machine/machine.h"
#include "sim/machine/rules.h"
#include "sim/util/text.h"

namespace sim {
namespace {

// ---------------------------------------------------------------------------
// Text

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> hex_value(std::string_view s) { return parse_hex<uint64_t>(s); }

// The run of hex digits at s[pos], exactly `count` long and not part of a longer run.
std::optional<unsigned> hex_exactly(std::string_view s, size_t pos, size_t count)
{
  if (pos + count > s.size() || (pos + count < s.size() && is_hex(s[pos + count])))
    return std::nullopt;
  auto v = hex_value(s.substr(pos, count));
  return v ? std::optional<unsigned>(static_cast<unsigned>(*v)) : std::nullopt;
}

// The value of "[hhhh]" (digits == 4) or "[hhhh:hhhh]" (digits == 9) found
// last (or first) in s.
std::optional<std::string_view> bracketed(std::string_view s, size_t digits, bool last)
{
  std::optional<std::string_view> found;
  for (size_t open = s.find('['); open != std::string_view::npos; open = s.find('[', open + 1)) {
    if (open + digits + 1 >= s.size() || s[open + digits + 1] != ']')
      continue;
    std::string_view inner = s.substr(open + 1, digits);
    bool ok = digits == 4 ? hex_value(inner).has_value()
                          : inner[4] == ':' && hex_value(inner.substr(0, 4)) && hex_value(inner.substr(5, 4));
    if (!ok)
      continue;
    found = inner;
    if (!last)
      break;
  }
  return found;
}

std::optional<std::pair<uint16_t, uint16_t>> id_pair(std::string_view s)
{
  if (s.size() < 9 || s[4] != ':')
    return std::nullopt;
  auto a = hex_exactly(s, 0, 4);
  auto b = hex_exactly(s, 5, 4);
  if (!a || !b)
    return std::nullopt;
  return std::pair{static_cast<uint16_t>(*a), static_cast<uint16_t>(*b)};
}

// The two hex digits after `marker` ("(rev " -> "a1").
std::optional<uint8_t> hex_byte_after(std::string_view s, std::string_view marker)
{
  size_t at = s.find(marker);
  if (at == std::string_view::npos)
    return std::nullopt;
  auto v = hex_exactly(s, at + marker.size(), 2);
  return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}

std::optional<unsigned> decimal_after(std::string_view s, std::string_view marker)
{
  size_t at = s.find(marker);
  if (at == std::string_view::npos)
    return std::nullopt;
  at += marker.size();
  size_t end = at;
  unsigned value = 0;
  while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])) && end - at < 9)
    value = value * 10 + static_cast<unsigned>(s[end++] - '0');
  return end > at ? std::optional<unsigned>(value) : std::nullopt;
}

// The bracketed tags some pciutils versions print before a region or ROM
// line ("[virtual] Expansion ROM at ...", "[disabled] Memory at ..."): read
// off before the line is classified, so that the line is still a field.
struct Tagged {
  std::string_view body;
  bool is_virtual = false;
};

Tagged without_leading_tags(std::string_view s)
{
  Tagged t{s};
  for (;;) {
    if (t.body.size() < 3 || t.body[0] != '[')
      return t;
    size_t close = 1;
    while (close < t.body.size() && std::isalpha(static_cast<unsigned char>(t.body[close])))
      ++close;
    if (close == 1 || close >= t.body.size() || t.body[close] != ']')
      return t;
    if (t.body.substr(1, close - 1) == "virtual")
      t.is_virtual = true;
    t.body = trim(t.body.substr(close + 1));
  }
}

// ---------------------------------------------------------------------------
// Slots

struct SlotAt {
  size_t length = 0;  // 0: no slot here
  unsigned domain = 0;
  PciSlot slot;
};

// "BB:DD.F" or "DDDD:BB:DD.F" starting at text[pos], ending the line or
// followed by white space, and not the tail of something longer (a time).
SlotAt slot_at(std::string_view text, size_t pos)
{
  if (pos > 0 && (is_hex(text[pos - 1]) || text[pos - 1] == ':' || text[pos - 1] == '.'))
    return {};
  for (size_t length : {size_t{12}, size_t{7}}) {
    if (pos + length > text.size())
      continue;
    if (pos + length < text.size() && !is_space(text[pos + length]))
      continue;
    std::string_view s = text.substr(pos, length);
    unsigned domain = 0;
    if (length == 12) {
      if (s[4] != ':' || !hex_value(s.substr(0, 4)))
        continue;
      domain = static_cast<unsigned>(*hex_value(s.substr(0, 4)));
      s.remove_prefix(5);
    }
    if (s[2] != ':' || s[5] != '.')
      continue;
    auto bus = hex_value(s.substr(0, 2)), device = hex_value(s.substr(3, 2));
    if (!bus || !device || *device > 0x1f || s[6] < '0' || s[6] > '7')
      continue;
    return {
        length, domain,
        PciSlot{static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device), static_cast<uint8_t>(s[6] - '0')}};
  }
  return {};
}

// Where the listing proper starts on a line: at a device's slot, or at the
// "Slot:" field that opens a -vmm record. npos when the line has neither.
size_t anchor_of(std::string_view line)
{
  for (size_t pos = 0; pos < line.size(); ++pos) {
    if (line.compare(pos, 5, "Slot:") == 0) {
      size_t value = pos + 5;
      while (value < line.size() && is_space(line[value]))
        ++value;
      if (value > pos + 5 && slot_at(line, value).length)
        return pos;
    }
    if (slot_at(line, pos).length)
      return pos;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// The prefix every line carries: a quote mark ("> ", "| "), or a shape with
// numbers that change from line to line (line numbers, timestamps).

class LinePrefix {
 public:
  static LinePrefix detect(const std::vector<std::string>& lines)
  {
    std::map<std::string, int> literal_count;
    std::map<std::string, int> shape_count;
    int anchored = 0;
    for (const std::string& line : lines) {
      size_t at = anchor_of(line);
      if (at == std::string::npos)
        continue;
      ++anchored;
      std::string prefix = line.substr(0, at);
      ++literal_count[prefix];
      ++shape_count[shape_of(prefix)];
    }
    auto most = [](const std::map<std::string, int>& counts) {
      return std::max_element(counts.begin(), counts.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
    };
    LinePrefix p;
    if (anchored == 0)
      return p;
    // A shape with numbers matches its literal forms too, and the lines
    // between the anchored ones carry other numbers.
    auto shape = most(shape_count);
    if (shape->second == anchored && shape->first.find('#') != std::string::npos)
      p.shape_ = shape->first;
    else
      p.literal_ = most(literal_count)->first;
    return p;
  }

  // The line without its prefix; a line that lacks it is kept whole (a wrap
  // the quoting software did not mark), and a bare quote mark is a blank.
  std::string_view strip(std::string_view line) const
  {
    if (!shape_.empty()) {
      size_t length = match_shape(line);
      return length ? line.substr(length) : line;
    }
    if (literal_.empty())
      return line;
    if (line.substr(0, literal_.size()) == literal_)
      return line.substr(literal_.size());
    std::string_view bare = trim(literal_);
    if (!bare.empty() && trim(line) == bare)
      return {};
    return line;
  }

 private:
  // Digit runs become '#', leading white space (right-aligned numbers) goes.
  static std::string shape_of(std::string_view prefix)
  {
    std::string shape;
    size_t i = 0;
    while (i < prefix.size() && is_space(prefix[i]))
      ++i;
    for (; i < prefix.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(prefix[i]))) {
        if (shape.empty() || shape.back() != '#')
          shape += '#';
      } else {
        shape += prefix[i];
      }
    }
    return shape;
  }

  // The length of the prefix of `line` that has the shape, or 0.
  size_t match_shape(std::string_view line) const
  {
    size_t i = 0;
    while (i < line.size() && is_space(line[i]))
      ++i;
    for (char c : shape_) {
      if (c == '#') {
        size_t start = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
          ++i;
        if (i == start)
          return 0;
      } else {
        if (i >= line.size() || line[i] != c)
          return 0;
        ++i;
      }
    }
    return i;
  }

  std::string literal_;
  std::string shape_;
};

// ---------------------------------------------------------------------------
// Logical lines

enum class Kind { blank, header, vmm_field, field, continuation };

struct Line {
  std::string text;
  int number = 0;  // of its first physical line
  int indent = 0;  // columns of leading white space, a tab counting 8
  Kind kind = Kind::blank;
  // The physical lines joined to it that a wrap had broken off (lspci's own
  // continuations, indented deeper than the line they continue, are not
  // among them).
  std::vector<int> wrapped;
  int physical_lines = 1;
};

constexpr std::string_view kVmmFields[] = {"Slot",    "Class",    "Vendor",    "Device", "SVendor",
                                           "SDevice", "PhySlot",  "Rev",       "ProgIf", "Driver",
                                           "Module",  "NUMANode", "IOMMUGroup"};

// How the verbose fields of one device begin, whatever their indentation.
constexpr std::string_view kVerboseFields[] = {"Subsystem:",
                                               "Flags:",
                                               "Control:",
                                               "Status:",
                                               "Latency:",
                                               "Interrupt:",
                                               "BIST ",
                                               "Region ",
                                               "Memory at ",
                                               "I/O ports at ",
                                               "Expansion ROM at ",
                                               "Capabilities:",
                                               "Kernel driver in use:",
                                               "Kernel modules:",
                                               "Bus:",
                                               "I/O behind bridge:",
                                               "Memory behind bridge:",
                                               "Prefetchable memory behind bridge:",
                                               "Secondary status:",
                                               "BridgeCtl:",
                                               "Physical Slot:",
                                               "NUMA node:",
                                               "IOMMU group:",
                                               "Device tree node:"};

bool starts_with_any(std::string_view s, std::span<const std::string_view> starts)
{
  return std::any_of(starts.begin(), starts.end(), [&](std::string_view p) { return s.starts_with(p); });
}

bool is_vmm_field(std::string_view s)
{
  return std::any_of(std::begin(kVmmFields), std::end(kVmmFields), [&](std::string_view name) {
    return s.size() > name.size() && s.starts_with(name) && s[name.size()] == ':' &&
           (s.size() == name.size() + 1 || is_space(s[name.size() + 1]));
  });
}

// "Some name: value", as the nested lines of a capability and the fields of
// newer pciutils read.
bool looks_like_field(std::string_view s)
{
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])))
    return false;
  for (size_t i = 1; i < s.size() && i < 48; ++i) {
    char c = s[i];
    if (c == ':')
      return i + 1 == s.size() || is_space(s[i + 1]);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '-' && c != '_' && c != '/' &&
        c != '.')
      return false;
  }
  return false;
}

Kind classify(std::string_view s)
{
  std::string_view t = trim(s);
  if (t.empty())
    return Kind::blank;
  if (slot_at(s, 0).length)
    return Kind::header;
  if (is_vmm_field(s))
    return Kind::vmm_field;
  // Only a line that cannot begin a field continues the one above.
  std::string_view body = without_leading_tags(t).body;
  if (starts_with_any(body, kVerboseFields) || looks_like_field(body))
    return Kind::field;
  return Kind::continuation;
}

int indent_of(std::string_view s)
{
  int columns = 0;
  for (char c : s) {
    if (c == ' ')
      ++columns;
    else if (c == '\t')
      columns = (columns / 8 + 1) * 8;
    else
      break;
  }
  return columns;
}

// Web pages carry the listing's spaces as no-break spaces (U+00A0, two
// bytes in UTF-8); each becomes one space, in one pass over the line.
std::string without_no_break_spaces(std::string_view line)
{
  std::string out;
  out.reserve(line.size());
  for (size_t at = 0; at < line.size();) {
    size_t next = line.find("\xc2\xa0", at);
    if (next == std::string_view::npos)
      next = line.size();
    out.append(line.substr(at, next - at));
    if (next == line.size())
      break;
    out += ' ';
    at = next + 2;
  }
  return out;
}

std::vector<Line> logical_lines(std::string_view text)
{
  std::vector<std::string> physical;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r')
      raw.remove_suffix(1);
    physical.push_back(without_no_break_spaces(raw));
    start = end + 1;
  }
  const LinePrefix prefix = LinePrefix::detect(physical);

  std::vector<Line> lines;
  for (size_t i = 0; i < physical.size(); ++i) {
    std::string_view s = prefix.strip(physical[i]);
    Kind kind = classify(s);
    const int number = static_cast<int>(i + 1);
    if (kind == Kind::continuation && !lines.empty() && lines.back().kind != Kind::blank) {
      // The rest of the line above, moved down by a wrap, or a continuation
      // lspci indents under its line; with nothing above it is text around
      // the listing, kept as a line of its own.
      Line& above = lines.back();
      above.text += ' ';
      above.text += trim(s);
      if (indent_of(s) <= above.indent)
        above.wrapped.push_back(number);
      ++above.physical_lines;
      continue;
    }
    lines.push_back({std::string(s), number, indent_of(s), kind, {}});
  }
  return lines;
}

// ---------------------------------------------------------------------------
// What a listing says about one function

// A region or ROM the listing places without saying its size (lspci run
// without root, older pciutils): what the listing does say of it.
struct Unsized {
  uint64_t address = 0;  // 0: unassigned, or the BIOS's shadow copy of a ROM
  bool prefetchable = false;
  int line = 0;
  std::string text;  // "Memory at f0000000", as listed
};

struct Listed {
  PciSlot slot;
  int line = 0;
  std::optional<uint16_t> vendor, device, subsystem_vendor, subsystem;
  std::optional<uint16_t> class_base_sub;  // 0x0300
  std::optional<uint8_t> prog_if, revision;
  std::optional<unsigned> irq;
  int irq_line = 0;
  std::optional<uint8_t> pin;
  std::map<int, BarDesc> bars;
  std::map<int, Unsized> unsized_bars;
  std::optional<RomDesc> rom;
  std::optional<Unsized> unsized_rom;
  std::optional<uint16_t> bridge_control;
  std::optional<uint8_t> secondary_bus;
  bool verbose = false;  // its details are listed, so what they leave out it lacks
  bool has_ids() const { return vendor && device; }
};

// The address token and bracketed flags of a region or ROM line:
// "e0000000 (32-bit, prefetchable) [disabled] [size=16M]".
struct RegionWords {
  std::optional<uint64_t> address;  // nullopt when unassigned or ignored
  bool has_address_token = false;
  std::optional<uint64_t> size;
  std::string size_text;  // what [size=...] holds, read or not
  bool is_virtual = false;
};

RegionWords region_words(std::string_view s)
{
  RegionWords w;
  size_t end = s.find_first_of(" \t");
  std::string_view token = s.substr(0, end);
  if (token == "<unassigned>" || token == "<ignored>") {
    w.has_address_token = true;
  } else if (auto v = hex_value(token)) {
    w.has_address_token = true;
    w.address = v;
  }
  if (size_t at = s.find("[size="); at != std::string_view::npos) {
    size_t close = s.find(']', at);
    if (close != std::string_view::npos) {
      w.size_text = s.substr(at + 6, close - at - 6);
      w.size = parse_size(w.size_text);
    }
  }
  w.is_virtual = s.find("[virtual]") != std::string_view::npos;
  return w;
}

bool is_region(std::string_view s) { return s.starts_with("Memory at ") || s.starts_with("I/O ports at "); }

// A memory or I/O region line, after "Region N: " and any leading tags.
struct RegionLine {
  enum class Outcome { taken, unsized, left_out };
  Outcome outcome = Outcome::left_out;
  bool io = false;
  bool is64 = false;
  BarDesc bar;      // taken: the region; unsized: its address and type
  std::string why;  // left out: why, to follow "<slot> BARn (<line>) "
};

RegionLine region_line(std::string_view s, bool tagged_virtual)
{
  RegionLine r;
  if (s.starts_with("Memory at ")) {
    s.remove_prefix(10);
  } else if (s.starts_with("I/O ports at ")) {
    s.remove_prefix(13);
    r.io = true;
  }
  RegionWords w = region_words(s);
  if (!w.has_address_token) {
    r.why = "is not understood; left out";
    return r;
  }
  if (!r.io) {
    size_t open = s.find('('), close = s.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      r.why = "gives no type; left out";
      return r;
    }
    std::string_view type = s.substr(open + 1, close - open - 1);
    r.is64 = type.find("64-bit") != std::string_view::npos;
    r.bar.prefetchable = type.find("non-prefetchable") == std::string_view::npos &&
                         type.find("prefetchable") != std::string_view::npos;
  }
  // A [virtual] region is one the kernel knows without a BAR behind it (the
  // legacy ports of an IDE controller in compatibility mode); lspci versions
  // print the mark before the region or among its flags.
  if (tagged_virtual || w.is_virtual) {
    r.why = "is [virtual], a range without a base register behind it; left out";
    return r;
  }
  r.bar.io = r.io;
  r.bar.address = static_cast<uint32_t>(w.address.value_or(0));  // 0: placed by finish_machine
  if (w.address && *w.address >= (uint64_t{1} << 32)) {
    r.why = "lies above 4G, out of a 32-bit bus's reach; left out";
    return r;
  }
  if (w.size_text.empty()) {
    r.outcome = RegionLine::Outcome::unsized;
    return r;
  }
  const RegionKind kind = r.io ? RegionKind::io : RegionKind::memory;
  Status sized = w.size ? check_region_size(0, kind, *w.size) : fail("");
  if (!sized) {
    r.why = "has a size, " + std::string(w.size_text) + ", no " + (r.io ? "I/O" : "memory") +
            " BAR can have; left out";
    return r;
  }
  if (w.address && *w.address + *w.size > (uint64_t{1} << 32)) {
    r.why = "ends above 4G, out of a 32-bit bus's reach; left out";
    return r;
  }
  r.bar.size = static_cast<uint32_t>(*w.size);
  r.outcome = RegionLine::Outcome::taken;
  return r;
}

// The bits of a bridge's control register as lspci -vv names them in its
// BridgeCtl: line, each followed by + (set) or -.
constexpr std::pair<std::string_view, unsigned> kBridgeControlBits[] = {
    {"Parity", 0},     {"SERR", 1},       {"NoISA", 2},        {"VGA", 3},
    {"VGA16", 4},      {"MAbort", 5},     {">Reset", 6},       {"FastB2B", 7},
    {"PriDiscTmr", 8}, {"SecDiscTmr", 9}, {"DiscTmrStat", 10}, {"DiscTmrSERREn", 11}};

std::optional<uint16_t> bridge_control_word(std::string_view flags)
{
  std::optional<uint16_t> word;
  while (!flags.empty()) {
    size_t end = flags.find_first_of(" \t");
    std::string_view token = flags.substr(0, end);
    flags = end == std::string_view::npos ? std::string_view() : trim(flags.substr(end));
    if (token.size() < 2 || (token.back() != '+' && token.back() != '-'))
      continue;
    std::string_view name = token.substr(0, token.size() - 1);
    for (const auto& [bit_name, bit] : kBridgeControlBits) {
      if (name != bit_name)
        continue;
      word = static_cast<uint16_t>(word.value_or(0) | (token.back() == '+' ? 1u << bit : 0u));
    }
  }
  return word;
}

std::string_view after_colon(std::string_view s)
{
  size_t colon = s.find(':');
  return colon == std::string_view::npos ? std::string_view() : trim(s.substr(colon + 1));
}

// A -vmm value: a name ending in "[10de]" (-nn), or bare hex ("10de", -n).
std::optional<unsigned> vmm_id(std::string_view value, size_t digits)
{
  if (auto b = bracketed(value, digits, true))
    return static_cast<unsigned>(*hex_value(*b));
  if (value.size() == digits || (value.size() > digits && is_space(value[digits])))
    return hex_exactly(value, 0, digits);
  return std::nullopt;
}

std::string ids_text(uint16_t vendor, uint16_t device) { return hex(vendor, 4) + ":" + hex(device, 4); }

// What follows the slot on the header line of a listing by name: the class
// name and a colon ("VGA compatible controller: nVidia ..."). A slot in
// running text ("the card at 01:00.0 stays dark") has none.
bool names_a_class(std::string_view rest)
{
  // pciutils' class names all begin with a capital ("VGA compatible
  // controller", "Host bridge"): a slot followed by lower-case words is
  // prose that mentions it ("at 01:00.0 and a ...").
  size_t colon = rest.find(": ");
  return colon != std::string_view::npos && colon > 0 && std::isupper(static_cast<unsigned char>(rest[0]));
}

// ---------------------------------------------------------------------------
// The reader

class ListingReader {
 public:
  explicit ListingReader(std::string file_name) : file_(std::move(file_name)) {}

  Result<MachineDesc> read(std::string_view text)
  {
    for (const Line& line : logical_lines(text)) {
      switch (line.kind) {
        case Kind::header:
          TRY(header(line));
          break;
        case Kind::vmm_field:
          TRY(vmm_field(line));
          break;
        case Kind::field:
          field(line);
          break;
        case Kind::continuation:
          outside(line);
          break;
        case Kind::blank:
          break;
      }
      if (line.kind != Kind::blank && !in_outside_run_) {
        flush_outside();
        note_wraps(line);
      }
      in_outside_run_ = false;
    }
    flush_outside();
    TRY(close_current());
    if (order_.empty()) {
      if (!unnamed_.empty())
        return fail_at(file_, 0,
                       "no PCI device found with its ids (the devices are listed by name only; paste lspci "
                       "-nn)");
      return fail_at(file_, 0,
                     "no PCI device found: this is no lspci listing (no line names a device by its slot, "
                     "as \"01:00.0 0300: 10de:0110\" does)");
    }
    for (const auto& [slot, details] : unnamed_) {
      auto it = found_.find(slot);
      if (it == found_.end()) {
        note(details.line, format_slot(slot) + " is listed by name only, without its ids; left out");
        continue;
      }
      Listed merged = details;
      merge(merged, it->second);  // the numeric listing has the last word
      merged.vendor = it->second.vendor;
      merged.device = it->second.device;
      merged.line = it->second.line;
      it->second = std::move(merged);
    }
    MachineDesc out;
    out.name = std::filesystem::path(file_).stem().string();
    for (const PciSlot& slot : order_)
      out.devices.push_back(describe(found_.at(slot), out.devices.size()));
    size_unsized(out);
    std::stable_sort(notes_.begin(), notes_.end(),
                     [](const Error& a, const Error& b) { return a.line < b.line; });
    out.notes = std::move(notes_);
    TRY(finish_machine(out));
    return out;
  }

 private:
  unexpected<Error> fail(int line, const std::string& what) const { return fail_at(file_, line, what); }

  void note(int line, std::string what) { notes_.push_back({std::move(what), file_, line}); }

  void note_wraps(const Line& line)
  {
    for (int wrapped : line.wrapped)
      note(wrapped,
           "joined to line " + std::to_string(line.number) + " as the rest of a line the paste wrapped");
  }

  // Text around the listing (a prompt, a mail's prose): one note for each
  // run of it, however many lines and blank lines it holds.
  void outside(const Line& line)
  {
    in_outside_run_ = true;
    if (outside_lines_ == 0)
      outside_first_ = line.number;
    outside_lines_ += line.physical_lines;
  }

  void flush_outside()
  {
    if (outside_lines_ == 0)
      return;
    note(outside_first_, "text outside the listing passed over (" + std::to_string(outside_lines_) +
                             (outside_lines_ == 1 ? " line)" : " lines)"));
    outside_lines_ = 0;
  }

  // Starts a function at a slot; the same slot listed again (another lspci
  // run pasted below the first) adds to what is known of it.
  Status open(const SlotAt& at, int line)
  {
    TRY(close_current());
    if (at.domain != 0)
      return fail(line, "PCI domain " + hex(at.domain, 4) + " is not simulated; only domain 0000 is");
    current_ = Listed{};
    current_->slot = at.slot;
    current_->line = line;
    base_indent_ = -1;
    next_bar_ = 0;
    return {};
  }

  Status close_current()
  {
    if (!current_)
      return {};
    Listed listed = std::move(*current_);
    current_.reset();
    if (!listed.has_ids()) {
      // Listed by name only: its details join the numeric listing of the
      // same slot, if the paste holds one (old lspci -v beside lspci -n).
      auto [it, added] = unnamed_.try_emplace(listed.slot, listed);
      if (!added)
        merge(it->second, listed);
      return {};
    }
    auto it = found_.find(listed.slot);
    if (it == found_.end()) {
      order_.push_back(listed.slot);
      found_.emplace(listed.slot, std::move(listed));
      return {};
    }
    Listed& known = it->second;
    if (*known.vendor != *listed.vendor || *known.device != *listed.device)
      return fail(listed.line, format_slot(listed.slot) + " is listed again as " +
                                   ids_text(*listed.vendor, *listed.device) + "; line " +
                                   std::to_string(known.line) + " lists it as " +
                                   ids_text(*known.vendor, *known.device));
    merge(known, listed);
    return {};
  }

  // What a later listing of a function says overrides what an earlier one said.
  static void merge(Listed& known, const Listed& listed)
  {
    auto take = [](auto& into, const auto& from) {
      if (from)
        into = from;
    };
    take(known.subsystem_vendor, listed.subsystem_vendor);
    take(known.subsystem, listed.subsystem);
    take(known.class_base_sub, listed.class_base_sub);
    take(known.prog_if, listed.prog_if);
    take(known.revision, listed.revision);
    if (listed.irq) {
      known.irq = listed.irq;
      known.irq_line = listed.irq_line;
    }
    take(known.pin, listed.pin);
    take(known.bridge_control, listed.bridge_control);
    take(known.secondary_bus, listed.secondary_bus);
    for (const auto& [index, bar] : listed.bars) {
      known.bars[index] = bar;
      known.unsized_bars.erase(index);
    }
    for (const auto& [index, unsized] : listed.unsized_bars) {
      known.unsized_bars[index] = unsized;
      known.bars.erase(index);
    }
    if (listed.rom) {
      known.rom = listed.rom;
      known.unsized_rom.reset();
    }
    if (listed.unsized_rom) {
      known.unsized_rom = listed.unsized_rom;
      known.rom.reset();
    }
    known.verbose = known.verbose || listed.verbose;
  }

  // "01:00.0 VGA compatible controller [0300]: NVIDIA ... [10de:0110] (rev a1)",
  // the older -nn form with "[Class 0300]" in its place, and the -n
  // ("0300: 10de:0110") and old ("Class 0300: 10de:0110") forms. A line
  // that is neither these nor a listing by name is running text.
  Status header(const Line& line)
  {
    SlotAt at = slot_at(line.text, 0);
    std::string_view rest = trim(std::string_view(line.text).substr(at.length));
    Listed d;
    std::string_view numeric = rest.starts_with("Class ") ? rest.substr(6) : rest;
    if (auto cls = hex_exactly(numeric, 0, 4); cls && numeric.substr(4, 2) == ": ") {
      if (auto ids = id_pair(numeric.substr(6))) {
        d.class_base_sub = static_cast<uint16_t>(*cls);
        d.vendor = ids->first;
        d.device = ids->second;
      }
    } else if (auto cls = bracketed_class(rest)) {
      if (auto ids = bracketed(rest.substr(cls->second), 9, false)) {
        d.class_base_sub = cls->first;
        d.vendor = static_cast<uint16_t>(*hex_value(ids->substr(0, 4)));
        d.device = static_cast<uint16_t>(*hex_value(ids->substr(5, 4)));
      }
    }
    if (!d.has_ids() && !names_a_class(rest)) {
      outside(line);
      return close_current();
    }
    TRY(open(at, line.number));
    current_->class_base_sub = d.class_base_sub;
    current_->vendor = d.vendor;
    current_->device = d.device;
    current_->revision = hex_byte_after(rest, "(rev ");
    current_->prog_if = hex_byte_after(rest, "(prog-if ");
    return {};
  }

  // The class of a -nn header, "[0300]: " or "[Class 0300]: ", and where
  // the text after it starts.
  static std::optional<std::pair<uint16_t, size_t>> bracketed_class(std::string_view rest)
  {
    size_t colon = rest.find("]: ");
    if (colon == std::string_view::npos || colon < 5)
      return std::nullopt;
    auto cls = parse_hex<uint16_t>(rest.substr(colon - 4, 4));
    if (!cls)
      return std::nullopt;
    std::string_view before = rest.substr(0, colon - 4);
    if (!before.ends_with("[") && !before.ends_with("[Class "))
      return std::nullopt;
    return std::pair{*cls, colon + 3};
  }

  Status vmm_field(const Line& line)
  {
    std::string_view s = line.text;
    std::string_view name = s.substr(0, s.find(':'));
    std::string_view value = after_colon(s);
    if (name == "Slot") {
      SlotAt at = slot_at(value, 0);
      if (at.length)
        return open(at, line.number);
      note(line.number, "a -vmm record whose slot cannot be read; its fields are passed over");
      return close_current();
    }
    if (!current_) {
      outside(line);
      return {};
    }
    Listed& d = *current_;
    auto id = [&](size_t digits) { return vmm_id(value, digits); };
    if (name == "Class") {
      if (auto v = id(4))
        d.class_base_sub = static_cast<uint16_t>(*v);
    } else if (name == "Vendor") {
      if (auto v = id(4))
        d.vendor = static_cast<uint16_t>(*v);
    } else if (name == "Device") {
      if (auto v = id(4))
        d.device = static_cast<uint16_t>(*v);
    } else if (name == "SVendor") {
      if (auto v = id(4))
        d.subsystem_vendor = static_cast<uint16_t>(*v);
    } else if (name == "SDevice") {
      if (auto v = id(4))
        d.subsystem = static_cast<uint16_t>(*v);
    } else if (name == "Rev") {
      if (auto v = hex_exactly(value, 0, 2))
        d.revision = static_cast<uint8_t>(*v);
    } else if (name == "ProgIf") {
      if (auto v = hex_exactly(value, 0, 2))
        d.prog_if = static_cast<uint8_t>(*v);
    }
    return {};
  }

  // The verbose fields: nested lines (a capability's details) sit deeper
  // than the first field of the device and are passed over.
  void field(const Line& line)
  {
    if (!current_) {
      outside(line);
      return;
    }
    if (base_indent_ < 0)
      base_indent_ = line.indent;
    if (line.indent > base_indent_)
      return;
    Listed& d = *current_;
    const Tagged tagged = without_leading_tags(trim(line.text));
    std::string_view s = tagged.body;

    if (s.starts_with("Subsystem:")) {
      std::string_view value = after_colon(s);
      auto pair = id_pair(value);
      if (!pair) {
        if (auto b = bracketed(value, 9, true))
          pair = id_pair(*b);
      }
      if (pair) {
        d.subsystem_vendor = pair->first;
        d.subsystem = pair->second;
      }
    } else if (s.starts_with("Flags:")) {
      d.verbose = true;
      if (!d.irq) {
        d.irq = decimal_after(s, "IRQ ");
        d.irq_line = line.number;
      }
    } else if (s.starts_with("Control:") || s.starts_with("Status:") || s.starts_with("Latency:")) {
      d.verbose = true;
    } else if (s.starts_with("Interrupt:")) {
      d.verbose = true;
      if (size_t at = s.find("pin "); at != std::string_view::npos && at + 4 < s.size()) {
        char pin = s[at + 4];
        if (pin >= 'A' && pin <= 'D')
          d.pin = static_cast<uint8_t>(pin - 'A' + 1);
      }
      if (auto irq = decimal_after(s, "IRQ ")) {
        d.irq = irq;
        d.irq_line = line.number;
      }
    } else if (s.starts_with("Bus:")) {
      // "Bus: primary=00, secondary=01, subordinate=01, sec-latency=64"
      if (size_t at = s.find("secondary="); at != std::string_view::npos)
        if (auto bus = parse_hex<uint8_t>(s.substr(at + 10, 2)); bus && s.size() >= at + 12)
          d.secondary_bus = bus;
    } else if (s.starts_with("BridgeCtl:")) {
      if (auto word = bridge_control_word(after_colon(s)))
        d.bridge_control = word;
    } else if (s.starts_with("Expansion ROM at ")) {
      d.verbose = true;
      rom_field(d, s, tagged.is_virtual, line.number);
    } else {
      int index = next_bar_;
      std::string_view region = s;
      if (s.starts_with("Region ")) {
        auto n = decimal_after(s, "Region ");
        size_t colon = s.find(": ");
        if (!n || colon == std::string_view::npos)
          return;
        index = static_cast<int>(*n);
        // "Region 0: [virtual] Memory at ..."
        const Tagged inner = without_leading_tags(trim(s.substr(colon + 2)));
        region = inner.body;
        if (inner.is_virtual)
          return region_field(d, index, region, true, line.number);
      }
      if (is_region(region))
        region_field(d, index, region, tagged.is_virtual, line.number);
    }
  }

  void region_field(Listed& d, int index, std::string_view text, bool tagged_virtual, int number)
  {
    RegionLine r = region_line(text, tagged_virtual);
    d.verbose = true;
    next_bar_ = index + (r.is64 ? 2 : 1);
    const std::string name =
        format_slot(d.slot) + " " + region_name(static_cast<size_t>(index >= 0 ? index : 0));
    const std::string listed(trim(text.substr(0, text.find_first_of("(["))));
    if (index < 0 || index >= static_cast<int>(kBarRegions)) {
      note(number, format_slot(d.slot) + " region " + std::to_string(index) +
                       " is past the six base registers; left out");
      return;
    }
    switch (r.outcome) {
      case RegionLine::Outcome::taken:
        if (r.bar.address == 0)
          note(number, name + " (" + listed + ") has no address: placed as regions without one are");
        d.bars[index] = r.bar;
        d.unsized_bars.erase(index);
        break;
      case RegionLine::Outcome::unsized:
        if (r.io) {
          note(number, name + " (" + listed + ") has no size; left out");
          break;
        }
        d.unsized_bars[index] = {r.bar.address, r.bar.prefetchable, number, listed};
        d.bars.erase(index);
        break;
      case RegionLine::Outcome::left_out:
        note(number, name + " (" + listed + ") " + r.why);
        break;
    }
  }

  // "Expansion ROM at e1000000 [disabled] [size=64K]". A [virtual] ROM is
  // the BIOS's shadow copy at 0xC0000; the ROM register itself was left
  // unassigned, so it is placed as a ROM without an address is.
  void rom_field(Listed& d, std::string_view s, bool tagged_virtual, int number)
  {
    const std::string name = format_slot(d.slot) + " expansion ROM";
    RegionWords w = region_words(s.substr(17));
    if (!w.has_address_token) {
      note(number, name + " line is not understood; left out");
      return;
    }
    const bool is_virtual = tagged_virtual || w.is_virtual;
    const uint64_t address = is_virtual ? 0 : w.address.value_or(0);
    if (w.size_text.empty()) {
      d.unsized_rom = Unsized{address, false, number, {}};
      d.rom.reset();
      return;
    }
    if (!w.size || !check_region_size(kRomRegion, RegionKind::rom, *w.size)) {
      note(number, name + " has a size, " + w.size_text + ", no ROM register can decode; left out");
      return;
    }
    if (address + *w.size > (uint64_t{1} << 32)) {
      note(number, name + " ends above 4G, out of a 32-bit bus's reach; left out");
      return;
    }
    if (is_virtual)
      note(number, name + " is [virtual], the BIOS's shadow copy: its register is placed as a ROM without an "
                          "address is");
    else if (address == 0)
      note(number, name + " has no address: placed as regions without one are");
    d.rom = RomDesc{static_cast<uint32_t>(address), static_cast<uint32_t>(*w.size), {}};
    d.unsized_rom.reset();
  }

  // A region the listing placed without a size, to be given the card
  // model's size for it once the whole machine is known.
  struct Guess {
    size_t device;
    size_t index;  // 0..5 a BAR, kRomRegion the ROM
    Unsized listed;
    uint64_t model_size;
    const char* what;  // "register aperture", "framebuffer", "ROM"
  };

  PciDeviceDesc describe(const Listed& l, size_t position)
  {
    PciDeviceDesc d;
    d.slot = l.slot;
    d.origin = file_ + ":" + std::to_string(l.line);
    d.vendor_id = *l.vendor;
    d.device_id = *l.device;
    d.revision = l.revision.value_or(0);
    d.class_code = l.class_base_sub ? (uint32_t{*l.class_base_sub} << 8 | l.prog_if.value_or(0))
                                    : default_class_code(d.vendor_id);
    d.subsystem_vendor_id = l.subsystem_vendor.value_or(0);
    d.subsystem_id = l.subsystem.value_or(0);
    d.bridge_control = l.bridge_control;
    if (is_pci_bridge(d) && l.secondary_bus && *l.secondary_bus > l.slot.bus)
      d.secondary_bus = l.secondary_bus;
    const bool display = is_display_card(d);
    const std::string slot = format_slot(l.slot);

    // Numbers past 255 are message-signalled vectors of newer kernels, which
    // say nothing about the line register.
    std::optional<unsigned> irq = l.irq && *l.irq <= 255 ? l.irq : std::nullopt;
    if (l.irq && !irq)
      note(l.irq_line, slot + " IRQ " + std::to_string(*l.irq) +
                           " is a message-signalled vector, not an interrupt line; the line is left unset");
    if (irq && *irq != 0) {
      d.interrupt_line = static_cast<uint8_t>(*irq);
      d.interrupt_pin = l.pin.value_or(1);
    } else if (l.pin) {
      d.interrupt_line = kUnroutedInterruptLine;
      d.interrupt_pin = *l.pin;
    } else if (!l.verbose && display) {
      d.interrupt_line = kDefaultInterruptLine;
      d.interrupt_pin = 1;
    }

    for (const auto& [index, bar] : l.bars)
      d.bars[static_cast<size_t>(index)] = bar;
    if (l.rom)
      d.rom = *l.rom;
    for (const auto& [index, unsized] : l.unsized_bars) {
      const std::string name = slot + " " + region_name(static_cast<size_t>(index));
      if (display && index == 0)
        guesses_.push_back({position, 0, unsized, kDefaultRegisterSize, "register aperture"});
      else if (display && index == 1)
        guesses_.push_back({position, 1, unsized, kDefaultFramebufferSize, "framebuffer"});
      else
        note(unsized.line, name + " (" + unsized.text + ") has no size" +
                               (display ? " and the card model has none for it" : "") + "; left out");
    }
    if (l.unsized_rom) {
      if (display)
        guesses_.push_back({position, kRomRegion, *l.unsized_rom, kDefaultRomSize, "ROM"});
      else
        note(l.unsized_rom->line, slot + " expansion ROM has no size; left out");
    }
    if (display) {
      if (l.bars.empty() && l.unsized_bars.empty()) {
        give_default_bars(d);
        std::string given = "BAR0 " + format_size(kDefaultRegisterSize) + " registers, BAR1 " +
                            format_size(kDefaultFramebufferSize) + " framebuffer";
        if (!l.rom && !l.unsized_rom) {
          give_default_rom(d);
          given += ", " + format_size(kDefaultRomSize) + " ROM";
        }
        note(l.line,
             slot + " is listed without its regions: given the card model's (" + given +
                 "), placed as regions without an address are" +
                 (l.verbose ? "" : ", and IRQ " + std::to_string(kDefaultInterruptLine) + " on INTA#"));
      }
      d.head_refresh_hz = {kDefaultRefreshHz};
    }
    return d;
  }

  // A region listed at an address without a size gets the card model's
  // size for it, at that address: no more than the address is aligned to,
  // and halved until it overlaps nothing the listing placed. Queries go
  // through the sorted regions, so this stays n log n.
  void size_unsized(MachineDesc& m)
  {
    if (guesses_.empty())
      return;
    struct Taken {
      uint64_t start, end;
      std::string name;
    };
    std::vector<Taken> listed;
    auto taken_name = [&](size_t device, size_t index, uint64_t address, uint64_t size) {
      return format_slot(m.devices[device].slot) + " " + region_name(index) + " (" + format_size(size) +
             " at " + hex0x(address) + ")";
    };
    for (size_t i = 0; i < m.devices.size(); ++i) {
      const PciDeviceDesc& dev = m.devices[i];
      for (size_t b = 0; b < kBarRegions; ++b)
        if (!dev.bars[b].io && dev.bars[b].size && dev.bars[b].address)
          listed.push_back({dev.bars[b].address, uint64_t{dev.bars[b].address} + dev.bars[b].size,
                            taken_name(i, b, dev.bars[b].address, dev.bars[b].size)});
      if (dev.rom.size && dev.rom.address)
        listed.push_back({dev.rom.address, uint64_t{dev.rom.address} + dev.rom.size,
                          taken_name(i, kRomRegion, dev.rom.address, dev.rom.size)});
    }
    std::sort(listed.begin(), listed.end(), [](const Taken& a, const Taken& b) { return a.start < b.start; });
    // reach[i]: which of listed[0..i] ends furthest.
    std::vector<size_t> reach(listed.size());
    for (size_t i = 0; i < listed.size(); ++i)
      reach[i] = i > 0 && listed[reach[i - 1]].end > listed[i].end ? reach[i - 1] : i;
    std::map<uint64_t, Taken> given;  // the guesses placed so far, never overlapping

    auto overlapped = [&](uint64_t start, uint64_t end) -> const Taken* {
      auto first = std::lower_bound(listed.begin(), listed.end(), start,
                                    [](const Taken& t, uint64_t at) { return t.start < at; });
      size_t i = static_cast<size_t>(first - listed.begin());
      if (i > 0 && listed[reach[i - 1]].end > start)
        return &listed[reach[i - 1]];
      if (i < listed.size() && listed[i].start < end)
        return &listed[i];
      auto next = given.lower_bound(start);
      if (next != given.end() && next->second.start < end)
        return &next->second;
      if (next != given.begin() && std::prev(next)->second.end > start)
        return &std::prev(next)->second;
      return nullptr;
    };

    for (const Guess& g : guesses_) {
      PciDeviceDesc& dev = m.devices[g.device];
      const std::string name = format_slot(dev.slot) + " " + region_name(g.index);
      const RegionKind kind = g.index == kRomRegion ? RegionKind::rom : RegionKind::memory;
      const uint64_t min_size = region_limits(kind).min_size;
      const std::string model = "the card model's " + format_size(g.model_size) + " " + g.what;
      const uint64_t address = g.listed.address;
      uint64_t size = g.model_size;
      std::string what;
      if (address == 0) {
        what = " is listed without an address or a size: given " + model +
               ", placed as regions without an address are";
      } else {
        what = " at " + hex0x(address) + " is listed without a size";
        while (size > min_size && (address % size != 0 || address + size > (uint64_t{1} << 32)))
          size /= 2;
        const Taken* hit = overlapped(address, address + size);
        while (size >= min_size && overlapped(address, address + size))
          size /= 2;
        if (address % min_size != 0 || address + min_size > (uint64_t{1} << 32)) {
          note(g.listed.line, name + what + " at an address no " + g.what + " can have; left out");
          continue;
        }
        if (size < min_size) {
          note(g.listed.line, name + what + " and lies inside " + hit->name + "; left out");
          continue;
        }
        if (hit)
          what += ": " + model + " would overlap " + hit->name + "; given " + format_size(size) + " instead";
        else if (size != g.model_size)
          what += ": given " + format_size(size) + ", the most its address allows (" + model + ")";
        else
          what += ": given " + model;
        given.emplace(address, Taken{address, address + size,
                                     name + " (" + format_size(size) + " at " + hex0x(address) + ")"});
      }
      note(g.listed.line, name + what);
      if (g.index == kRomRegion) {
        dev.rom = {static_cast<uint32_t>(address), static_cast<uint32_t>(size), {}};
      } else {
        dev.bars[g.index] = {static_cast<uint32_t>(address), static_cast<uint32_t>(size), false,
                             g.listed.prefetchable};
      }
    }
  }

  std::string file_;
  std::optional<Listed> current_;
  int base_indent_ = -1;
  int next_bar_ = 0;
  std::map<PciSlot, Listed> found_;
  std::vector<PciSlot> order_;  // as first listed
  std::map<PciSlot, Listed> unnamed_;
  std::vector<Guess> guesses_;
  std::vector<Error> notes_;
  int outside_first_ = 0;
  int outside_lines_ = 0;
  bool in_outside_run_ = false;
};

}  // namespace

Result<MachineDesc> parse_lspci(std::string_view text, const std::string& file_name)
{
  return ListingReader(file_name).read(text);
}

}  // namespace sim
