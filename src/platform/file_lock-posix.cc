#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lock.h"

namespace platform {

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileLock::Outcome FileLock::try_lock(const std::string& path, std::string* why) {
  if (handle_ >= 0) return Outcome::kTaken;
  // O_CLOEXEC: a program started later must not keep the open file, and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Another user's file that this one may only read still takes the lock (flock asks for no
  // more), so that monitor and this one never check side by side; write then fails.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = std::strerror(errno);
    return Outcome::kFailed;
  }
  // flock, not fcntl's record locks: those belong to the process, so any descriptor of the
  // file that it closes (a read of the holder's text) would drop them.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Outcome::kHeld;
    *why = std::strerror(error);
    return Outcome::kFailed;
  }
  handle_ = fd;
  return Outcome::kTaken;
}

bool FileLock::held() const { return handle_ >= 0; }

bool FileLock::write(const std::string& text, std::string* why) {
  if (handle_ < 0) {
    *why = "the lock is not held";
    return false;
  }
  int fd = static_cast<int>(handle_);
  // Written first and cut after: a reader meanwhile sees the new text, perhaps with the end
  // of the old one after it, never an empty file.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      *why = std::strerror(wrote < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace platform
