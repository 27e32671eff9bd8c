/*
 * Takes one driver add-on from file to running device nodes and back, and runs its hooks for user
 * teams. Control goes through load, init_hardware, init_driver and publish, later through
 * uninit_driver and unload; initialised_ and uninitialised_ record how far that has got and decide
 * which calls still reach the add-on. publish fills nodes_, open turns a node into an entry of
 * descriptors_, and control, read and write hold that entry through InCall while their hook runs.
 * mutex_ guards descriptors_ and next_fd_ alone and is released before a hook is called.
 */
#include "sim/kernel/device_manager.h"

#include "sim/kernel/kernel.h"

namespace sim {

DeviceManager::DeviceManager(Kernel& kernel) : kernel_(kernel) {}

DeviceManager::~DeviceManager()
{
  if (loaded())
    stop();
}

Status DeviceManager::load(const std::string& path)
{
  if (loaded())
    return sim::fail("an add-on is already loaded");
  auto image =
      load_image(path, [](std::string_view name) { return Kernel::kernel_export(std::string(name)); });
  if (!image)
    return sim::fail(image.error().message());
  image_ = std::move(*image);
  // The range is registered here and taken back in unload by the same start address, so a loaded
  // image has to leave through unload.
  kernel_.user_memory().add_kernel_image(image_->mapped_start(), image_->mapped_size());
  uninitialised_ = false;
  // From here on a failure must undo the load, or loaded() would stay true and the next load would
  // be refused. The message is built before unload runs, so it may still read from the image, as
  // the api_version one does.
  auto fail = [&](const std::string& message) {
    unload();
    return sim::fail(message);
  };

  entry_ = {};
  entry_.api_version = static_cast<const int32_t*>(image_->symbol("api_version"));
  entry_.init_hardware = reinterpret_cast<status_t (*)()>(image_->symbol("init_hardware"));
  entry_.init_driver = reinterpret_cast<status_t (*)()>(image_->symbol("init_driver"));
  entry_.uninit_driver = reinterpret_cast<void (*)()>(image_->symbol("uninit_driver"));
  entry_.publish_devices = reinterpret_cast<const char** (*)()>(image_->symbol("publish_devices"));
  entry_.find_device = reinterpret_cast<device_hooks* (*)(const char*)>(image_->symbol("find_device"));

  if (entry_.api_version == nullptr)
    return fail(path + ": no api_version");
  if (*entry_.api_version != B_CUR_DRIVER_API_VERSION)
    return fail(path + ": api_version " + std::to_string(*entry_.api_version) + " is not the kernel's " +
                std::to_string(B_CUR_DRIVER_API_VERSION));
  if (!entry_.init_driver || !entry_.uninit_driver || !entry_.publish_devices || !entry_.find_device)
    return fail(path + ": a driver entry point is missing");
  return {};
}

status_t DeviceManager::init_hardware()
{
  if (!may_call("init_hardware"))
    return B_ERROR;
  // The entry point is optional: a driver without it has nothing to check.
  if (!entry_.init_hardware)
    return B_OK;
  // The kernel may ask before init_driver or while the driver runs: only
  // what this call took and kept is the leak.
  const std::vector<KernelObject> held_before = kernel_.held_by_addon();
  UserMemory::KernelEntry entry;
  status_t status = entry_.init_hardware();
  report_leaks("init_hardware", held_before);
  return status;
}

status_t DeviceManager::init_driver()
{
  if (!may_call("init_driver"))
    return B_ERROR;
  UserMemory::KernelEntry entry;
  status_t status = entry_.init_driver();
  // Only B_OK sets the flag, and without it uninit_driver does not reach the add-on. After a
  // failure the image stays loaded until stop or unload.
  initialised_ = status == B_OK;
  if (!initialised_) {
    // A failed init_driver must hold nothing when it returns.
    report_leaks("a failed init_driver");
  }
  return status;
}

// uninitialised_ stays true from uninit_driver until unload or the next load. A call in that span
// is reported as coming after uninit_driver; one made after unload is reported as having no driver
// loaded.
bool DeviceManager::may_call(const char* entry_point)
{
  if (!uninitialised_ && loaded())
    return true;
  kernel_.fault_log().report(
      uninitialised_ ? "driver call after uninit_driver" : "driver call with no driver loaded", entry_point);
  return false;
}

std::vector<std::string> DeviceManager::publish()
{
  // Cleared before the check, so a refused or failed publish leaves no old node for open to find.
  nodes_.clear();
  if (!may_call("publish_devices"))
    return {};
  const char** names = entry_.publish_devices();
  if (names == nullptr) {
    kernel_.fault_log().report("bad driver answer", "publish_devices returned no list");
    return {};
  }
  std::vector<std::string> published;
  for (size_t i = 0; names[i] != nullptr; i++) {
    // The path is returned even when find_device refuses it, but it gets no node. If the driver
    // lists a and b and has hooks only for a, the result is a and b while nodes_ holds a alone.
    published.push_back(names[i]);
    device_hooks* hooks = entry_.find_device(names[i]);
    if (hooks == nullptr) {
      kernel_.fault_log().report("bad driver answer",
                                 std::string("find_device refuses the published path ") + names[i]);
      continue;
    }
    nodes_.push_back({names[i], hooks});
  }
  return published;
}

device_hooks* DeviceManager::find_device(const std::string& path)
{
  if (!may_call("find_device"))
    return nullptr;
  return entry_.find_device(path.c_str());
}

// initialised_ keeps the add-on's uninit_driver from running twice or without a successful
// init_driver. The leak report follows in either case.
void DeviceManager::uninit_driver()
{
  if (initialised_) {
    if (open_descriptors() != 0)
      kernel_.fault_log().report("unload with open devices",
                                 std::to_string(open_descriptors()) + " descriptors still open");
    entry_.uninit_driver();
    initialised_ = false;
    uninitialised_ = true;
  }
  nodes_.clear();
  report_leaks("uninit_driver");
}

void DeviceManager::report_leaks(const char* after, const std::vector<KernelObject>& held_before)
{
  // Two objects are the same when kind and key agree; the name only serves the message. With A
  // held before and A and B held now, just B is reported; with the default empty list, everything
  // still held is.
  auto held_earlier = [&](const KernelObject& object) {
    for (const auto& earlier : held_before)
      if (earlier.kind == object.kind && earlier.key == object.key)
        return true;
    return false;
  };
  for (const auto& object : kernel_.held_by_addon())
    if (!held_earlier(object))
      kernel_.fault_log().report("leak", std::string(to_string(object.kind)) + " \"" + object.name +
                                             "\" still held by the add-on after " + after);
}

void* DeviceManager::debug_address(const std::string& name) const
{
  if (!image_)
    return nullptr;
  // The file is parsed once and kept until unload, which drops it so that the next add-on is not
  // looked up in the old file's symbols.
  if (!elf_) {
    auto file = ElfFile::read(image_->path());
    if (!file)
      return nullptr;  // a file gone since the load has no symbols to give
    elf_ = std::move(*file);
  }
  auto symbol = elf_->symbol(name);
  if (!symbol || !symbol->defined())
    return nullptr;
  // Symbol values are offsets from where the image was loaded: a value of 0x240 in an image loaded
  // at 0x10000 gives 0x10240.
  return reinterpret_cast<void*>(image_->load_address() + symbol->value);
}

// Does not call uninit_driver; stop does that first. The nodes and entry points refer into the
// image, so they are cleared with it, and the range is removed while image_ can still tell its
// start.
void DeviceManager::unload()
{
  initialised_ = false;
  uninitialised_ = false;
  nodes_.clear();
  if (image_)
    kernel_.user_memory().remove_kernel_image(image_->mapped_start());
  image_.reset();
  elf_.reset();
  entry_ = {};
}

Result<status_t> DeviceManager::start(const std::string& path)
{
  TRY(load(path));
  status_t status = init_hardware();
  // A driver that refuses is not a load error: its status is the result, and the image stays
  // loaded, so another start needs stop or unload first.
  if (status != B_OK)
    return status;
  status = init_driver();
  if (status != B_OK)
    return status;
  publish();
  return B_OK;
}

void DeviceManager::stop()
{
  // Teams are gathered first because end_team locks mutex_ itself and would deadlock under this
  // lock. A team with two descriptors is listed twice; its second end_team finds nothing left to
  // close.
  std::vector<team_id> teams;
  {
    std::lock_guard lock(mutex_);
    for (auto& [fd, d] : descriptors_)
      teams.push_back(d.team);
  }
  for (team_id team : teams)
    end_team(team);
  if (initialised_)
    uninit_driver();
  unload();
}

std::vector<std::string> DeviceManager::nodes() const
{
  std::vector<std::string> out;
  for (const auto& node : nodes_)
    out.push_back(node.path);
  return out;
}

int DeviceManager::open(team_id team, const std::string& path, uint32_t flags)
{
  const std::string prefix = "/dev/";
  // Both forms name the same node: "/dev/graphics/x" and "graphics/x" are each looked up as
  // "graphics/x".
  std::string name = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  for (const auto& node : nodes_) {
    if (node.path != name)
      continue;
    void* cookie = nullptr;
    UserMemory::KernelEntry entry;
    status_t status = node.hooks->open(node.path.c_str(), flags, &cookie);
    if (status != B_OK)
      return status;
    std::lock_guard lock(mutex_);
    // Numbers count up and are not reused, so a number held across an unlocked hook call cannot
    // come to mean another descriptor. An open the driver refuses uses up no number.
    int fd = next_fd_++;
    descriptors_[fd] = {team, node.hooks, cookie};
    return fd;
  }
  return B_ENTRY_NOT_FOUND;
}

DeviceManager::InCall::InCall(DeviceManager& devices, team_id team, int fd) : devices_(devices), fd_(fd)
{
  // The check and the count happen under one lock, so a close cannot slip between them and free
  // the cookie. Hooks and cookie are copied out for use without the lock.
  std::lock_guard lock(devices_.mutex_);
  auto it = devices_.descriptors_.find(fd);
  if (it == devices_.descriptors_.end() || it->second.team != team || it->second.closed)
    return;
  it->second.calls++;
  found_ = true;
  hooks_ = it->second.hooks;
  cookie_ = it->second.cookie;
}

DeviceManager::InCall::~InCall()
{
  if (!found_)
    return;
  {
    std::lock_guard lock(devices_.mutex_);
    auto it = devices_.descriptors_.find(fd_);
    // The count drops whatever the outcome. From 2 it goes to 1 and another call is left to
    // finish; from 1 it goes to 0, and this call frees the descriptor only if close_done is
    // already set.
    if (--it->second.calls != 0 || !it->second.close_done)
      return;  // a close whose hook is still running frees it when the hook returns
    devices_.descriptors_.erase(it);
  }
  UserMemory::KernelEntry entry;
  hooks_->free(cookie_);
}

// The kernel closes a descriptor at once, and frees it once no call is
// using it: the driver may unmap what a call in progress still touches only
// after that call has returned.
status_t DeviceManager::close(team_id team, int fd)
{
  Descriptor d;
  {
    std::lock_guard lock(mutex_);
    auto it = descriptors_.find(fd);
    if (it == descriptors_.end() || it->second.team != team || it->second.closed)
      return B_FILE_ERROR;
    // Set under the lock before the hook runs, so a second close gets B_FILE_ERROR and the close
    // hook runs once per descriptor.
    it->second.closed = true;
    d = it->second;
  }
  UserMemory::KernelEntry entry;
  status_t status = d.hooks->close(d.cookie);
  {
    std::lock_guard lock(mutex_);
    // The entry is still there: an ending call erases it only after close_done is set, and that
    // happens just below.
    auto it = descriptors_.find(fd);
    it->second.close_done = true;
    if (it->second.calls != 0)
      return status;  // the last call to return frees it
    descriptors_.erase(it);
  }
  d.hooks->free(d.cookie);
  return status;
}

status_t DeviceManager::control(team_id team, int fd, uint32_t op, void* data, size_t length)
{
  // Declared before the KernelEntry so that it is destroyed last: the free hook, if it falls to
  // this call, runs after the control hook has returned. read and write rely on the same order.
  InCall call(*this, team, fd);
  if (!call)
    return B_FILE_ERROR;
  UserMemory::KernelEntry entry;
  return call.hooks()->control(call.cookie(), op, data, length);
}

status_t DeviceManager::read(team_id team, int fd, platform_off_t position, void* buffer, size_t* length)
{
  InCall call(*this, team, fd);
  if (!call)
    return B_FILE_ERROR;
  UserMemory::KernelEntry entry;
  return call.hooks()->read(call.cookie(), position, buffer, length);
}

status_t DeviceManager::write(team_id team, int fd, platform_off_t position, const void* buffer,
                              size_t* length)
{
  InCall call(*this, team, fd);
  if (!call)
    return B_FILE_ERROR;
  UserMemory::KernelEntry entry;
  return call.hooks()->write(call.cookie(), position, const_cast<void*>(buffer), length);
}

void DeviceManager::end_team(team_id team)
{
  // close erases from descriptors_ and takes mutex_, so the numbers are collected first and closed
  // after the lock is gone. Descriptors already closed are left to whoever is closing them.
  std::vector<int> fds;
  {
    std::lock_guard lock(mutex_);
    for (auto& [fd, d] : descriptors_)
      if (d.team == team && !d.closed)
        fds.push_back(fd);
  }
  for (int fd : fds)
    close(team, fd);
}

size_t DeviceManager::open_descriptors() const
{
  std::lock_guard lock(mutex_);
  return descriptors_.size();
}

}  // namespace sim
