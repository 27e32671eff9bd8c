// Every call the platform lets fail, failed in turn: a load, a card's first
// open, its last free and each control request run once to record their
// calls, then once per recorded call with that call refused (and, for a
// call that is tried twice, each try refused with a status of its own). The
// outcome is held to the call's rule in fault_sweep_rules.h; and after every
// run nothing is held that the driver should have given back, and the next
// open or load succeeds.

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "driver/driver.h"
#include "fault_sweep_rules.h"
#include "shared/control.h"
#include "sim/kernel/status_names.h"

namespace zelk_test {
namespace {

// The status of a refused call, and of the second try of a retried one.
constexpr status_t kFirstTry = B_NO_MEMORY;
constexpr status_t kSecondTry = B_IO_ERROR;

constexpr uint8_t kPciCommand = 0x04;
constexpr uint8_t kPciRomBase = 0x30;
constexpr uint8_t kPciRomShadow = 0x50;
constexpr uint32_t kCommandIo = 0x1;
constexpr uint32_t kRomEnable = 0x1;

using Calls = std::vector<sim::KernelCall>;
using Names = std::vector<std::string>;

Names names(const Calls& calls)
{
  Names out;
  for (const auto& c : calls)
    out.push_back(c.name);
  return out;
}

Names prefix(const Names& n, size_t length)
{
  return Names(n.begin(), n.begin() + std::min(length, n.size()));
}

// A call's arguments with every card key written <key>, as the rules read them.
std::string keyed(std::string args, const std::vector<std::string>& keys)
{
  for (const auto& key : keys)
    for (size_t at = args.find(key); at != std::string::npos; at = args.find(key, at))
      args.replace(at, key.size(), "<key>");
  return args;
}

// One call of the recorded run to refuse: the nth of its name, at index
// `at` of the run, and the rule that says what follows.
struct Planned {
  std::string call;
  std::string args;
  int nth = 0;
  size_t at = 0;
  const SweepRule* rule = nullptr;
};

// One run of a sweep: the planned call refused, and its second try too.
struct Trial {
  const Planned* planned;
  bool second_try_refused;
  int refusals() const { return second_try_refused ? 2 : 1; }
  std::string text() const
  {
    return planned->call + " #" + std::to_string(planned->nth) + " (" + planned->args + ")" +
           (second_try_refused ? ", and its second try" : "");
  }
};

// Each call of the recorded run that the platform lets fail (that fault
// injection counts), with the rule that picks it. Calls that no rule picks
// are reported as "name(args)".
std::vector<Planned> plan_sweep(const Calls& recorded, const std::set<std::string>& injectable,
                                const std::vector<SweepRule>& rules, const std::vector<std::string>& keys,
                                Names* unruled)
{
  std::vector<Planned> plan;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < recorded.size(); i++) {
    const sim::KernelCall& call = recorded[i];
    if (!injectable.count(call.name))
      continue;
    Planned p{call.name, keyed(call.args, keys), ++seen[call.name], i, nullptr};
    p.rule = rule_for(rules, p.call, p.args);
    if (p.rule == nullptr)
      unruled->push_back(p.call + "(" + p.args + ")");
    else
      plan.push_back(p);
  }
  return plan;
}

std::vector<Trial> trials_of(const std::vector<Planned>& plan)
{
  std::vector<Trial> out;
  for (const Planned& p : plan) {
    out.push_back({&p, false});
    if (p.rule->outcome == Outcome::retried)
      out.push_back({&p, true});
  }
  return out;
}

std::set<std::string> injectable_names(sim::Kernel& kernel)
{
  std::set<std::string> out;
  for (const auto& [name, count] : kernel.inject().counts())
    out.insert(name);
  return out;
}

void refuse(sim::Kernel& kernel, const Trial& trial)
{
  status_t first = trial.planned->rule->refused_with != B_OK ? trial.planned->rule->refused_with : kFirstTry;
  kernel.inject().fail_nth(trial.planned->call, trial.planned->nth, first);
  if (trial.second_try_refused)
    kernel.inject().fail_nth(trial.planned->call, trial.planned->nth + 1, kSecondTry);
}

// The answer a trial must get, given the answer of the recorded run.
status_t expected_answer(const Trial& trial, status_t recorded)
{
  const SweepRule& rule = *trial.planned->rule;
  switch (rule.outcome) {
    case Outcome::fails:
    case Outcome::fails_at_once:
      if (rule.status != kInjected)
        return rule.status;
      return rule.refused_with != B_OK ? rule.refused_with : kFirstTry;
    case Outcome::retried:
      return trial.second_try_refused ? kSecondTry : recorded;
    case Outcome::goes_on:
    case Outcome::goes_on_without:
      return recorded;
  }
  return recorded;
}

// The calls of a trial against the recorded run: the same up to the refused
// call, which is refused; then what the rule says.
void check_calls(const Trial& trial, const Calls& recorded, const Calls& calls)
{
  const Planned& p = *trial.planned;
  Names want = names(recorded);
  Names got = names(calls);
  ASSERT_GT(calls.size(), p.at) << "the run ended before the refused call";
  EXPECT_EQ(prefix(got, p.at + 1), prefix(want, p.at + 1))
      << "the run went another way before the refused call";
  EXPECT_TRUE(calls[p.at].injected) << calls[p.at].text();
  switch (p.rule->outcome) {
    case Outcome::fails_at_once:
      EXPECT_EQ(got.size(), p.at + 1) << "calls were made after the refused one";
      break;
    case Outcome::retried:
      ASSERT_GT(calls.size(), p.at + 1);
      EXPECT_EQ(calls[p.at + 1].name, p.call) << "no second try";
      EXPECT_EQ(calls[p.at + 1].injected, trial.second_try_refused) << calls[p.at + 1].text();
      if (!trial.second_try_refused) {
        want.insert(want.begin() + p.at + 1, p.call);
        EXPECT_EQ(got, want) << "after the second try the run is not the recorded one";
      }
      break;
    case Outcome::goes_on:
      EXPECT_EQ(got, want) << "the run did not go on as recorded";
      break;
    case Outcome::fails:
    case Outcome::goes_on_without:
      break;
  }
}

// What every sweep tells at its end, for docs/reliability.md.
void report(const std::string& what, const std::vector<Planned>& plan, size_t trials, int injected)
{
  std::printf("[ sweep    ] %s: %zu calls swept, %zu runs, %d failures injected\n", what.c_str(), plan.size(),
              trials, injected);
}

// ---- init_driver -----------------------------------------------------------------

class LoadSweep : public SimTest {
 protected:
  sim::MachineDesc two_cards() { return machine({card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0322, 2, 11)}); }
  std::vector<std::string> keys() const { return {"10DE_0110_010000", "10DE_0322_020B00"}; }

  std::vector<uint8_t> current_settings()
  {
    auto* s = driver_global<settings_record>("current_settings");
    const auto* bytes = reinterpret_cast<const uint8_t*>(s);
    return std::vector<uint8_t>(bytes, bytes + sizeof(settings_record));
  }

  // The published paths of the cards that the walk finds below index.
  std::vector<std::string> published_below(const std::vector<std::string>& all, int64_t index)
  {
    std::vector<std::string> out;
    for (int32_t i = 0; i < index; i++) {
      pci_info info{};
      if (!kernel().pci().get_nth_info(i, info))
        break;
      std::string key = sim::card_key(info.vendor_id, info.device_id, info.bus, info.device, info.function);
      for (const auto& path : all)
        if (path.find(key) != std::string::npos)
          out.push_back(path);
    }
    return out;
  }
};

// init_driver with each call refused: B_ERROR with nothing held, or the
// load goes on as the rule says; then the driver unloads holding nothing,
// and a failed load is followed by one that succeeds.
TEST_F(LoadSweep, EveryRefusedCallOfALoadHasItsOutcome)
{
  // The built-in settings, from a load without a settings file.
  start(two_cards());
  std::vector<uint8_t> built_in = current_settings();
  devices().uninit_driver();

  write_settings("memory 32\nprimary 10DE_0322_020B00\n");
  load(two_cards());
  kernel().trace().clear();
  const status_t recorded_answer = devices().init_driver();
  ASSERT_EQ(recorded_answer, B_OK);
  const Calls recorded = kernel().trace().calls();
  const std::vector<std::string> published = devices().publish();
  ASSERT_EQ(published.size(), 2u);
  devices().uninit_driver();

  Names unruled;
  const std::vector<Planned> plan =
      plan_sweep(recorded, injectable_names(kernel()), kLoadRules, keys(), &unruled);
  EXPECT_EQ(unruled, Names{}) << "calls of a load without a rule in fault_sweep_rules.h";
  const std::vector<Trial> trials = trials_of(plan);
  int injected = 0;
  for (const Trial& trial : trials) {
    SCOPED_TRACE(trial.text());
    load(two_cards());
    refuse(kernel(), trial);
    kernel().trace().clear();
    status_t answer = devices().init_driver();
    const Calls calls = kernel().trace().calls();
    EXPECT_EQ(kernel().inject().injected(), trial.refusals());
    injected += kernel().inject().injected();
    EXPECT_EQ(sim::status_name(answer), sim::status_name(expected_answer(trial, recorded_answer)));
    check_calls(trial, recorded, calls);

    if (answer == B_OK) {
      std::vector<std::string> paths = devices().publish();
      switch (trial.planned->rule->without) {
        case Without::agp_module:
          EXPECT_EQ(*driver_global<agp_module_info*>("agp_bus"), nullptr);
          EXPECT_EQ(kernel().modules().held(),
                    (std::vector<std::string>{B_ISA_MODULE_NAME, B_PCI_MODULE_NAME}));
          EXPECT_EQ(paths, published);
          break;
        case Without::settings_file:
          EXPECT_EQ(current_settings(), built_in);
          break;
        case Without::later_cards:
          EXPECT_EQ(paths, published_below(published, calls[trial.planned->at].numbers.at(0)));
          break;
        default:
          EXPECT_EQ(paths, published);
          break;
      }
      devices().uninit_driver();
    } else {
      EXPECT_EQ(held(), Names{});
      EXPECT_EQ(kernel().modules().held(), Names{});
      EXPECT_EQ(*driver_global<driver_data*>("pd"), nullptr);
      // The next load finds everything as at the first.
      kernel().inject().clear();
      EXPECT_EQ(devices().init_driver(), B_OK);
      EXPECT_EQ(devices().publish(), published);
      devices().uninit_driver();
    }
    EXPECT_EQ(held(), Names{});
    EXPECT_EQ(kernel().modules().held(), Names{});
    shutdown();  // and no fault, no leak report
  }
  EXPECT_GE(plan.size(), 7u);
  report("init_driver, two cards", plan, trials.size(), injected);
}

// ---- A card's first open and last free ----------------------------------------------

struct CardCase {
  std::string name;
  sim::PciDeviceDesc (*card)();
  std::string settings;
};

// The same windows at every boot, clear of the expansion ROM at 0xE1000000.
sim::PciDeviceDesc fixed_windows(sim::PciDeviceDesc d)
{
  d.bars[0].address = 0xC0000000;
  d.bars[1].address = 0xC1000000;
  return d;
}
sim::PciDeviceDesc legacy_card() { return fixed_windows(card(0x10DE, 0x0110, 1, 0)); }
sim::PciDeviceDesc rom_card() { return fixed_windows(card_with_rom(0x10DE, 0x0110, 1)); }

class CardSweep : public CardTest, public ::testing::WithParamInterface<CardCase> {
 protected:
  const std::string kKey = "10DE_0110_010000";
  const std::string kPath = "graphics/10DE_0110_010000";
  const sim::PciSlot kSlot{1, 0, 0};

  void start_card()
  {
    write_settings(GetParam().settings);
    std::filesystem::create_directories(boot_dir() / "home");
    std::filesystem::remove(dump_file());
    start_cards({GetParam().card()});
    after_load_ = held();
    shadow_ = function(kSlot).raw_dword(kPciRomShadow);
    io_before_ = function(kSlot).raw_dword(kPciCommand) & kCommandIo;
  }

  std::filesystem::path dump_file() const { return boot_dir() / "home" / ("zelk." + kKey + ".rom"); }

  shared_block* kernel_block()
  {
    auto area = kernel_area(kKey + " shared");
    return area ? static_cast<shared_block*>(area->address) : nullptr;
  }

  // After every run: the card closed holds nothing, its configuration words
  // are as the driver must leave them, and it opens and frees again. A card
  // whose open failed before it reached the command register decodes as it
  // did before; once the driver has written the register, I/O decoding is
  // off.
  void check_closed_card(const Calls& calls)
  {
    bool command_written = false;
    for (const auto& c : calls)
      command_written |= c.name == "pci.write_pci_config" && c.args.find(", 0x4, ") != std::string::npos;
    EXPECT_EQ(function(kSlot).raw_dword(kPciCommand) & kCommandIo, command_written ? 0u : io_before_)
        << "I/O decoding";
    EXPECT_EQ(held(), after_load_) << "held after the card was closed";
    EXPECT_FALSE(kernel().semaphores().find_by_name(kPath))
        << "the vertical-blank semaphore outlived the card";
    EXPECT_TRUE(kernel().interrupts().handlers().empty()) << "a handler outlived the card";
    EXPECT_EQ(function(kSlot).raw_dword(kPciRomShadow), shadow_) << "the shadow switch was not given back";
    EXPECT_EQ(function(kSlot).raw_dword(kPciRomBase) & kRomEnable, 0u) << "ROM decoding left on";
    kernel().inject().clear();
    int fd = open_card(kPath);
    EXPECT_GE(fd, 0) << "the next open fails";
    if (fd >= 0)
      EXPECT_EQ(team().close(fd), B_OK);
    EXPECT_EQ(held(), after_load_) << "held after the next open was freed";
    EXPECT_EQ(function(kSlot).raw_dword(kPciCommand) & kCommandIo, 0u) << "I/O decoding left on after a free";
  }

  // What an open that went on without its interrupt or its dump shows.
  void check_open_without(const Trial& trial)
  {
    shared_block* si = kernel_block();
    ASSERT_NE(si, nullptr);
    switch (trial.planned->rule->without) {
      case Without::interrupt:
        EXPECT_EQ(si->irq_installed, 0);
        EXPECT_EQ(si->vblank_sem_id, trial.planned->call == "create_sem" ? kFirstTry : -1);
        EXPECT_FALSE(kernel().semaphores().find_by_name(kPath));
        EXPECT_TRUE(kernel().interrupts().handlers().empty());
        break;
      case Without::dump_file:
        EXPECT_FALSE(std::filesystem::exists(dump_file()));
        break;
      case Without::empty_dump:
        ASSERT_TRUE(std::filesystem::exists(dump_file()));
        EXPECT_EQ(std::filesystem::file_size(dump_file()), 0u) << "a partial image was left";
        break;
      default:
        FAIL() << "no check for this rule after an open";
    }
  }

  Names after_load_;
  uint32_t shadow_ = 0;
  uint32_t io_before_ = 0;
};

// The first open with each call refused: the open answers what the rule
// says; a failed open gives back everything it made; an open that went on
// frees as any other; then the card opens again.
TEST_P(CardSweep, EveryRefusedCallOfAFirstOpenHasItsOutcome)
{
  start_card();
  kernel().trace().clear();
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  const Calls recorded = kernel().trace().calls();
  ASSERT_EQ(team().close(fd), B_OK);
  const std::set<std::string> injectable = injectable_names(kernel());

  Names unruled;
  const std::vector<Planned> plan = plan_sweep(recorded, injectable, kFirstOpenRules, {kKey}, &unruled);
  EXPECT_EQ(unruled, Names{}) << "calls of a first open without a rule in fault_sweep_rules.h";
  const std::vector<Trial> trials = trials_of(plan);
  int injected = 0;
  for (const Trial& trial : trials) {
    SCOPED_TRACE(trial.text());
    start_card();
    refuse(kernel(), trial);
    kernel().trace().clear();
    fd = open_card(kPath);
    const Calls calls = kernel().trace().calls();
    EXPECT_EQ(kernel().inject().injected(), trial.refusals());
    injected += kernel().inject().injected();
    status_t answer = fd >= 0 ? B_OK : fd;
    EXPECT_EQ(sim::status_name(answer), sim::status_name(expected_answer(trial, B_OK)));
    check_calls(trial, recorded, calls);
    if (fd >= 0) {
      if (trial.planned->rule->outcome == Outcome::goes_on_without)
        check_open_without(trial);
      EXPECT_EQ(team().close(fd), B_OK);
    }
    check_closed_card(calls);
  }
  EXPECT_GE(plan.size(), 7u);
  report("first open, " + GetParam().name, plan, trials.size(), injected);
}

// The last free with each call refused that it makes: it cannot fail, and
// the card is closed as by any other free.
TEST_P(CardSweep, EveryRefusedCallOfALastFreeHasItsOutcome)
{
  start_card();
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  kernel().trace().clear();
  ASSERT_EQ(team().close(fd), B_OK);
  const Calls recorded = kernel().trace().calls();
  ASSERT_FALSE(recorded.empty());
  check_closed_card(recorded);

  Names unruled;
  const std::vector<Planned> plan =
      plan_sweep(recorded, injectable_names(kernel()), kLastFreeRules, {kKey}, &unruled);
  EXPECT_EQ(unruled, Names{}) << "calls of a last free without a rule in fault_sweep_rules.h";
  const std::vector<Trial> trials = trials_of(plan);
  int injected = 0;
  for (const Trial& trial : trials) {
    SCOPED_TRACE(trial.text());
    start_card();
    fd = open_card(kPath);
    ASSERT_GE(fd, 0);
    refuse(kernel(), trial);
    kernel().trace().clear();
    EXPECT_EQ(team().close(fd), B_OK);
    EXPECT_EQ(kernel().inject().injected(), trial.refusals());
    injected += kernel().inject().injected();
    const Calls calls = kernel().trace().calls();
    check_calls(trial, recorded, calls);
    check_closed_card(calls);
  }
  report("last free, " + GetParam().name, plan, trials.size(), injected);
}

INSTANTIATE_TEST_SUITE_P(, CardSweep,
                         ::testing::Values(CardCase{"LegacyBiosWithDump", legacy_card, "dumprom true\n"},
                                           CardCase{"ExpansionRom", rom_card, ""}),
                         [](const ::testing::TestParamInfo<CardCase>& info) { return info.param.name; });

// ---- Control requests ------------------------------------------------------------------

// A record as the client lays it out: 64 bytes of 0xEE, the magic word,
// then the request's fields.
struct Record {
  std::array<uint8_t, 64> bytes;
  char path[64];
  Record()
  {
    bytes.fill(0xEE);
    std::memset(path, 0xEE, sizeof(path));
  }
  void put8(size_t offset, uint8_t value) { bytes[offset] = value; }
  void put16(size_t offset, uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }
  void put32(size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }
};

struct RequestCase {
  std::string name;
  uint32_t op;
  void (*fill)(Record&);
};

void with_magic(Record& r) { r.put32(0, CARD_REQUEST_MAGIC); }

class RequestSweep : public CardTest, public ::testing::WithParamInterface<RequestCase> {
 protected:
  const std::string kPath = "graphics/10DE_0110_010000";
  const sim::PciSlot kSlot{1, 0, 0};

  void open_one()
  {
    start_cards({card(0x10DE, 0x0110, 1, 0)});
    after_load_ = held();
    fd_ = open_card(kPath);
    ASSERT_GE(fd_, 0);
    while_open_ = held();
  }

  status_t send(Record& record)
  {
    record = Record();
    GetParam().fill(record);
    if (GetParam().op == CARD_GET_DEVICE_PATH)
      record.put32(4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.path)));
    return team().ioctl(fd_, GetParam().op, record.bytes.data(), record.bytes.size());
  }

  int fd_ = -1;
  Names after_load_;
  Names while_open_;
};

// Each request with each copy or module call refused: the answer the rule
// says; no lock held, no I/O decoding left on, nothing held; the card then
// frees, opens again and answers the request as before.
TEST_P(RequestSweep, EveryRefusedCallOfARequestHasItsOutcome)
{
  open_one();
  Record record;
  kernel().trace().clear();
  const status_t recorded_answer = send(record);
  const Calls recorded = kernel().trace().calls();
  ASSERT_EQ(recorded_answer, B_OK);

  Names unruled;
  const std::vector<Planned> plan =
      plan_sweep(recorded, injectable_names(kernel()), kControlRules, {"10DE_0110_010000"}, &unruled);
  EXPECT_EQ(unruled, Names{}) << "calls of the request without a rule in fault_sweep_rules.h";
  ASSERT_FALSE(plan.empty());
  const std::vector<Trial> trials = trials_of(plan);
  int injected = 0;
  for (const Trial& trial : trials) {
    SCOPED_TRACE(trial.text());
    open_one();
    refuse(kernel(), trial);
    kernel().trace().clear();
    status_t answer = send(record);
    const Calls calls = kernel().trace().calls();
    EXPECT_EQ(kernel().inject().injected(), trial.refusals());
    injected += kernel().inject().injected();
    EXPECT_EQ(sim::status_name(answer), sim::status_name(expected_answer(trial, recorded_answer)));
    check_calls(trial, recorded, calls);
    if (trial.planned->rule->without == Without::agp_device) {
      EXPECT_EQ(record.bytes[offsetof(card_agp_query_request, agp_present)], 1);
      EXPECT_EQ(record.bytes[offsetof(card_agp_query_request, agp_found)], 0);
      EXPECT_EQ(calls.size(), trial.planned->at + 1) << "the request went on after the module's refusal";
    }
    EXPECT_EQ((*driver_global<driver_data*>("pd"))->kernel.lock_count, 0) << "the benaphore is held";
    EXPECT_EQ(function(kSlot).raw_dword(kPciCommand) & kCommandIo, 0u) << "I/O decoding left on";
    EXPECT_EQ(held(), while_open_);
    EXPECT_EQ(team().close(fd_), B_OK);
    EXPECT_EQ(held(), after_load_);
    kernel().inject().clear();
    fd_ = open_card(kPath);
    ASSERT_GE(fd_, 0);
    EXPECT_EQ(send(record), recorded_answer) << "the request fails after a refused one";
  }
  report("control request " + GetParam().name, plan, trials.size(), injected);
}

INSTANTIATE_TEST_SUITE_P(
    , RequestSweep,
    ::testing::Values(RequestCase{"AccelerantSignature", B_GET_ACCELERANT_SIGNATURE, [](Record&) {}},
                      RequestCase{"SharedArea", CARD_GET_SHARED_AREA, with_magic},
                      RequestCase{"ReadPciConfig", CARD_READ_PCI_CONFIG,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put32(4, 0x00);
                                    r.put32(8, 4);
                                  }},
                      RequestCase{"WritePciConfig", CARD_WRITE_PCI_CONFIG,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put32(4, 0x3C);  // the interrupt line, written as it is
                                    r.put32(8, 1);
                                    r.put32(12, 11);
                                  }},
                      RequestCase{"DevicePath", CARD_GET_DEVICE_PATH, with_magic},
                      RequestCase{"VblankOnHead1", CARD_SET_VBLANK_INTERRUPT,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put8(4, 0);
                                    r.put8(5, 1);
                                  }},
                      RequestCase{"QueryAgp", CARD_QUERY_AGP,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put8(5, 0);
                                  }},
                      RequestCase{"AgpCommand", CARD_AGP_COMMAND,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put32(8, 0x1F000302);
                                  }},
                      RequestCase{"IsaWrite8", CARD_ISA_WRITE,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put16(4, 0x3C2);
                                    r.put8(6, 1);
                                    r.put16(8, 0x63);
                                  }},
                      RequestCase{"IsaWrite16", CARD_ISA_WRITE,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put16(4, 0x3D4);
                                    r.put8(6, 2);
                                    r.put16(8, 0x0011);
                                  }},
                      RequestCase{"IsaRead8", CARD_ISA_READ,
                                  [](Record& r) {
                                    with_magic(r);
                                    r.put16(4, 0x3CC);
                                    r.put8(6, 1);
                                  }}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// ---- The rules themselves ---------------------------------------------------------------

// A call that the driver makes and no rule covers stops the sweep by its
// name, so a new call is never swept against a rule meant for another.
TEST(SweepRules, ACallWithoutARuleIsNamed)
{
  Calls recorded(3);
  recorded[0].name = "create_area";
  recorded[0].args = "\"10DE_0110_010000 shared\", 0x4, 0x11000, 2, 0x100";
  recorded[1].name = "atomic_add";  // cannot fail: not swept
  recorded[2].name = "create_port";
  recorded[2].args = "\"10DE_0110_010000 events\"";
  Names unruled;
  std::vector<Planned> plan =
      plan_sweep(recorded, {"create_area", "create_port"}, kFirstOpenRules, {"10DE_0110_010000"}, &unruled);
  EXPECT_EQ(unruled, Names{"create_port(\"<key> events\")"});
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].rule, &kFirstOpenRules[0]);
}

}  // namespace
}  // namespace zelk_test
