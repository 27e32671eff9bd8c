// The device manager: loads zelk.driver with the kernel's own loader, calls
// its entry points as the BeOS kernel does, publishes its nodes under /dev,
// and runs the device hooks for the descriptors user teams open. Whatever
// the add-on still holds when init_hardware returns, when init_driver fails
// and after uninit_driver is a leak; a driver call after uninit_driver is a
// fault.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_hooks.h"
#include "sim/kernel/objects.h"
#include "sim/loader/elf_file.h"
#include "sim/loader/loader.h"
#include "sim/util/error.h"

namespace sim {

class Kernel;

// The six symbols the kernel knows a driver by.
struct DriverEntryPoints {
  const int32_t* api_version = nullptr;
  status_t (*init_hardware)() = nullptr;
  status_t (*init_driver)() = nullptr;
  void (*uninit_driver)() = nullptr;
  const char** (*publish_devices)() = nullptr;
  device_hooks* (*find_device)(const char* name) = nullptr;
};

class DeviceManager {
 public:
  explicit DeviceManager(Kernel& kernel);
  ~DeviceManager();  // stops and unloads what is still loaded
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Loads the add-on file and checks its api_version and entry points.
  Status load(const std::string& path);
  bool loaded() const { return image_ != nullptr; }
  const LoadedImage* image() const { return image_.get(); }
  const DriverEntryPoints& entry_points() const { return entry_; }
  // Address of any global of the loaded add-on, exported or not, found as a
  // debugger finds it: through the file's symbol table. nullptr when absent.
  void* debug_address(const std::string& name) const;

  // The entry points, one at a time. What init_hardware leaves held, whatever
  // it answered, is reported as a leak. Once uninit_driver has run, or with
  // no driver loaded, none reaches the add-on: a fault, and B_ERROR, no
  // list or no hooks.
  status_t init_hardware();
  status_t init_driver();
  // publish_devices, then find_device for every path; the nodes appear under /dev.
  std::vector<std::string> publish();
  device_hooks* find_device(const std::string& path);
  // uninit_driver (only after a successful init_driver), then the leak report.
  void uninit_driver();
  void unload();

  // What the kernel does on its own: load, init_hardware, and on success
  // init_driver and publish. An error when the add-on does not load;
  // otherwise the driver's status that stopped it, or B_OK.
  Result<status_t> start(const std::string& path);
  // Ends every open descriptor, uninit_driver and unload.
  void stop();

  // Published paths, relative to /dev ("graphics/10DE_0110_010000").
  std::vector<std::string> nodes() const;

  // The descriptor layer under a user team's open, ioctl, read, write and
  // close. As the platform's device layer does it, close runs the close hook
  // at once and the free hook once the last call in progress on the
  // descriptor has returned, never before the close hook has: by close
  // itself when no call is left as its hook returns, else by the thread whose
  // call returns last. A closed descriptor takes no new call.
  int open(team_id team, const std::string& path, uint32_t flags);
  status_t close(team_id team, int fd);
  status_t control(team_id team, int fd, uint32_t op, void* data, size_t length);
  status_t read(team_id team, int fd, platform_off_t position, void* buffer, size_t* length);
  status_t write(team_id team, int fd, platform_off_t position, const void* buffer, size_t* length);
  void end_team(team_id team);  // closes and frees every descriptor of the team
  // Descriptors not freed yet, a closed one with a call in progress among them.
  size_t open_descriptors() const;

 private:
  struct Node {
    std::string path;
    device_hooks* hooks;
  };
  struct Descriptor {
    team_id team;
    device_hooks* hooks;
    void* cookie;
    int calls = 0;            // hook calls in progress on it
    bool closed = false;      // closed: it takes no new call
    bool close_done = false;  // the close hook has returned; the free hook waits for calls to end
  };
  // A hook call on a descriptor, from its start to its return; the last one
  // to return on a descriptor whose close hook has returned frees it.
  class InCall {
   public:
    InCall(DeviceManager& devices, team_id team, int fd);
    ~InCall();
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;
    // False when the team has no such descriptor open.
    explicit operator bool() const { return found_; }
    device_hooks* hooks() const { return hooks_; }
    void* cookie() const { return cookie_; }

   private:
    DeviceManager& devices_;
    int fd_;
    bool found_ = false;
    device_hooks* hooks_ = nullptr;
    void* cookie_ = nullptr;
  };
  // Everything the add-on holds now that `held_before` did not list.
  void report_leaks(const char* after, const std::vector<KernelObject>& held_before = {});
  // False, with a fault, with no driver loaded or once uninit_driver has run:
  // the kernel unloads a driver after uninit_driver and calls none of it again.
  bool may_call(const char* entry_point);

  Kernel& kernel_;
  std::unique_ptr<LoadedImage> image_;
  mutable std::optional<ElfFile> elf_;  // the file's symbols, read at the first debug_address
  DriverEntryPoints entry_;
  bool initialised_ = false;
  bool uninitialised_ = false;  // uninit_driver has run since the load
  std::vector<Node> nodes_;
  mutable std::mutex mutex_;
  std::map<int, Descriptor> descriptors_;
  int next_fd_ = 3;
};

}  // namespace sim
