#include "sim/user/user_team.h"

#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"

namespace sim {

UserTeam::UserTeam(Kernel& kernel, DeviceManager& devices, const std::string& name)
    : kernel_(kernel), devices_(devices), name_(name), id_(kernel.threads().create_team(name))
{}

UserTeam::~UserTeam() { end(); }

// Runs f as a thread of this team: the calling host thread joins the team
// for the call unless it is one of the team's threads already.
template <class F>
auto UserTeam::in_team(F f)
{
  if (kernel_.threads().current().team == id_)
    return f();
  Threads::Adopt adopt(kernel_.threads(), id_, name_ + " thread");
  return f();
}

std::thread UserTeam::spawn(const std::string& name, std::function<void()> fn)
{
  return kernel_.threads().spawn(id_, name, std::move(fn));
}

int UserTeam::open(const std::string& path, uint32_t flags)
{
  return in_team([&] { return devices_.open(id_, path, flags); });
}

status_t UserTeam::ioctl(int fd, uint32_t op, void* data, size_t length)
{
  return in_team([&] { return devices_.control(id_, fd, op, data, length); });
}

status_t UserTeam::read(int fd, void* buffer, size_t* length, platform_off_t position)
{
  return in_team([&] { return devices_.read(id_, fd, position, buffer, length); });
}

status_t UserTeam::write(int fd, const void* buffer, size_t* length, platform_off_t position)
{
  return in_team([&] { return devices_.write(id_, fd, position, buffer, length); });
}

status_t UserTeam::close(int fd)
{
  return in_team([&] { return devices_.close(id_, fd); });
}

area_id UserTeam::clone_area(const char* name, void** address, uint32_t address_spec, uint32_t protection,
                             area_id source)
{
  return kernel_.areas().clone(name, address, address_spec, protection, source, id_);
}

status_t UserTeam::delete_area(area_id id)
{
  auto info = kernel_.areas().info(id);
  if (!info || info->team != id_)
    return B_BAD_VALUE;  // a team deletes only its own areas
  return kernel_.areas().remove(id);
}

status_t UserTeam::acquire_sem(sem_id id)
{
  return in_team([&] { return kernel_.semaphores().acquire(id, 1, std::nullopt); });
}

status_t UserTeam::acquire_sem_etc(sem_id id, int32_t count, bigtime_t timeout)
{
  return in_team([&] { return kernel_.semaphores().acquire(id, count, timeout); });
}

void UserTeam::end()
{
  if (ended_)
    return;
  ended_ = true;
  devices_.end_team(id_);
  kernel_.end_team(id_);
}

}  // namespace sim
