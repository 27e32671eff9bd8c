/*
 * Opens, writes and closes host files on behalf of callers who know them by platform paths and by
 * descriptors of this table's own. open() translates path and flags, then enters the file in the
 * table and in the object registry; close() takes it out of both.
 */
#include "sim/kernel/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sim/kernel/objects.h"

namespace sim {

Files::~Files()
{
  for (auto& [fd, file] : files_)
    ::close(file.host_fd);
}

std::filesystem::path Files::host_path(const std::string& path) const
{
  const std::string prefix = "/boot/";
  if (boot_root_.empty() || path.compare(0, prefix.size(), prefix) != 0)
    return {};
  std::filesystem::path rest(path.substr(prefix.size()));
  for (const auto& part : rest)
    if (part == "..")
      return {};
  return boot_root_ / rest;
}

int Files::open(const char* path, int mode, uint32_t permissions, int owner)
{
  if (path == nullptr)
    return B_BAD_VALUE;
  auto host = host_path(path);
  if (host.empty())
    return B_ENTRY_NOT_FOUND;
  int flags = O_CLOEXEC;
  // The low two bits hold the access mode; a value that is neither read-only nor write-only opens
  // for both.
  switch (mode & 3) {
    case PLATFORM_O_RDONLY:
      flags |= O_RDONLY;
      break;
    case PLATFORM_O_WRONLY:
      flags |= O_WRONLY;
      break;
    default:
      flags |= O_RDWR;
      break;
  }
  if (mode & PLATFORM_O_CREAT)
    flags |= O_CREAT;
  if (mode & PLATFORM_O_TRUNC)
    flags |= O_TRUNC;
  int host_fd = ::open(host.c_str(), flags, permissions & 0777);
  if (host_fd < 0)
    return errno == ENOENT ? B_ENTRY_NOT_FOUND : B_PERMISSION_DENIED;
  std::lock_guard lock(mutex_);
  // Numbers start at 3 and only grow, so a closed descriptor does not come to name a later file.
  int fd = next_fd_++;
  files_[fd] = {host_fd, path};
  objects_.add(ObjectKind::file, fd, path, owner);
  return fd;
}

ssize_t Files::write(int fd, const void* buffer, size_t size)
{
  // Held across the host write, so that close() cannot close the host descriptor under it. A short
  // write returns the count the host gave.
  std::lock_guard lock(mutex_);
  auto it = files_.find(fd);
  if (it == files_.end())
    return B_FILE_ERROR;
  ssize_t written = ::write(it->second.host_fd, buffer, size);
  return written < 0 ? B_IO_ERROR : written;
}

status_t Files::close(int fd)
{
  std::lock_guard lock(mutex_);
  auto it = files_.find(fd);
  if (it == files_.end())
    return B_FILE_ERROR;
  ::close(it->second.host_fd);
  files_.erase(it);
  objects_.remove(ObjectKind::file, fd);
  return B_OK;
}

}  // namespace sim
