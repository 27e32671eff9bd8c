// The user side: a team (process) such as the accelerant, and the calls it
// makes into the kernel. Each call runs in a thread of the team; a team that
// ends closes its descriptors and loses its semaphores and areas.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/os_types.h"

namespace sim {

class DeviceManager;
class Kernel;

class UserTeam {
 public:
  UserTeam(Kernel& kernel, DeviceManager& devices, const std::string& name);
  ~UserTeam();  // ends the team if it has not ended
  UserTeam(const UserTeam&) = delete;
  UserTeam& operator=(const UserTeam&) = delete;

  team_id id() const { return id_; }
  bool ended() const { return ended_; }

  // A new thread of this team running fn.
  std::thread spawn(const std::string& name, std::function<void()> fn);

  int open(const std::string& path, uint32_t flags = PLATFORM_O_RDWR);
  status_t ioctl(int fd, uint32_t op, void* data, size_t length);
  status_t read(int fd, void* buffer, size_t* length, platform_off_t position = 0);
  status_t write(int fd, const void* buffer, size_t* length, platform_off_t position = 0);
  status_t close(int fd);

  area_id clone_area(const char* name, void** address, uint32_t address_spec, uint32_t protection,
                     area_id source);
  status_t delete_area(area_id id);
  status_t acquire_sem(sem_id id);
  // timeout in microseconds, relative; 0 never blocks.
  status_t acquire_sem_etc(sem_id id, int32_t count, bigtime_t timeout);

  void end();

 private:
  template <class F>
  auto in_team(F f);

  Kernel& kernel_;
  DeviceManager& devices_;
  std::string name_;
  team_id id_;
  bool ended_ = false;
};

}  // namespace sim
