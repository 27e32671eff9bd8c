#include "sim/trap/page_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "sim/trap/mov_decoder.h"

namespace sim {

namespace {

constexpr uintptr_t kPage = 4096;
constexpr uint32_t kTrapFlag = 0x100;  // EFLAGS.TF: a debug trap after the next instruction
constexpr int kSlots = 256;
constexpr int kMaxThreads = 1024;

enum class Kind { free, closing, registers, read_only };

struct Slot {
  Kind kind = Kind::free;
  uintptr_t start = 0, end = 0;
  MmioDevice* device = nullptr;
  uint32_t device_offset = 0;
  std::function<void(uint32_t)> on_store;
  std::atomic<int> users{0};         // fault handlers using the slot now
  std::atomic<bool> refused{false};  // a store into it was refused: a page of it is a private copy
};

Slot slots[kSlots];
std::atomic_flag slots_lock = ATOMIC_FLAG_INIT;  // a spin lock: taken in signal handlers
// One trapped access at a time, so that the models see one order.
std::mutex serial;

std::atomic<uint64_t> emulated{0}, stepped{0}, refused{0};

std::once_flag installed;
struct sigaction previous_segv, previous_trap;
int park_signal;

// The single step in progress on this thread.
struct Step {
  bool active = false;
  Slot* slot = nullptr;
  uintptr_t page = 0;
  volatile uint32_t* word = nullptr;
  uint32_t offset = 0;  // of the word, in the device
  uint32_t value = 0;   // what the model gave
};
thread_local Step step;

// Holding the world still while a page is open.
std::atomic<bool> holding{false};
std::atomic<int> parked{0};
std::atomic<pid_t> stepper{0};

void lock_slots()
{
  while (slots_lock.test_and_set(std::memory_order_acquire))
    sched_yield();
}
void unlock_slots() { slots_lock.clear(std::memory_order_release); }

Slot* acquire_slot(uintptr_t address)
{
  lock_slots();
  Slot* found = nullptr;
  for (auto& slot : slots)
    if ((slot.kind == Kind::registers || slot.kind == Kind::read_only) && address >= slot.start &&
        address < slot.end) {
      slot.users++;
      found = &slot;
      break;
    }
  unlock_slots();
  return found;
}

void release_slot(Slot* slot) { slot->users--; }

// x86 register numbers to their place in the signal context.
constexpr int kGreg[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};

uint32_t register_value(const ucontext_t* context, int reg, unsigned width)
{
  if (width == 1 && reg >= 4)
    return (uint32_t(context->uc_mcontext.gregs[kGreg[reg - 4]]) >> 8) & 0xFF;
  uint32_t value = uint32_t(context->uc_mcontext.gregs[kGreg[reg]]);
  return width == 4 ? value : value & ((1u << (width * 8)) - 1);
}

void set_register(ucontext_t* context, const MovInstruction& mov, uint32_t value)
{
  greg_t& target = context->uc_mcontext.gregs[kGreg[mov.width == 1 && mov.reg >= 4 ? mov.reg - 4 : mov.reg]];
  uint32_t old = uint32_t(target);
  if (mov.extend == MovInstruction::Extend::zero ||
      (mov.extend == MovInstruction::Extend::none && mov.width == 4))
    target = greg_t(value);
  else if (mov.extend == MovInstruction::Extend::sign)
    target = greg_t(mov.width == 1 ? uint32_t(int32_t(int8_t(value))) : uint32_t(int32_t(int16_t(value))));
  else if (mov.width == 2)
    target = greg_t((old & 0xFFFF0000u) | (value & 0xFFFF));
  else if (mov.reg >= 4)
    target = greg_t((old & 0xFFFF00FFu) | ((value & 0xFF) << 8));
  else
    target = greg_t((old & 0xFFFFFF00u) | (value & 0xFF));
}

// Async-signal-safe output: a line on stderr.
void say(const char* text)
{
  size_t n = 0;
  while (text[n])
    n++;
  ssize_t ignored = ::write(2, text, n);
  (void)ignored;
}

void say_hex(uint32_t value)
{
  char text[11] = "0x";
  for (int i = 0; i < 8; i++)
    text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
  text[10] = 0;
  say(text);
}

void chain(const struct sigaction& previous, int signal, siginfo_t* info, void* context)
{
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: put it back; the instruction faults again and the
  // process ends as it would have without the trap.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

pid_t thread_id() { return (pid_t)syscall(SYS_gettid); }

void park(int)
{
  int saved = errno;
  if (holding.load() && thread_id() != stepper.load()) {
    parked++;
    while (holding.load())
      sched_yield();
    parked--;
  }
  errno = saved;
}

// Signals every thread of the process not signalled yet; false when none was new.
bool signal_new_threads(pid_t self, pid_t* targets, int& sent)
{
  bool found = false;
  int fd = (int)syscall(SYS_open, "/proc/self/task", O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return false;
  alignas(8) char buffer[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (n <= 0)
      break;
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      pid_t tid = 0;
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9')
        continue;
      for (; *name; name++)
        tid = tid * 10 + (*name - '0');
      bool known = tid == self;
      for (int i = 0; i < sent && !known; i++)
        known = targets[i] == tid;
      if (known || sent == kMaxThreads)
        continue;
      if (syscall(SYS_tgkill, getpid(), tid, park_signal) == 0) {
        targets[sent++] = tid;
        found = true;
      }
    }
  }
  syscall(SYS_close, fd);
  return found;
}

// Every other thread of the process, parked in park(). A thread that one of
// them started while the list was read is not on it: so the list is read
// again once all on it have parked (a parked thread starts none), until no
// new thread appears.
void hold_the_world()
{
  pid_t self = thread_id();
  stepper = self;
  holding = true;
  pid_t targets[kMaxThreads];
  int sent = 0;
  while (signal_new_threads(self, targets, sent)) {
    // Wait until each has parked or ended.
    for (;;) {
      int gone = 0;
      for (int i = 0; i < sent; i++)
        if (syscall(SYS_tgkill, getpid(), targets[i], 0) != 0)
          gone++;
      if (parked.load() + gone >= sent)
        break;
      sched_yield();
    }
  }
}

void release_the_world()
{
  holding = false;
  stepper = 0;
}

void refuse_store(Slot* slot, uintptr_t address)
{
  // The store lands on a private copy of the page: the area's memory, and
  // every other view of it, stay as they were.
  uintptr_t page = address & ~(kPage - 1);
  alignas(16) static thread_local uint8_t copy[kPage];
  const volatile uint8_t* from = reinterpret_cast<const volatile uint8_t*>(page);
  for (uintptr_t i = 0; i < kPage; i++)
    copy[i] = from[i];
  void* mapped = mmap(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (mapped != MAP_FAILED) {
    volatile uint8_t* to = reinterpret_cast<volatile uint8_t*>(page);
    for (uintptr_t i = 0; i < kPage; i++)
      to[i] = copy[i];
  }
  refused++;
  slot->refused.store(true);
  if (slot->on_store)
    slot->on_store(uint32_t(address - slot->start));
}

// The registers: emulate the instruction, or step it with the page open.
bool complete_register_access(Slot* slot, uintptr_t address, ucontext_t* context)
{
  auto* eip = reinterpret_cast<const uint8_t*>(context->uc_mcontext.gregs[REG_EIP]);
  uint32_t offset = slot->device_offset + uint32_t(address - slot->start);
  if (auto mov = decode_mov(eip)) {
    std::lock_guard lock(serial);
    if (mov->store) {
      uint32_t value = mov->reg < 0 ? mov->immediate : register_value(context, mov->reg, mov->width);
      slot->device->mmio_write(offset, mov->width, value);
    } else {
      set_register(context, *mov, slot->device->mmio_read(offset, mov->width));
    }
    context->uc_mcontext.gregs[REG_EIP] += mov->length;
    emulated++;
    release_slot(slot);
    return true;
  }
  // The word the instruction touches is read from the model, put on the
  // page, and the page opened for one instruction while the world holds
  // still; the trap after it closes the page again.
  serial.lock();
  uintptr_t word = address & ~uintptr_t(3);
  step.active = true;
  step.slot = slot;
  step.page = address & ~(kPage - 1);
  step.word = reinterpret_cast<volatile uint32_t*>(word);
  step.offset = slot->device_offset + uint32_t(word - slot->start);
  step.value = slot->device->mmio_read(step.offset, 4);
  hold_the_world();
  mprotect(reinterpret_cast<void*>(step.page), kPage, PROT_READ | PROT_WRITE);
  *step.word = step.value;
  context->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  return true;
}

// The fault is synchronous: the thread it stops was executing the faulting
// instruction, in add-on code or in one of the C functions the kernel exports
// to the add-on (memcpy, memset, strlcpy, ...), none of which takes a
// simulator lock or allocates. So the handler may do what any simulator code
// does: the device model takes its lock, stamps the access with the kernel's
// clock and thread, and may record a fault in the kernel's log (memory
// decoding off, a store into a read-only area), allocating the message; no
// lock it waits for is held by the code it interrupted. While the world is
// held for a single step the stepping thread takes no lock at all (the model
// is read before the other threads park and written after they go on), so a
// thread parked inside a lock or inside malloc cannot block it.
void on_segv(int signal, siginfo_t* info, void* raw)
{
  auto* context = static_cast<ucontext_t*>(raw);
  auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (!step.active) {
    if (Slot* slot = acquire_slot(address)) {
      if (slot->kind == Kind::read_only) {
        std::lock_guard lock(serial);
        refuse_store(slot, address);
        release_slot(slot);
        return;
      }
      if (complete_register_access(slot, address, context))
        return;
    }
  }
  say("zelk sim: segmentation fault: access to ");
  say_hex(uint32_t(address));
  say(" by the instruction at ");
  say_hex(uint32_t(context->uc_mcontext.gregs[REG_EIP]));
  say(step.active ? ", in a stepped instruction that left its page\n" : ", in no trapped range\n");
  chain(previous_segv, signal, info, raw);
}

void on_trap(int signal, siginfo_t* info, void* raw)
{
  auto* context = static_cast<ucontext_t*>(raw);
  if (!step.active) {
    chain(previous_trap, signal, info, raw);
    return;
  }
  uint32_t now = *step.word;
  mprotect(reinterpret_cast<void*>(step.page), kPage, PROT_NONE);
  release_the_world();
  context->uc_mcontext.gregs[REG_EFL] &= ~greg_t(kTrapFlag);
  if (now != step.value)
    step.slot->device->mmio_write(step.offset, 4, now);
  stepped++;
  Slot* slot = step.slot;
  step = Step{};
  release_slot(slot);
  serial.unlock();
}

void install_handlers()
{
  park_signal = SIGRTMIN + 6;
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  action.sa_sigaction = on_segv;
  sigaction(SIGSEGV, &action, &previous_segv);
  action.sa_sigaction = on_trap;
  sigaction(SIGTRAP, &action, &previous_trap);
  struct sigaction parking = {};
  sigemptyset(&parking.sa_mask);
  parking.sa_flags = SA_RESTART;
  parking.sa_handler = park;
  sigaction(park_signal, &parking, nullptr);
}

Result<TrapId> add(Kind kind, void* start, size_t size, MmioDevice* device, uint32_t device_offset,
                   std::function<void(uint32_t)> on_store)
{
  auto begin = reinterpret_cast<uintptr_t>(start);
  if (begin % kPage != 0 || size == 0 || size % kPage != 0)
    return fail("a trapped range must be whole pages");
  std::call_once(installed, install_handlers);
  lock_slots();
  for (int id = 0; id < kSlots; id++) {
    Slot& slot = slots[id];
    if (slot.kind != Kind::free)
      continue;
    slot.start = begin;
    slot.end = begin + size;
    slot.device = device;
    slot.device_offset = device_offset;
    slot.on_store = std::move(on_store);
    slot.kind = kind;
    unlock_slots();
    return id;
  }
  unlock_slots();
  return fail("every trap slot is in use");
}

}  // namespace

Result<TrapId> PageFaults::trap_registers(void* start, size_t size, MmioDevice& device,
                                          uint32_t device_offset)
{
  return add(Kind::registers, start, size, &device, device_offset, nullptr);
}

Result<TrapId> PageFaults::watch_read_only(void* start, size_t size, std::function<void(uint32_t)> on_store)
{
  return add(Kind::read_only, start, size, nullptr, 0, std::move(on_store));
}

bool PageFaults::remove(TrapId id)
{
  if (id < 0 || id >= kSlots)
    return false;
  Slot& slot = slots[id];
  lock_slots();
  if (slot.kind == Kind::free || slot.kind == Kind::closing) {
    unlock_slots();
    return false;
  }
  slot.kind = Kind::closing;  // no handler finds it from now on
  unlock_slots();
  while (slot.users.load() != 0)
    sched_yield();
  std::function<void(uint32_t)> on_store;
  lock_slots();
  on_store = std::move(slot.on_store);
  slot.device = nullptr;
  bool replaced = slot.refused.exchange(false);
  slot.kind = Kind::free;
  unlock_slots();
  return replaced;
}

TrapCounts PageFaults::counts() { return {emulated.load(), stepped.load(), refused.load()}; }

}  // namespace sim
