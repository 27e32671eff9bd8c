// The one way every zelk-host command boots: the machine, a scratch folder
// as the kernel's driver settings folder with the user's settings file
// placed in it, the boot volume with its home/, the kernel, and the driver
// loaded by the device manager. Each step is a call of its own, so that a
// command can act between them (run makes kernel calls fail before the
// driver loads) and keep its own rules for where it stops: probe goes on
// after a refused init_hardware, open never calls it, run stops there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_types.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/util/error.h"
#include "sim/util/scratch_folder.h"

namespace zelk_host {

// The machine file when one is named, else the lspci listing, else the
// built-in machine.
sim::Result<sim::MachineDesc> load_machine(const std::optional<std::string>& machine_file,
                                           const std::optional<std::string>& lspci_file);

// The card key the driver names a device by: "VVVV_DDDD_BBDDFF" in upper-case hex.
std::string card_key(const sim::PciDeviceDesc& device);

// A published path without "graphics/" and the primary card's "-":
// "graphics/-10DE_0110_010000" gives "10DE_0110_010000".
std::string key_of_path(const std::string& path);
// The path names the primary card: its key carries '-'.
bool is_primary_path(const std::string& path);

struct SessionOptions {
  std::optional<std::string> machine_file;  // TOML; exclusive with lspci_file
  std::optional<std::string> lspci_file;
  std::optional<std::string> settings_file;  // copied in as zelk.settings when readable
  std::string driver;                        // the zelk.driver file
};

class Session {
 public:
  // Reads the machine and makes the settings folder with the user's
  // settings file in it as zelk.settings. A file that cannot be read is no
  // settings file (the driver then runs without one, as the kernel would)
  // and settings_note() says why; an error when the machine does not read
  // or the copy cannot be written.
  static sim::Result<Session> prepare(const SessionOptions& options);

  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const sim::MachineDesc& machine() const { return machine_; }
  // The --settings file the driver finds as zelk.settings, and its bytes;
  // none without one or when it could not be read.
  const std::optional<std::string>& settings_file() const { return settings_file_; }
  const std::optional<std::string>& settings_text() const { return settings_text_; }
  // Why a named settings file is not used; empty when it is, or when none was named.
  const std::string& settings_note() const { return settings_note_; }

  // The boot volume at root, made when missing, with its home/ (the
  // driver's /boot/home, where it writes its ROM dumps). An error when root
  // cannot be made; a home/ that cannot be made (a file of that name is
  // there) is no error: the driver meets a volume without a usable home,
  // as it may on a real machine, and rom_dump_notes() tells of the dump.
  sim::Status make_boot_volume(const std::filesystem::path& root);
  const std::optional<std::filesystem::path>& boot_volume() const { return boot_volume_; }

  // Boots the kernel on the machine, with the settings folder and the boot
  // volume when one was made.
  sim::Status boot();
  sim::Kernel& kernel() { return *kernel_; }

  // Loads the driver file into the kernel.
  sim::Status load_driver();
  sim::DeviceManager& devices() { return *devices_; }

  // The driver's entry points as the kernel calls them.
  status_t init_hardware() { return devices_->init_hardware(); }
  status_t init_driver();
  std::vector<std::string> publish() { return devices_->publish(); }
  // uninit_driver when init_driver succeeded, then the unload.
  void stop();

  // The bus's device that a published path names; none when no device has its key.
  std::optional<sim::PciDeviceDesc> device_of(const std::string& path);

  // What the driver cannot say: for each card of published whose ROM dump
  // it tried and failed to write (the open of the file refused, or a write
  // that failed or fell short), a note naming the file on the host.
  std::vector<std::string> rom_dump_notes(const std::vector<std::string>& published);

 private:
  Session(sim::MachineDesc machine, sim::ScratchFolder settings_folder, std::string driver);

  sim::MachineDesc machine_;
  std::string driver_;
  sim::ScratchFolder settings_folder_;
  std::optional<std::string> settings_file_;
  std::optional<std::string> settings_text_;
  std::string settings_note_;
  std::optional<std::filesystem::path> boot_volume_;
  // The device manager goes before the kernel it runs on.
  std::unique_ptr<sim::Kernel> kernel_;
  std::unique_ptr<sim::DeviceManager> devices_;
  bool driver_initialised_ = false;
};

}  // namespace zelk_host
