// The driver's hot paths measured side by side with references in the same
// run: the benaphore against std::mutex and two atomic adds, a control
// request against a direct call making the same copies, the wake of
// vertical-blank waiters against a bare futex wake, and trapped register
// accesses against a bare SIGSEGV round trip, and a card's first open and
// last free against the host calls and traps it makes. summary.cpp prints the ratios.

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/os_types.h"
#include "shared/control.h"
#include "sim/board/board.h"
#include "sim/kernel/areas.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/physical_memory.h"
#include "sim/kernel/semaphores.h"
#include "sim/machine/machine.h"
#include "sim/pci/nv_registers.h"
#include "sim/user/user_team.h"

namespace zelk_bench {
namespace {

const char* const kCardPath = "graphics/10DE_0110_010000";
constexpr sim::PciSlot kCardSlot{1, 0, 0};

int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value)
{
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------
// References of the benaphore

void std_mutex(benchmark::State& state)
{
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
  state.SetLabel("lock and unlock, uncontended");
}

void two_atomic_adds(benchmark::State& state)
{
  volatile int32_t count = 0;
  for (auto _ : state) {
    __atomic_fetch_add(&count, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&count, -1, __ATOMIC_SEQ_CST);
  }
  if (count != 0)
    fail(state, "the count did not come back to 0");
  state.SetLabel("what the benaphore does when nobody else holds it");
}

// ---------------------------------------------------------------------------
// A card opened from the accelerant's team on the built-in machine

struct OpenedCard {
  std::unique_ptr<sim::Kernel> kernel;
  std::unique_ptr<sim::DeviceManager> devices;
  std::unique_ptr<sim::UserTeam> team;
  int fd = -1;

  ~OpenedCard()
  {
    if (team && fd >= 0)
      team->close(fd);
    team.reset();
    if (devices)
      devices->stop();
    devices.reset();
    kernel.reset();
  }
};

std::optional<std::string> open_card(OpenedCard& card)
{
  sim::KernelOptions options;
  options.machine = sim::default_machine();
  auto booted = sim::boot(std::move(options));
  if (!booted)
    return booted.error().message();
  card.kernel = std::move(*booted);
  card.devices = std::make_unique<sim::DeviceManager>(*card.kernel);
  sim::Result<status_t> started = card.devices->start(ZELK_DRIVER_PATH);
  if (!started || *started != B_OK)
    return std::string("the driver does not start on the built-in machine");
  card.team = std::make_unique<sim::UserTeam>(*card.kernel, *card.devices, "accelerant");
  card.fd = card.team->open(kCardPath);
  if (card.fd < 0)
    return std::string("the accelerant's open of ") + kCardPath + " failed";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Control requests

// Where the accelerant keeps the request's record.
enum class RecordPlace { stack, team_area };

// CARD_GET_SHARED_AREA from the accelerant's team, with `areas` more areas
// of the team's existing; the record on the caller's stack or in an area of
// the team's.
void control_request(benchmark::State& state, RecordPlace place)
{
  OpenedCard card;
  if (auto failure = open_card(card))
    return fail(state, *failure);
  std::vector<area_id> extra;
  for (int64_t i = 0; i < state.range(0); ++i) {
    void* address = nullptr;
    area_id id = card.kernel->areas().create("padding", &address, B_ANY_ADDRESS, 4096, B_NO_LOCK,
                                             B_READ_AREA | B_WRITE_AREA, card.team->id());
    if (id < 0)
      return fail(state, "create_area for the team failed");
    extra.push_back(id);
  }
  card_shared_area_request on_stack{};
  card_shared_area_request* record = &on_stack;
  if (place == RecordPlace::team_area) {
    void* address = nullptr;
    area_id id = card.kernel->areas().create("request", &address, B_ANY_ADDRESS, 4096, B_NO_LOCK,
                                             B_READ_AREA | B_WRITE_AREA, card.team->id());
    if (id < 0)
      return fail(state, "create_area for the record failed");
    extra.push_back(id);
    record = static_cast<card_shared_area_request*>(address);
  }
  card.kernel->trace().set_enabled(false);
  bool right = true;
  for (auto _ : state) {
    *record = card_shared_area_request{CARD_REQUEST_MAGIC, -1};
    status_t status = card.team->ioctl(card.fd, CARD_GET_SHARED_AREA, record, sizeof(*record));
    benchmark::DoNotOptimize(*record);
    right = right && status == B_OK && record->shared_area >= 0;
  }
  card.kernel->trace().set_enabled(true);
  for (area_id id : extra)
    card.kernel->areas().remove(id);
  if (!right)
    return fail(state, "CARD_GET_SHARED_AREA did not answer the shared area");
  check_clean(state, *card.kernel);
  state.SetLabel(place == RecordPlace::stack ? "CARD_GET_SHARED_AREA through the hook, trace off"
                                             : "the same, the record in an area of the team's");
}

// What the request does, as one call of this process: the record copied in,
// its magic checked, the answer written, the record copied out.
__attribute__((noinline)) status_t direct_shared_area(void* buffer, size_t length, int32_t area)
{
  card_shared_area_request request;
  if (length < sizeof(request))
    return B_BAD_VALUE;
  std::memcpy(&request, buffer, sizeof(request));
  if (request.magic != CARD_REQUEST_MAGIC)
    return B_BAD_VALUE;
  request.shared_area = area;
  std::memcpy(buffer, &request, sizeof(request));
  return B_OK;
}

void direct_copies(benchmark::State& state)
{
  bool right = true;
  int32_t area = 1000;
  benchmark::DoNotOptimize(area);
  for (auto _ : state) {
    card_shared_area_request request{CARD_REQUEST_MAGIC, -1};
    status_t status = direct_shared_area(&request, sizeof(request), area);
    benchmark::DoNotOptimize(request);
    right = right && status == B_OK && request.shared_area == area;
  }
  if (!right)
    fail(state, "the direct call did not answer");
  state.SetLabel("the request's copies, as a direct call");
}

// ---------------------------------------------------------------------------
// Vertical blank to the waiting threads running

// Host threads idle this long, parked, before each wake, in the project's
// benchmark and in its reference alike.
constexpr auto kIdle = std::chrono::microseconds(200);

// A thousand threads of the default 8 MiB stack do not fit an i386
// address space: while one lives, threads start with 256 KiB.
class SmallStacks {
 public:
  SmallStacks()
  {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 << 10);
    pthread_setattr_default_np(&small);
    pthread_attr_destroy(&small);
  }
  ~SmallStacks()
  {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  SmallStacks(const SmallStacks&) = delete;
  SmallStacks& operator=(const SmallStacks&) = delete;

 private:
  pthread_attr_t saved_;
};

// When each round's first and last woken thread ran, after the wake began.
struct WakeTimes {
  std::atomic<int64_t> first{INT64_MAX};
  std::atomic<int64_t> last{0};
  std::atomic<int> woken{0};
  void ran(int64_t at)
  {
    int64_t seen = first.load();
    while (at < seen && !first.compare_exchange_weak(seen, at)) {
    }
    seen = last.load();
    while (at > seen && !last.compare_exchange_weak(seen, at)) {
    }
    woken++;
  }
  void reset()
  {
    first = INT64_MAX;
    last = 0;
    woken = 0;
  }
  void wait_for(int n) const
  {
    while (woken.load() < n)
      std::this_thread::yield();
  }
};

void report_wakes(benchmark::State& state, double first_total, double last_total)
{
  state.counters["first_us"] = benchmark::Counter(first_total / 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["last_us"] = benchmark::Counter(last_total / 1000.0, benchmark::Counter::kAvgIterations);
}

// range(0) threads of the accelerant's team blocked on the card's semaphore;
// each iteration a vertical blank of head 0, raised as the blank generator
// raises it, until every waiter has run.
void vblank_wake(benchmark::State& state)
{
  const int waiters = static_cast<int>(state.range(0));
  OpenedCard card;
  if (auto failure = open_card(card))
    return fail(state, *failure);
  auto sem = card.kernel->semaphores().find_by_name(kCardPath);
  if (!sem)
    return fail(state, "no semaphore named for the card");
  card_vblank_request enable{};
  enable.magic = CARD_REQUEST_MAGIC;
  enable.head = 0;
  enable.enable = 1;
  if (card.team->ioctl(card.fd, CARD_SET_VBLANK_INTERRUPT, &enable, sizeof(enable)) != B_OK)
    return fail(state, "CARD_SET_VBLANK_INTERRUPT failed");
  sim::NvRegisters* registers = sim::card_registers(*card.kernel, kCardSlot);
  card.kernel->trace().set_enabled(false);

  WakeTimes times;
  std::vector<std::thread> threads;
  SmallStacks small_stacks;
  for (int i = 0; i < waiters; ++i)
    threads.push_back(card.team->spawn("vblank waiter", [&] {
      while (card.team->acquire_sem(sem->id) == B_OK)
        times.ran(now_ns());
    }));

  double first_total = 0, last_total = 0;
  bool parked = true;
  for (auto _ : state) {
    if (!card.kernel->semaphores().wait_for_waiters(sem->id, waiters)) {
      parked = false;
      break;
    }
    std::this_thread::sleep_for(kIdle);
    times.reset();
    const int64_t start = now_ns();
    registers->generated_blank(0);
    times.wait_for(waiters);
    first_total += static_cast<double>(times.first - start);
    last_total += static_cast<double>(times.last - start);
    state.SetIterationTime(static_cast<double>(times.last - start) / 1e9);
    registers->take_accesses();
    registers->blank_log();
  }
  card.team->close(card.fd);  // the last free deletes the semaphore: the waiters return
  card.fd = -1;
  for (auto& t : threads)
    t.join();
  card.kernel->trace().set_enabled(true);
  if (!parked)
    return fail(state, "the waiters did not park");
  report_wakes(state, first_total, last_total);
  check_clean(state, *card.kernel);
  state.SetLabel("time to the last waiter running");
}

// The reference: range(0) threads each blocked on a futex word of its own,
// woken one by one in the order they came, as the platform's semaphores
// wake their waiters.
void futex_wake(benchmark::State& state)
{
  const int waiters = static_cast<int>(state.range(0));
  struct Slot {
    std::atomic<uint32_t> word{0};
  };
  std::vector<Slot> slots(waiters);
  std::mutex queue_mutex;
  std::vector<Slot*> queue;
  std::atomic<int> arrived{0};
  std::atomic<bool> stop{false};
  WakeTimes times;

  std::vector<std::thread> threads;
  SmallStacks small_stacks;
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&, slot = &slots[i]] {
      while (!stop) {
        const uint32_t seen = slot->word.load();
        {
          std::lock_guard lock(queue_mutex);
          queue.push_back(slot);
        }
        arrived++;
        while (slot->word.load() == seen)
          futex(&slot->word, FUTEX_WAIT_PRIVATE, seen);
        if (stop)
          return;
        times.ran(now_ns());
      }
    });

  double first_total = 0, last_total = 0;
  for (auto _ : state) {
    while (arrived.load() < waiters)
      std::this_thread::yield();
    std::this_thread::sleep_for(kIdle);
    times.reset();
    const int64_t start = now_ns();
    std::vector<Slot*> woken;
    {
      std::lock_guard lock(queue_mutex);
      woken.swap(queue);
      arrived = 0;
    }
    for (Slot* slot : woken) {
      slot->word++;
      futex(&slot->word, FUTEX_WAKE_PRIVATE, 1);
    }
    times.wait_for(waiters);
    first_total += static_cast<double>(times.first - start);
    last_total += static_cast<double>(times.last - start);
    state.SetIterationTime(static_cast<double>(times.last - start) / 1e9);
  }
  stop = true;
  for (auto& slot : slots) {
    slot.word++;
    futex(&slot.word, FUTEX_WAKE_PRIVATE, 1);
  }
  for (auto& t : threads)
    t.join();
  report_wakes(state, first_total, last_total);
  state.SetLabel("time to the last waiter running");
}

// ---------------------------------------------------------------------------
// Trapped register accesses

#ifdef ZELK_MMIO_DRIVER
// The test driver mmio.driver with the GeForce2 MX's registers mapped; a
// load or a store of a plain word, trapped and emulated.
void trapped_access(benchmark::State& state, bool write)
{
  const sim::MachineDesc machine = sim::default_machine();
  uint32_t registers_base = 0;
  for (const auto& device : machine.devices)
    if (device.slot == kCardSlot)
      registers_base = device.bars[0].address;
  sim::KernelOptions options;
  options.machine = machine;
  auto booted = sim::boot(std::move(options));
  if (!booted)
    return fail(state, booted.error().message());
  sim::Kernel& kernel = **booted;
  sim::DeviceManager devices(kernel);
  if (sim::Status loaded = devices.load(ZELK_MMIO_DRIVER); !loaded)
    return fail(state, loaded.error().message());
  auto symbol = [&](const char* name) { return devices.image()->symbol(name); };
  auto* map = reinterpret_cast<area_id (*)(int, uint32_t, uint32_t)>(symbol("mmio_map"));
  auto* unmap = reinterpret_cast<void (*)(int)>(symbol("mmio_unmap"));
  auto* read = reinterpret_cast<uint32_t (*)(uint32_t)>(symbol("mmio_read"));
  auto* store = reinterpret_cast<void (*)(uint32_t, uint32_t)>(symbol("mmio_write"));
  if (!map || !unmap || !read || !store)
    return fail(state, "mmio.driver lacks an entry point");
  if (map(0, registers_base, 0x01000000u) < 0)
    return fail(state, "mmio_map of the card's registers failed");
  sim::NvRegisters* model = sim::card_registers(kernel, kCardSlot);
  kernel.trace().set_enabled(false);

  constexpr uint32_t kPlainWord = 0x00300000;  // no named register
  constexpr uint32_t kKnown = 0x5A5A0001;
  store(kPlainWord, kKnown);
  bool right = true;
  int64_t done = 0;
  for (auto _ : state) {
    if (write)
      store(kPlainWord, static_cast<uint32_t>(done));
    else
      right = right && read(kPlainWord) == kKnown;
    if (++done % 4096 == 0) {
      state.PauseTiming();
      model->take_accesses();
      state.ResumeTiming();
    }
  }
  if (write)
    right = read(kPlainWord) == static_cast<uint32_t>(done - 1);
  else
    right = right && done > 0;
  model->take_accesses();
  unmap(0);
  kernel.trace().set_enabled(true);
  devices.unload();
  if (!right)
    return fail(state, write ? "the written word did not read back" : "the plain word read back otherwise");
  check_clean(state, kernel);
  state.SetLabel(write ? "a 32-bit store to a plain word" : "a 32-bit load of a plain word");
}
#endif

// The reference: a load or a store on a page with no access, in an i386
// process, whose SIGSEGV handler emulates it (the load answers a constant)
// and steps past it.
constexpr uint32_t kBareAnswer = 0x12345678;

void bare_handler(int, siginfo_t*, void* context)
{
  auto* uc = static_cast<ucontext_t*>(context);
  const auto* code = reinterpret_cast<const uint8_t*>(uc->uc_mcontext.gregs[REG_EIP]);
  if (code[0] == 0x8B)  // mov (%ecx), %eax
    uc->uc_mcontext.gregs[REG_EAX] = kBareAnswer;
  uc->uc_mcontext.gregs[REG_EIP] += 2;
}

// Makes bare_handler the SIGSEGV handler; saved receives the one it replaces.
void install_bare_handler(struct sigaction& saved)
{
  struct sigaction ours {};
  ours.sa_sigaction = bare_handler;
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGSEGV, &ours, &saved);
}

void bare_sigsegv(benchmark::State& state, bool write)
{
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED)
    return fail(state, "mmap of a page with no access failed");
  struct sigaction saved {};
  install_bare_handler(saved);
  bool right = true;
  for (auto _ : state) {
    if (write) {
      asm volatile(".byte 0x89, 0x01" ::"a"(kBareAnswer), "c"(page) : "memory");  // mov %eax, (%ecx)
    } else {
      uint32_t value;
      asm volatile(".byte 0x8B, 0x01" : "=a"(value) : "c"(page) : "memory");  // mov (%ecx), %eax
      right = right && value == kBareAnswer;
    }
  }
  sigaction(SIGSEGV, &saved, nullptr);
  munmap(page, 4096);
  if (!right)
    fail(state, "the handler's answer did not arrive");
  state.SetLabel("SIGSEGV, emulated in the handler, stepped past");
}

// ---------------------------------------------------------------------------
// A card's first open and last free

// Open and close of the card from the accelerant's team, with no other
// descriptor open: each iteration is the first open and the last free.
void open_free(benchmark::State& state)
{
  OpenedCard card;
  if (auto failure = open_card(card))
    return fail(state, *failure);
  card.team->close(card.fd);
  card.fd = -1;
  sim::NvRegisters* registers = sim::card_registers(*card.kernel, kCardSlot);
  card.kernel->trace().set_enabled(false);
  bool right = true;
  int64_t done = 0;
  for (auto _ : state) {
    int fd = card.team->open(kCardPath);
    right = right && fd >= 0 && card.team->close(fd) == B_OK;
    if (++done % 256 == 0) {
      state.PauseTiming();
      registers->take_accesses();
      registers->blank_log();
      state.ResumeTiming();
    }
  }
  card.kernel->trace().set_enabled(true);
  if (!right)
    return fail(state, "the open or the close of the card failed");
  check_clean(state, *card.kernel);
  state.SetLabel("first open + last free, trace off");
}

// The host work of one open + free of the card, as the simulator does it:
// the areas it maps, those it keeps and those it deletes again within the
// open (the ROM's), each one mmap of a memory file with the rights it ends
// with (none for the registers, read for a read-only area) and one munmap;
// its trapped register accesses;
// and at the free of an area of RAM, the zeroing of its pages: one mincore
// to find those in memory and one hole punched per run of the others.
struct OpenFreeWork {
  struct Mapping {
    uint32_t size = 0;
    int protection = 0;  // the mapping's rights, or -1 for read and write
    bool ram = false;    // taken from RAM: zeroed at its free
    int punches = 0;     // runs of its pages not in memory after the open
  };
  std::vector<Mapping> mappings;
  int reads = 0;
  int writes = 0;
};

// Runs of pages of [start, start + size) that the memory file does not hold.
int runs_not_in_memory(void* start, uint32_t size)
{
  std::vector<unsigned char> resident(size / sim::kPageSize);
  if (mincore(start, size, resident.data()) != 0)
    return 1;
  int runs = 0;
  for (size_t i = 0; i < resident.size(); i++)
    if ((resident[i] & 1) == 0 && (i == 0 || (resident[i - 1] & 1) != 0))
      runs++;
  return runs;
}

std::optional<std::string> count_open_free(OpenFreeWork& work)
{
  OpenedCard card;
  if (auto failure = open_card(card))
    return failure;
  card.team->close(card.fd);
  card.fd = -1;
  sim::NvRegisters* registers = sim::card_registers(*card.kernel, kCardSlot);
  sim::BarDesc registers_bar;
  for (const auto& device : card.kernel->options().machine.devices)
    if (device.slot == kCardSlot)
      registers_bar = device.bars[0];
  std::vector<area_id> before;
  for (const sim::AreaInfo& area : card.kernel->areas().all())
    before.push_back(area.id);
  registers->take_accesses();
  card.kernel->trace().clear();
  card.fd = card.team->open(kCardPath);
  if (card.fd < 0)
    return std::string("the accelerant's open of ") + kCardPath + " failed";
  std::vector<area_id> kept;
  for (const sim::AreaInfo& area : card.kernel->areas().all())
    kept.push_back(area.id);
  // Areas mapped and deleted again within the open: the ROM's, read-only.
  // map_physical_memory's numbers are its size, address spec and protection.
  for (const sim::KernelCall& call : card.kernel->trace().calls()) {
    if (call.name != "map_physical_memory" || call.result < 0 || call.numbers.size() < 3 ||
        std::find(kept.begin(), kept.end(), area_id(call.result)) != kept.end())
      continue;
    const uint32_t mapped =
        uint32_t((call.numbers[0] + sim::kPageSize - 1) / sim::kPageSize * sim::kPageSize);
    const bool read_only = (call.numbers[2] & B_READ_AREA) != 0 && (call.numbers[2] & B_WRITE_AREA) == 0;
    work.mappings.push_back({mapped, read_only ? PROT_READ : -1});
  }
  for (const sim::AreaInfo& area : card.kernel->areas().all()) {
    if (std::find(before.begin(), before.end(), area.id) != before.end())
      continue;
    const uint32_t offset = static_cast<uint32_t>(area.physical % sim::kPageSize);
    const uint32_t mapped = (offset + area.size + sim::kPageSize - 1) / sim::kPageSize * sim::kPageSize;
    int protection = -1;
    if (area.kind != sim::AreaKind::created && area.physical >= registers_bar.address &&
        area.physical < uint64_t(registers_bar.address) + registers_bar.size)
      protection = PROT_NONE;  // the card's registers: trapped
    else if ((area.protection & B_READ_AREA) != 0 && (area.protection & B_WRITE_AREA) == 0)
      protection = PROT_READ;
    const bool ram = area.kind == sim::AreaKind::created;
    work.mappings.push_back({mapped, protection, ram, ram ? runs_not_in_memory(area.address, mapped) : 0});
  }
  card.team->close(card.fd);
  card.fd = -1;
  for (const sim::RegisterAccess& access : registers->take_accesses())
    (access.write ? work.writes : work.reads)++;
  return std::nullopt;
}

// The reference: the same host calls and the same number of SIGSEGV round
// trips, made directly.
void open_free_calls(benchmark::State& state)
{
  OpenFreeWork work;
  if (auto failure = count_open_free(work))
    return fail(state, *failure);
  uint64_t largest = sim::kPageSize;
  for (const auto& mapping : work.mappings)
    largest = std::max<uint64_t>(largest, mapping.size);
  int file = memfd_create("open_free_reference", MFD_CLOEXEC);
  if (file < 0 || ftruncate(file, static_cast<off_t>(largest)) != 0)
    return fail(state, "the memory file of the reference could not be made");
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED)
    return fail(state, "mmap of a page with no access failed");
  struct sigaction saved {};
  install_bare_handler(saved);
  std::vector<void*> mapped(work.mappings.size());
  std::vector<unsigned char> resident(largest / sim::kPageSize);
  bool right = true;
  for (auto _ : state) {
    for (size_t i = 0; i < work.mappings.size(); ++i) {
      const int protection =
          work.mappings[i].protection >= 0 ? work.mappings[i].protection : PROT_READ | PROT_WRITE;
      mapped[i] = mmap(nullptr, work.mappings[i].size, protection, MAP_SHARED, file, 0);
      right = right && mapped[i] != MAP_FAILED;
    }
    for (int i = 0; i < work.reads; ++i) {
      uint32_t value;
      asm volatile(".byte 0x8B, 0x01" : "=a"(value) : "c"(page) : "memory");  // mov (%ecx), %eax
      right = right && value == kBareAnswer;
    }
    for (int i = 0; i < work.writes; ++i)
      asm volatile(".byte 0x89, 0x01" ::"a"(kBareAnswer), "c"(page) : "memory");  // mov %eax, (%ecx)
    for (size_t i = 0; i < work.mappings.size(); ++i) {
      // Freed RAM reads as zero when it is handed out again: its pages in
      // memory are found, and the others punched out of the file.
      if (work.mappings[i].ram) {
        right = right && mincore(mapped[i], work.mappings[i].size, resident.data()) == 0;
        for (int punch = 0; punch < work.mappings[i].punches; ++punch)
          fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, work.mappings[i].size);
      }
      munmap(mapped[i], work.mappings[i].size);
    }
  }
  sigaction(SIGSEGV, &saved, nullptr);
  munmap(page, 4096);
  close(file);
  if (!right)
    fail(state, "a mapping or a trapped load of the reference failed");
  state.counters["mappings"] = static_cast<double>(work.mappings.size());
  state.counters["punches"] = 0;
  for (const auto& mapping : work.mappings)
    state.counters["punches"] += mapping.punches;
  state.counters["traps"] = work.reads + work.writes;
  state.SetLabel("the open + free's mmap/munmap, RAM zeroing and SIGSEGV round trips");
}

}  // namespace

void register_paths(std::vector<benchmark::internal::Benchmark*>& all)
{
  all.push_back(benchmark::RegisterBenchmark("reference/std_mutex", std_mutex));
  all.push_back(benchmark::RegisterBenchmark("reference/two_atomic_adds", two_atomic_adds));
  all.push_back(benchmark::RegisterBenchmark("control_request", control_request, RecordPlace::stack)
                    ->ArgName("areas")
                    ->Arg(0)
                    ->Arg(100));
  all.push_back(
      benchmark::RegisterBenchmark("control_request_in_area", control_request, RecordPlace::team_area)
          ->ArgName("areas")
          ->Arg(0)
          ->Arg(100));
  all.push_back(benchmark::RegisterBenchmark("reference/direct_copies", direct_copies));
  for (int n : {1, 10, 100, 1000}) {
    all.push_back(benchmark::RegisterBenchmark("vblank_wake", vblank_wake)
                      ->ArgName("waiters")
                      ->Arg(n)
                      ->UseManualTime());
    all.push_back(benchmark::RegisterBenchmark("reference/futex_wake", futex_wake)
                      ->ArgName("waiters")
                      ->Arg(n)
                      ->UseManualTime());
  }
#ifdef ZELK_MMIO_DRIVER
  all.push_back(benchmark::RegisterBenchmark("trapped_register/read", trapped_access, false));
  all.push_back(benchmark::RegisterBenchmark("trapped_register/write", trapped_access, true));
#endif
  all.push_back(benchmark::RegisterBenchmark("reference/sigsegv/read", bare_sigsegv, false));
  all.push_back(benchmark::RegisterBenchmark("reference/sigsegv/write", bare_sigsegv, true));
  all.push_back(benchmark::RegisterBenchmark("open_free", open_free));
  all.push_back(benchmark::RegisterBenchmark("reference/open_free_calls", open_free_calls));
}

}  // namespace zelk_bench
