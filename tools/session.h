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
#include <set>
#include <string>
#include <vector>

#include "platform/os_types.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/util/error.h"
#include "sim/util/scratch_folder.h"

namespace zelk_host {

// The exit status of every command: 0 everything succeeded and nothing was
// left; 1 the driver or a card failed, or the simulator saw a fault or a
// leak; 2 the command itself was wrong (an unknown option, an input that is
// missing, unreadable or invalid), which wins since nothing ran.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What every JSON document of the tool carries as schema_version; the
// schemas are docs/probe.schema.json, docs/open.schema.json and
// docs/run.schema.json.
inline constexpr int kSchemaVersion = 2;

// The machine file when one is named, else the lspci listing, else the
// built-in machine. A file given to the other option than its kind's (a
// listing to --machine, a machine file to --lspci) is an error saying which
// option was meant.
sim::Result<sim::MachineDesc> load_machine(const std::optional<std::string>& machine_file,
                                           const std::optional<std::string>& lspci_file);

// The host's temporary folder, or an error that says why it cannot be used.
sim::Result<std::filesystem::path> temporary_folder();

// The boot volume's root: the folder given, else a new one in the temporary
// folder, "zelk-host-boot-XXXXXX", that outlives the tool (the ROM dumps
// land in it) and that no other run shares.
sim::Result<std::filesystem::path> boot_folder(const std::optional<std::string>& given);

// A note for the reader that the driver does not give: from the settings
// file, the lspci listing, or a ROM dump the driver could not write.
struct Note {
  std::string kind;  // kSettingsNote, kListingNote, kRomDumpNote or kPortNote
  sim::Error text;   // with the file and line it concerns, when it has them
};
inline constexpr const char* kSettingsNote = "settings";
inline constexpr const char* kListingNote = "lspci";
inline constexpr const char* kRomDumpNote = "rom_dump";
// A card's port request that another device, or nothing, answered.
inline constexpr const char* kPortNote = "port";

// What a reader of the settings file should know that the driver does not
// say: what the syntax tolerated, a value that runs over several lines, a
// number too large for 32 bits or not a number at all, a text the driver
// does not take. Each names the file and its line.
std::vector<sim::Error> settings_notes(const std::string& file, const std::string& text);

// What the driver made of one display-class device of the machine.
struct DeviceAnswer {
  sim::PciDeviceDesc device;
  std::string name;                 // the device's name as the listing gave it; empty when none
  std::optional<std::string> path;  // the node published for it
  bool primary = false;
  std::string reason;  // without a node: kNotSupported, kPastEighthCard or kNeverRead
};

inline constexpr const char* kNotSupported = "not supported";
inline constexpr const char* kPastEighthCard = "past the eighth card";
// Not read while fewer than eight cards were published: enumeration stopped
// early, or init_driver failed before it.
inline constexpr const char* kNeverRead = "never read";
inline constexpr size_t kMaxCards = 8;

// "01:00.0 GeForce2 MX/MX 400 [10de:0110]", the device as the answer line begins.
std::string device_label(const DeviceAnswer& answer);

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
  // What the settings file holds that the driver reads without a word.
  const std::vector<sim::Error>& settings_file_notes() const { return settings_notes_; }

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
  status_t init_hardware();
  status_t init_driver();
  std::vector<std::string> publish() { return devices_->publish(); }
  // uninit_driver when init_driver succeeded, then the unload.
  void stop();

  // The bus's device that a published path names; none when no device has its key.
  std::optional<sim::PciDeviceDesc> device_of(const std::string& path);

  // Why a device on the bus has no node, from the kernel's trace of the
  // PCI indices the driver read during init_driver (kNotSupported,
  // kPastEighthCard or kNeverRead); every device is kNotSupported when
  // init_hardware found no supported card and init_driver never ran.
  std::string reason_passed_over(size_t bus_index, size_t published_count);

  // One answer per display-class device of the bus, in bus order.
  std::vector<DeviceAnswer> display_answers(const std::vector<std::string>& published);

  // The lspci listing's notes and the settings file's, in that order.
  std::vector<Note> input_notes() const;

  // What the driver cannot say: for each card of published whose ROM dump
  // it tried and failed to write (the open of the file refused, or a write
  // that failed or fell short), a note naming the file on the host.
  std::vector<std::string> rom_dump_notes(const std::vector<std::string>& published);

 private:
  Session(sim::MachineDesc machine, sim::ScratchFolder settings_folder, std::string driver);

  sim::MachineDesc machine_;
  std::string driver_;
  sim::ScratchFolder settings_folder_;
  std::optional<std::string> listing_text_;  // the --lspci listing, for the devices' names
  std::vector<sim::Error> settings_notes_;
  std::optional<std::string> settings_file_;
  std::optional<std::string> settings_text_;
  std::string settings_note_;
  std::optional<std::filesystem::path> boot_volume_;
  // The device manager goes before the kernel it runs on.
  std::unique_ptr<sim::Kernel> kernel_;
  std::unique_ptr<sim::DeviceManager> devices_;
  bool driver_initialised_ = false;
  bool init_hardware_refused_ = false;
  std::optional<std::set<int64_t>> indices_read_;  // by init_driver, once it ran
};

}  // namespace zelk_host
