/*
 * Keeps a card's register words in a sparse map and derives its interrupt level from them.
 * Register writes, pokes and blanks change the map under mutex_, then compare the level with the
 * one last told; the listener, server and settle callbacks run after that lock is released, so the
 * handlers they start can access registers. Blanks come from a direct call, the virtual clock or
 * the generator thread, and meet in set_blank_locked. The generator's running flag and thread have
 * a lock of their own, refresh_mutex_, which it lets go while it raises a blank.
 */
#include "sim/pci/nv_registers.h"

#include <chrono>
#include <iterator>
#include <span>
#include <utility>

#include "sim/machine/machine.h"
#include "sim/util/text.h"

namespace sim {
namespace {

// A named register: its reset value, the bits software may write, and the
// bits a written one clears. A word not named here is plain storage that
// starts at 0.
struct RegisterRule {
  uint32_t offset;
  const char* name;
  uint32_t reset;
  uint32_t writable;
  uint32_t write_one_to_clear;
};

constexpr RegisterRule kRegisters[] = {
    // 1 switches the card's interrupt on, anything else off.
    {REG_INTR_ENABLE, "REG_INTR_ENABLE", 0, 0xFFFFFFFF, 0},
    // Bit 0 set by a vertical blank; write one to clear; the other bits read 0.
    {REG_CRTC1_INTR_STATUS, "REG_CRTC1_INTR_STATUS", 0, 0, kVerticalBlankBit},
    {REG_CRTC2_INTR_STATUS, "REG_CRTC2_INTR_STATUS", 0, 0, kVerticalBlankBit},
    // Bit 0 enables the head's vertical-blank interrupt; the others are kept.
    {REG_CRTC1_INTR_ENABLE, "REG_CRTC1_INTR_ENABLE", kCrtcIntrEnableReset, 0xFFFFFFFF, 0},
    {REG_CRTC2_INTR_ENABLE, "REG_CRTC2_INTR_ENABLE", kCrtcIntrEnableReset, 0xFFFFFFFF, 0},
};

// Each head's status and enable registers, by head.
constexpr uint32_t kStatusOf[kHeads] = {REG_CRTC1_INTR_STATUS, REG_CRTC2_INTR_STATUS};
constexpr uint32_t kEnableOf[kHeads] = {REG_CRTC1_INTR_ENABLE, REG_CRTC2_INTR_ENABLE};

// A bit is plain storage or cleared by a written one, never both.
constexpr bool masks_are_disjoint(std::span<const RegisterRule> rules)
{
  for (const RegisterRule& rule : rules)
    if ((rule.writable & rule.write_one_to_clear) != 0)
      return false;
  return true;
}
static_assert(masks_are_disjoint(kRegisters));

constexpr RegisterRule kPlainWord = {0, nullptr, 0, 0xFFFFFFFF, 0};

const RegisterRule& rule_of(uint32_t aligned)
{
  for (const RegisterRule& rule : kRegisters)
    if (rule.offset == aligned)
      return rule;
  return kPlainWord;
}

// Width 2 gives 0xFFFF; width 4 is a case of its own because shifting a 32-bit value by 32 is
// undefined.
uint32_t lane_mask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1; }

}  // namespace

const char* register_name(uint32_t offset)
{
  for (const RegisterRule& rule : kRegisters)
    if (rule.offset == offset)
      return rule.name;
  return nullptr;
}

std::string to_string(const RegisterAccess& access)
{
  return std::string(access.write ? "write" : "read") + " " + std::to_string(access.width) + " 0x" +
         hex_upper(access.offset, 6) + " = 0x" + hex_upper(access.value, 8);
}

NvRegisters::NvRegisters(const std::vector<double>& head_refresh_hz)
{
  for (int head = 0; head < kHeads; head++) {
    double hz = (size_t)head < head_refresh_hz.size() ? head_refresh_hz[head] : kDefaultRefreshHz;
    // advance and the generator divide by the rate, so zero, a negative number or NaN falls back
    // to the default.
    refresh_hz_[head] = hz > 0 ? hz : kDefaultRefreshHz;
  }
  for (const RegisterRule& rule : kRegisters)
    if (rule.reset != 0)
      words_[rule.offset] = rule.reset;
}

// The generator's body holds this, and destroying a joinable std::thread ends the process, so the
// thread is joined before the members go.
NvRegisters::~NvRegisters() { stop_refresh(); }

uint32_t NvRegisters::word_locked(uint32_t aligned) const
{
  auto it = words_.find(aligned);
  return it == words_.end() ? 0 : it->second;
}

uint32_t NvRegisters::mmio_read(uint32_t offset, unsigned width)
{
  std::lock_guard lock(mutex_);
  uint32_t shift = (offset & 3) * 8;
  // A read sees one aligned word only: width 4 at an offset ending in 2 returns that word's upper
  // half, with zeros above it.
  uint32_t value = (word_locked(offset & ~3u) >> shift) & lane_mask(width);
  record_locked({offset, (uint8_t)width, false, value});
  return value;
}

void NvRegisters::mmio_write(uint32_t offset, unsigned width, uint32_t value)
{
  bool changed;
  {
    std::lock_guard lock(mutex_);
    uint32_t aligned = offset & ~3u;
    uint32_t shift = (offset & 3) * 8;
    // The value moves to its byte lanes: one byte 0xAB at offset 1 of a plain word 0x11223344
    // gives lanes 0xFF00 and bits 0xAB00, and leaves 0x1122AB44. Lanes past the word's end are
    // dropped.
    uint32_t lanes = lane_mask(width) << shift;
    uint32_t bits = (value << shift) & lanes;
    record_locked({offset, (uint8_t)width, true, value & lane_mask(width)});
    const RegisterRule& rule = rule_of(aligned);
    uint32_t written = lanes & rule.writable;
    uint32_t word = (word_locked(aligned) & ~written) | (bits & written);
    // The clear uses the bits written, not the bits stored: writing 1 to a pending status word
    // leaves 0, while writing 0 leaves it pending.
    words_[aligned] = word & ~(bits & rule.write_one_to_clear);
    changed = level_changed_locked();
  }
  // line_changed takes mutex_ itself, and the mutex is not recursive, so the call has to wait
  // until the block above has released it.
  if (changed)
    line_changed();
}

void NvRegisters::record_locked(RegisterAccess access)
{
  if (stamp_) {
    // Runs with mutex_ held, so a stamp must not call back into this model. The lock also keeps
    // the stamps in the order of the log.
    AccessStamp stamp = stamp_();
    access.time = stamp.time;
    access.thread = stamp.thread;
  }
  accesses_.push_back(access);
}

void NvRegisters::set_stamp(std::function<AccessStamp()> stamp)
{
  std::lock_guard lock(mutex_);
  stamp_ = std::move(stamp);
}

std::vector<RegisterAccess> NvRegisters::accesses() const
{
  std::lock_guard lock(mutex_);
  return accesses_;
}

std::vector<RegisterAccess> NvRegisters::take_accesses()
{
  std::lock_guard lock(mutex_);
  return std::exchange(accesses_, {});
}

uint32_t NvRegisters::peek(uint32_t offset) const
{
  std::lock_guard lock(mutex_);
  return word_locked(offset & ~3u);
}

void NvRegisters::poke(uint32_t offset, uint32_t value)
{
  bool changed;
  {
    std::lock_guard lock(mutex_);
    // Bypasses the register's write masks, so a test can set a status bit that mmio_write could
    // only clear.
    words_[offset & ~3u] = value;
    changed = level_changed_locked();
  }
  if (changed)
    line_changed();
}

void NvRegisters::vertical_blank(int head)
{
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = set_blank_locked(head);
  }
  if (changed)
    line_changed();
}

// The blank and the level it leaves, under one hold of the lock.
void NvRegisters::generated_blank(int head)
{
  std::function<void()> serve;
  {
    std::lock_guard lock(mutex_);
    // A blank that leaves the level as it was, because the line is already asserted or the
    // interrupt is disabled, is still logged and counted but calls nobody.
    if (!set_blank_locked(head))
      return;
    if (level_)
      serve = serve_here_;
  }
  if (serve)
    serve();
  else
    line_changed();
}

void NvRegisters::set_server(std::function<void()> serve_here)
{
  std::lock_guard lock(mutex_);
  serve_here_ = std::move(serve_here);
}

void NvRegisters::set_spawn(std::function<std::thread(std::function<void()>)> spawn)
{
  std::lock_guard lock(refresh_mutex_);
  spawn_ = std::move(spawn);
}

bool NvRegisters::set_blank_locked(int head)
{
  if (head < 0 || head >= kHeads)
    return false;
  // The count and the log grow even when the bit is still pending, so blanks the driver missed can
  // be told from those it saw. The count goes on after the log starts to drop its oldest entries.
  words_[kStatusOf[head]] |= kVerticalBlankBit;
  vertical_blanks_[head]++;
  VerticalBlank blank{.head = head};
  if (stamp_) {
    AccessStamp stamp = stamp_();
    blank.time = stamp.time;
    blank.thread = stamp.thread;
  }
  if (blank_log_.size() == kVerticalBlankLogLimit)
    blank_log_.pop_front();
  blank_log_.push_back(blank);
  return level_changed_locked();
}

std::vector<VerticalBlank> NvRegisters::blank_log() const
{
  std::lock_guard lock(mutex_);
  return {blank_log_.begin(), blank_log_.end()};
}

uint64_t NvRegisters::vertical_blanks(int head) const
{
  std::lock_guard lock(mutex_);
  return head >= 0 && head < kHeads ? vertical_blanks_[head] : 0;
}

// Frames a head has ended by a time on the clock; a frame's end that falls on
// a whole microsecond counts at that microsecond.
static uint64_t frames_by(int64_t microseconds, double hz)
{
  // At 60 Hz, 16666 microseconds give 0.99996, so no frame, and 16667 give 1.00002, so one. The
  // small addend keeps a quotient rounded just below a whole number from losing a frame.
  return (uint64_t)((double)microseconds * hz / 1e6 + 1e-6);
}

void NvRegisters::advance(int64_t microseconds)
{
  if (microseconds <= 0)
    return;
  int64_t end;
  {
    std::lock_guard lock(mutex_);
    end = clock_us_ + microseconds;
  }
  for (;;) {
    // The head whose next frame ends first, if one ends by the end.
    int next = -1;
    double next_end = 0;
    {
      std::lock_guard lock(mutex_);
      for (int head = 0; head < kHeads; head++) {
        if (frames_by(end, refresh_hz_[head]) <= clock_frames_[head])
          continue;
        double at = (double)(clock_frames_[head] + 1) * 1e6 / refresh_hz_[head];
        // With heads at 60 and 75 Hz the first frames end at about 16667 and 13333 microseconds,
        // so head 1 goes first. The strict comparison gives a tie to head 0.
        if (next < 0 || at < next_end) {
          next = head;
          next_end = at;
        }
      }
      if (next < 0) {
        clock_us_ = end;
        return;
      }
      // Counted before the lock is released, so the next pass looks for the frame after this one
      // and the loop ends.
      clock_frames_[next]++;
    }
    vertical_blank(next);
    std::function<void()> settle;
    {
      std::lock_guard lock(mutex_);
      settle = settle_;
    }
    if (settle)
      settle();
  }
}

void NvRegisters::set_settle(std::function<void()> settle)
{
  std::lock_guard lock(mutex_);
  settle_ = std::move(settle);
}

// splitmix64: a well-spread 64-bit number for each seed.
static uint64_t spread(uint64_t seed)
{
  uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void NvRegisters::set_phase_seed(uint64_t seed)
{
  std::lock_guard lock(refresh_mutex_);
  // Doubling the seed and adding the head gives each head a different input. The top 53 bits fit a
  // double exactly, so the quotient stays below 1.
  for (int head = 0; head < kHeads; head++)
    phase_[head] = (double)(spread(seed * kHeads + head) >> 11) / (double)(1ull << 53);
}

double NvRegisters::phase(int head) const { return head >= 0 && head < kHeads ? phase_[head] : 0; }

void NvRegisters::start_refresh(int heads)
{
  heads = heads < 1 ? 1 : heads > kHeads ? kHeads : heads;
  std::lock_guard lock(refresh_mutex_);
  if (refresh_running_)
    return;
  // Set before the thread exists, since its loop would otherwise end at once. A second start while
  // running changes nothing, not even the number of heads.
  refresh_running_ = true;
  auto generate = [this, heads] {
    using clock = std::chrono::steady_clock;
    clock::time_point next[kHeads];
    // A phase of 0.25 at 60 Hz puts the first blank about 4.2 ms after the start. A head left out
    // gets the latest possible time, so the choice below does not pick it.
    for (int head = 0; head < kHeads; head++)
      next[head] = head < heads
                       ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                            std::chrono::duration<double>(phase_[head] / refresh_hz_[head]))
                       : clock::time_point::max();
    std::unique_lock wait(refresh_mutex_);
    while (refresh_running_) {
      // Written for exactly two heads; a larger kHeads needs a search here.
      int head = next[0] <= next[1] ? 0 : 1;
      // The wait releases refresh_mutex_ and returns true only when the generator has been
      // stopped; false means the blank is due.
      if (refresh_stop_.wait_until(wait, next[head], [&] { return !refresh_running_; }))
        break;
      // Handlers may run inside generated_blank, and stop_refresh must be able to take the lock
      // meanwhile.
      wait.unlock();
      generated_blank(head);
      wait.lock();
      // Counted from the due time, not from now, so delays do not add up; a late generator raises
      // the overdue blanks without waiting.
      next[head] +=
          std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / refresh_hz_[head]));
    }
  };
  refresh_ = spawn_ ? spawn_(generate) : std::thread(generate);
}

void NvRegisters::stop_refresh()
{
  {
    std::lock_guard lock(refresh_mutex_);
    refresh_running_ = false;
  }
  // The join is made without refresh_mutex_, which the generator needs to see the flag and leave.
  // It must not be called on the generator's own thread, which would join itself. A repeated call
  // finds nothing to join.
  refresh_stop_.notify_all();
  if (refresh_.joinable())
    refresh_.join();
}

bool NvRegisters::asserted_locked() const
{
  // The whole word is compared, so 3 leaves the interrupt off although its bit 0 is set.
  if (word_locked(REG_INTR_ENABLE) != 1)
    return false;
  for (int head = 0; head < kHeads; head++)
    if ((word_locked(kStatusOf[head]) & kVerticalBlankBit) &&
        (word_locked(kEnableOf[head]) & kVerticalBlankBit))
      return true;
  return false;
}

bool NvRegisters::line_asserted() const
{
  std::lock_guard lock(mutex_);
  return asserted_locked();
}

void NvRegisters::set_line_listener(std::function<void()> listener)
{
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

bool NvRegisters::level_changed_locked()
{
  // Each change of words_ after construction has to be followed by this check under the same lock,
  // or the listener misses an edge.
  bool now = asserted_locked();
  if (now == level_)
    return false;
  level_ = now;
  return true;
}

void NvRegisters::line_changed()
{
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it can be called without the lock. It is passed no level and has to ask
    // line_asserted, which may have changed again by then.
    listener = listener_;
  }
  if (listener)
    listener();
}

}  // namespace sim
