// zelk.driver loaded on the built-in machine with any zelk.settings: load,
// init_driver, publish and uninit_driver. Whatever the file says, the
// kernel records no fault, and the settings record the accelerant will be
// handed is well formed: both texts end within the field, every boolean is
// 0 or 1, and the reserved bytes are 0.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_check.h"
#include "shared/settings.h"
#include "sim/board/board.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/util/scratch_folder.h"

namespace {

using zelk_fuzz::check;

// A settings folder of its own for the life of the process.
const sim::ScratchFolder& scratch_folder()
{
  static const sim::ScratchFolder folder = [] {
    sim::Result<sim::ScratchFolder> made = sim::ScratchFolder::create("zelk-fuzz");
    if (!made)
      zelk_fuzz::fail(made.error().message());
    return std::move(*made);
  }();
  return folder;
}

void write_settings(const std::filesystem::path& folder, const uint8_t* data, size_t size)
{
  std::ofstream file(folder / ZELK_SETTINGS_NAME, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  file.close();
  check(file.good(), "cannot write " ZELK_SETTINGS_NAME " to the scratch folder");
}

void check_text(const char (&field)[256], const char* name)
{
  // The driver takes at most 254 characters, so the NUL is never the last byte.
  check(std::memchr(field, '\0', 255) != nullptr,
        std::string(name) + " is not NUL-terminated within 255 bytes");
}

void check_record(const settings_record& s)
{
  check_text(s.accelerant, "accelerant");
  check_text(s.primary, "primary");
  const struct {
    const char* name;
    uint8_t value;
  } booleans[] = {
      {"dumprom", s.dumprom},       {"usebios", s.usebios},     {"hardcursor", s.hardcursor},
      {"switchhead", s.switchhead}, {"force_pci", s.force_pci}, {"unhide_fw", s.unhide_fw},
      {"pgm_panel", s.pgm_panel},   {"dma_acc", s.dma_acc},     {"vga_on_tv", s.vga_on_tv},
      {"force_sync", s.force_sync},
  };
  for (const auto& b : booleans)
    check(b.value <= 1, std::string(b.name) + " is " + std::to_string(b.value) + ", not 0 or 1");
  for (uint8_t byte : s.reserved1)
    check(byte == 0, "reserved1 is not zero");
  for (uint8_t byte : s.reserved2)
    check(byte == 0, "reserved2 is not zero");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const sim::ScratchFolder& scratch = scratch_folder();
  write_settings(scratch.path(), data, size);

  sim::KernelOptions options;
  options.machine = sim::default_machine();
  options.settings_dir = scratch.path();
  auto booted = sim::boot(options);
  check(booted.has_value(), "the built-in machine does not boot");
  sim::Kernel& kernel = **booted;
  sim::DeviceManager devices(kernel);

  sim::Status loaded = devices.load(ZELK_DRIVER_PATH);
  check(loaded.has_value(),
        "zelk.driver does not load: " + (loaded ? std::string() : loaded.error().message()));
  // On the built-in machine nothing but the settings varies, and no setting
  // is a reason for the driver to refuse to start.
  check(devices.init_driver() == B_OK, "init_driver failed");

  size_t primaries = 0;
  for (const std::string& path : devices.publish()) {
    check(path.rfind("graphics/", 0) == 0, "published outside graphics/: " + path);
    primaries += path.rfind("graphics/-", 0) == 0;
  }
  check(primaries <= 1, "more than one card published as the primary");

  const auto* record = static_cast<const settings_record*>(devices.debug_address("current_settings"));
  check(record != nullptr, "zelk.driver has no current_settings");
  check_record(*record);

  devices.uninit_driver();
  check(kernel.faults().empty(), "the kernel recorded faults:\n" + kernel.fault_text());
  devices.unload();
  return 0;
}
