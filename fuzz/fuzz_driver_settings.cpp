// The driver settings parser on any text, and the lookups zelk.driver makes
// on what it parsed. Besides not crashing, the parse must be faithful: the
// tree written back out in the syntax's most explicit form (every character
// escaped, every word quoted) parses to the same tree without a diagnostic,
// and the two lookups agree with the tree and with each other.

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sim/settings/driver_settings.h"

namespace {

using zelk_fuzz::check;

// The keys zelk.driver reads from zelk.settings.
constexpr std::array<const char*, 15> kDriverKeys = {
    "accelerant", "primary",   "dumprom",   "logmask",   "memory",  "tv_output", "hardcursor", "usebios",
    "switchhead", "force_pci", "unhide_fw", "pgm_panel", "dma_acc", "vga_on_tv", "force_sync"};

// Sentinels no parse can return: the lookups hand back these very pointers.
constexpr char kUnknown[] = "<unknown>";
constexpr char kNoArg[] = "<no-arg>";

// The platform's boolean words, as a driver writer reads them in the
// documentation, compared without regard to case.
enum class Truth { yes, no, neither };

Truth truth_of(std::string_view word)
{
  std::string lower;
  for (char c : word)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"1", "true", "yes", "on", "enable", "enabled"})
    if (lower == w)
      return Truth::yes;
  for (const char* w : {"0", "false", "no", "off", "disable", "disabled"})
    if (lower == w)
      return Truth::no;
  return Truth::neither;
}

// A word that reads back as itself: in double quotes, every character taken
// literally by a backslash except the line feed, which a backslash would
// turn into a line join; it stands bare inside the quotes instead. An
// escaped carriage return is followed by "" (the quote closed and opened
// again) so that a line feed after it cannot make the three a line join.
void write_word(std::string_view word, std::string& out)
{
  out += '"';
  for (char c : word) {
    if (c == '\n') {
      out += c;
    } else if (c == '\r') {
      out += "\\\r\"\"";
    } else {
      out += '\\';
      out += c;
    }
  }
  out += '"';
}

// Blocks are written with an explicit stack: a file may nest deeply.
std::string write_settings(const std::vector<sim::DriverParameter>& top)
{
  struct Level {
    const std::vector<sim::DriverParameter>* parameters;
    size_t next;
  };
  std::string out;
  std::vector<Level> stack{{&top, 0}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.parameters->size()) {
      stack.pop_back();
      if (!stack.empty())
        out += "}\n";
      continue;
    }
    const sim::DriverParameter& p = (*level.parameters)[level.next++];
    write_word(p.name, out);
    for (const std::string& value : p.values) {
      out += ' ';
      write_word(value, out);
    }
    if (p.parameters.empty()) {
      out += '\n';
    } else {
      out += " {\n";
      stack.push_back({&p.parameters, 0});
    }
  }
  return out;
}

void check_lookups(const sim::DriverSettings& settings, const char* key)
{
  const std::string k = key;
  const sim::DriverParameter* found = settings.find(key);
  const char* value = settings.parameter(key, kUnknown, kNoArg);
  if (found == nullptr) {
    check(value == kUnknown, k + ": an absent key must give the unknown value");
  } else if (found->values.empty()) {
    check(value == kNoArg, k + ": a key without a value must give the no-argument value");
  } else {
    // A driver sees the value as C text: up to its first NUL, if it has one.
    check(value != nullptr && std::strcmp(value, found->values.front().c_str()) == 0,
          k + ": parameter() must give the first value");
  }

  // Each of the four choices of defaults shows through exactly where the
  // key is absent, has no value, or has a value that is not a boolean word.
  for (bool unknown : {false, true})
    for (bool no_arg : {false, true}) {
      bool got = settings.boolean_parameter(key, unknown, no_arg);
      bool expected = unknown;
      if (found != nullptr && found->values.empty()) {
        expected = no_arg;
      } else if (found != nullptr) {
        Truth t = truth_of(found->values.front());
        expected = t == Truth::yes ? true : t == Truth::no ? false : unknown;
      }
      check(got == expected, k + ": boolean_parameter() disagrees with the key's first value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const sim::DriverSettings settings = sim::DriverSettings::parse(text);

  unsigned lines = 1;
  for (char c : text)
    lines += c == '\n';
  for (const sim::DriverSettingsDiagnostic& d : settings.diagnostics())
    check(d.line >= 1 && d.line <= lines && !d.message.empty(),
          "a diagnostic must name a line of the text (line " + std::to_string(d.line) + " of " +
              std::to_string(lines) + ") and say what was tolerated");

  for (const char* key : kDriverKeys)
    check_lookups(settings, key);

  const std::string written = write_settings(settings.parameters());
  const sim::DriverSettings again = sim::DriverSettings::parse(written);
  check(again.diagnostics().empty(), "the written-out tree must parse without a diagnostic: " + written);
  check(again.parameters() == settings.parameters(),
        "the written-out tree must parse to the same tree: " + written);
  return 0;
}
