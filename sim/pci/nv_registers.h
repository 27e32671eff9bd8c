// The register aperture (base register 0) of an NVIDIA display card: a
// table of the named registers, each with its reset value and the bits
// software may write or clear by writing one, and every other word plain
// read/write storage that starts at 0. Every access is recorded in order
// with its offset, width, direction and value, and, once the board has set
// a stamp, the kernel clock's time and the accessing thread.
//
// Each head raises a vertical blank when a test says so, when a virtual
// clock is advanced past the head's next frame, or, for the host tool, from a
// real-time generator at the head's refresh rate. The card's interrupt line
// is level-triggered: asserted while the master enable is 1 and a head has
// both its status bit 0 and its enable bit 0 set.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/pci/mmio_device.h"

namespace sim {

// The card's master interrupt enable: written as a whole word, 1 on, 0 off.
constexpr uint32_t REG_INTR_ENABLE = 0x000140;
// Per head: bit 0 set while a vertical blank is pending; writing 1 clears
// it (write one to clear); reading never changes it.
constexpr uint32_t REG_CRTC1_INTR_STATUS = 0x600100;
constexpr uint32_t REG_CRTC2_INTR_STATUS = 0x602100;
// Per head: plain read/write; bit 0 enables the head's vertical-blank interrupt.
constexpr uint32_t REG_CRTC1_INTR_ENABLE = 0x600140;
constexpr uint32_t REG_CRTC2_INTR_ENABLE = 0x602140;

constexpr uint32_t kVerticalBlankBit = 0x1;
// The enable registers' other bits come up nonzero, so that a
// read-modify-write that loses them shows.
constexpr uint32_t kCrtcIntrEnableReset = 0x00000010;

constexpr int kHeads = 2;

struct RegisterAccess {
  uint32_t offset = 0;
  uint8_t width = 4;  // bytes
  bool write = false;
  uint32_t value = 0;
  int64_t time = 0;     // system_time() of the access (0 without a stamp)
  int32_t thread = -1;  // the accessing thread (-1 without a stamp)
  bool operator==(const RegisterAccess&) const = default;
};

// One vertical blank as it happened: the head, and when and on which
// thread, as the kernel's stamp tells it.
struct VerticalBlank {
  int head = 0;
  int64_t time = 0;
  int32_t thread = -1;
};

// The register's name ("REG_CRTC1_INTR_STATUS") for the offset of a named
// register's word, or nullptr.
const char* register_name(uint32_t offset);

// "write 4 0x600100 = 0x00000001", "read 4 0x600140 = 0x00000010".
std::string to_string(const RegisterAccess& access);

class NvRegisters {
 public:
  // One rate per head from the machine description; a head without one runs at 60 Hz.
  explicit NvRegisters(const std::vector<double>& head_refresh_hz = {});
  ~NvRegisters();
  NvRegisters(const NvRegisters&) = delete;
  NvRegisters& operator=(const NvRegisters&) = delete;

  uint32_t mmio_read(uint32_t offset, unsigned width);
  void mmio_write(uint32_t offset, unsigned width, uint32_t value);

  // The recorded accesses, in order.
  std::vector<RegisterAccess> accesses() const;
  std::vector<RegisterAccess> take_accesses();
  // Asked, under the model's lock, for every access's time and thread.
  void set_stamp(std::function<AccessStamp()> stamp);

  // A word as the card holds it, read or set without an access (a test's setup).
  uint32_t peek(uint32_t offset) const;
  void poke(uint32_t offset, uint32_t value);

  // A vertical blank of head 0 (CRTC1) or 1 (CRTC2): its status bit is set.
  void vertical_blank(int head);
  uint64_t vertical_blanks(int head) const;
  // The latest vertical blanks (at most kVerticalBlankLogLimit), in order.
  std::vector<VerticalBlank> blank_log() const;
  static constexpr size_t kVerticalBlankLogLimit = 65536;
  double refresh_hz(int head) const { return refresh_hz_[head]; }
  // The virtual clock: advances every head by microseconds, with a vertical
  // blank at the end of each of its frames. Frames end one at a time, in the
  // order of their ends; after each, the wait set with set_settle (the
  // interrupt controller's) lets the handlers see it before the next one.
  void advance(int64_t microseconds);
  void set_settle(std::function<void()> settle);
  // The real-time generator (for the host tool and stress runs): vertical
  // blanks of the first `heads` heads, each at its rate, until stopped, on a
  // thread of the card's own, which serves the interrupt a blank raises
  // itself (generated_blank).
  // Each head's first blank comes its phase (a fraction of its frame, from
  // the seed) after the start, so that cards, whose refresh clocks are
  // independent, do not blank together; the same seed, the same phases.
  void start_refresh(int heads = kHeads);
  void set_phase_seed(uint64_t seed);
  double phase(int head) const;
  // A vertical blank as the generator raises it: when it asserts the line,
  // the line's handlers run on the calling thread (with a server set; the
  // listener is told otherwise).
  void generated_blank(int head);
  void set_server(std::function<void()> serve_here);
  void set_spawn(std::function<std::thread(std::function<void()>)> spawn);
  void stop_refresh();

  bool line_asserted() const;
  // Called, without the model's lock, after each change of the line's level
  // (asserted to not, or back).
  void set_line_listener(std::function<void()> listener);

 private:
  uint32_t word_locked(uint32_t aligned) const;
  void record_locked(RegisterAccess access);
  bool asserted_locked() const;
  // Sets a head's status bit and logs the blank; true when that changed
  // the line's level.
  bool set_blank_locked(int head);
  // Compares the line's level with the one last told, and keeps it.
  bool level_changed_locked();
  void line_changed();

  mutable std::mutex mutex_;
  std::map<uint32_t, uint32_t> words_;  // every word written or reset to nonzero, by aligned offset
  std::vector<RegisterAccess> accesses_;
  double refresh_hz_[kHeads];
  double phase_[kHeads] = {0, 0};           // of a frame, in [0, 1)
  int64_t clock_us_ = 0;                    // the virtual clock
  uint64_t clock_frames_[kHeads] = {0, 0};  // frames it has ended per head
  uint64_t vertical_blanks_[kHeads] = {0, 0};
  std::deque<VerticalBlank> blank_log_;
  bool level_ = false;  // the line's level as last told to the listener
  std::function<void()> listener_;
  std::function<void()> settle_;
  std::function<void()> serve_here_;
  std::function<std::thread(std::function<void()>)> spawn_;
  std::function<AccessStamp()> stamp_;

  std::mutex refresh_mutex_;
  std::condition_variable refresh_stop_;
  bool refresh_running_ = false;
  std::thread refresh_;
};

}  // namespace sim
