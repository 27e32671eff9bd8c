// zelk-host as a user runs it: the built binary with the build's driver,
// seen through its output and exit status. JSON reports are parsed whole by
// a small reader below, so a malformed document fails as well as a wrong field.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/util/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kTool = ZELK_HOST;
const std::string kDriver = ZELK_DRIVER_PATH;
const fs::path kExamples = fs::path(ZELK_SOURCE_DIR) / "examples" / "machines";

// ---- A JSON reader ----------------------------------------------------------

struct Json {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool flag = false;
  long long number = 0;  // the reports hold integers only
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json& operator[](const std::string& key) const
  {
    if (kind != Kind::object)
      throw std::runtime_error("not an object, looking for \"" + key + "\"");
    for (const auto& [name, value] : members)
      if (name == key)
        return value;
    throw std::runtime_error("no member \"" + key + "\"");
  }
  const Json& operator[](size_t index) const
  {
    if (kind != Kind::array || index >= items.size())
      throw std::runtime_error("no element " + std::to_string(index));
    return items[index];
  }
  const std::string& str() const
  {
    if (kind != Kind::string)
      throw std::runtime_error("not a string");
    return text;
  }
  long long num() const
  {
    if (kind != Kind::number)
      throw std::runtime_error("not a number");
    return number;
  }
  bool boolean() const
  {
    if (kind != Kind::boolean)
      throw std::runtime_error("not a boolean");
    return flag;
  }
  bool is_null() const { return kind == Kind::null; }
  const std::vector<Json>& array() const
  {
    if (kind != Kind::array)
      throw std::runtime_error("not an array");
    return items;
  }
  std::vector<std::string> keys() const
  {
    std::vector<std::string> out;
    for (const auto& member : members)
      out.push_back(member.first);
    return out;
  }
};

// RFC 8259 without fractions or exponents; throws on anything malformed.
class JsonReader {
 public:
  static Json parse(const std::string& text)
  {
    JsonReader reader(text);
    Json value = reader.value();
    reader.blanks();
    if (reader.pos_ != text.size())
      reader.fail("text after the document");
    return value;
  }

 private:
  explicit JsonReader(const std::string& text) : s_(text) {}

  [[noreturn]] void fail(const std::string& what) const
  {
    throw std::runtime_error("JSON at byte " + std::to_string(pos_) + ": " + what);
  }
  void blanks()
  {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
      pos_++;
  }
  char next()
  {
    if (pos_ >= s_.size())
      fail("unexpected end");
    return s_[pos_++];
  }
  void expect(char c)
  {
    if (next() != c)
      fail(std::string("expected '") + c + "'");
  }
  void word(const char* w)
  {
    for (const char* p = w; *p; p++)
      if (next() != *p)
        fail(std::string("expected ") + w);
  }

  Json value()
  {
    blanks();
    Json v;
    if (pos_ >= s_.size())
      fail("no value");
    char c = s_[pos_];
    if (c == '{') {
      v.kind = Json::Kind::object;
      pos_++;
      blanks();
      if (s_[pos_] == '}') {
        pos_++;
        return v;
      }
      for (;;) {
        blanks();
        std::string key = string();
        blanks();
        expect(':');
        v.members.emplace_back(key, value());
        blanks();
        char d = next();
        if (d == '}')
          return v;
        if (d != ',')
          fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.kind = Json::Kind::array;
      pos_++;
      blanks();
      if (s_[pos_] == ']') {
        pos_++;
        return v;
      }
      for (;;) {
        v.items.push_back(value());
        blanks();
        char d = next();
        if (d == ']')
          return v;
        if (d != ',')
          fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.kind = Json::Kind::string;
      v.text = string();
      return v;
    }
    if (c == 't' || c == 'f') {
      v.kind = Json::Kind::boolean;
      v.flag = c == 't';
      word(v.flag ? "true" : "false");
      return v;
    }
    if (c == 'n') {
      word("null");
      return v;
    }
    v.kind = Json::Kind::number;
    size_t start = pos_;
    if (s_[pos_] == '-')
      pos_++;
    if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_])))
      fail("not a value");
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_ + 1])))
      fail("a number with a leading zero");
    while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_])))
      pos_++;
    v.number = std::stoll(s_.substr(start, pos_ - start));
    return v;
  }

  std::string string()
  {
    expect('"');
    std::string out;
    for (;;) {
      char c = next();
      if (c == '"')
        return out;
      if (static_cast<unsigned char>(c) < 0x20)
        fail("a raw control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = next();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::string hex;
          for (int i = 0; i < 4; i++)
            hex += next();
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail("a bad \\u escape");
          unsigned code = std::stoul(hex, nullptr, 16);
          if (code >= 0xD800 && code <= 0xDFFF)
            fail("a surrogate escape: the reports never need one");
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          fail("a bad escape");
      }
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
};

std::vector<std::string> strings(const Json& array)
{
  std::vector<std::string> out;
  for (const Json& item : array.array())
    out.push_back(item.str());
  return out;
}

// "00:07.0 8086:7110 not supported" for each passed-over device.
std::vector<std::string> passed_over(const Json& report)
{
  std::vector<std::string> out;
  for (const Json& p : report["passed_over"].array())
    out.push_back(p["slot"].str() + " " + p["id"].str() + " " + p["reason"].str());
  return out;
}

// "graphics/... 01:00.0 10de:0110 primary|-" for each card.
std::vector<std::string> cards(const Json& report)
{
  std::vector<std::string> out;
  for (const Json& c : report["cards"].array())
    out.push_back(c["path"].str() + " " + c["slot"].str() + " " + c["id"].str() + " " +
                  (c["primary"].boolean() ? "primary" : "-"));
  return out;
}

// The settings object as "name=value" in the document's order.
std::vector<std::string> settings(const Json& report)
{
  std::vector<std::string> out;
  for (const auto& [name, value] : report["settings"].members)
    out.push_back(
        name + "=" +
        (value.kind == Json::Kind::string ? "\"" + value.str() + "\"" : std::to_string(value.num())));
  return out;
}

const std::vector<std::string> kBuiltInSettings = {"accelerant=\"zelk.accelerant\"",
                                                   "primary=\"none\"",
                                                   "dumprom=0",
                                                   "logmask=0",
                                                   "memory=0",
                                                   "tv_output=0",
                                                   "usebios=1",
                                                   "hardcursor=1",
                                                   "switchhead=0",
                                                   "force_pci=0",
                                                   "unhide_fw=0",
                                                   "pgm_panel=1",
                                                   "dma_acc=1",
                                                   "vga_on_tv=0",
                                                   "force_sync=0"};

// ---- Running the tool -------------------------------------------------------

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string shell_quote(const std::string& word)
{
  std::string out = "'";
  for (char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Lines with every run of blanks made one space, the leading ones dropped.
std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string squeezed;
    for (char c : line)
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' '))
        squeezed += c;
    out.push_back(squeezed);
  }
  return out;
}

class ZelkHost : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.emplace("zelk-host-test"); }
  void TearDown() override { scratch_.reset(); }

  // zelk-host with these arguments and the build's driver, unless the
  // arguments name one; environment assignments go before the command.
  Outcome run(const std::vector<std::string>& args, bool pass_driver = true,
              const std::string& environment = "")
  {
    std::string command = environment + " " + shell_quote(kTool);
    for (const std::string& a : args)
      command += " " + shell_quote(a);
    if (pass_driver)
      command += " --driver " + shell_quote(kDriver);
    fs::path err = scratch_->path() / "stderr";
    command += " 2>" + shell_quote(err.string());

    Outcome result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
      throw std::runtime_error("popen failed for " + command);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      result.out.append(buffer, n);
    int status = pclose(pipe);
    if (!WIFEXITED(status))
      throw std::runtime_error(command + " did not exit normally (status " + std::to_string(status) + ")");
    result.status = WEXITSTATUS(status);
    std::ifstream in(err);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }

  // probe --json with these arguments: exit 0 and a whole JSON object.
  Json probe_json(std::vector<std::string> args)
  {
    args.insert(args.begin(), "probe");
    args.push_back("--json");
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return JsonReader::parse(r.out);
  }

  std::string write(const std::string& name, const std::string& text)
  {
    fs::path path = scratch_->path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  const fs::path& scratch() const { return scratch_->path(); }

 private:
  std::optional<sim::ScratchFolder> scratch_;
};

// ---- The built-in machine ---------------------------------------------------

TEST_F(ZelkHost, BuiltInMachineAsJson)
{
  Json report = probe_json({});
  EXPECT_EQ(report["machine"].str(), "default");
  EXPECT_EQ(report["driver"].str(), kDriver);
  EXPECT_TRUE(report["settings_file"].is_null());
  EXPECT_EQ(report["init_hardware"].str(), "B_OK");
  EXPECT_TRUE(report["kernel_would_load"].boolean());
  EXPECT_EQ(report["init_driver"].str(), "B_OK");
  EXPECT_THAT(strings(report["published"]),
              ElementsAre("graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"));
  EXPECT_THAT(cards(report), ElementsAre("graphics/10DE_0110_010000 01:00.0 10de:0110 -",
                                         "graphics/10DE_0322_020B00 02:0b.0 10de:0322 -"));
  EXPECT_THAT(passed_over(report),
              ElementsAre("00:00.0 8086:7190 not supported", "00:07.0 8086:7110 not supported"));
  EXPECT_EQ(settings(report), kBuiltInSettings);
  EXPECT_THAT(strings(report["held_after_init_driver"]),
              ElementsAre("module bus_managers/pci/v1", "module bus_managers/isa/v1",
                          "module bus_managers/agp/v0", ::testing::StartsWith("heap block "),
                          "semaphore ZELK pd->kernel benaphore"));
  EXPECT_THAT(strings(report["held_after_unload"]), IsEmpty());
  EXPECT_THAT(report["faults"].array(), IsEmpty());
}

TEST_F(ZelkHost, BuiltInMachineAsText)
{
  Outcome r = run({"probe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(
      lines(r.out),
      ElementsAre(
          "machine: default", "driver: " + kDriver, "init_hardware: B_OK", "init_driver: B_OK",
          "held after init_driver (5):", "module bus_managers/pci/v1", "module bus_managers/isa/v1",
          "module bus_managers/agp/v0", "heap block 1648 bytes", "semaphore ZELK pd->kernel benaphore",
          "published (2):", "graphics/10DE_0110_010000 01:00.0 10de:0110 rev a1",
          "graphics/10DE_0322_020B00 02:0b.0 10de:0322 rev a1",
          "passed over (2):", "00:00.0 8086:7190 rev 03 class 060000 not supported",
          "00:07.0 8086:7110 rev 02 class 060100 not supported",
          "settings, as the driver read them (no zelk.settings):", "accelerant \"zelk.accelerant\"",
          "primary \"none\"", "dumprom 0", "logmask 0x00000000", "memory 0", "tv_output 0", "usebios 1",
          "hardcursor 1", "switchhead 0", "force_pci 0", "unhide_fw 0", "pgm_panel 1", "dma_acc 1",
          "vga_on_tv 0", "force_sync 0", "held after uninit_driver and unload: nothing", "faults: none"));
}

// ---- Example machines -------------------------------------------------------

struct ExampleMachine {
  std::string option;  // --lspci or --machine
  std::string file;    // in examples/machines
  std::vector<std::string> published;
};

std::string example_name(const ::testing::TestParamInfo<ExampleMachine>& info)
{
  std::string name = fs::path(info.param.file).stem().string();
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

class ExampleMachines : public ZelkHost, public ::testing::WithParamInterface<ExampleMachine> {};

TEST_P(ExampleMachines, PublishTheirCardsInBusOrder)
{
  const ExampleMachine& m = GetParam();
  Json report = probe_json({m.option, (kExamples / m.file).string()});
  EXPECT_EQ(report["init_hardware"].str(), "B_OK");
  EXPECT_EQ(report["init_driver"].str(), "B_OK");
  EXPECT_EQ(strings(report["published"]), m.published);
  EXPECT_THAT(report["faults"].array(), IsEmpty());
}

// What each example describes: the cards in bus order.
const std::vector<ExampleMachine> kExampleMachines = {
    ExampleMachine{"--lspci", "lspci-n.txt", {"graphics/10DE_0110_010000"}},
    ExampleMachine{"--lspci", "lspci-nn.txt", {"graphics/10DE_0181_010000"}},
    ExampleMachine{"--lspci", "lspci-D-nn.txt", {"graphics/10DE_0221_010000"}},
    // The nForce2 chipset's own functions are NVIDIA's too, yet no display chip.
    ExampleMachine{"--lspci", "lspci-nnk.txt", {"graphics/10DE_0221_010000"}},
    ExampleMachine{"--lspci", "lspci-old.txt", {"graphics/10DE_0110_010000"}},
    ExampleMachine{"--lspci", "lspci-quoted.txt", {"graphics/10DE_0110_000D00", "graphics/10DE_0322_010000"}},
    ExampleMachine{"--lspci", "lspci-vmm-n.txt", {"graphics/10DE_0181_010000"}},
    ExampleMachine{"--lspci", "lspci-vmmnn.txt", {"graphics/10DE_0110_000B00", "graphics/10DE_0322_010000"}},
    ExampleMachine{"--lspci", "lspci-vnn.txt", {"graphics/10DE_0110_000E00", "graphics/10DE_0322_010000"}},
    ExampleMachine{"--lspci", "lspci-vnn-class.txt", {"graphics/10DE_0110_010000"}},
    ExampleMachine{"--lspci", "lspci-vvnn.txt", {"graphics/10DE_0040_010000"}},
    ExampleMachine{"--machine", "default.toml", {"graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"}},
    ExampleMachine{"--machine", "igp-nforce.toml", {"graphics/10DE_01A0_010000"}},
    ExampleMachine{"--machine",
                   "eight-cards.toml",
                   {"graphics/10DE_0040_010000", "graphics/10DE_0322_020000", "graphics/10DE_0322_020100",
                    "graphics/10DE_0110_020200", "graphics/10DE_0181_020300", "graphics/10DE_0221_020400",
                    "graphics/10DE_0322_020500", "graphics/10DE_0110_020600"}},
};

INSTANTIATE_TEST_SUITE_P(Examples, ExampleMachines, ::testing::ValuesIn(kExampleMachines), example_name);

TEST_F(ZelkHost, EveryExampleListingHasARow)
{
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(kExamples))
    if (entry.path().filename().string().rfind("lspci-", 0) == 0)
      listed.push_back(entry.path().filename().string());
  for (const std::string& file : listed) {
    bool found = false;
    for (const ExampleMachine& m : kExampleMachines)
      found = found || m.file == file;
    EXPECT_TRUE(found) << file << " has no row in ExampleMachines";
  }
}

// ---- Machines of their own ----------------------------------------------------

// A board with a network card and nothing the driver serves.
const char* kNoCardMachine = R"(name = "no card"
[[device]]
slot = "00:11.0"
id = "10ec:8139"
class = 0x020000
)";

TEST_F(ZelkHost, MachineWithoutSupportedCardIsRefusedYetDiagnosed)
{
  std::string file = write("no-card.toml", kNoCardMachine);
  Json report = probe_json({"--machine", file});
  EXPECT_EQ(report["machine"].str(), "no card");
  EXPECT_EQ(report["init_hardware"].str(), "B_ERROR");
  EXPECT_FALSE(report["kernel_would_load"].boolean());
  EXPECT_EQ(report["init_driver"].str(), "B_OK");
  EXPECT_THAT(strings(report["published"]), IsEmpty());
  EXPECT_THAT(report["cards"].array(), IsEmpty());
  EXPECT_THAT(passed_over(report),
              ElementsAre("00:00.0 8086:7190 not supported", "00:11.0 10ec:8139 not supported"));

  Outcome text = run({"probe", "--machine", file});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(lines(text.out),
              ::testing::Contains("init_hardware: B_ERROR (the kernel would not load zelk.driver; "
                                  "loaded anyway for the diagnosis)"));
  EXPECT_THAT(lines(text.out), ::testing::Contains("published: nothing"));
}

// Nine supported cards and, after them, a device no enumeration reaches.
std::string nine_card_machine()
{
  std::string text = "name = \"nine cards\"\n";
  const char* ids[] = {"10de:0110", "10de:0322", "10de:0181", "10de:0221", "10de:0040",
                       "10de:0110", "10de:0322", "10de:0181", "10de:0221"};
  for (int i = 0; i < 9; i++)
    text += "[[device]]\nslot = \"02:0" + std::to_string(i) + ".0\"\nid = \"" + ids[i] + "\"\n";
  text += "[[device]]\nslot = \"02:09.0\"\nid = \"10ec:8139\"\nclass = 0x020000\n";
  return text;
}

TEST_F(ZelkHost, NinthCardIsPassedOverPastTheEighth)
{
  Json report = probe_json({"--machine", write("nine.toml", nine_card_machine())});
  EXPECT_EQ(report["init_hardware"].str(), "B_OK");
  EXPECT_THAT(strings(report["published"]),
              ElementsAre("graphics/10DE_0110_020000", "graphics/10DE_0322_020100",
                          "graphics/10DE_0181_020200", "graphics/10DE_0221_020300",
                          "graphics/10DE_0040_020400", "graphics/10DE_0110_020500",
                          "graphics/10DE_0322_020600", "graphics/10DE_0181_020700"));
  EXPECT_THAT(passed_over(report),
              ElementsAre("00:00.0 8086:7190 not supported", "02:08.0 10de:0221 past the eighth card",
                          "02:09.0 10ec:8139 past the eighth card"));
}

// ---- Settings files ----------------------------------------------------------

TEST_F(ZelkHost, SettingsReachTheDriverAndNameThePrimaryCard)
{
  std::string file =
      write("zelk.settings", "primary 10DE_0322_020B00\naccelerant my.accelerant\nmemory 32\n");
  Json report = probe_json({"--settings", file});
  EXPECT_EQ(report["settings_file"].str(), file);
  EXPECT_THAT(strings(report["published"]),
              ElementsAre("graphics/10DE_0110_010000", "graphics/-10DE_0322_020B00"));
  EXPECT_THAT(cards(report), ElementsAre("graphics/10DE_0110_010000 01:00.0 10de:0110 -",
                                         "graphics/-10DE_0322_020B00 02:0b.0 10de:0322 primary"));
  EXPECT_EQ(report["settings"]["primary"].str(), "10DE_0322_020B00");
  EXPECT_EQ(report["settings"]["accelerant"].str(), "my.accelerant");
  EXPECT_EQ(report["settings"]["memory"].num(), 32);
  EXPECT_EQ(report["settings"].keys().size(), 15u);

  Outcome text = run({"probe", "--settings", file});
  EXPECT_THAT(lines(text.out),
              ::testing::Contains("graphics/-10DE_0322_020B00 02:0b.0 10de:0322 rev a1 (primary)"));
}

struct UnreadableSettings {
  std::string name;
  std::string path;  // relative to the scratch folder
};

class UnreadableSettingsFile : public ZelkHost, public ::testing::WithParamInterface<UnreadableSettings> {};

TEST_P(UnreadableSettingsFile, IsNoSettingsFile)
{
  fs::create_directories(scratch() / "a-folder");
  std::string path = (scratch() / GetParam().path).string();

  Json report = probe_json({"--settings", path});
  EXPECT_TRUE(report["settings_file"].is_null());
  EXPECT_EQ(settings(report), kBuiltInSettings);
  EXPECT_THAT(strings(report["published"]),
              ElementsAre("graphics/10DE_0110_010000", "graphics/10DE_0322_020B00"));

  Outcome text = run({"probe", "--settings", path});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.err, HasSubstr("note: settings file " + path + " cannot be read"));
}

INSTANTIATE_TEST_SUITE_P(Paths, UnreadableSettingsFile,
                         ::testing::Values(UnreadableSettings{"Missing", "no-such.settings"},
                                           UnreadableSettings{"Folder", "a-folder"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ZelkHost, SettingsTextOfAnyBytesIsEscapedInJson)
{
  // A quote, a backslash, a tab, a control byte, UTF-8 "é" and a byte that
  // is not UTF-8, in the settings syntax (a backslash takes the next
  // character literally).
  std::string file = write("zelk.settings", "accelerant \"q\\\"b\\\\s\t\x01\xC3\xA9\xFF\"\n");
  Outcome r = run({"probe", "--json", "--settings", file});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\n    \"accelerant\": \"q\\\"b\\\\s\\t\\u0001\xC3\xA9\\u00ff\",\n"));
  Json report = JsonReader::parse(r.out);
  EXPECT_EQ(report["settings"]["accelerant"].str(), "q\"b\\s\t\x01\xC3\xA9\xC3\xBF");
}

TEST_F(ZelkHost, ScratchSettingsFolderIsRemovedAtExit)
{
  fs::path tmp = scratch() / "tmp";
  fs::create_directories(tmp);
  std::string file = write("zelk.settings", "memory 16\n");
  Outcome r = run({"probe", "--settings", file}, true, "TMPDIR=" + shell_quote(tmp.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(tmp)) << "the tool left its scratch folder behind";
}

// ---- The tool's own errors ---------------------------------------------------

struct ToolError {
  std::string name;
  std::vector<std::string> args;  // after the tool's name
  std::string message;            // a fragment of stderr; "{scratch}" is the scratch folder
  bool pass_driver = true;
  std::string environment{};  // assignments before the command
};

class ToolErrors : public ZelkHost, public ::testing::WithParamInterface<ToolError> {
 protected:
  std::string expand(std::string text) const
  {
    for (size_t at; (at = text.find("{scratch}")) != std::string::npos;)
      text.replace(at, 9, scratch().string());
    return text;
  }
};

TEST_P(ToolErrors, ExitOneWithAMessage)
{
  write("bad.toml", "name = \"bad\"\n[[device]]\nslot = \"01:00.0\"\nid = \"zz\"\n");
  write("not-a-driver", "plain text\n");
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args)
    args.push_back(expand(a));
  Outcome r = run(args, GetParam().pass_driver, expand(GetParam().environment));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "an error prints no report";
  EXPECT_THAT(r.err, HasSubstr(expand(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToolErrors,
    ::testing::Values(
        ToolError{.name = "MissingMachineFile",
                  .args = {"probe", "--machine", "{scratch}/absent.toml"},
                  .message = "{scratch}/absent.toml: cannot read file"},
        ToolError{.name = "MissingLspciFile",
                  .args = {"probe", "--lspci", "{scratch}/absent.txt"},
                  .message = "{scratch}/absent.txt: cannot read file"},
        ToolError{.name = "MachineFileWithAnError",
                  .args = {"probe", "--machine", "{scratch}/bad.toml"},
                  .message = "zelk-host: {scratch}/bad.toml:4: "},
        ToolError{.name = "MachineAndLspciTogether",
                  .args = {"probe", "--machine", "{scratch}/bad.toml", "--lspci", "{scratch}/bad.toml"},
                  .message = "--machine excludes --lspci"},
        ToolError{.name = "UnknownOption", .args = {"probe", "--frobnicate"}, .message = "--frobnicate"},
        ToolError{.name = "NoCommand", .args = {}, .message = "subcommand is required"},
        ToolError{.name = "MissingDriver",
                  .args = {"probe", "--driver", "{scratch}/absent.driver"},
                  .message = "driver file {scratch}/absent.driver (from --driver) not found",
                  .pass_driver = false},
        ToolError{.name = "DriverNotLoadable",
                  .args = {"probe", "--driver", "{scratch}/not-a-driver"},
                  .message = "zelk-host: {scratch}/not-a-driver: ",
                  .pass_driver = false},
        ToolError{.name = "MissingDriverFromEnvironment",
                  .args = {"probe"},
                  .message = "driver file {scratch}/absent.driver (from ZELK_DRIVER) not found",
                  .pass_driver = false,
                  .environment = "ZELK_DRIVER={scratch}/absent.driver"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ZelkHost, DriverOptionWinsOverTheEnvironment)
{
  Outcome r = run({"probe", "--json"}, true, "ZELK_DRIVER=" + shell_quote((scratch() / "absent").string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(JsonReader::parse(r.out)["driver"].str(), kDriver);
}

}  // namespace
