#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/text-win32.h"

namespace platform {
namespace {

// The errno-style reason of a Windows error met on a file.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

bool identity_of(HANDLE file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The length of the root at the start of `path`: "C:\" 3, "\\host\share\" up to and with
// the separator after the share, "\" 1, "C:" 2; 0 for a relative path.
std::size_t root_length(const std::string& path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t host_end = path.find_first_of("/\\", 2);
    if (host_end == std::string::npos) return path.size();
    std::size_t share_end = path.find_first_of("/\\", host_end + 1);
    return share_end == std::string::npos ? path.size() : share_end + 1;
  }
  if (path.size() >= 2 && path[1] == ':') {
    return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
  }
  return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

}  // namespace

bool file_identity(const std::string& path, FileIdentity* identity, int* error) {
  // No access asked for: the identity of a file that another program holds open is still
  // known; FILE_FLAG_BACKUP_SEMANTICS opens a directory too.
  HANDLE file =
      CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error) *error = errno_of(GetLastError());
    return false;
  }
  bool known = identity_of(file, identity);
  DWORD reason = GetLastError();
  CloseHandle(file);
  if (!known && error) *error = errno_of(reason);
  return known;
}

bool create_exclusive(const std::string& path, FileIdentity* made, int* error) {
  // CREATE_NEW fails on any file of that name, a symbolic link included.
  std::wstring wide = widen(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = errno_of(GetLastError());
    return false;
  }
  bool known = identity_of(file, made);
  DWORD reason = GetLastError();
  CloseHandle(file);
  if (!known) {
    DeleteFileW(wide.c_str());
    *error = errno_of(reason);
    return false;
  }
  return true;
}

std::string file_error_text(int error) {
  switch (error) {
    case ENOSPC:
      return "the disk is full";
    case EBUSY:
      return "the file is in use by another program";
    default:
      return std::strerror(error);
  }
}

bool is_absolute_path(const std::string& path) {
  std::size_t root = root_length(path);
  // "\\host\share" and "C:\" are absolute; "C:x" (relative to the drive's current
  // directory) and "\x" (relative to the current drive) are not.
  if (root >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return root == 3;
}

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (is_separator(directory.back()) || (directory.size() == 2 && directory[1] == ':')) {
    return directory + name;
  }
  return directory + "\\" + name;
}

std::string without_trailing_separators(std::string directory) {
  std::size_t root = root_length(directory);
  while (directory.size() > root && directory.size() > 1 && is_separator(directory.back())) {
    directory.pop_back();
  }
  return directory;
}

}  // namespace platform
