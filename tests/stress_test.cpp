// Eight busy cards: vertical blanks at 1 kHz on every head of every card,
// some cards on shared interrupt lines, and sixteen user threads in four
// teams that open and close the same cards at once, send control requests of
// every kind, switch heads on and off and wait on the cards' semaphores with
// timeouts, while whole teams end in the middle of their work and new ones
// take their place. Every kernel call may yield at random, seeded.
//
// The simulator checks throughout (its fault log): two cards decoding the
// VGA ports, register accesses with decoding off or outside any mapping,
// unknown semaphores and areas, storms. The run checks that a card is set up
// once per first open and torn down once per last free, never while a
// descriptor on it is open, and that at the end every thread finished and
// the driver holds what it held before the first open.
//
// One of the eight, on a shared line, the random work never touches: it is
// measured as zelk-host run measures a head. A waiter in a team of its own
// waits on head 1 with only that head's interrupt on, noting its wakes
// through the run, and the run prints the intervals' deviation from the
// frame period and the blanks missed (tools/accuracy.h). MeasuredCardAlone
// measures the same card for the same length with nothing else running.
//
// ZELK_STRESS_SECONDS sets the length of a run (3 s by default);
// ZELK_STRESS_SEED runs that seed alone instead of the three of CI;
// ZELK_STRESS_WATCHDOG_SECONDS the silence after which the watchdog prints
// every thread's operation and aborts (10 s). Each run prints its figures.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/control.h"
#include "shared/shared_block.h"
#include "sim/kernel/clock.h"
#include "sim/kernel/yield_points.h"
#include "sim/pci/nv_registers.h"
#include "sim_fixture.h"
#include "tools/accuracy.h"

namespace zelk_test {
namespace {

using namespace std::chrono_literals;

constexpr int kCards = 8;
constexpr int kTeams = 4;
constexpr int kThreadsPerTeam = 4;
constexpr int kThreads = kTeams * kThreadsPerTeam;
constexpr int kOwnFds = 2;           // descriptors a thread keeps for itself
constexpr double kRefreshHz = 1000;  // on every head

int env_int(const char* name, int fallback)
{
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

std::vector<uint64_t> stress_seeds()
{
  if (const char* seed = std::getenv("ZELK_STRESS_SEED"); seed != nullptr && *seed != '\0')
    return {std::strtoull(seed, nullptr, 0)};
  return {1, 2, 3};
}

// ---- The machine ------------------------------------------------------------

// Five cards on bus 0 and three behind a bridge that forwards the legacy VGA
// range, so that all eight share one route of the VGA ports; lines 11 and 10
// are shared by three cards each. The second card, on line 11, is the
// measured one; the random work uses the other seven.
struct CardPlace {
  uint8_t bus, device;
  uint16_t device_id;
  uint8_t irq;
  int heads;  // the blanks run on these; the accelerant tells the driver of a second
};
constexpr std::array<CardPlace, kCards> kPlaces = {{
    {0, 0x08, 0x0110, 11, 1},
    {0, 0x09, 0x0322, 11, 2},
    {0, 0x0A, 0x0171, 10, 2},
    {0, 0x0B, 0x0281, 5, 1},
    {0, 0x0C, 0x0322, 10, 2},
    {1, 0x00, 0x0110, 11, 1},
    {1, 0x01, 0x0322, 10, 2},
    {1, 0x02, 0x0253, 9, 1},
}};

// The measured card: two heads blanking, on line 11 with two cards the
// random work uses. The driver publishes eight cards at most.
constexpr int kMeasuredCard = 1;
constexpr CardPlace kMeasured = kPlaces[kMeasuredCard];
constexpr std::array<int, kCards - 1> kWorkCards = {0, 2, 3, 4, 5, 6, 7};
constexpr uint64_t kMeasuredStream = 1000;  // its waiter's yield stream, apart from the stress threads'

sim::MachineDesc eight_cards()
{
  std::vector<sim::PciDeviceDesc> devices;
  sim::PciDeviceDesc bridge = other_device(0x8086, 0x2571, 0, 0x01);
  bridge.class_code = 0x060400;
  bridge.secondary_bus = 1;
  bridge.bridge_control = sim::kBridgeControlVgaEnable;
  devices.push_back(bridge);
  for (size_t i = 0; i < kPlaces.size(); i++) {
    uint32_t window = 0xD0000000u + (uint32_t)i * 0x02000000u;
    sim::PciDeviceDesc d =
        sim::display_card({kPlaces[i].bus, kPlaces[i].device, 0}, 0x10DE, kPlaces[i].device_id,
                          kPlaces[i].irq, window, window + 0x01000000u, 16u << 20);
    d.head_refresh_hz = {kRefreshHz, kRefreshHz};
    d.origin = "stress";
    devices.push_back(d);
  }
  return machine(std::move(devices));
}

// ---- What the threads do, for the watchdog and the figures --------------------

enum Op : int {
  kIdle,
  kOpen,
  kClose,
  kOpenShared,
  kCloseShared,
  kSharedRequest,
  kSignature,
  kSharedArea,
  kReadConfig,
  kWriteConfig,
  kDevicePath,
  kVblank,
  kQueryAgp,
  kAgpCommand,
  kIsaWrite,
  kIsaRead,
  kBadRequest,
  kWait,
  kFinished,
  kOps
};
constexpr std::array<const char*, kOps> kOpNames = {
    "idle",           "open",          "close",       "open shared", "close shared",
    "shared request", "signature",     "shared area", "read config", "write config",
    "device path",    "vblank switch", "query agp",   "agp command", "isa write",
    "isa read",       "bad request",   "wait",        "finished"};

// One thread's state, as the watchdog prints it.
struct Slot {
  std::atomic<int> op = kIdle;
  std::atomic<int> card = -1;
  std::atomic<int> generation = 0;  // how many threads have had this slot
  std::atomic<uint64_t> done = 0;
};

// ---- The run ----------------------------------------------------------------

// A span of time during which a descriptor on a card was certainly open:
// from the return of its open to the call of its close.
struct OpenSpan {
  int card;
  int64_t from, to;
};

class EightBusyCards : public SimTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  struct Team {
    std::unique_ptr<sim::UserTeam> team;
    std::vector<std::thread> threads;
    std::array<std::atomic<int>, kCards> shared_fd;  // one descriptor per card all threads use
    int number = 0;
  };

  void SetUp() override
  {
    SimTest::SetUp();
    seed_ = GetParam();
    seconds_ = env_int("ZELK_STRESS_SECONDS", 3);
    watchdog_seconds_ = env_int("ZELK_STRESS_WATCHDOG_SECONDS", 10);
    start(eight_cards());
    // The boot card's node has a "-" before its key.
    std::vector<std::string> nodes = devices().nodes();
    ASSERT_EQ(nodes.size(), (size_t)kCards);
    for (const auto& p : kPlaces) {
      keys_.push_back(sim::card_key(0x10DE, p.device_id, p.bus, p.device, 0));
      auto node = std::find_if(nodes.begin(), nodes.end(),
                               [&](const std::string& n) { return n.ends_with(keys_.back()); });
      ASSERT_NE(node, nodes.end()) << keys_.back();
      paths_.push_back(*node);
    }
    measured_path_ = paths_[kMeasuredCard];
    held_before_ = held();
    kernel().trace().clear();
  }

  void TearDown() override
  {
    sim::YieldPoints::disable();
    stop_ = true;
    for (int i = 0; i < kTeams; i++)
      if (teams_[i])
        end_team(i, false);  // a run cut short: its teams end before the kernel
    stop_measuring();
    stop_watchdog();
    SimTest::TearDown();
  }

  // ---- the threads ----

  void spawn_team(int index)
  {
    auto t = std::make_unique<Team>();
    t->number = teams_started_++;
    for (auto& fd : t->shared_fd)
      fd = -1;
    t->team =
        std::make_unique<sim::UserTeam>(kernel(), devices(), "stress team " + std::to_string(t->number));
    for (int i = 0; i < kThreadsPerTeam; i++) {
      int slot = index * kThreadsPerTeam + i;
      slots_[slot].generation++;
      uint64_t stream = (uint64_t)t->number * kThreadsPerTeam + i;
      t->threads.push_back(t->team->spawn("stress thread", [this, team = t.get(), slot, stream] {
        sim::YieldPoints::seed_this_thread(stream);
        work(*team, slot, stream);
      }));
    }
    teams_[index] = std::move(t);
  }

  void end_team(int index, bool mid_work)
  {
    Team& t = *teams_[index];
    t.team->end();  // its threads stop at their next call
    for (auto& thread : t.threads)
      if (thread.joinable())
        thread.join();
    if (mid_work)
      teams_ended_++;
    teams_[index].reset();
  }

  // A descriptor the thread holds: certainly open from its open's return to
  // its close's call.
  struct OwnFd {
    int fd = -1;
    int card = -1;
    sem_id sem = -1;
    int64_t opened = 0;
  };

  // The span goes on record even when the team ends under the thread. Its
  // descriptors are closed by the team's end, which may come before this
  // thread's unwinding reaches here: the span then ends where the thread was
  // last seen alive, at the top of its loop, not at the unwinding.
  struct OwnFds {
    EightBusyCards& run;
    std::array<OwnFd, kOwnFds> fds{};
    int64_t alive = 0;  // system_time() at the top of the last round
    ~OwnFds()
    {
      for (auto& f : fds)
        if (f.fd >= 0)
          run.record_span(f.card, f.opened, std::max(alive, f.opened));
    }
  };

  void record_span(int card, int64_t opened, std::optional<int64_t> closing = std::nullopt)
  {
    std::lock_guard lock(spans_mutex_);
    spans_.push_back({card, opened, closing ? *closing : sim::system_time()});
  }

  void count(int slot, Op op)
  {
    slots_[slot].done++;
    ops_[op]++;
  }

  void fail(const std::string& what)
  {
    std::lock_guard lock(failures_mutex_);
    if (failures_.size() < 20)
      failures_.push_back(what);
  }

  void work(Team& team, int slot, uint64_t stream)
  {
    std::mt19937_64 random(seed_ * 0x9E3779B97F4A7C15ull + stream);
    auto pick = [&](int n) { return (int)(random() % (uint64_t)n); };
    sim::UserTeam& user = *team.team;
    Slot& s = slots_[slot];
    struct Finished {
      Slot& s;
      ~Finished() { s.op = kFinished; }  // also when the team's end stops the thread
    } finished{s};
    OwnFds own{*this};
    while (!stop_) {
      own.alive = sim::system_time();
      int card = kWorkCards[pick((int)kWorkCards.size())];
      s.card = card;
      int which = pick(kOwnFds);
      OwnFd& f = own.fds[which];
      int choice = pick(100);
      if (choice < 12) {
        // Open, or close what is open in that place.
        if (f.fd < 0) {
          s.op = kOpen;
          int fd = user.open(paths_[card]);
          if (fd < 0) {
            fail("open of " + paths_[card] + " answered " + std::to_string(fd));
            continue;
          }
          f = {fd, card, -1, sim::system_time()};
          f.sem = clone_and_check(user, fd, kPlaces[card], paths_[card]);
          count(slot, kOpen);
        } else {
          s.op = kClose;
          s.card = f.card;
          record_span(f.card, f.opened);
          status_t status = user.close(f.fd);
          f = {};
          if (status != B_OK)
            fail("close answered " + std::to_string(status));
          count(slot, kClose);
        }
      } else if (choice < 18) {
        // The team's descriptor of a card: opened by one thread, used and
        // closed by any, so a close races requests in progress on it.
        if (choice < 15) {
          s.op = kOpenShared;
          int expected = -1;
          if (team.shared_fd[card].load() >= 0)
            continue;
          int fd = user.open(paths_[card]);
          if (fd < 0) {
            fail("open of " + paths_[card] + " answered " + std::to_string(fd));
            continue;
          }
          clone_and_check(user, fd, kPlaces[card], paths_[card]);
          if (!team.shared_fd[card].compare_exchange_strong(expected, fd))
            user.close(fd);
          count(slot, kOpenShared);
        } else {
          s.op = kCloseShared;
          int fd = team.shared_fd[card].exchange(-1);
          if (fd < 0)
            continue;
          status_t status = user.close(fd);
          if (status != B_OK)
            fail("close of a shared descriptor answered " + std::to_string(status));
          count(slot, kCloseShared);
        }
      } else if (choice < 28) {
        // A request on a descriptor another thread may be closing: it
        // answers as usual, or B_FILE_ERROR once the descriptor is closed.
        // Head 1 only: the descriptor's number may already be another's,
        // whose opener has not told the handler of a second head yet.
        s.op = kSharedRequest;
        int fd = team.shared_fd[card].load();
        if (fd < 0)
          continue;
        card_vblank_request vblank{CARD_REQUEST_MAGIC, 0, (uint8_t)pick(2)};
        card_pci_config_request config{CARD_REQUEST_MAGIC, (uint32_t)pick(64) * 4, 4, 0};
        status_t status = pick(2) == 0 ? user.ioctl(fd, CARD_SET_VBLANK_INTERRUPT, &vblank, sizeof(vblank))
                                       : user.ioctl(fd, CARD_READ_PCI_CONFIG, &config, sizeof(config));
        if (status != B_OK && status != B_FILE_ERROR)
          fail("a request on a shared descriptor answered " + std::to_string(status));
        count(slot, kSharedRequest);
      } else {
        if (f.fd < 0)
          continue;
        s.card = f.card;
        request(user, f, slot, pick, choice);
      }
    }
  }

  // The card's shared block, cloned the way the accelerant clones it: its
  // identity must be the card's (a torn-down card has no block to clone).
  // As the accelerant does, it tells the handler whether the card has a
  // second head to serve (unless second_head says no). Returns the card's
  // semaphore.
  sem_id clone_and_check(sim::UserTeam& user, int fd, const CardPlace& place, const std::string& path,
                         bool second_head = true)
  {
    card_shared_area_request r{CARD_REQUEST_MAGIC, -1};
    if (status_t status = user.ioctl(fd, CARD_GET_SHARED_AREA, &r, sizeof(r)); status != B_OK) {
      fail("CARD_GET_SHARED_AREA answered " + std::to_string(status));
      return -1;
    }
    void* address = nullptr;
    area_id clone =
        user.clone_area("stress clone", &address, B_ANY_ADDRESS, B_READ_AREA | B_WRITE_AREA, r.shared_area);
    if (clone < 0) {
      fail("the shared block of an open card does not clone: " + std::to_string(clone));
      return -1;
    }
    auto* block = static_cast<shared_block*>(address);
    block->crtc2_present = second_head && place.heads > 1 ? 1 : 0;
    sem_id sem = block->vblank_sem_id;
    if (block->card_vendor != 0x10DE || block->card_device != place.device_id)
      fail("the shared block of " + path + " names another card");
    user.delete_area(clone);
    return sem;
  }

  template <class Pick>
  void request(sim::UserTeam& user, OwnFd& f, int slot, Pick& pick, int choice)
  {
    Slot& s = slots_[slot];
    const int card = f.card;
    const int fd = f.fd;
    auto expect = [&](Op op, status_t status, status_t wanted) {
      if (status != wanted)
        fail(std::string(kOpNames[op]) + " on " + paths_[card] + " answered " + std::to_string(status));
      count(slot, op);
    };
    static constexpr uint16_t kVgaIndexPorts[] = {0x3C4, 0x3CE, 0x3D4, 0x3C8};
    static constexpr uint16_t kVgaReadPorts[] = {0x3CC, 0x3DA, 0x3D5, 0x3C5, 0x3CF};
    switch (choice % 12) {
      case 0: {
        s.op = kSignature;
        char name[256] = {};
        expect(kSignature, user.ioctl(fd, B_GET_ACCELERANT_SIGNATURE, name, sizeof(name)), B_OK);
        if (std::string(name) != "zelk.accelerant")
          fail("the accelerant's name came back as \"" + std::string(name) + "\"");
        break;
      }
      case 1:
        s.op = kSharedArea;
        clone_and_check(user, fd, kPlaces[card], paths_[card]);
        count(slot, kSharedArea);
        break;
      case 2: {
        s.op = kReadConfig;
        card_pci_config_request r{CARD_REQUEST_MAGIC, 0, 4, 0};
        expect(kReadConfig, user.ioctl(fd, CARD_READ_PCI_CONFIG, &r, sizeof(r)), B_OK);
        if (r.config_value != ((uint32_t)kPlaces[card].device_id << 16 | 0x10DE))
          fail("configuration word 0 of " + paths_[card] + " read " + sim::hex0x(r.config_value));
        break;
      }
      case 3: {
        // The cache line size and the latency timer decode nothing.
        s.op = kWriteConfig;
        card_pci_config_request r{CARD_REQUEST_MAGIC, (uint32_t)(0x0C + pick(2)), 1, (uint32_t)pick(256)};
        expect(kWriteConfig, user.ioctl(fd, CARD_WRITE_PCI_CONFIG, &r, sizeof(r)), B_OK);
        break;
      }
      case 4: {
        s.op = kDevicePath;
        char path[32] = {};
        card_device_path_request r{CARD_REQUEST_MAGIC, path};
        expect(kDevicePath, user.ioctl(fd, CARD_GET_DEVICE_PATH, &r, sizeof(r)), B_OK);
        if (std::string(path) != paths_[card])
          fail("the path of " + paths_[card] + " came back as " + path);
        break;
      }
      case 5:
      case 6: {
        s.op = kVblank;
        card_vblank_request r{CARD_REQUEST_MAGIC, (uint8_t)pick(2), (uint8_t)(pick(3) != 0)};
        expect(kVblank, user.ioctl(fd, CARD_SET_VBLANK_INTERRUPT, &r, sizeof(r)), B_OK);
        break;
      }
      case 7: {
        if (pick(2) == 0) {
          s.op = kQueryAgp;
          card_agp_query_request r{};
          r.magic = CARD_REQUEST_MAGIC;
          r.agp_index = (uint8_t)pick(3);
          expect(kQueryAgp, user.ioctl(fd, CARD_QUERY_AGP, &r, sizeof(r)), B_OK);
        } else {
          s.op = kAgpCommand;
          card_agp_command_request r{};
          r.magic = CARD_REQUEST_MAGIC;
          expect(kAgpCommand, user.ioctl(fd, CARD_AGP_COMMAND, &r, sizeof(r)), B_OK);
        }
        break;
      }
      case 8: {
        // Index registers only: the miscellaneous output register, which
        // moves the CRTC's ports, is left alone.
        s.op = kIsaWrite;
        card_isa_io_request r{CARD_REQUEST_MAGIC, kVgaIndexPorts[pick(4)], 1, 0, (uint16_t)pick(256)};
        expect(kIsaWrite, user.ioctl(fd, CARD_ISA_WRITE, &r, sizeof(r)), B_OK);
        break;
      }
      case 9: {
        s.op = kIsaRead;
        card_isa_io_request r{CARD_REQUEST_MAGIC, kVgaReadPorts[pick(5)], (uint8_t)(1 + pick(2)), 0, 0};
        expect(kIsaRead, user.ioctl(fd, CARD_ISA_READ, &r, sizeof(r)), B_OK);
        break;
      }
      case 10: {
        s.op = kBadRequest;
        uint32_t record[4] = {CARD_REQUEST_MAGIC - 1, 0, 0, 0};
        uint32_t op = pick(2) == 0 ? CARD_ISA_WRITE : CARD_ISA_READ + 1;
        expect(kBadRequest, user.ioctl(fd, op, record, sizeof(record)), B_DEV_INVALID_IOCTL);
        break;
      }
      default: {
        // The card's semaphore lives while the card is open, unless the team
        // that opened it first has ended: then it died with that team.
        s.op = kWait;
        status_t status = user.acquire_sem_etc(f.sem, 1, (bigtime_t)pick(3) * 1000);
        if (status == B_OK)
          wakes_++;
        else if (status == B_BAD_SEM_ID)
          waits_on_dead_sem_++;
        else if (status != B_TIMED_OUT && status != B_WOULD_BLOCK && status != B_NOT_ALLOWED)
          fail("a wait on the semaphore of " + paths_[card] + " answered " + std::to_string(status));
        count(slot, kWait);
        break;
      }
    }
  }

  // ---- the measured card ----

  sim::NvRegisters& measured_registers()
  {
    return *sim::card_registers(kernel(), {kMeasured.bus, kMeasured.device, 0});
  }

  // The card's blanks on both heads, and its waiter in a team of its own.
  void start_measuring()
  {
    measured_team_ = std::make_unique<sim::UserTeam>(kernel(), devices(), "measured team");
    measured_thread_ = measured_team_->spawn("measured waiter", [this] {
      sim::YieldPoints::seed_this_thread(kMeasuredStream);
      wait_on_measured_card(*measured_team_);
    });
  }

  // As the sample client's accuracy phase: the semaphore drained, head 1's
  // interrupt alone on, a settling wait, then each wake noted until the run
  // stops measuring, and the head off again.
  void wait_on_measured_card(sim::UserTeam& user)
  {
    constexpr bigtime_t kTimeout = 100000;
    int fd = user.open(measured_path_);
    if (fd < 0) {
      fail("open of " + measured_path_ + " answered " + std::to_string(fd));
      return;
    }
    int64_t opened = sim::system_time();
    // Head 1 alone: the handler is not told of head 2, whose status latches
    // every blank while its interrupt is off and would be served (and would
    // wake this waiter) each time another card on the line interrupts.
    sem_id sem = clone_and_check(user, fd, kMeasured, measured_path_, false);
    for (int i = 0; i < 64 && user.acquire_sem_etc(sem, 1, 0) == B_OK; i++) {
    }
    card_vblank_request on{CARD_REQUEST_MAGIC, 0, 1};
    status_t status = user.ioctl(fd, CARD_SET_VBLANK_INTERRUPT, &on, sizeof(on));
    if (status != B_OK)
      fail("switching head 1 of " + measured_path_ + " on answered " + std::to_string(status));
    else if (status = user.acquire_sem_etc(sem, 1, kTimeout); status != B_OK)
      fail("the settling wait on " + measured_path_ + " answered " + std::to_string(status));
    measured_settled_ = sim::system_time();
    while (status == B_OK && !measuring_stop_) {
      status = user.acquire_sem_etc(sem, 1, kTimeout);
      if (status == B_OK) {
        measured_wakes_.push_back(sim::system_time());
      } else if (status == B_TIMED_OUT) {
        measured_timeouts_++;
        status = B_OK;
      } else {
        fail("a wait on " + measured_path_ + " answered " + std::to_string(status));
      }
    }
    card_vblank_request off{CARD_REQUEST_MAGIC, 0, 0};
    if (status_t off_status = user.ioctl(fd, CARD_SET_VBLANK_INTERRUPT, &off, sizeof(off));
        off_status != B_OK)
      fail("switching head 1 of " + measured_path_ + " off answered " + std::to_string(off_status));
    record_span(kMeasuredCard, opened);
    if (status_t closed = user.close(fd); closed != B_OK)
      fail("the close of " + measured_path_ + " answered " + std::to_string(closed));
  }

  // The card keeps its latest blanks only (kVerticalBlankLogLimit, 32 s of
  // two heads at 1 kHz): the run reads them now and then and keeps them all.
  void collect_measured_blanks()
  {
    std::vector<sim::VerticalBlank> log = measured_registers().blank_log();
    auto from = log.begin();
    if (!measured_blanks_.empty()) {
      const sim::VerticalBlank& last = measured_blanks_.back();
      auto seen = std::find_if(log.rbegin(), log.rend(), [&](const sim::VerticalBlank& b) {
        return b.time == last.time && b.head == last.head && b.thread == last.thread;
      });
      if (seen == log.rend()) {
        fail("the measured card's blank log dropped blanks the run had not read");
        return;
      }
      from = seen.base();
    }
    measured_blanks_.insert(measured_blanks_.end(), from, log.end());
  }

  void stop_measuring()
  {
    measuring_stop_ = true;
    if (measured_thread_.joinable())
      measured_thread_.join();
    if (measured_team_)
      measured_team_->end();
    measured_team_.reset();
  }

  // The measured card's figures, computed as zelk-host run computes a head's,
  // printed after how the run loaded the machine. Only what no load can
  // change is checked: the waiter woke, the figures count every wake it
  // noted, and it woke no more often than the card blanked: each claim
  // acknowledges both heads and releases the semaphore to its waiters only.
  // Head 2's blanks count too: with a second head the handler claims head
  // 2's status even while its interrupt is off, which it reads whenever
  // another card on the line interrupts; the wakes beyond head 1's blanks
  // are printed.
  void report_measured(const char* load)
  {
    collect_measured_blanks();
    zelk_host::HeadAccuracy a =
        zelk_host::head_accuracy(1, 1e6 / kRefreshHz, measured_settled_, measured_wakes_, measured_blanks_);
    std::printf("measured card %s, %s, %d s: head 1 alone on, period %" PRId64 " us, %s, %" PRIu64
                " wakes beyond head 1's blanks, %" PRIu64 " waits timed out\n",
                measured_path_.c_str(), load, seconds_, a.period_us, zelk_host::accuracy_text(a).c_str(),
                a.wakes > a.blanks ? a.wakes - a.blanks : 0, measured_timeouts_);
    EXPECT_GT(a.wakes, 1u) << "the measured card's waiter woke";
    EXPECT_EQ(a.wakes, measured_wakes_.size());
    EXPECT_EQ(a.intervals, a.wakes - 1) << "one interval between each two wakes";
    ASSERT_TRUE(a.deviation_us.has_value());
    EXPECT_TRUE(std::is_sorted(measured_wakes_.begin(), measured_wakes_.end()));
    if (measured_wakes_.empty())
      return;
    uint64_t blanks = 0;  // the settling wake's and every noted wake's came before the last
    for (const sim::VerticalBlank& blank : measured_blanks_)
      blanks += blank.time <= measured_wakes_.back();
    EXPECT_GE(blanks, measured_wakes_.size() + 1) << "wakes without a blank of the card";
  }

  // ---- the watchdog ----

  // A deadlock: a thread in the middle of an operation, or the main thread,
  // that has not moved on for watchdog_seconds_. Nothing could join the
  // threads then, so the watchdog prints where each one is and aborts.
  void start_watchdog()
  {
    watchdog_ = std::thread([this] {
      using clock = std::chrono::steady_clock;
      struct Seen {
        uint64_t done = 0;
        int generation = -1;
        clock::time_point since;
      };
      std::array<Seen, kThreads + 1> seen{};  // the last is the main thread's
      const auto limit = std::chrono::seconds(watchdog_seconds_);
      std::unique_lock lock(watchdog_mutex_);
      while (!watchdog_stop_.wait_for(lock, 100ms, [&] { return watchdog_done_; })) {
        auto now = clock::now();
        for (int i = 0; i <= kThreads; i++) {
          bool main = i == kThreads;
          uint64_t done = main ? main_progress_.load() : slots_[i].done.load();
          int generation = main ? 0 : slots_[i].generation.load();
          bool busy = main || (slots_[i].op != kIdle && slots_[i].op != kFinished);
          Seen& s = seen[i];
          if (done != s.done || generation != s.generation || !busy) {
            s = {done, generation, now};
          } else if (now - s.since > limit) {
            print_slots(stderr, (main ? std::string("the main thread") : "thread " + std::to_string(i)) +
                                    " made no progress for " + std::to_string(watchdog_seconds_) + " s");
            std::abort();
          }
        }
      }
    });
  }

  void stop_watchdog()
  {
    {
      std::lock_guard lock(watchdog_mutex_);
      watchdog_done_ = true;
    }
    watchdog_stop_.notify_all();
    if (watchdog_.joinable())
      watchdog_.join();
  }

  void print_slots(FILE* out, const std::string& why)
  {
    std::fprintf(out, "stress watchdog, seed %" PRIu64 ": %s; main thread: %s\n", seed_, why.c_str(),
                 main_state_.load());
    for (int i = 0; i < kThreads; i++) {
      const Slot& s = slots_[i];
      int card = s.card;
      std::fprintf(out, "  thread %2d (team slot %d, #%d): %-18s card %s, %" PRIu64 " operations\n", i,
                   i / kThreadsPerTeam, s.generation.load(), kOpNames[s.op],
                   card < 0 ? "-" : paths_[card].c_str(), s.done.load());
    }
    std::fflush(out);
  }

  // ---- the card life check, on the trace as the run drains it ----

  void drain_trace()
  {
    for (const auto& c : kernel().trace().take()) {
      if (c.name == "create_area" && c.result >= 0) {
        for (int card = 0; card < kCards; card++)
          if (c.args.find("\"" + keys_[card] + " shared\"") != std::string::npos) {
            if (up_[card])
              fail(paths_[card] + " set up twice");
            up_[card] = true;
            setups_[card]++;
            shared_area_[c.result] = card;
          }
      } else if (c.name == "delete_area") {
        auto it = shared_area_.find(c.numbers.empty() ? -1 : c.numbers[0]);
        if (it == shared_area_.end())
          continue;
        int card = it->second;
        shared_area_.erase(it);
        if (!up_[card])
          fail(paths_[card] + " torn down twice");
        up_[card] = false;
        teardowns_[card]++;
        // The trace keeps nanoseconds; the spans are in system_time()'s microseconds.
        teardown_times_.push_back({card, c.start / 1000, c.end / 1000});
      }
    }
  }

  // No card was torn down while a descriptor on it was certainly open. A
  // card's teardowns never overlap (the driver's lock), so the first that
  // starts after a span opens is the only one that could fall inside it.
  void check_teardowns()
  {
    std::lock_guard lock(spans_mutex_);
    std::array<std::vector<OpenSpan>, kCards> teardowns;
    for (const auto& t : teardown_times_)
      teardowns[t.card].push_back(t);
    for (auto& list : teardowns)
      std::sort(list.begin(), list.end(),
                [](const OpenSpan& a, const OpenSpan& b) { return a.from < b.from; });
    for (const auto& s : spans_) {
      const auto& list = teardowns[s.card];
      auto t = std::upper_bound(list.begin(), list.end(), s.from,
                                [](int64_t from, const OpenSpan& t) { return from < t.from; });
      if (t != list.end() && t->to < s.to) {
        fail(paths_[s.card] + " torn down at " + std::to_string(t->from) + " us while open from " +
             std::to_string(s.from) + " to " + std::to_string(s.to));
        return;
      }
    }
  }

  uint64_t seed_ = 0;
  int seconds_ = 3;
  int watchdog_seconds_ = 10;
  std::vector<std::string> paths_, keys_;
  std::vector<std::string> held_before_;

  std::array<std::unique_ptr<Team>, kTeams> teams_;
  int teams_started_ = 0;
  int teams_ended_ = 0;
  std::array<Slot, kThreads> slots_;
  std::atomic<bool> stop_ = false;
  std::atomic<uint64_t> main_progress_ = 0;
  std::array<std::atomic<uint64_t>, kOps> ops_{};
  std::atomic<uint64_t> wakes_ = 0, waits_on_dead_sem_ = 0;
  std::atomic<const char*> main_state_ = "starting";

  std::mutex failures_mutex_;
  std::vector<std::string> failures_;

  std::mutex spans_mutex_;
  std::vector<OpenSpan> spans_;
  std::vector<OpenSpan> teardown_times_;
  std::array<bool, kCards> up_{};
  std::array<int, kCards> setups_{}, teardowns_{};
  std::map<int64_t, int> shared_area_;  // the shared block's area id, to its card

  std::string measured_path_;
  std::unique_ptr<sim::UserTeam> measured_team_;
  std::thread measured_thread_;
  std::atomic<bool> measuring_stop_ = false;
  int64_t measured_settled_ = 0;
  std::vector<int64_t> measured_wakes_;  // the waiter's alone until it is joined
  uint64_t measured_timeouts_ = 0;
  std::vector<sim::VerticalBlank> measured_blanks_;

  std::thread watchdog_;
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_stop_;
  bool watchdog_done_ = false;
};

TEST_P(EightBusyCards, StayConsistentUnderRandomInterleavings)
{
  sim::Kernel& k = kernel();
  for (int card = 0; card < kCards; card++)
    sim::card_registers(k, {kPlaces[card].bus, kPlaces[card].device, 0})->start_refresh(kPlaces[card].heads);
  sim::YieldPoints::enable({.seed = seed_});
  start_watchdog();
  start_measuring();
  for (int i = 0; i < kTeams; i++)
    spawn_team(i);

  // The main thread ends a team now and then and starts another in its place,
  // and drains the trace for the card life check.
  main_state_ = "running";
  std::mt19937_64 random(seed_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
  auto next_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + random() % 400);
  auto next_collect = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    drain_trace();
    main_progress_++;
    if (std::chrono::steady_clock::now() >= next_collect) {
      collect_measured_blanks();
      next_collect += 1s;
    }
    if (std::chrono::steady_clock::now() >= next_end) {
      main_state_ = "ending a team";
      int index = (int)(random() % kTeams);
      end_team(index, true);
      main_progress_++;
      spawn_team(index);
      main_state_ = "running";
      next_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + random() % 400);
    }
  }

  main_state_ = "stopping the threads";
  stop_measuring();  // the measured span ends with the load still on
  stop_ = true;
  for (int i = 0; i < kTeams; i++) {
    Team& t = *teams_[i];
    for (auto& thread : t.threads)
      thread.join();  // every thread finishes its loop, or the watchdog fires
    for (int card = 0; card < kCards; card++)
      if (int fd = t.shared_fd[card].exchange(-1); fd >= 0) {
        EXPECT_EQ(t.team->close(fd), B_OK);
      }
  }
  for (int i = 0; i < kTeams; i++)
    end_team(i, false);  // and its own descriptors close with it
  main_state_ = "checking";
  for (const auto& p : kPlaces)
    sim::card_registers(k, {p.bus, p.device, 0})->stop_refresh();
  k.interrupts().settle();
  sim::YieldPoints::disable();
  uint64_t yields = sim::YieldPoints::yields();
  stop_watchdog();
  drain_trace();
  // ZELK_STRESS_SPANS=0 leaves the check out, to tell a fault of the run's
  // own accounting from one of the driver's.
  if (env_int("ZELK_STRESS_SPANS", 1) != 0)
    check_teardowns();

  // The figures of the run.
  uint64_t operations = 0;
  for (int op = kOpen; op < kFinished; op++)
    operations += ops_[op];
  uint64_t deliveries = 0, handled = 0;
  std::string masked;
  for (int irq : {5, 9, 10, 11}) {
    sim::LineCounts line = k.interrupts().counts(irq);
    deliveries += line.deliveries;
    handled += line.handled + line.invoke_scheduler;
    if (line.masked)
      masked += " " + std::to_string(irq);
  }
  int setups = 0;
  for (int n : setups_)
    setups += n;
  std::printf(
      "stress seed %" PRIu64 ", %d s: %" PRIu64 " operations by %d threads in %d teams (%d ended mid-work), "
      "%d card setups, %" PRIu64 " interrupts delivered (%" PRIu64 " claimed by a handler), %" PRIu64
      " wakes, %" PRIu64 " waits on a semaphore gone with its team, %" PRIu64
      " yields, %zu faults, %zu notes\n",
      seed_, seconds_, operations, kThreads, teams_started_, teams_ended_, setups, deliveries, handled,
      wakes_.load(), waits_on_dead_sem_.load(), yields, k.fault_log().count(), k.fault_log().note_count());
  for (int op = kOpen; op < kFinished; op++)
    std::printf("  %-18s %" PRIu64 "\n", kOpNames[op], ops_[op].load());
  report_measured("under the stress");

  EXPECT_EQ(failures_, std::vector<std::string>{});
  EXPECT_EQ(setups_, teardowns_) << "every card set up is torn down once";
  EXPECT_EQ(masked, "") << "lines masked as storms";
  EXPECT_GT(ops_[kOpen] + ops_[kOpenShared], 0u);
  EXPECT_GT(handled, 0u) << "no vertical blank reached a handler";
  EXPECT_EQ(devices().open_descriptors(), 0u);
  EXPECT_EQ(held(), held_before_) << "the driver holds what it held before the first open";
  std::vector<std::string> note_kinds;
  for (const auto& n : k.fault_log().notes())
    if (n.kind != "semaphore died with its team")
      note_kinds.push_back(n.kind + ": " + n.message);
  EXPECT_EQ(note_kinds, std::vector<std::string>{});
  EXPECT_EQ(k.fault_text(), "");
}

// The measured card for the same length with nothing else running: no busy
// cards, no stress threads, no yields; its figures beside the stressed run's.
class MeasuredCardAlone : public EightBusyCards {};

TEST_P(MeasuredCardAlone, WithoutTheLoad)
{
  sim::Kernel& k = kernel();
  measured_registers().start_refresh(kMeasured.heads);
  start_measuring();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(1s, deadline - std::chrono::steady_clock::now()));
    collect_measured_blanks();
  }
  stop_measuring();
  measured_registers().stop_refresh();
  k.interrupts().settle();
  report_measured("without the load");
  EXPECT_EQ(failures_, std::vector<std::string>{});
  EXPECT_EQ(k.interrupts().counts(kMeasured.irq).masked, false) << "line masked as a storm";
  EXPECT_EQ(devices().open_descriptors(), 0u);
  EXPECT_EQ(held(), held_before_) << "the driver holds what it held before the first open";
  EXPECT_EQ(k.fault_log().note_count(), 0u);
  EXPECT_EQ(k.fault_text(), "");
}

// The watchdog itself: a thread that waits for ever on a semaphore nobody
// releases is a deadlock, reported with every thread's state.
class TheWatchdog : public EightBusyCards {};

TEST_P(TheWatchdog, ReportsAThreadThatMakesNoProgress)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        watchdog_seconds_ = 1;
        sim::UserTeam team(kernel(), devices(), "stuck team");
        int fd = team.open(paths_[2]);
        sem_id sem = clone_and_check(team, fd, kPlaces[2], paths_[2]);
        start_watchdog();
        std::thread stuck = team.spawn("stuck thread", [&] {
          slots_[5].card = 2;
          slots_[5].op = kWait;
          team.acquire_sem_etc(sem, 1, std::nullopt);
        });
        std::this_thread::sleep_for(5s);
        team.end();  // not reached when the watchdog works
        stuck.join();
      },
      "stress watchdog, seed [0-9]+: thread 5 made no progress for 1 s; main thread: starting\n"
      "(.*\n)*  thread  5 \\(team slot 1, #0\\): wait +card graphics/10DE_0171_000A00, 0 operations\n");
}

INSTANTIATE_TEST_SUITE_P(Seeds, EightBusyCards, ::testing::ValuesIn(stress_seeds()),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "Seed" + std::to_string(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(OneSeed, TheWatchdog, ::testing::Values(uint64_t{1}));
INSTANTIATE_TEST_SUITE_P(Idle, MeasuredCardAlone, ::testing::Values(uint64_t{1}));

}  // namespace
}  // namespace zelk_test
