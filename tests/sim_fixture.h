// The simulator for a test: a kernel on a machine the test describes, the
// device manager with zelk.driver, scratch folders for settings and /boot,
// and at the end the check that the kernel recorded no fault the test did
// not take for itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/pci/pci_bus.h"
#include "sim/user/user_team.h"
#include "sim/util/scratch_folder.h"
#include "sim/util/text.h"

namespace zelk_test {

// A display card: vendor:device at bus:device.function, with the regions a
// real one has and a usable interrupt.
inline sim::PciDeviceDesc card(uint16_t vendor, uint16_t device, uint8_t bus, uint8_t slot,
                               uint8_t function = 0)
{
  // Each card gets its own 16 MiB register and framebuffer windows, below
  // 0xE0000000, where card_with_rom puts expansion ROMs: sixteen cards of a
  // machine, however many a test binary makes.
  static uint32_t next_window = 0;
  uint32_t window = 0xC0000000u + (next_window++ % 16) * 0x02000000u;
  sim::PciDeviceDesc d =
      sim::display_card({bus, slot, function}, vendor, device, 11, window, window + 0x01000000u, 16u << 20);
  d.origin = "test";
  return d;
}

// A device the driver does not serve (an Ethernet controller).
inline sim::PciDeviceDesc other_device(uint16_t vendor, uint16_t device, uint8_t bus, uint8_t slot)
{
  sim::PciDeviceDesc d;
  d.slot = {bus, slot, 0};
  d.vendor_id = vendor;
  d.device_id = device;
  d.class_code = 0x020000;
  d.origin = "test";
  return d;
}

// A card's key, "10DE_0110_010000", as the driver names its node and areas.
inline std::string card_key(const sim::PciDeviceDesc& d)
{
  return sim::card_key(d.vendor_id, d.device_id, d.slot.bus, d.slot.device, d.slot.function);
}

// A kernel call as the add-on sees it: the export table's entry of that name.
template <class F>
F* kcall(const char* name)
{
  auto* f = reinterpret_cast<F*>(sim::Kernel::kernel_export(name));
  EXPECT_NE(f, nullptr) << name;
  return f;
}

inline sim::MachineDesc machine(std::vector<sim::PciDeviceDesc> devices)
{
  sim::MachineDesc m;
  m.name = "test machine";
  m.devices = std::move(devices);
  return m;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    scratch_.emplace(std::move(sim::ScratchFolder::create("zelk-test").value()));
    std::filesystem::create_directories(settings_dir());
    std::filesystem::create_directories(boot_dir());
  }

  void TearDown() override
  {
    shutdown();
    scratch_.reset();
  }

  // Unloads the driver and ends the kernel, checking that it recorded no
  // fault the test did not take for itself.
  void shutdown()
  {
    if (devices_)
      devices_->stop();
    if (kernel_) {
      EXPECT_EQ(kernel_->fault_text(), "") << "the kernel recorded faults the test did not expect";
    }
    devices_.reset();
    kernel_.reset();
  }

  std::filesystem::path settings_dir() const { return scratch_->path() / "settings"; }
  std::filesystem::path boot_dir() const { return scratch_->path() / "boot"; }

  void write_settings(const std::string& text) { std::ofstream(settings_dir() / "zelk.settings") << text; }

  // Boots a kernel on the machine; the driver is not loaded yet.
  sim::Kernel& boot(sim::MachineDesc m = {}, sim::KernelOptions options = {})
  {
    shutdown();  // one kernel at a time
    options.machine = std::move(m);
    options.settings_dir = settings_dir();
    options.boot_dir = boot_dir();
    auto booted = sim::boot(std::move(options));
    if (!booted) {
      ADD_FAILURE() << "the kernel does not boot: " << booted.error().message();
      std::abort();  // every test needs its kernel
    }
    kernel_ = std::move(*booted);
    devices_ = std::make_unique<sim::DeviceManager>(*kernel_);
    return *kernel_;
  }

  // Boots and loads zelk.driver, without calling an entry point.
  sim::DeviceManager& load(sim::MachineDesc m = {}, sim::KernelOptions options = {})
  {
    boot(std::move(m), std::move(options));
    sim::Status loaded = devices_->load(ZELK_DRIVER_PATH);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return *devices_;
  }

  // Boots, loads, init_driver and publish: the driver as the kernel starts it.
  std::vector<std::string> start(sim::MachineDesc m = {}, sim::KernelOptions options = {})
  {
    load(std::move(m), std::move(options));
    EXPECT_EQ(devices_->init_driver(), B_OK);
    return devices_->publish();
  }

  sim::Kernel& kernel() { return *kernel_; }
  sim::DeviceManager& devices() { return *devices_; }

  // The faults recorded so far, taken so that TearDown does not report them.
  std::vector<sim::Fault> take_faults() { return kernel_->take_faults(); }

  // The add-on's calls of these names, in order, as "name(args)".
  std::vector<std::string> calls(const std::vector<std::string>& names) const
  {
    std::vector<std::string> out;
    for (const auto& c : kernel_->trace().calls())
      if (std::find(names.begin(), names.end(), c.name) != names.end())
        out.push_back(c.name + "(" + c.args + ")");
    return out;
  }

  // The indices the add-on asked of get_nth_pci_info, in order.
  std::vector<std::string> nth_reads() const
  {
    std::vector<std::string> out;
    for (const auto& c : kernel_->trace().calls())
      if (c.name == "pci.get_nth_pci_info")
        out.push_back(c.args);
    return out;
  }

  // A global of the loaded driver, read as a debugger reads it.
  template <class T>
  T* driver_global(const std::string& name)
  {
    auto* address = static_cast<T*>(devices_->debug_address(name));
    EXPECT_NE(address, nullptr) << "zelk.driver has no global " << name;
    return address;
  }

  // Every configuration dword of every function on the bus, read without a
  // bus cycle: compared before and after, it shows that nothing changed.
  std::vector<uint32_t> config_snapshot()
  {
    std::vector<uint32_t> words;
    for (size_t i = 0; i < kernel_->pci().count(); i++)
      for (int offset = 0; offset < 256; offset += 4)
        words.push_back(kernel_->pci().nth(i)->raw_dword((uint8_t)offset));
    return words;
  }

  std::vector<std::string> held() const
  {
    std::vector<std::string> out;
    for (const auto& o : kernel_->held_by_addon())
      out.push_back(sim::to_string(o));
    return out;
  }

 private:
  std::optional<sim::ScratchFolder> scratch_;
  std::unique_ptr<sim::Kernel> kernel_;
  std::unique_ptr<sim::DeviceManager> devices_;
};

}  // namespace zelk_test
