/*
 * Makes the file with mkstemp, fills it through that same descriptor and returns its path only
 * once it is closed, unlinking it on a later failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/temporary_file.h"

namespace platform {

std::string write_temporary_file(const std::string& prefix, const std::string& text,
                                 std::string* why) {
  const char* directory = std::getenv("TMPDIR");
  // A relative or empty TMPDIR counts as unset.
  std::string path = directory && directory[0] == '/' ? directory : "/tmp";
  path += "/" + prefix + "XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  // mkstemp replaces the X's in place, so it needs a writable, terminated copy.
  name.push_back('\0');
  // mkstemp makes the file O_EXCL with mode 0600: no other file, link or user comes in.
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return std::string();
  }
  path.assign(name.data());
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = path + ": " + std::strerror(errno);
      // Only after *why is built, since close and unlink may change errno.
      close(fd);
      unlink(path.c_str());
      return std::string();
    }
    written += static_cast<std::size_t>(n);
  }
  // close can be the first call to report a failed write.
  if (close(fd) != 0) {
    *why = path + ": " + std::strerror(errno);
    unlink(path.c_str());
    return std::string();
  }
  return path;
}

void remove_temporary_file(const std::string& path) {
  if (!path.empty()) unlink(path.c_str());
}

}  // namespace platform
