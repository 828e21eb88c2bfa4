/*
 * Asks the system which file a path names, makes files that must be new, and handles paths as
 * plain text. Both functions that give an identity fill it from the device and inode numbers, so
 * what create_exclusive reports can be compared directly with a later answer of file_identity.
 * Failures travel as errno values, which file_error_text turns into words.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool file_identity(const std::string& path, FileIdentity* identity, int* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (error) *error = errno;
    return false;
  }
  identity->volume = static_cast<std::uint64_t>(info.st_dev);
  identity->index = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

bool create_exclusive(const std::string& path, FileIdentity* made, int* error) {
  // O_EXCL also refuses a symbolic link of that name, even one that points nowhere.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat info {};
  bool known = fstat(fd, &info) == 0;
  // Saved before close() and unlink(), either of which may overwrite errno; it has a meaning only
  // when fstat failed.
  int stat_error = errno;
  close(fd);
  if (!known) {
    unlink(path.c_str());
    *error = stat_error;
    return false;
  }
  made->volume = static_cast<std::uint64_t>(info.st_dev);
  made->index = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

std::string file_error_text(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "the disk is full";
    case EBUSY:
    case ETXTBSY:
      return "the file is in use by another program";
    default:
      return std::strerror(error);
  }
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string join_path(const std::string& directory, const std::string& name) {
  // Also keeps back() from being called on an empty string, which is undefined.
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The size test spares a root: "/srv//" becomes "/srv", while "//" stops at "/".
std::string without_trailing_separators(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

}  // namespace platform
