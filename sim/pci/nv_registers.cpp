#include "sim/pci/nv_registers.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "sim/machine/machine.h"

namespace sim {
namespace {

uint32_t lane_mask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1; }

int head_of_status(uint32_t aligned)
{
  if (aligned == REG_CRTC1_INTR_STATUS)
    return 0;
  if (aligned == REG_CRTC2_INTR_STATUS)
    return 1;
  return -1;
}

int head_of_enable(uint32_t aligned)
{
  if (aligned == REG_CRTC1_INTR_ENABLE)
    return 0;
  if (aligned == REG_CRTC2_INTR_ENABLE)
    return 1;
  return -1;
}

}  // namespace

const char* register_name(uint32_t offset)
{
  switch (offset) {
    case REG_INTR_ENABLE:
      return "REG_INTR_ENABLE";
    case REG_CRTC1_INTR_STATUS:
      return "REG_CRTC1_INTR_STATUS";
    case REG_CRTC2_INTR_STATUS:
      return "REG_CRTC2_INTR_STATUS";
    case REG_CRTC1_INTR_ENABLE:
      return "REG_CRTC1_INTR_ENABLE";
    case REG_CRTC2_INTR_ENABLE:
      return "REG_CRTC2_INTR_ENABLE";
  }
  return nullptr;
}

std::string to_string(const RegisterAccess& access)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%s %u 0x%06X = 0x%08X", access.write ? "write" : "read", access.width,
                access.offset, access.value);
  return text;
}

NvRegisters::NvRegisters(const std::vector<double>& head_refresh_hz)
{
  for (int head = 0; head < kHeads; head++) {
    double hz = (size_t)head < head_refresh_hz.size() ? head_refresh_hz[head] : kDefaultRefreshHz;
    refresh_hz_[head] = hz > 0 ? hz : kDefaultRefreshHz;
  }
}

NvRegisters::~NvRegisters() { stop_refresh(); }

// The word at an aligned offset, wherever the card keeps it.
uint32_t& NvRegisters::word(uint32_t aligned)
{
  if (aligned == REG_INTR_ENABLE)
    return master_enable_;
  if (int head = head_of_status(aligned); head >= 0)
    return status_[head];
  if (int head = head_of_enable(aligned); head >= 0)
    return enable_[head];
  return words_[aligned];
}

uint32_t NvRegisters::mmio_read(uint32_t offset, unsigned width)
{
  std::lock_guard lock(mutex_);
  uint32_t shift = (offset & 3) * 8;
  uint32_t value = (word(offset & ~3u) >> shift) & lane_mask(width);
  record_locked({offset, (uint8_t)width, false, value});
  return value;
}

void NvRegisters::mmio_write(uint32_t offset, unsigned width, uint32_t value)
{
  {
    std::lock_guard lock(mutex_);
    uint32_t aligned = offset & ~3u;
    uint32_t shift = (offset & 3) * 8;
    uint32_t mask = lane_mask(width) << shift;
    uint32_t bits = (value << shift) & mask;
    record_locked({offset, (uint8_t)width, true, value & lane_mask(width)});
    uint32_t& target = word(aligned);
    if (head_of_status(aligned) >= 0)
      target &= ~(bits & kVerticalBlankBit);  // write one to clear; the other bits read 0
    else
      target = (target & ~mask) | bits;
  }
  line_may_have_changed();
}

void NvRegisters::record_locked(RegisterAccess access)
{
  if (stamp_) {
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
  return const_cast<NvRegisters*>(this)->word(offset & ~3u);
}

void NvRegisters::poke(uint32_t offset, uint32_t value)
{
  {
    std::lock_guard lock(mutex_);
    word(offset & ~3u) = value;
  }
  line_may_have_changed();
}

void NvRegisters::vertical_blank(int head)
{
  if (head < 0 || head >= kHeads)
    return;
  {
    std::lock_guard lock(mutex_);
    status_[head] |= kVerticalBlankBit;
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
  }
  line_may_have_changed();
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
        if (next < 0 || at < next_end) {
          next = head;
          next_end = at;
        }
      }
      if (next < 0) {
        clock_us_ = end;
        return;
      }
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

void NvRegisters::start_refresh(int heads)
{
  heads = heads < 1 ? 1 : heads > kHeads ? kHeads : heads;
  std::lock_guard lock(refresh_mutex_);
  if (refresh_running_)
    return;
  refresh_running_ = true;
  refresh_ = std::thread([this, heads] {
    using clock = std::chrono::steady_clock;
    clock::time_point next[kHeads];
    for (int head = 0; head < kHeads; head++)
      next[head] = head < heads ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                                     std::chrono::duration<double>(1.0 / refresh_hz_[head]))
                                : clock::time_point::max();
    std::unique_lock wait(refresh_mutex_);
    while (refresh_running_) {
      int head = next[0] <= next[1] ? 0 : 1;
      if (refresh_stop_.wait_until(wait, next[head], [&] { return !refresh_running_; }))
        break;
      wait.unlock();
      vertical_blank(head);
      wait.lock();
      next[head] +=
          std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / refresh_hz_[head]));
    }
  });
}

void NvRegisters::stop_refresh()
{
  {
    std::lock_guard lock(refresh_mutex_);
    refresh_running_ = false;
  }
  refresh_stop_.notify_all();
  if (refresh_.joinable())
    refresh_.join();
}

bool NvRegisters::asserted_locked() const
{
  if (master_enable_ != 1)
    return false;
  for (int head = 0; head < kHeads; head++)
    if ((status_[head] & kVerticalBlankBit) && (enable_[head] & kVerticalBlankBit))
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

void NvRegisters::line_may_have_changed()
{
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener)
    listener();
}

}  // namespace sim
