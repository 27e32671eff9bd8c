// What the targets that drive opened cards share: the input read as a
// stream of small numbers, one kernel with zelk.driver started on a machine,
// a client team that opens its cards and clones their blocks, vertical
// blanks raised on a card, and the checks made when the input is done: the
// driver touched only objects it made itself, and once uninit_driver has
// run it holds nothing and the kernel recorded no fault.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "shared/control.h"
#include "shared/shared_block.h"
#include "sim/board/board.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/pci/nv_registers.h"
#include "sim/pci/pci_bus.h"
#include "sim/user/user_team.h"
#include "sim/util/text.h"

namespace zelk_fuzz {

// The input, read front to back; once it is used up every read answers 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return used_ >= size_; }
  uint8_t u8() { return empty() ? 0 : data_[used_++]; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  // Up to n bytes (fewer where the input ends) into out, from its start.
  size_t bytes(uint8_t* out, size_t n)
  {
    size_t taken = std::min(n, size_ - std::min(used_, size_));
    if (taken)
      std::memcpy(out, data_ + used_, taken);
    used_ += taken;
    return taken;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
};

// Storms cost a delivery each up to the threshold: a small one keeps an
// input that holds a line asserted fast.
constexpr uint32_t kStormThreshold = 16;

// One card as the client holds it open.
struct ClientCard {
  std::string path;  // "graphics/10DE_0110_010000"
  sim::PciSlot slot;
  int fd = -1;
  area_id shared = -1;  // the driver's area
  area_id clone = -1;
  shared_block* block = nullptr;  // the client's clone
  shared_block* kernel_block = nullptr;
  void* registers = nullptr;  // the driver's mapping of the register aperture
};

// A kernel on the machine with zelk.driver loaded, init_driver run and the
// nodes published, and a client team.
class Session {
 public:
  // A session on the machine; when the kernel refuses the machine, nullptr
  // and the reason in refused, or a broken property without it.
  static std::unique_ptr<Session> boot(sim::MachineDesc machine, std::string* refused = nullptr)
  {
    sim::KernelOptions options;
    options.machine = std::move(machine);
    auto booted = sim::boot(std::move(options));
    if (!booted && refused) {
      *refused = booted.error().message();
      return nullptr;
    }
    check(booted.has_value(), "the machine does not boot: " + (booted ? "" : booted.error().message()));
    return std::unique_ptr<Session>(new Session(std::move(*booted)));
  }

  ~Session()
  {
    team_.reset();
    devices_.reset();
    kernel_.reset();
  }

  // init_driver and publish; the client team is made once they succeed.
  status_t start()
  {
    status_t status = devices_->init_driver();
    if (status != B_OK)
      return status;
    nodes_ = devices_->publish();
    team_.emplace(*kernel_, *devices_, "fuzzed client");
    return B_OK;
  }

  sim::Kernel& kernel() { return *kernel_; }
  sim::DeviceManager& devices() { return *devices_; }
  sim::UserTeam& team() { return *team_; }
  const std::vector<std::string>& nodes() const { return nodes_; }

  // The published node of the card in that slot.
  std::optional<std::string> node_of(sim::PciSlot slot) const
  {
    const sim::PciFunction* f = kernel_->pci().find(slot);
    if (!f)
      return std::nullopt;
    const sim::PciDeviceDesc& d = f->description();
    std::string key = sim::card_key(d.vendor_id, d.device_id, slot.bus, slot.device, slot.function);
    for (const std::string& node : nodes_)
      if (node == "graphics/" + key || node == "graphics/-" + key)
        return node;
    return std::nullopt;
  }

  // Opens the card as its accelerant does and clones its block.
  bool open(ClientCard& card)
  {
    card.fd = team_->open(card.path);
    if (card.fd < 0)
      return false;
    card_shared_area_request request{CARD_REQUEST_MAGIC, -1};
    check(team_->ioctl(card.fd, CARD_GET_SHARED_AREA, &request, sizeof(request)) == B_OK,
          "CARD_GET_SHARED_AREA failed on " + card.path);
    card.shared = request.shared_area;
    void* address = nullptr;
    card.clone = team_->clone_area("fuzzed client's block", &address, B_ANY_ADDRESS,
                                   B_READ_AREA | B_WRITE_AREA, request.shared_area);
    check(card.clone >= 0, "the client cannot clone the shared block of " + card.path);
    card.block = static_cast<shared_block*>(address);
    auto info = kernel_->areas().info(request.shared_area);
    check(info.has_value(), "no area behind the shared area id of " + card.path);
    card.kernel_block = static_cast<shared_block*>(info->address);
    card.registers = reinterpret_cast<void*>(uintptr_t(card.kernel_block->regs_kernel_addr));
    return true;
  }

  // Closes the card and lets the clone go.
  void close(ClientCard& card)
  {
    if (card.fd < 0)
      return;
    check(team_->close(card.fd) == B_OK, "close failed on " + card.path);
    check(team_->delete_area(card.clone) == B_OK, "the client cannot delete its clone of " + card.path);
    card.fd = -1;
    card.shared = -1;
    card.clone = -1;
    card.block = nullptr;
    card.kernel_block = nullptr;
    card.registers = nullptr;
  }

  // A vertical blank of a head of the card in slot, and every interrupt it causes.
  void vertical_blank(sim::PciSlot slot, int head)
  {
    sim::NvRegisters* registers = sim::card_registers(*kernel_, slot);
    if (!registers)
      return;
    registers->vertical_blank(head);
    kernel_->interrupts().settle();
  }

  // Ends the client team (what it still holds open is closed), runs
  // uninit_driver and checks what is left.
  void finish()
  {
    if (team_)
      team_->end();
    devices_->uninit_driver();
    check_own_objects();
    std::vector<sim::KernelObject> held = kernel_->held_by_addon();
    check(held.empty(),
          "zelk.driver still holds " + std::to_string(held.size()) + " objects after uninit_driver");
    check(kernel_->faults().empty(), "the kernel recorded faults:\n" + kernel_->fault_text());
    devices_->unload();
  }

 private:
  explicit Session(std::unique_ptr<sim::Kernel> kernel) : kernel_(std::move(kernel))
  {
    kernel_->interrupts().set_storm_threshold(kStormThreshold);
    devices_ = std::make_unique<sim::DeviceManager>(*kernel_);
    sim::Status loaded = devices_->load(ZELK_DRIVER_PATH);
    check(loaded.has_value(), "zelk.driver does not load: " + (loaded ? "" : loaded.error().message()));
  }

  // Every area and semaphore the driver deleted, released or asked about was
  // one it made, and every handler it removed one it installed.
  void check_own_objects()
  {
    std::set<int64_t> areas;
    std::set<int64_t> sems;
    std::set<std::string> handlers;
    for (const sim::KernelCall& c : kernel_->trace().calls()) {
      auto first = [&] { return c.numbers.empty() ? int64_t(-1) : c.numbers[0]; };
      auto what = [&] { return c.name + "(" + c.args + ")"; };
      if ((c.name == "create_area" || c.name == "map_physical_memory") && c.result >= 0) {
        areas.insert(c.result);
      } else if (c.name == "create_sem" && c.result >= 0) {
        sems.insert(c.result);
      } else if (c.name == "install_io_interrupt_handler" && c.result == B_OK && c.arg_values.size() >= 3) {
        handlers.insert(c.arg_values[0] + ", " + c.arg_values[1] + ", " + c.arg_values[2]);
      } else if (c.name == "delete_area") {
        check(areas.count(first()) == 1, "zelk.driver deleted an area it did not make: " + what());
        areas.erase(first());
      } else if (c.name == "delete_sem") {
        check(sems.count(first()) == 1, "zelk.driver deleted a semaphore it did not make: " + what());
        sems.erase(first());
      } else if (c.name == "release_sem" || c.name == "release_sem_etc" || c.name == "acquire_sem" ||
                 c.name == "acquire_sem_etc" || c.name == "get_sem_count") {
        check(sems.count(first()) == 1, "zelk.driver used a semaphore it does not own: " + what());
      } else if (c.name == "remove_io_interrupt_handler" && c.arg_values.size() >= 3) {
        std::string handler = c.arg_values[0] + ", " + c.arg_values[1] + ", " + c.arg_values[2];
        check(handlers.count(handler) == 1, "zelk.driver removed a handler it did not install: " + what());
        handlers.erase(handler);
      }
    }
  }

  std::unique_ptr<sim::Kernel> kernel_;
  std::unique_ptr<sim::DeviceManager> devices_;
  std::optional<sim::UserTeam> team_;
  std::vector<std::string> nodes_;
};

}  // namespace zelk_fuzz
