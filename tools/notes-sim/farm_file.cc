#include "farm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace notes_sim {

namespace {

// Far past any farm a test or a demo writes, and small enough to read and parse at once.
constexpr off_t kMaxFarmBytes = 16 * 1024 * 1024;

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

// The whole text of the regular file at `path`, at most kMaxFarmBytes of it. Never waits:
// a FIFO or a device put in the farm's place is refused, not read.
bool read_farm_text(const std::string& path, std::string* text, std::string* error) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || fstat(fd.get(), &info) != 0) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = path + ": cannot read: " + kind_of(info.st_mode) + ", not a regular file";
    return false;
  }
  const std::string too_big = path + ": too big: a farm file holds at most " +
                              std::to_string(kMaxFarmBytes / (1024 * 1024)) + " MiB";
  if (info.st_size > kMaxFarmBytes) {
    *error = too_big + ", this one " + std::to_string(info.st_size) + " bytes";
    return false;
  }
  // Read to the end, which may have moved since fstat, and no further than the bound.
  text->clear();
  text->reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (text->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFarmBytes)) {
      *error = too_big;
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

bool load_farm(const std::string& path, Farm* farm, std::string* error) {
  std::string text;
  if (!read_farm_text(path, &text, error)) return false;
  if (!parse_farm(text, farm, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

FileSignature signature_of(const std::string& path) {
  FileSignature signature;
  platform::FileVersion version;
  if (!platform::file_version(path, &version)) return signature;
  signature.exists = true;
  signature.version = version;
  return signature;
}

}  // namespace notes_sim
