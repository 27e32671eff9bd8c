// Machine descriptions: what the example machines yield, what machine files
// refuse and where, and lspci pastes as they arrive from mail and forums.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the readers that turn a machine file or an lspci listing into a MachineDesc: the devices
// they yield, the values they fill in, the errors they give and the notes they leave about
// repairs. Most tests are tables of rows, run through load_example, parse_machine_toml or
// parse_lspci. A successful result is flattened to one line per device by summary and compared
// with text in the row, while a failure is compared by its message, which begins with the file
// and, where one is known, the line. Files under examples/machines are part of the expectations,
// so an edit there can change results here.
std::string example_path(const std::string& name)
{
  return std::string(ZELK_SOURCE_DIR) + "/examples/machines/" + name;
}

// One device on one line, so that a mismatch shows all of it:
// "10de:0110 rev a1 class 030000 sub 1043:4015 irq 11 pin 1 BAR0 16M@e0000000
//  BAR1 32M@d8000000 pf ROM 64K@e1000000 heads 60,75 cfg 7c=7c0".
std::string summary(const PciDeviceDesc& d)
{
  // Holds one piece at a time, which is appended to s straight away, so 64 characters limit a
  // piece and not the whole line; snprintf would cut a longer piece short.
  char text[64];
  std::snprintf(text, sizeof text, "%04x:%04x rev %02x class %06x", d.vendor_id, d.device_id, d.revision,
                d.class_code);
  std::string s = text;
  // Left out when both halves are 0, so an expected line without "sub" also states that no
  // subsystem was read.
  if (d.subsystem_vendor_id || d.subsystem_id) {
    std::snprintf(text, sizeof text, " sub %04x:%04x", d.subsystem_vendor_id, d.subsystem_id);
    s += text;
  }
  // "no irq" needs both values to be 0. A pin that is not routed to a line still shows, as in "irq
  // 255 pin 2".
  if (d.interrupt_line || d.interrupt_pin) {
    std::snprintf(text, sizeof text, " irq %u pin %u", d.interrupt_line, d.interrupt_pin);
    s += text;
  } else {
    s += " no irq";
  }
  for (size_t i = 0; i < d.bars.size(); ++i) {
    const BarDesc& b = d.bars[i];
    // Skips an unused base register but keeps the numbering: a device with only its second region
    // prints BAR1 and no BAR0. An entry with an address but no size is still printed, so such a
    // leftover would show up as a mismatch.
    if (b.size == 0 && b.address == 0)
      continue;
    std::snprintf(text, sizeof text, " BAR%zu %s@%x%s%s", i, format_size(b.size).c_str(), b.address,
                  b.io ? " io" : "", b.prefetchable ? " pf" : "");
    s += text;
  }
  // Goes by the size alone, so a device without a ROM adds nothing, and an address left on a ROM
  // of size 0 would not be seen here.
  if (d.rom.size != 0) {
    std::snprintf(text, sizeof text, " ROM %s@%x%s", format_size(d.rom.size).c_str(), d.rom.address,
                  d.rom.image_file.empty() ? "" : " image");
    s += text;
  }
  for (size_t i = 0; i < d.head_refresh_hz.size(); ++i) {
    // %g drops trailing zeros, so the rates 60.0 and 75.5 read "60,75.5". The first rate carries
    // the word "heads" and the later ones a comma.
    std::snprintf(text, sizeof text, "%s%g", i == 0 ? " heads " : ",", d.head_refresh_hz[i]);
    s += text;
  }
  for (const auto& [offset, word] : d.config_words) {
    // Offset and value are both in hex without a prefix: word 0x7c0 at offset 0x7c prints "cfg
    // 7c=7c0", and the decimal offset 132 prints as 84.
    std::snprintf(text, sizeof text, " cfg %x=%x", offset, word);
    s += text;
  }
  // Tests whether the value is present, not whether it is nonzero, so a bridge whose control
  // register was read as 0 would still print "bridgectl 0000".
  if (d.bridge_control) {
    std::snprintf(text, sizeof text, " bridgectl %04x", *d.bridge_control);
    s += text;
  }
  return s;
}

const PciDeviceDesc* find_device(const MachineDesc& m, const std::string& slot)
{
  for (const PciDeviceDesc& d : m.devices)
    if (format_slot(d.slot) == slot)
      return &d;
  return nullptr;
}

std::string summary_at(const MachineDesc& m, const std::string& slot)
{
  const PciDeviceDesc* d = find_device(m, slot);
  // A missing device becomes text instead of a null pointer, so the comparison fails with a line
  // that names the slot.
  return d ? summary(*d) : "(no device at " + slot + ")";
}

Result<MachineDesc> load_example(const std::string& name)
{
  const std::string path = example_path(name);
  // The extension chooses the reader: ".toml" goes to the machine file parser and any other name
  // to the lspci reader.
  return name.ends_with(".toml") ? load_machine_toml_file(path) : load_lspci_file(path);
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "lspci-n.txt"
// becomes "lspci_n_txt". Two files that differ in punctuation alone would end up with the same
// name, which GoogleTest refuses.
std::string case_name(std::string name)
{
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

// ---------------------------------------------------------------------------
// The example machines

struct ExpectedDevice {
  // In format_slot's form, since summary_at compares it as text.
  std::string slot;
  std::string summary;
};

struct ExampleCase {
  std::string file;
  // Counts the devices of the whole file, not just those spelled out in the row, so one that is
  // dropped or read twice fails even if no row entry describes it.
  size_t device_count;
  // A selection worth spelling out; the remaining devices are covered by the count alone.
  std::vector<ExpectedDevice> devices;
};

// A display card listed without regions, alone in the machine, gets the
// defaults placed largest first from 0x80000000.
const std::string kDefaultRegions = "BAR0 16M@88000000 BAR1 128M@80000000 pf ROM 64K@89000000 heads 60";

// In lspci-vmmnn.txt two cards come without regions, and the addresses show the placing order.
// Sizes go first: the two 128M framebuffers take 0x80000000 and 0x88000000, the two 16M register
// ranges follow at 0x90000000 and 0x91000000, and the 64K ROMs at 0x92000000 and 0x92010000.
// Between equal sizes the card at 00:0b.0 comes before the one at 01:00.0. Where a listing gives
// addresses they are kept, and just the ROM without a usable one is placed, as 128K at 0x80000000
// in lspci-vvnn.txt.
const ExampleCase kExamples[] = {
    {"lspci-n.txt",
     9,
     {{"00:07.3", "8086:7113 rev 02 class 068000 no irq"},
      {"01:00.0", "10de:0110 rev b2 class 030000 irq 11 pin 1 " + kDefaultRegions}}},
    {"lspci-nn.txt",
     10,
     {{"00:12.0", "1106:3065 rev 74 class 020000 no irq"},
      {"01:00.0", "10de:0181 rev c1 class 030000 irq 11 pin 1 " + kDefaultRegions}}},
    {"lspci-vnn.txt",
     9,
     {{"00:07.1", "8086:7111 rev 01 class 010180 no irq BAR4 16@f000 io"},
      {"00:10.0",
       "10b7:9200 rev 78 class 020000 sub 10b7:1000 irq 11 pin 1 BAR0 128@d400 io BAR1 128@e2000000 "
       "ROM 128K@e2020000"},
      {"00:0e.0", "10de:0110 rev b2 class 030000 sub 107d:2840 irq 10 pin 1 BAR0 16M@e0000000 "
                  "BAR1 128M@c8000000 pf ROM 64K@e1000000 heads 60"},
      {"01:00.0", "10de:0322 rev a1 class 030000 sub 1462:9110 irq 11 pin 1 BAR0 16M@e4000000 "
                  "BAR1 128M@d0000000 pf ROM 128K@e5000000 heads 60"}}},
    {"lspci-vnn-class.txt",
     6,
     {{"00:07.1", "8086:7111 rev 01 class 010180 no irq BAR0 16@f000 io"},
      {"00:07.2", "8086:7112 rev 01 class 0c0300 irq 9 pin 1 BAR0 32@e000 io"},
      {"01:00.0", "10de:0110 rev a1 class 030000 sub 1043:4012 irq 11 pin 1 BAR0 16M@e0000000 "
                  "BAR1 128M@d0000000 pf ROM 64K@e1000000 heads 60"}}},
    {"lspci-vvnn.txt",
     10,
     {{"00:1d.7", "8086:24dd rev 02 class 0c0320 sub 1043:80a6 irq 23 pin 4 BAR0 1K@fbfffc00"},
      {"00:1f.1", "8086:24db rev 02 class 01018a sub 1043:80a6 irq 18 pin 1 BAR0 8@1f0 io BAR2 8@170 io "
                  "BAR4 16@fc00 io BAR5 1K@30000000"},
      {"01:00.0", "10de:0040 rev a1 class 030000 sub 1043:8111 irq 16 pin 1 BAR0 16M@fc000000 "
                  "BAR1 256M@e0000000 pf BAR2 16M@fd000000 ROM 128K@80000000 heads 60"}}},
    {"lspci-nnk.txt",
     16,
     {{"00:00.1", "10de:01eb rev c1 class 050000 sub 1043:80ac no irq"},
      {"01:00.0", "10de:0221 rev a1 class 030000 sub 1682:2125 irq 11 pin 1 " + kDefaultRegions}}},
    {"lspci-vmmnn.txt",
     10,
     {{"00:04.1", "1106:0571 rev 06 class 01018a no irq"},
      {"00:0b.0", "10de:0110 rev b2 class 030000 sub 1043:4015 irq 11 pin 1 BAR0 16M@90000000 "
                  "BAR1 128M@80000000 pf ROM 64K@92000000 heads 60"},
      {"01:00.0", "10de:0322 rev a1 class 030000 sub 1462:9110 irq 11 pin 1 BAR0 16M@91000000 "
                  "BAR1 128M@88000000 pf ROM 64K@92010000 heads 60"}}},
    {"lspci-vmm-n.txt",
     9,
     {{"00:1f.1", "8086:244b rev 01 class 010180 sub 8086:4532 no irq"},
      {"01:00.0", "10de:0181 rev a2 class 030000 sub 1682:1113 irq 11 pin 1 " + kDefaultRegions}}},
    {"lspci-D-nn.txt",
     13,
     {{"02:01.0", "10ec:8139 rev 10 class 020000 no irq"},
      {"01:00.0", "10de:0221 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions}}},
    {"lspci-quoted.txt",
     6,
     {{"00:00.0", "1106:3189 rev 80 class 060000 sub 1043:807f no irq BAR0 64M@e0000000 pf"},
      {"00:01.0", "1106:b198 rev 00 class 060400 no irq"},
      {"00:12.0",
       "1106:3065 rev 74 class 020000 sub 1043:80a1 irq 23 pin 1 BAR0 256@e800 io BAR1 256@e4000000"},
      {"00:0d.0", "10de:0110 rev b2 class 030000 irq 11 pin 1 BAR0 16M@de000000 BAR1 128M@c8000000 pf "
                  "ROM 64K@df000000 heads 60"},
      {"01:00.0", "10de:0322 rev a1 class 030000 sub 1462:9110 irq 10 pin 1 BAR0 16M@dc000000 "
                  "BAR1 128M@d0000000 pf ROM 128K@dd000000 heads 60"}}},
    {"lspci-old.txt",
     8,
     {{"00:07.1", "8086:7111 rev 01 class 010180 no irq BAR0 16@f000 io"},
      {"00:0d.0", "10b7:9200 rev 78 class 020000 irq 10 pin 1 BAR0 128@d400 io BAR1 128@e6000000 "
                  "ROM 128K@80000000"},
      {"01:00.0", "10de:0110 rev a1 class 030000 irq 11 pin 1 BAR0 16M@e4000000 BAR1 128M@d8000000 pf "
                  "ROM 64K@e5ff0000 heads 60"}}},
    {"lspci-v-virtual-rom.txt",
     4,
     {{"00:0f.1", "1106:0571 rev 06 class 01018a sub 1043:808c irq 20 pin 1 BAR4 16@fc00 io"},
      {"01:00.0", "10de:0322 rev a1 class 030000 sub 1462:9110 irq 11 pin 1 BAR0 16M@dc000000 "
                  "BAR1 128M@d0000000 pf ROM 128K@80000000 heads 60"}}},
    {"lspci-vn-partial-sizes.txt",
     6,
     {{"00:07.1", "8086:7111 rev 01 class 010180 no irq"},
      {"00:0b.0", "10de:0322 rev a1 class 030000 sub 1462:9110 irq 10 pin 1 BAR0 16M@f4000000 "
                  "BAR1 64M@f0000000 pf ROM 128K@f5000000 heads 60"},
      {"01:00.0", "10de:0110 rev a1 class 030000 sub 1043:4015 irq 11 pin 1 BAR0 16M@e4000000 "
                  "BAR1 128M@d8000000 pf ROM 64K@e5ff0000 heads 60"}}},
    {"lspci-vvnn-bridge-vga.txt",
     4,
     {{"00:01.0", "8086:2571 rev 02 class 060400 no irq bridgectl 0008"},
      {"00:1e.0", "8086:244e rev c2 class 060400 no irq bridgectl 0002"},
      {"01:00.0", "10de:0322 rev a1 class 030000 sub 1043:8117 irq 16 pin 1 BAR0 16M@f4000000 "
                  "BAR1 128M@e8000000 pf ROM 128K@80000000 heads 60"}}},
    {"default.toml",
     4,
     {{"00:07.0", "8086:7110 rev 02 class 060100 no irq"},
      {"01:00.0", "10de:0110 rev a1 class 030000 irq 11 pin 1 BAR0 16M@e0000000 BAR1 32M@d8000000 pf "
                  "ROM 64K@e1000000 heads 60"},
      {"02:0b.0", "10de:0322 rev a1 class 030000 irq 10 pin 1 BAR0 16M@e2000000 BAR1 128M@c0000000 pf "
                  "ROM 64K@e3000000 heads 60,75"}}},
    {"igp-nforce.toml",
     9,
     {{"00:00.1", "10de:01ac rev b2 class 050000 no irq cfg 7c=7c0"},
      {"00:01.1", "10de:01b4 rev c1 class 0c0500 irq 5 pin 1 BAR4 32@5000 io BAR5 64@5500 io"},
      {"01:00.0", "10de:01a0 rev b1 class 030000 irq 11 pin 1 BAR0 16M@e0000000 BAR1 128M@d0000000 pf "
                  "ROM 64K@80000000 heads 60"}}},
    {"eight-cards.toml",
     11,
     {{"01:00.0", "10de:0040 rev a1 class 030000 irq 16 pin 1 BAR0 16M@fc000000 BAR1 256M@e0000000 pf "
                  "BAR2 16M@fd000000 ROM 128K@fe000000 heads 60,85"},
      {"02:01.0", "10de:0322 rev a1 class 030000 irq 9 pin 1 BAR0 16M@b8000000 BAR1 128M@80000000 pf "
                  "ROM 64K@bf000000 heads 60"},
      {"02:07.0", "10de:0221 rev a1 class 030000 irq 11 pin 1 BAR0 16M@be000000 BAR1 128M@b0000000 pf "
                  "ROM 64K@bf060000 heads 60"}}},
};

void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.file; }

class ExampleMachine : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleMachine, YieldsItsDevices)
{
  const ExampleCase& c = GetParam();
  const Result<MachineDesc> parsed = load_example(c.file);
  // Fatal, because dereferencing a result that holds an error is not allowed; the message says why
  // the file was refused.
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& m = *parsed;
  // Not fatal, so the devices below are still compared and the output shows which of them is
  // missing or wrong.
  EXPECT_EQ(m.devices.size(), c.device_count);
  for (const ExpectedDevice& e : c.devices)
    EXPECT_EQ(summary_at(m, e.slot), e.summary) << "at " << e.slot;
}

// The names come from the files, so a single machine can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleMachine, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return case_name(info.param.file); });

TEST(ExampleMachines, EachDeviceNamesTheLineThatDescribesIt)
{
  const Result<MachineDesc> listing = load_example("lspci-vnn.txt");
  ASSERT_TRUE(listing) << listing.error().message();
  const std::string path = example_path("lspci-vnn.txt");
  // The origin is "<path>:<line>" with lines counted from 1, here the line that opens the device's
  // entry in the listing. The numbers belong to the example file: a line added above the entry
  // moves them.
  EXPECT_EQ(find_device(*listing, "00:00.0")->origin, path + ":1");
  EXPECT_EQ(find_device(*listing, "01:00.0")->origin, path + ":56");
  const Result<MachineDesc> file = load_example("default.toml");
  ASSERT_TRUE(file) << file.error().message();
  // In a machine file the line is that of the device's [[device]] header, as the slot_taken_twice
  // row also shows, not that of its slot or id.
  EXPECT_EQ(find_device(*file, "02:0b.0")->origin, example_path("default.toml") + ":32");
}

TEST(ExampleMachines, DefaultTomlIsTheBuiltInMachine)
{
  const Result<MachineDesc> parsed = load_example("default.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& from_file = *parsed;
  MachineDesc built_in = default_machine();
  // Fatal, because the loop below indexes both lists with the same i.
  ASSERT_EQ(from_file.devices.size(), built_in.devices.size());
  EXPECT_EQ(from_file.name, built_in.name);
  // Compares by position, so the file and default_machine must also list their devices in the same
  // order.
  for (size_t i = 0; i < built_in.devices.size(); ++i) {
    PciDeviceDesc a = from_file.devices[i];
    PciDeviceDesc b = built_in.devices[i];
    EXPECT_THAT(b.origin, StartsWith("(built-in):"));
    // The origins must differ, as one is a line of the file and the other starts with
    // "(built-in):". They are checked and then blanked on the two copies, so that == compares what
    // remains.
    a.origin = b.origin = "";
    EXPECT_EQ(a, b) << summary(a) << "\n" << summary(b);
  }
}

TEST(ExampleMachines, EightCardsHoldsNineDisplayCards)
{
  const Result<MachineDesc> parsed = load_example("eight-cards.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& m = *parsed;
  // The file yields 11 devices, and is_display_card accepts 9 of them; the other two keep the
  // predicate from passing by accepting everything.
  EXPECT_EQ(std::count_if(m.devices.begin(), m.devices.end(), is_display_card), 9);
}

// ---------------------------------------------------------------------------
// Loading files

TEST(LoadingAFile, ThatCannotBeReadSaysWhy)
{
  struct Row {
    std::string path;
    std::string reason;
  };
  // An empty name makes example_path return the folder itself. That covers a path that exists but
  // cannot be read as a file, beside one that does not exist at all.
  const Row rows[] = {{example_path("no-such-machine.toml"), "No such file or directory"},
                      {example_path(""), "Is a directory"}};
  for (const Row& row : rows) {
    // Both readers must report an unreadable path in the same words, so each row goes through
    // both, whatever its extension.
    for (const Result<MachineDesc>& loaded : {load_machine_toml_file(row.path), load_lspci_file(row.path)}) {
      ASSERT_FALSE(loaded);
      // Just the path, with no line number, since no line was ever read.
      EXPECT_EQ(loaded.error().where, row.path);
      EXPECT_EQ(loaded.error().message(), row.path + ": cannot read file: " + row.reason);
    }
  }
}

// An input file past the size any machine description has is refused, naming
// the file, before it is read whole: a device that never ends reads so.
TEST(LoadingAFile, ThatNeverEndsIsRefusedNamingIt)
{
  // /dev/zero never reaches an end and its reported size is 0, so the limit has to hold while
  // bytes are coming in; a check of the file size beforehand would let it through.
  for (const Result<MachineDesc>& loaded :
       {load_machine_toml_file("/dev/zero"), load_lspci_file("/dev/zero")}) {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "/dev/zero: is larger than 64 MiB; not read");
  }
}

// ---------------------------------------------------------------------------
// Machine files: where regions are placed

// One region fixed at the bottom of the window; the others are placed largest
// first, each at the lowest free address aligned to its size, so the small
// ones fill the room the large ones left below them.
TEST(MachineFile, PlacesRegionsLargestFirstAndFillsTheGapsBelow)
{
  // The 16M regions go first and take the next 16M boundaries above the fixed one, 0x81000000 and
  // 0x82000000. The 64K regions then fit below them, at 0x80010000 and 0x80020000, as 0x80000000
  // is partly taken. The 16-byte region comes last and fits right behind the fixed one, at
  // 0x80000010. The I/O region has an address space of its own, which starts at 0x1000 here.
  const Result<MachineDesc> m = parse_machine_toml(
      "[[device]]\nslot = \"00:01.0\"\nid = \"8086:7191\"\nbars = [ { address = 0x80000000, size = 16 } ]\n"
      "[[device]]\nslot = \"00:02.0\"\nid = \"10ec:8139\"\nbars = [ { size = \"16M\" }, { size = 16 } ]\n"
      "[[device]]\nslot = \"00:03.0\"\nid = \"10ec:8139\"\nbars = [ { size = \"64K\" }, { size = \"16M\" } "
      "]\n"
      "[[device]]\nslot = \"00:04.0\"\nid = \"10ec:8139\"\nbars = [ { size = \"64K\" }, { size = 64, io = "
      "true } "
      "]\n",
      "t.toml");
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> layout;
  // Goes through the devices in file order, although the placing worked in order of size, so the
  // result also shows that placing does not reorder the devices.
  for (const PciDeviceDesc& d : m->devices)
    layout.push_back(format_slot(d.slot) + " " + summary(d));
  // Class ff0000 is what a device gets when the file gives no class and its vendor does not make
  // it a display card.
  EXPECT_EQ(layout, (std::vector<std::string>{
                        "00:01.0 8086:7191 rev 00 class ff0000 no irq BAR0 16@80000000",
                        "00:02.0 10ec:8139 rev 00 class ff0000 no irq BAR0 16M@81000000 BAR1 16@80000010",
                        "00:03.0 10ec:8139 rev 00 class ff0000 no irq BAR0 64K@80010000 BAR1 16M@82000000",
                        "00:04.0 10ec:8139 rev 00 class ff0000 no irq BAR0 64K@80020000 BAR1 64@1000 io",
                    }));
}

// ---------------------------------------------------------------------------
// Machine files: what is refused, and where

struct TomlErrorCase {
  // Becomes the test's name as it stands, so it may hold only letters, digits and underscores and
  // must be unique in the table.
  std::string name;
  // Lines are counted by the \n in the literal, from 1. In irq_with_pin_0 the fifth line is "pin =
  // 0", and 5 is the line the error must give.
  std::string text;
  int line;
  std::string message;  // a fragment of what follows "t.toml:<line>: "
};

void PrintTo(const TomlErrorCase& c, std::ostream* os) { *os << c.name; }

// Many rows sit just past a limit: revision 0x100 is one more than a byte holds, I/O address
// 0x10000 is one past 0xffff, and device 20 is one past 1f. Offset 0x7e is refused because it is
// not a multiple of 4, and 0x10 because it lies in the 64-byte standard header. In no_room_left
// the 2G region at 0x80000000 fills the window up to 4G, and the error names BAR1 because the 128M
// framebuffer is the largest region and so the first to be placed.
const TomlErrorCase kTomlErrors[] = {
    // Damaged text that toml++ 3.3 itself trips on: refused as an error.
    {"table_header_brace", "[{", 1, "bare key"},
    {"non_ascii_letter", "\xc3\xa9", 1, "character U+00E9 cannot be read in a machine file"},
    {"non_ascii_in_a_comment", "name = \"x\"\n# caf\xc3\xa9\n", 2, "character U+00E9"},
    {"syntax_error", "name = \"x\"\n[[device]]\nslot = \"01:00.0\n", 3, "string"},
    {"unknown_top_level_key", "nmae = \"x\"\n", 1, "unknown key 'nmae' in the machine"},
    {"agp_module_not_boolean", "agp_module = 0\n", 1, "'agp_module' must be true or false"},
    {"unknown_device_key", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nirqs = 11\n", 4,
     "unknown key 'irqs' in a device"},
    {"unknown_bar_key",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ { adress = 0xe0000000, size = \"16M\" } "
     "]\n",
     4, "unknown key 'adress' in BAR0"},
    {"device_as_a_single_table", "[device]\nslot = \"01:00.0\"\n", 1, "'device' must be an array of tables"},
    {"no_slot", "[[device]]\nid = \"10de:0110\"\n", 1, "device has no 'slot'"},
    {"no_id", "[[device]]\nslot = \"01:00.0\"\n", 1, "device has no 'id'"},
    {"slot_without_leading_zero", "[[device]]\nslot = \"1:00.0\"\nid = \"10de:0110\"\n", 2,
     "bad slot \"1:00.0\""},
    {"slot_device_past_1f", "[[device]]\nslot = \"00:20.0\"\nid = \"10de:0110\"\n", 2,
     "bad slot \"00:20.0\""},
    {"slot_in_another_domain", "[[device]]\nslot = \"0001:01:00.0\"\nid = \"10de:0110\"\n", 2, "bad slot"},
    {"slot_taken_twice",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\n\n[[device]]\nslot = \"0000:01:00.0\"\nid = "
     "\"10de:0322\"\n",
     6, "slot 01:00.0 is already taken by the device at t.toml:1"},
    {"id_without_colon", "[[device]]\nslot = \"01:00.0\"\nid = \"10de0110\"\n", 3, "bad id \"10de0110\""},
    {"vendor_of_an_empty_slot", "[[device]]\nslot = \"01:00.0\"\nid = \"ffff:0110\"\n", 3,
     "what an empty slot reads"},
    {"revision_past_a_byte", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nrevision = 0x100\n", 4,
     "'revision' 256 is out of range (0..255)"},
    {"revision_as_a_string", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nrevision = \"a1\"\n", 4,
     "'revision' must be an integer"},
    {"pin_past_intd", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\npin = 5\n", 4,
     "'pin' 5 is out of range (0..4)"},
    {"irq_with_pin_0", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nirq = 11\npin = 0\n", 5,
     "'irq' is given but 'pin' is 0"},
    {"seven_bars",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ {}, {}, {}, {}, {}, {},\n  {} ]\n", 4,
     "7 BARs given; a device has at most 6"},
    {"bar_without_size",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [\n  { size = \"16M\" },\n  { address = "
     "0xd8000000 },\n]\n",
     6, "BAR1 has no 'size'"},
    {"size_not_a_power_of_two",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\n[[device.bars]]\naddress = 0xe0000000\nsize = "
     "\"24M\"\n",
     6, "BAR0 size 24M is not a power of two"},
    {"size_with_a_bad_unit",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ { size = \"16Q\" } ]\n", 4,
     "BAR0 size \"16Q\" is not a size"},
    {"memory_bar_of_4g", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ { size = \"4G\" } ]\n",
     4, "BAR0 size 4G is out of range for a memory BAR (16..2G)"},
    {"address_not_aligned",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [\n  { address = 0xe0800000, size = \"16M\" "
     "},\n]\n",
     5, "BAR0 address 0xe0800000 is not aligned to its size (16M)"},
    {"address_0",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ { address = 0, size = \"16M\" } ]\n", 4,
     "leave 'address' out to have one chosen"},
    {"io_address_past_64k",
     "[[device]]\nslot = \"00:11.0\"\nid = \"10ec:8139\"\nbars = [ { address = 0x10000, size = 256, io = "
     "true } ]\n",
     4, "BAR0 address 0x10000 is out of range (0x0..0xffff)"},
    {"io_prefetchable",
     "[[device]]\nslot = \"00:11.0\"\nid = \"10ec:8139\"\nbars = [ { size = 256, io = true, prefetchable = "
     "true } ]\n",
     4, "BAR0 is I/O space, which is never prefetchable"},
    {"rom_image_missing",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\n[device.rom]\naddress = 0xe1000000\n"
     "image = \"no-such.rom\"\n",
     6, "cannot read ROM image no-such.rom: No such file or directory"},
    {"refresh_on_a_bridge",
     "[[device]]\nslot = \"00:00.0\"\nid = \"8086:7190\"\nclass = 0x060000\nrefresh = [60.0]\n", 5,
     "'refresh' is for display cards only"},
    {"refresh_of_0_hz", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nrefresh = [60.0,\n  0]\n", 5,
     "refresh rate 0 Hz is out of range (1 to 1000 Hz)"},
    {"refresh_below_1_hz", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nrefresh = [0.5]\n", 4,
     "refresh rate 0.5 Hz is out of range (1 to 1000 Hz)"},
    {"refresh_above_1000_hz", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nrefresh = [\n1000.5]\n", 5,
     "refresh rate 1000.5 Hz is out of range (1 to 1000 Hz)"},
    {"config_in_the_header", "[[device]]\nslot = \"00:00.1\"\nid = \"10de:01ac\"\nconfig = { 0x10 = 1 }\n", 4,
     "config offset 0x10 is not a dword past the standard header"},
    {"config_not_a_dword", "[[device]]\nslot = \"00:00.1\"\nid = \"10de:01ac\"\n[device.config]\n0x7e = 1\n",
     5, "config offset 0x7e is not a dword"},
    {"config_offset_not_a_number",
     "[[device]]\nslot = \"00:00.1\"\nid = \"10de:01ac\"\nconfig = { memory = 1 }\n", 4,
     "config offset 'memory' is not a number"},
    {"bars_of_two_devices_overlap",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ { address = 0xe0000000, size = \"16M\" } "
     "]\n"
     "[[device]]\nslot = \"02:00.0\"\nid = \"10de:0322\"\nbars = [ { address = 0xe0000000, size = \"16M\" } "
     "]\n",
     5, "02:00.0 BAR0 (16M at 0xe0000000) overlaps 01:00.0 BAR0 (16M at 0xe0000000)"},
    {"rom_over_its_own_bar",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ { address = 0xe0000000, size = \"16M\" } "
     "]\n"
     "rom = { address = 0xe0ff0000 }\n",
     1, "01:00.0 expansion ROM (64K at 0xe0ff0000) overlaps 01:00.0 BAR0 (16M at 0xe0000000)"},
    {"no_room_left",
     "[[device]]\nslot = \"00:00.0\"\nid = \"8086:7190\"\nbars = [ { address = 0x80000000, size = \"2G\" } "
     "]\n"
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\n",
     5, "no room left for BAR1 (128M) between 0x80000000 and 0xfec00000"},
};

class MachineFileError : public ::testing::TestWithParam<TomlErrorCase> {};

TEST_P(MachineFileError, IsReportedAtItsLine)
{
  const TomlErrorCase& c = GetParam();
  // The second argument is a name for messages; the text is passed in directly and no such file
  // has to exist.
  const Result<MachineDesc> m = parse_machine_toml(c.text, "t.toml");
  // Fatal, because error() may only be asked of a result that failed.
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), StartsWith("t.toml:" + std::to_string(c.line) + ": "));
  // A fragment is enough here, so the rest of a message, such as the wording of the TOML library,
  // can change without touching the table.
  EXPECT_THAT(m.error().message(), HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(Refused, MachineFileError, ::testing::ValuesIn(kTomlErrors),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Machine files: what is filled in

struct TomlDefaultCase {
  std::string name;
  std::string text;
  // The device to look at. The text may hold others that are there only to take up address space.
  std::string slot;
  // The whole line, so a default that appears where none belongs fails just as a missing one does.
  std::string summary;
};

void PrintTo(const TomlDefaultCase& c, std::ostream* os) { *os << c.name; }

// A value given in the file replaces its own default and leaves the others: an empty bars list
// drops both regions, and the ROM has to be switched off separately with rom = false. In
// chosen_addresses_avoid_given_ones the fixed 128M region ends at 0x88000000, so BAR1 goes there
// and ends at 0x90000000. The fixed ROM holds that address, so the 16M BAR0 moves on to the next
// 16M boundary, 0x91000000. An interrupt pin without a line reads 255, the PCI value for a line
// that is not connected.
const TomlDefaultCase kTomlDefaults[] = {
    {"display_card_with_slot_and_id_only", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0322\"\n", "01:00.0",
     "10de:0322 rev 00 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"other_vendor_gets_no_defaults", "[[device]]\nslot = \"00:00.0\"\nid = \"8086:7190\"\n", "00:00.0",
     "8086:7190 rev 00 class ff0000 no irq"},
    {"nvidia_bridge_is_no_display_card",
     "[[device]]\nslot = \"00:00.0\"\nid = \"10de:01a4\"\nclass = 0x060000\n", "00:00.0",
     "10de:01a4 rev 00 class 060000 no irq"},
    {"elsa_card_is_a_display_card", "[[device]]\nslot = \"01:00.0\"\nid = \"1048:0c71\"\n", "01:00.0",
     "1048:0c71 rev 00 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"irq_alone_is_on_inta", "[[device]]\nslot = \"00:11.0\"\nid = \"10ec:8139\"\nirq = 5\n", "00:11.0",
     "10ec:8139 rev 00 class ff0000 irq 5 pin 1"},
    {"pin_alone_is_not_routed", "[[device]]\nslot = \"00:11.0\"\nid = \"10ec:8139\"\npin = 2\n", "00:11.0",
     "10ec:8139 rev 00 class ff0000 irq 255 pin 2"},
    {"pin_0_takes_the_interrupt_away", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\npin = 0\n",
     "01:00.0", "10de:0110 rev 00 class 030000 no irq " + kDefaultRegions},
    {"no_bars_and_no_rom", "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = []\nrom = false\n",
     "01:00.0", "10de:0110 rev 00 class 030000 irq 11 pin 1 heads 60"},
    {"empty_table_leaves_a_bar_unused",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ {}, { address = 0xd8000000, size = "
     "\"32M\", "
     "prefetchable = true } ]\n",
     "01:00.0", "10de:0110 rev 00 class 030000 irq 11 pin 1 BAR1 32M@d8000000 pf ROM 64K@80000000 heads 60"},
    {"sizes_as_integers_and_in_any_case",
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nbars = [ { address = 0xe0000000, size = 16777216 "
     "}, "
     "{ address = 0xd8000000, size = \"32m\" } ]\nrom = { address = 0xe1000000, size = 65536 }\n",
     "01:00.0",
     "10de:0110 rev 00 class 030000 irq 11 pin 1 BAR0 16M@e0000000 BAR1 32M@d8000000 ROM 64K@e1000000 heads "
     "60"},
    {"chosen_addresses_avoid_given_ones",
     "[[device]]\nslot = \"00:00.0\"\nid = \"8086:7190\"\nbars = [ { address = 0x80000000, size = \"128M\" } "
     "]\n"
     "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nrom = { address = 0x90000000 }\n",
     "01:00.0",
     "10de:0110 rev 00 class 030000 irq 11 pin 1 BAR0 16M@91000000 BAR1 128M@88000000 pf ROM 64K@90000000 "
     "heads 60"},
    {"io_bar_without_address_gets_ports",
     "[[device]]\nslot = \"00:11.0\"\nid = \"10ec:8139\"\nbars = [ { size = 256, io = true }, { size = 256 } "
     "]\n",
     "00:11.0", "10ec:8139 rev 00 class ff0000 no irq BAR0 256@1000 io BAR1 256@80000000"},
    {"config_offsets_in_hex_and_decimal",
     "[[device]]\nslot = \"00:00.1\"\nid = \"10de:01ac\"\nclass = 0x050000\n"
     "config = { 0x7c = 0x7c0, \"132\" = 0xffffffff }\n",
     "00:00.1", "10de:01ac rev 00 class 050000 no irq cfg 7c=7c0 cfg 84=ffffffff"},
    {"slot_with_its_domain_and_upper_case",
     "[[device]]\nslot = \"0000:02:0B.0\"\nid = \"10DE:0322\"\nsubsystem = \"1462:9110\"\nrefresh = [60, "
     "75.5]\n",
     "02:0b.0",
     "10de:0322 rev 00 class 030000 sub 1462:9110 irq 11 pin 1 " +
         std::string("BAR0 16M@88000000 BAR1 128M@80000000 pf ROM 64K@89000000 heads 60,75.5")},
};

class MachineFileDefault : public ::testing::TestWithParam<TomlDefaultCase> {};

TEST_P(MachineFileDefault, FillsWhatIsLeftOut)
{
  const TomlDefaultCase& c = GetParam();
  const Result<MachineDesc> parsed = parse_machine_toml(c.text, "t.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& m = *parsed;
  // Looks at one slot and not at the number of devices, so rows with a second device need no extra
  // field.
  EXPECT_EQ(summary_at(m, c.slot), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Defaults, MachineFileDefault, ::testing::ValuesIn(kTomlDefaults),
                         [](const auto& info) { return info.param.name; });

TEST(MachineFile, WithoutDevicesIsAMachineWithoutCards)
{
  const Result<MachineDesc> parsed = parse_machine_toml("# nothing plugged in\n", "machines/bare.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& m = *parsed;
  // A machine file without devices is a valid machine, whereas the lspci reader refuses text in
  // which it finds no device.
  EXPECT_TRUE(m.devices.empty());
  // With no name in the text, the machine is called after its file, without folder and extension:
  // "machines/bare.toml" gives "bare".
  EXPECT_EQ(m.name, "bare");
}

// A machine file in a folder of its own, with a ROM image beside it.
class AMachineFileBesideARomImage : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // One folder per test: ctest runs the tests of this suite in parallel.
    folder_ = ::testing::TempDir() + "machine_test_rom_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    // Must come before the image is written, because an ofstream creates a file but not the folder
    // it goes in.
    std::filesystem::create_directories(folder_);
    // 40000 bytes lie between 32K (32768) and 64K (65536), so the same image serves the test that
    // rounds its size up and the one that declares too small a ROM.
    std::ofstream(folder_ + "vbios.rom", std::ios::binary) << std::string(40000, '\x55');
  }
  // Removes the image and whatever files a test added beside it.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  Result<MachineDesc> parse(const std::string& rom)
  {
    const std::string text = "[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\nrom = " + rom + "\n";
    // m.toml is never written. Its path matters because a relative image name is looked up in the
    // folder of the machine file, and because messages begin with it.
    return parse_machine_toml(text, folder_ + "m.toml");
  }

  std::string folder_;
};

TEST_F(AMachineFileBesideARomImage, FindsItBesideTheFileAndSizesTheRomToFit)
{
  const Result<MachineDesc> parsed = parse("{ image = \"vbios.rom\" }");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& m = *parsed;
  ASSERT_EQ(m.devices.size(), 1u);
  // The image was given as a bare name and comes back with the folder in front, so it can be
  // opened later whatever the working directory is.
  EXPECT_EQ(m.devices[0].rom.image_file, folder_ + "vbios.rom");
  // No size was given, so the ROM takes the next power of two that holds the image: 40000 bytes
  // need 65536.
  EXPECT_EQ(m.devices[0].rom.size, 64u << 10);
}

// A ROM image holds what a ROM register can decode, 2 KiB to 16 MiB; a file
// outside that is refused at the line that names it.
TEST_F(AMachineFileBesideARomImage, RefusesAnImageNoRomCouldHold)
{
  struct Row {
    std::string file;
    uintmax_t bytes;
  };
  // Each size is one byte outside the range: 2047 is just under 2K, and (16 << 20) + 1 is
  // 16777217, just over 16M.
  for (const Row& row : {Row{"tiny.rom", 2047}, Row{"huge.rom", (16u << 20) + 1}}) {
    // Creates the file with a single byte and lets resize_file stretch it. The added bytes read as
    // zero, so 16M need not be written out.
    std::ofstream(folder_ + row.file, std::ios::binary).put('\x55');
    std::filesystem::resize_file(folder_ + row.file, row.bytes);
    const Result<MachineDesc> m = parse("{ image = \"" + row.file + "\" }");
    ASSERT_FALSE(m) << row.file;
    // The message carries the exact byte count and the image's full path, so two names appear in
    // it: the machine file with its line, and the image.
    EXPECT_EQ(m.error().message(), folder_ + "m.toml:4: ROM image " + folder_ + row.file + " is " +
                                       std::to_string(row.bytes) + " bytes; a ROM holds 2K to 16M");
  }
}

TEST_F(AMachineFileBesideARomImage, RefusesARomTooSmallForIt)
{
  const Result<MachineDesc> m = parse("{ image = \"vbios.rom\", size = \"32K\" }");
  ASSERT_FALSE(m);
  // 32K is 32768 bytes, less than the 40000 of the image. A size that is given is not enlarged to
  // fit; the conflict is reported at the line of the rom entry.
  EXPECT_EQ(m.error().message(), folder_ + "m.toml:4: ROM size 32K is smaller than its image (40000 bytes)");
}

// ---------------------------------------------------------------------------
// lspci pastes as they arrive

struct PasteCase {
  std::string name;
  // Tabs carry meaning. One tab marks a field of the device above, two tabs a line nested under a
  // field: in nested_capability_lines_are_passed_over the inner Region 1 and pin B must not reach
  // the result. Fields with no indentation at all are still read, as
  // indentation_stripped_by_a_forum shows.
  std::string text;
  // Several rows list more than one device, and this is the one compared. A row cannot state how
  // many devices there should be, so that is left to other tests.
  std::string slot;
  // The card model's regions belong in it when the paste gives a bare header line, but not once
  // the paste holds details of its own: then a missing IRQ means "no irq", and a ROM that is not
  // listed stays out.
  std::string summary;
};

// The framebuffer here is 32M and the default is 128M, and the addresses differ too, so a match
// shows that the regions were read from the paste and not filled in.
const std::string kGeForce2Regions = "BAR0 16M@e0000000 BAR1 32M@d8000000 pf ROM 64K@e1000000 heads 60";

void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

// Unnumbered regions get their BAR numbers by counting, and a 64-bit one uses two. In
// sixty_four_bit_regions_take_two_numbers BAR0 is 32-bit, BAR1 also takes 2, the next region
// becomes BAR3 and also takes 4, and the ports land on BAR5. A plain IRQ in the Flags line names
// no pin and is put on pin 1, while "pin B" gives 2. In
// unassigned_regions_and_virtual_rom_are_placed the 16M registers go to 0x80000000 and end at
// 0x81000000, which is where the 128K ROM goes.
const PasteCase kPastes[] = {
    {"quoted_header_wrapped_with_and_without_the_quote",
     "> 00:00.0 Host bridge [0600]: VIA Technologies, Inc. VT8377 [KT400/KT600 AGP]\n"
     "> Host Bridge [1106:3189] (rev 80)\n"
     ">\n"
     "> 01:00.0 VGA compatible controller [0300]: NVIDIA Corporation NV34 [GeForce FX\n"
     "5200] [10de:0322] (rev a1)\n",
     "01:00.0", "10de:0322 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"pipe_prefix_on_every_line",
     "| 01:00.0 0300: 10de:0110 (rev a1)\n"
     "| \tFlags: bus master, 66MHz, medium devsel, latency 248, IRQ 5\n"
     "| \tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
     "| \tMemory at d8000000 (32-bit, prefetchable) [size=32M]\n"
     "| \tExpansion ROM at e1000000 [disabled] [size=64K]\n",
     "01:00.0", "10de:0110 rev a1 class 030000 irq 5 pin 1 " + kGeForce2Regions},
    {"forum_line_numbers",
     " 9  01:00.0 VGA compatible controller [0300]: NVIDIA Corporation NV11 [GeForce2 MX/MX 400] [10de:0110] "
     "(rev a1)\n"
     "10  \tFlags: bus master, 66MHz, medium devsel, latency 248, IRQ 5\n"
     "11  \tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
     "12  \tMemory at d8000000 (32-bit, prefetchable) [size=32M]\n"
     "13  \tExpansion ROM at e1000000 [disabled] [size=64K]\n",
     "01:00.0", "10de:0110 rev a1 class 030000 irq 5 pin 1 " + kGeForce2Regions},
    {"timestamp_on_every_line",
     "[21:14:07] 00:07.0 0601: 8086:7110 (rev 02)\n"
     "[21:14:07] \tFlags: bus master, medium devsel, latency 0\n"
     "[21:14:07] 01:00.0 0300: 10de:0110 (rev a1)\n"
     "[21:14:08] \tFlags: bus master, 66MHz, medium devsel, latency 248, IRQ 5\n"
     "[21:14:08] \tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
     "[21:14:08] \tMemory at d8000000 (32-bit, prefetchable) [size=32M]\n"
     "[21:14:09] \tExpansion ROM at e1000000 [disabled] [size=64K]\n",
     "01:00.0", "10de:0110 rev a1 class 030000 irq 5 pin 1 " + kGeForce2Regions},
    {"domain_before_the_slot", "0000:02:0b.0 0300: 10de:0322 (rev a1)\n", "02:0b.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"vmm_record_with_domain", "Slot:\t0000:01:00.0\nClass:\t0300\nVendor:\t10de\nDevice:\t0322\nRev:\ta1\n",
     "01:00.0", "10de:0322 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"vmm_device_name_wrapped",
     "Slot:\t01:00.0\nClass:\tVGA compatible controller [0300]\nVendor:\tNVIDIA Corporation [10de]\n"
     "Device:\tNV11 [GeForce2 MX/MX\n400] [0110]\nRev:\tb2\n",
     "01:00.0", "10de:0110 rev b2 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"prose_and_prompts_around_the_listing",
     "Hi all, my card stays dark. This is what I get:\n\n$ lspci -n\n01:00.0 0300: 10de:0110 (rev a1)\n\n"
     "Thanks for any help!\nuser@box:~$\n",
     "01:00.0", "10de:0110 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"crlf_and_no_break_spaces",
     "01:00.0\xc2\xa0VGA compatible controller [0300]: NVIDIA Corporation NV11 [10de:0110] (rev a1)\r\n"
     "\tFlags: bus master, 66MHz, medium devsel, latency 248, IRQ 5\r\n"
     "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\r\n"
     "\tMemory at d8000000 (32-bit, prefetchable) [size=32M]\r\n"
     "\tExpansion ROM at e1000000 [disabled] [size=64K]\r\n",
     "01:00.0", "10de:0110 rev a1 class 030000 irq 5 pin 1 " + kGeForce2Regions},
    {"indentation_stripped_by_a_forum",
     "01:00.0 VGA compatible controller [0300]: NVIDIA Corporation NV34 [GeForce FX 5200] [10de:0322] (rev "
     "a1)\n"
     "Subsystem: Micro-Star International Co., Ltd. [MSI] FX5200-TD128 [1462:9110]\n"
     "Flags: bus master, 66MHz, medium devsel, latency 248, IRQ 11\n"
     "Memory at e4000000 (32-bit, non-prefetchable) [size=16M]\n"
     "Memory at d0000000 (32-bit, prefetchable) [size=128M]\n"
     "Expansion ROM at e5000000 [disabled] [size=128K]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 sub 1462:9110 irq 11 pin 1 BAR0 16M@e4000000 BAR1 128M@d0000000 pf "
     "ROM 128K@e5000000 heads 60"},
    {"old_pciutils_class_word", "01:00.0 Class 0300: 10de:0110 (rev a1)\n", "01:00.0",
     "10de:0110 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions},
    {"details_without_irq_mean_no_interrupt",
     "01:00.0 0300: 10de:0110 (rev a1)\n"
     "\tFlags: bus master, 66MHz, medium devsel, latency 248\n"
     "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
     "\tMemory at d8000000 (32-bit, prefetchable) [size=32M]\n",
     "01:00.0", "10de:0110 rev a1 class 030000 no irq BAR0 16M@e0000000 BAR1 32M@d8000000 pf heads 60"},
    {"interrupt_on_pin_b",
     "00:11.0 0200: 10ec:8139 (rev 10)\n\tControl: I/O+ Mem+ BusMaster+\n\tInterrupt: pin B routed to IRQ "
     "5\n",
     "00:11.0", "10ec:8139 rev 10 class 020000 irq 5 pin 2"},
    {"pin_without_a_routed_irq",
     "00:11.0 0200: 10ec:8139 (rev 10)\n\tControl: I/O+ Mem+ BusMaster+\n\tInterrupt: pin A routed to IRQ "
     "0\n",
     "00:11.0", "10ec:8139 rev 10 class 020000 irq 255 pin 1"},
    {"sixty_four_bit_regions_take_two_numbers",
     "01:00.0 0300: 10de:0322 (rev a1)\n"
     "\tFlags: bus master, fast devsel, latency 0, IRQ 16\n"
     "\tMemory at f6000000 (32-bit, non-prefetchable) [size=16M]\n"
     "\tMemory at e8000000 (64-bit, prefetchable) [size=128M]\n"
     "\tMemory at f4000000 (64-bit, non-prefetchable) [size=32M]\n"
     "\tI/O ports at e000 [size=128]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 16 pin 1 BAR0 16M@f6000000 BAR1 128M@e8000000 pf "
     "BAR3 32M@f4000000 BAR5 128@e000 io heads 60"},
    {"region_above_4g_is_left_out",
     "01:00.0 0300: 10de:0040 (rev a1)\n"
     "\tInterrupt: pin A routed to IRQ 16\n"
     "\tRegion 0: Memory at fc000000 (32-bit, non-prefetchable) [size=16M]\n"
     "\tRegion 1: Memory at 2000000000 (64-bit, prefetchable) [size=256M]\n"
     "\tRegion 3: Memory at fd000000 (64-bit, non-prefetchable) [size=16M]\n",
     "01:00.0", "10de:0040 rev a1 class 030000 irq 16 pin 1 BAR0 16M@fc000000 BAR3 16M@fd000000 heads 60"},
    {"unassigned_regions_and_virtual_rom_are_placed",
     "01:00.0 0300: 10de:0110 (rev a1)\n"
     "\tInterrupt: pin A routed to IRQ 11\n"
     "\tRegion 0: Memory at <unassigned> (32-bit, non-prefetchable) [disabled] [size=16M]\n"
     "\tRegion 1: Memory at d8000000 (32-bit, prefetchable) [size=32M]\n"
     "\tExpansion ROM at 000c0000 [virtual] [disabled] [size=128K]\n",
     "01:00.0",
     "10de:0110 rev a1 class 030000 irq 11 pin 1 BAR0 16M@80000000 BAR1 32M@d8000000 pf "
     "ROM 128K@81000000 heads 60"},
    {"regions_without_size_are_left_out",
     "00:1f.1 0101: 8086:24db (rev 02) (prog-if 8a)\n"
     "\tInterrupt: pin A routed to IRQ 18\n"
     "\tRegion 0: I/O ports at 01f0 [size=8]\n"
     "\tRegion 1: I/O ports at 03f4\n"
     "\tRegion 4: I/O ports at fc00 [size=16]\n",
     "00:1f.1", "8086:24db rev 02 class 01018a irq 18 pin 1 BAR0 8@1f0 io BAR4 16@fc00 io"},
    {"nested_capability_lines_are_passed_over",
     "01:00.0 0300: 10de:0322 (rev a1)\n"
     "\tInterrupt: pin A routed to IRQ 11\n"
     "\tRegion 0: Memory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
     "\tCapabilities: [160] Single Root I/O Virtualization (SR-IOV)\n"
     "\t\tRegion 1: Memory at f0000000 (32-bit, prefetchable) [size=16K]\n"
     "\t\tInterrupt: pin B routed to IRQ 9\n",
     "01:00.0", "10de:0322 rev a1 class 030000 irq 11 pin 1 BAR0 16M@e0000000 heads 60"},
    {"second_run_adds_details_to_the_first",
     "01:00.0 VGA compatible controller [0300]: NVIDIA Corporation NV11 [GeForce2 MX/MX 400] [10de:0110] "
     "(rev a1)\n"
     "00:07.0 ISA bridge [0601]: Intel Corporation 82371AB/EB/MB PIIX4 ISA [8086:7110] (rev 02)\n\n"
     "$ lspci -vvnn -s 01:00.0\n"
     "01:00.0 VGA compatible controller [0300]: NVIDIA Corporation NV11 [GeForce2 MX/MX 400] [10de:0110] "
     "(rev a1) "
     "(prog-if 00 [VGA controller])\n"
     "\tSubsystem: ASUSTeK Computer Inc. V7100 Pro [1043:4015]\n"
     "\tInterrupt: pin A routed to IRQ 5\n"
     "\tRegion 0: Memory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
     "\tRegion 1: Memory at d8000000 (32-bit, prefetchable) [size=32M]\n"
     "\tExpansion ROM at e1000000 [disabled] [size=64K]\n",
     "01:00.0", "10de:0110 rev a1 class 030000 sub 1043:4015 irq 5 pin 1 " + kGeForce2Regions},
    {"irq_past_255_is_no_line",
     "01:00.0 0300: 10de:0221 (rev a1)\n"
     "\tFlags: bus master, fast devsel, latency 0, IRQ 1234\n"
     "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n",
     "01:00.0", "10de:0221 rev a1 class 030000 no irq BAR0 16M@e0000000 heads 60"},
};

class LspciPaste : public ::testing::TestWithParam<PasteCase> {};

TEST_P(LspciPaste, YieldsTheDevice)
{
  const PasteCase& c = GetParam();
  const Result<MachineDesc> parsed = parse_lspci(c.text, "paste.txt");
  // Fatal, and it prints the reader's own message, so a paste that is refused outright is told
  // apart from one that is misread.
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& m = *parsed;
  EXPECT_EQ(summary_at(m, c.slot), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Pastes, LspciPaste, ::testing::ValuesIn(kPastes),
                         [](const auto& info) { return info.param.name; });

TEST(LspciPaste, ListedTwiceIsOneDeviceFromItsFirstLine)
{
  // Borrows the row by its name, so the paste is not written twice. Renaming the row in kPastes
  // means renaming it here too.
  const PasteCase& c = *std::find_if(std::begin(kPastes), std::end(kPastes), [](const PasteCase& p) {
    return p.name == "second_run_adds_details_to_the_first";
  });
  const Result<MachineDesc> parsed = parse_lspci(c.text, "paste.txt");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const MachineDesc& m = *parsed;
  // The paste has three header lines but two slots. The second run adds its details to the device
  // that is already there and does not append another.
  ASSERT_EQ(m.devices.size(), 2u);
  EXPECT_EQ(find_device(m, "01:00.0")->origin, "paste.txt:1");
  // As with machine files, the name is the file's name without its extension.
  EXPECT_EQ(m.name, "paste");
}

// Web pages carry a listing's spaces as no-break spaces; a line of megabytes
// of them is still read, in one pass.
TEST(LspciPaste, WithALineOfMegabytesOfNoBreakSpacesIsRead)
{
  std::string nbsp_run;
  // The bytes c2 a0 are one no-break space in UTF-8. 2 << 20 repeats make 2097152 of them, so 4
  // MiB on a single line; a reader that copied the rest of the line for each one replaced would
  // take far too long.
  for (int i = 0; i < 2 << 20; ++i)
    nbsp_run += "\xc2\xa0";
  const Result<MachineDesc> m = parse_lspci("01:00.0" + nbsp_run + "0300: 10de:0110 (rev a1)\n", "paste.txt");
  ASSERT_TRUE(m) << m.error().message();
  // The run must count as the gap between the slot and the class, so the result is the same as for
  // a plain one-line listing.
  EXPECT_EQ(summary_at(*m, "01:00.0"), "10de:0110 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions);
}

// Text that mentions slots in passing, such as this project's README, is no
// listing, and the reader says so rather than asking for lspci -nn.
TEST(LspciPaste, OfAReadmeSaysItIsNoListing)
{
  // Reads the project's real README, so a line added there that looks like a device header could
  // change the outcome.
  const std::string readme = std::string(ZELK_SOURCE_DIR) + "/README.md";
  const Result<MachineDesc> m = load_lspci_file(readme);
  ASSERT_FALSE(m);
  // Names the file without a line, since the fault is that no line fits. The sample in the message
  // shows what a usable line looks like.
  EXPECT_EQ(m.error().message(),
            readme +
                ": no PCI device found: this is no lspci listing (no line names a device by its slot, as "
                "\"01:00.0 0300: 10de:0110\" does)");
}

struct PasteErrorCase {
  std::string name;
  // Short pastes, so the line in the expected message can be counted by hand from the \n in the
  // literal.
  std::string text;
  std::string error;  // the whole message, or its start when it ends in "..."
};

void PrintTo(const PasteErrorCase& c, std::ostream* os) { *os << c.name; }

// Shared by the rows that hold no device line at all: empty text, plain prose, and prose that
// mentions a slot in the middle of a sentence.
const std::string kNoListing =
    "no PCI device found: this is no lspci listing (no line names a device by its slot, as \"01:00.0 0300: "
    "10de:0110\" does)";

const PasteErrorCase kPasteErrors[] = {
    {"empty_text", "", "paste.txt: " + kNoListing},
    {"prose_only", "My GeForce does not work.\nAny idea?\n", "paste.txt: " + kNoListing},
    {"slot_in_running_text", "My GeForce at 01:00.0 stays dark.\nThe card at 02:00.0 too.\n",
     "paste.txt: " + kNoListing},
    {"names_only", "01:00.0 VGA compatible controller: nVidia Corporation NV11 [GeForce2 MX] (rev a1)\n",
     "paste.txt: no PCI device found with its ids (the devices are listed by name only; paste lspci -nn)"},
    {"another_domain", "0000:00:00.0 0600: 8086:7190 (rev 03)\n0001:01:00.0 0300: 10de:0110 (rev a1)\n",
     "paste.txt:2: PCI domain 0001 is not simulated; only domain 0000 is"},
    {"same_slot_other_ids",
     "01:00.0 0300: 10de:0110 (rev a1)\n00:07.0 0601: 8086:7110\n01:00.0 0300: 10de:0322\n",
     "paste.txt:3: 01:00.0 is listed again as 10de:0322; line 1 lists it as 10de:0110"},
    {"regions_of_two_devices_overlap",
     "00:0e.0 0300: 10de:0110\n\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
     "01:00.0 0300: 10de:0322\n\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n",
     "paste.txt:3: 01:00.0 BAR0 (16M at 0xe0000000) overlaps 00:0e.0 BAR0 (16M at 0xe0000000)"},
    {"region_not_aligned",
     "01:00.0 0300: 10de:0110\n\tRegion 0: Memory at e0800000 (32-bit, non-prefetchable) [size=16M]\n",
     "paste.txt:1: BAR0 address 0xe0800000 is not aligned to its size (16M)"},
};

class LspciPasteError : public ::testing::TestWithParam<PasteErrorCase> {};

TEST_P(LspciPasteError, IsReported)
{
  const PasteErrorCase& c = GetParam();
  const Result<MachineDesc> m = parse_lspci(c.text, "paste.txt");
  ASSERT_FALSE(m);
  // Compares the whole message, position included, so a change to the wording in the reader needs
  // the same change in the table.
  EXPECT_EQ(m.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Refused, LspciPasteError, ::testing::ValuesIn(kPasteErrors),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// lspci listings: what the reader dropped, guessed or repaired, at its line

std::vector<std::string> note_texts(const MachineDesc& m)
{
  // Keeps the order of m.notes, and the tables rely on it. message() puts the file and line in
  // front of the text, which is how each expected note begins.
  std::vector<std::string> out;
  for (const Error& n : m.notes)
    out.push_back(n.message());
  return out;
}

struct ExampleNotes {
  std::string file;
  // In ascending order of line, each beginning with ":<line>: ".
  std::vector<std::string> notes;  // without the file's path before the line
};

void PrintTo(const ExampleNotes& c, std::ostream* os) { *os << c.file; }

// In lspci-vn-partial-sizes.txt the framebuffer at 0xf0000000 has no size. The model's 128M would
// end at 0xf8000000 and run over the registers at 0xf4000000; half of that, 64M, ends exactly
// where they begin. A region without a size on a device that is no display card has no model to
// borrow from and is left out. Text around the listing is noted once per block, at the block's
// first line and with a count of its lines.
const ExampleNotes kExampleNotes[] = {
    {"lspci-v-virtual-rom.txt",
     {":19: 00:0f.1 BAR0 (Memory at 000001f0) is [virtual], a range without a base register behind it; left "
      "out",
      ":20: 00:0f.1 BAR1 (Memory at 000003f0) is [virtual], a range without a base register behind it; left "
      "out",
      ":21: 00:0f.1 BAR2 (Memory at 00000170) is [virtual], a range without a base register behind it; left "
      "out",
      ":22: 00:0f.1 BAR3 (Memory at 00000370) is [virtual], a range without a base register behind it; left "
      "out",
      ":32: 01:00.0 expansion ROM is [virtual], the BIOS's shadow copy: its register is placed as a ROM "
      "without an address is"}},
    {"lspci-vn-partial-sizes.txt",
     {":1: text outside the listing passed over (2 lines)",
      ":20: 00:07.1 BAR0 (I/O ports at f000) has no size; left out",
      ":26: 00:0b.0 BAR1 at 0xf0000000 is listed without a size: the card model's 128M framebuffer would "
      "overlap 00:0b.0 BAR0 (16M at 0xf4000000); given 64M instead",
      ":33: 01:00.0 BAR0 at 0xe4000000 is listed without a size: given the card model's 16M register "
      "aperture",
      ":35: 01:00.0 expansion ROM at 0xe5ff0000 is listed without a size: given the card model's 64K ROM"}},
    {"lspci-vvnn-bridge-vga.txt",
     {":1: text outside the listing passed over (2 lines)",
      ":27: joined to line 26 as the rest of a line the paste wrapped",
      ":39: joined to line 38 as the rest of a line the paste wrapped",
      ":45: 01:00.0 BAR0 at 0xf4000000 is listed without a size: given the card model's 16M register "
      "aperture",
      ":47: 01:00.0 expansion ROM is [virtual], the BIOS's shadow copy: its register is placed as a ROM "
      "without an address is",
      ":55: text outside the listing passed over (1 line)"}},
    {"lspci-n.txt",
     {":9: 01:00.0 is listed without its regions: given the card model's (BAR0 16M registers, BAR1 128M "
      "framebuffer, 64K ROM), placed as regions without an address are, and IRQ 11 on INTA#"}},
    // lspci's own continuation under BridgeCtl: is indented deeper and joins
    // without a note.
    {"lspci-vvnn.txt",
     {":72: 00:1f.1 BAR1 (I/O ports at 03f4) has no size; left out",
      ":74: 00:1f.1 BAR3 (I/O ports at 0374) has no size; left out",
      ":104: 01:00.0 expansion ROM is [virtual], the BIOS's shadow copy: its register is placed as a ROM "
      "without an address is"}},
};

class ExampleListingNotes : public ::testing::TestWithParam<ExampleNotes> {};

TEST_P(ExampleListingNotes, NameTheLineOfEachRepair)
{
  const ExampleNotes& c = GetParam();
  const Result<MachineDesc> parsed = load_example(c.file);
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<std::string> expected;
  // Adds the path the loader was given, so the table stays free of the source folder, which
  // differs from one machine to another.
  for (const std::string& n : c.notes)
    expected.push_back(example_path(c.file) + n);
  // Compares the complete list: a repair without a note, a note too many or one out of order fails
  // here.
  EXPECT_EQ(note_texts(*parsed), expected);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleListingNotes, ::testing::ValuesIn(kExampleNotes),
                         [](const auto& info) { return case_name(info.param.file); });

struct NotedPaste {
  std::string name;
  std::string text;
  // The notes are checked for the whole paste, but the summary only for this slot.
  std::string slot;
  std::string summary;
  // Complete messages with "paste.txt" in front. An empty list is a claim too: the paste must be
  // read without any repair worth a note.
  std::vector<std::string> notes;
};

void PrintTo(const NotedPaste& c, std::ostream* os) { *os << c.name; }

const std::string kCard =
    "01:00.0 0300: 10de:0322 (rev a1)\n\tFlags: bus master, 66MHz, medium devsel, IRQ 11\n";

const NotedPaste kNotedPastes[] = {
    {"leading_virtual_tag_on_the_rom_is_no_continuation",
     kCard + "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
             "\tMemory at d0000000 (32-bit, prefetchable) [size=128M]\n"
             "\t[virtual] Expansion ROM at 000c0000 [size=128K]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 BAR0 16M@e0000000 BAR1 128M@d0000000 pf ROM 128K@80000000 "
     "heads 60",
     {"paste.txt:5: 01:00.0 expansion ROM is [virtual], the BIOS's shadow copy: its register is placed as a "
      "ROM "
      "without an address is"}},
    {"leading_disabled_tag_keeps_the_region",
     kCard + "\t[disabled] Memory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
             "\t[disabled] Memory at d0000000 (32-bit, prefetchable) [size=128M]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 BAR0 16M@e0000000 BAR1 128M@d0000000 pf heads 60",
     {}},
    {"unsized_framebuffer_is_as_large_as_its_address_allows",
     kCard + "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
             "\tMemory at d4000000 (32-bit, prefetchable)\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 BAR0 16M@e0000000 BAR1 64M@d4000000 pf heads 60",
     {"paste.txt:4: 01:00.0 BAR1 at 0xd4000000 is listed without a size: given 64M, the most its address "
      "allows (the card model's 128M framebuffer)"}},
    {"unsized_registers_inside_another_region_are_left_out",
     kCard + "\tMemory at d0000000 (32-bit, non-prefetchable)\n"
             "\tMemory at d0000000 (32-bit, prefetchable) [size=128M]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 BAR1 128M@d0000000 pf heads 60",
     {"paste.txt:3: 01:00.0 BAR0 at 0xd0000000 is listed without a size and lies inside 01:00.0 BAR1 (128M "
      "at 0xd0000000); left out"}},
    {"unsized_and_unassigned_registers_are_placed",
     kCard + "\tMemory at <unassigned> (32-bit, non-prefetchable)\n"
             "\tMemory at d0000000 (32-bit, prefetchable) [size=128M]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 BAR0 16M@80000000 BAR1 128M@d0000000 pf heads 60",
     {"paste.txt:3: 01:00.0 BAR0 is listed without an address or a size: given the card model's 16M register "
      "aperture, placed as regions without an address are"}},
    {"unsized_third_region_has_no_model_size",
     kCard + "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n"
             "\tMemory at d0000000 (32-bit, prefetchable) [size=128M]\n"
             "\tMemory at e1000000 (32-bit, non-prefetchable)\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 BAR0 16M@e0000000 BAR1 128M@d0000000 pf heads 60",
     {"paste.txt:5: 01:00.0 BAR2 (Memory at e1000000) has no size and the card model has none for it; left "
      "out"}},
    // With none of its regions left, the card gets the model's.
    {"regions_no_bus_can_hold_are_left_out",
     kCard + "\tRegion 0: Memory at e0000000 (32-bit, non-prefetchable) [size=24M]\n"
             "\tRegion 1: Memory at 2000000000 (64-bit, prefetchable) [size=256M]\n"
             "\tRegion 7: Memory at e1000000 (32-bit, non-prefetchable) [size=16M]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 irq 11 pin 1 " + kDefaultRegions,
     {"paste.txt:1: 01:00.0 is listed without its regions: given the card model's (BAR0 16M registers, BAR1 "
      "128M framebuffer, 64K ROM), placed as regions without an address are",
      "paste.txt:3: 01:00.0 BAR0 (Memory at e0000000) has a size, 24M, no memory BAR can have; left out",
      "paste.txt:4: 01:00.0 BAR1 (Memory at 2000000000) lies above 4G, out of a 32-bit bus's reach; left out",
      "paste.txt:5: 01:00.0 region 7 is past the six base registers; left out"}},
    {"wrapped_header_and_field_are_joined_and_noted",
     "01:00.0 VGA compatible controller [0300]: NVIDIA Corporation NV34 [GeForce FX\n"
     "5200] [10de:0322] (rev a1)\n"
     "\tSubsystem: Micro-Star International Co., Ltd. [MSI] FX5200-TD128\n"
     "[1462:9110]\n"
     "\tFlags: bus master, 66MHz, medium devsel, latency 248, IRQ 11\n"
     "\tMemory at e4000000 (32-bit, non-prefetchable) [size=16M]\n"
     "\tMemory at d0000000 (32-bit, prefetchable) [size=128M]\n",
     "01:00.0",
     "10de:0322 rev a1 class 030000 sub 1462:9110 irq 11 pin 1 BAR0 16M@e4000000 BAR1 128M@d0000000 pf heads "
     "60",
     {"paste.txt:2: joined to line 1 as the rest of a line the paste wrapped",
      "paste.txt:4: joined to line 3 as the rest of a line the paste wrapped"}},
    {"device_by_name_only_and_interrupt_vector",
     "00:07.0 ISA bridge: Intel Corp. 82371AB PIIX4 ISA (rev 02)\n"
     "01:00.0 0300: 10de:0221 (rev a1)\n"
     "\tFlags: bus master, fast devsel, latency 0, IRQ 1234\n"
     "\tMemory at e0000000 (32-bit, non-prefetchable) [size=16M]\n",
     "01:00.0",
     "10de:0221 rev a1 class 030000 no irq BAR0 16M@e0000000 heads 60",
     {"paste.txt:1: 00:07.0 is listed by name only, without its ids; left out",
      "paste.txt:3: 01:00.0 IRQ 1234 is a message-signalled vector, not an interrupt line; the line is left "
      "unset"}},
    {"bridge_control_of_an_older_pciutils",
     "00:01.0 0604: 8086:7191 (rev 03)\n"
     "\tControl: I/O+ Mem+ BusMaster+\n"
     "\tBridgeCtl: Parity- SERR- NoISA+ VGA+ MAbort- >Reset- FastB2B-\n",
     "00:01.0",
     "8086:7191 rev 03 class 060400 no irq bridgectl 000c",
     {}},
};

class NotedLspciPaste : public ::testing::TestWithParam<NotedPaste> {};

TEST_P(NotedLspciPaste, YieldsTheDeviceAndItsNotes)
{
  const NotedPaste& c = GetParam();
  const Result<MachineDesc> parsed = parse_lspci(c.text, "paste.txt");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Not fatal, so a wrong device and its notes are both shown; the notes often tell why the device
  // came out differently.
  EXPECT_EQ(summary_at(*parsed, c.slot), c.summary);
  EXPECT_EQ(note_texts(*parsed), c.notes);
}

INSTANTIATE_TEST_SUITE_P(Pastes, NotedLspciPaste, ::testing::ValuesIn(kNotedPastes),
                         [](const auto& info) { return info.param.name; });

// The VGA enable bit of a bridge's control register, as -vv prints it.
TEST(LspciBridgeControl, CarriesTheVgaEnableOfEachBridge)
{
  const Result<MachineDesc> parsed = load_example("lspci-vvnn-bridge-vga.txt");
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<std::string> vga;
  // Devices without a recorded control value are skipped, so the list holds the bridges alone, in
  // the order of the listing.
  for (const PciDeviceDesc& d : parsed->devices)
    if (d.bridge_control)
      vga.push_back(format_slot(d.slot) +
                    ((*d.bridge_control & kBridgeControlVgaEnable) ? " VGA+" : " VGA-"));
  // One bridge of each kind: the summaries above give 0008 for 00:01.0 and 0002 for 00:1e.0, so a
  // test of the value against zero instead of the single bit would wrongly report both as VGA+.
  EXPECT_EQ(vga, (std::vector<std::string>{"00:01.0 VGA+", "00:1e.0 VGA-"}));
}

}  // namespace
}  // namespace sim
