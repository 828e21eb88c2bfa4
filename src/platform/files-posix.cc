#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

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

bool file_version(const std::string& path, FileVersion* version) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  version->identity.volume = static_cast<std::uint64_t>(info.st_dev);
  version->identity.index = static_cast<std::uint64_t>(info.st_ino);
  version->size = static_cast<std::uint64_t>(info.st_size);
  version->modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

bool create_exclusive(const std::string& path, FileIdentity* made, int* error) {
  // O_EXCL also refuses a symbolic link of that name, even one that points nowhere. Readable
  // and writable by the owner and the group only, less the umask: a database holds the
  // agents' programs and arguments. SQLite gives its log and index the file's own mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat info {};
  bool known = fstat(fd, &info) == 0;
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

namespace {

// The system's words, and for EFBIG what it means here: a write past the file-size limit
// (RLIMIT_FSIZE) that the monitor ignores the signal of, not a file too large in itself.
std::string error_words(int error) {
  if (error == EFBIG)
    return std::string(std::strerror(error)) + " (the file-size limit, ulimit -f)";
  return std::strerror(error);
}

}  // namespace

std::string file_error_text(int error) { return error_words(error); }

// A write past the file-size limit finds no room as a full disk does, and ends as it does.
bool is_disk_full(int system_error) {
  return system_error == ENOSPC || system_error == EDQUOT || system_error == EFBIG;
}

std::string system_error_words(int system_error) { return error_words(system_error); }

std::string file_size_limit_reached(const std::string& path) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  // A write that failed at the limit left the file at it, or a page (at most 64 KiB and its
  // frame header) below it.
  constexpr rlim_t kLargestWrite = 65536 + 64;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat info {};
    if (stat((path + suffix).c_str(), &info) != 0) continue;
    if (static_cast<rlim_t>(info.st_size) + kLargestWrite > limit.rlim_cur)
      return error_words(EFBIG);
  }
  return {};
}

namespace {

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Writes all of `text` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

ReadOutcome read_whole_file(const std::string& path, std::size_t max_size, std::string* text,
                            std::string* why) {
  // O_NONBLOCK: a FIFO in its place must not hang the caller.
  Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    int code = errno;
    struct stat link;
    if (code == ENOENT && lstat(path.c_str(), &link) != 0) return ReadOutcome::kMissing;
    *why = code == ENOENT ? "a symbolic link to a file that does not exist" : std::strerror(code);
    return ReadOutcome::kFailed;
  }
  struct stat info;
  if (fstat(file.fd, &info) != 0) {
    *why = std::strerror(errno);
    return ReadOutcome::kFailed;
  }
  if (S_ISDIR(info.st_mode)) {
    *why = std::strerror(EISDIR);
    return ReadOutcome::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = "not a regular file";
    return ReadOutcome::kFailed;
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_size) return ReadOutcome::kTooLarge;
  text->clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      return ReadOutcome::kFailed;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
    if (text->size() > max_size) return ReadOutcome::kTooLarge;
  }
  return ReadOutcome::kRead;
}

bool read_file_start(const std::string& path, std::size_t size, std::string* text,
                     std::string* why) {
  Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  text->assign(size, '\0');
  ssize_t got = -1;
  do {
    got = read(file.fd, text->data(), size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    *why = std::strerror(errno);
    return false;
  }
  text->resize(static_cast<std::size_t>(got));
  return true;
}

bool replace_file(const std::string& path, const std::string& text, std::string* why) {
  FileReplacement file;
  return file.open(path, why) && file.append(text, why) && file.commit(why);
}

bool FileReplacement::open(const std::string& path, std::string* why) {
  std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? ""
                                                     : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, and not ending in the reader's suffix: a reader of the directory skips it.
  std::string temporary = directory + "/." + name + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  path_ = path;
  temporary_ = std::move(temporary);
  handle_ = fd;
  if (fchmod(fd, 0644) != 0) {
    *why = error_words(errno);
    abandon();
    return false;
  }
  return true;
}

bool FileReplacement::append(std::string_view text, std::string* why) {
  if (write_all(static_cast<int>(handle_), text)) return true;
  *why = error_words(errno);
  abandon();
  return false;
}

bool FileReplacement::commit(std::string* why) {
  int fd = static_cast<int>(handle_);
  bool written = fsync(fd) == 0;
  int saved = errno;
  handle_ = -1;
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (written && rename(temporary_.c_str(), path_.c_str()) != 0) {
    written = false;
    saved = errno;
  }
  if (!written) {
    *why = error_words(saved);
    abandon();
    return false;
  }
  temporary_.clear();
  return true;
}

void FileReplacement::abandon() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

std::string program_file_problem(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
    return std::string("cannot be used: ") + std::strerror(errno);
  }
  if (S_ISDIR(info.st_mode)) return "is a directory";
  if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) return "is not executable";
  return {};
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string without_trailing_separators(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

}  // namespace platform
