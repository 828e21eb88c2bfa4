// A lock on a file that the operating system releases when its holder ends, however it ends
// (a crash, SIGKILL, a machine's power cut short of a network file system): flock here,
// LockFileEx on Windows. It is advisory: only programs that ask for it are kept out. The
// file also carries a short text of the holder's, which others read without the lock.
//
// The lock belongs to the open file (not to the process): a second FileLock on one path is
// refused even in the same process, and the handle is not inherited by the programs that the
// holder starts, so an agent that outlives the monitor never holds it.
//
// Threads: one thread at a time uses a FileLock.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class FileLock {
 public:
  enum class Outcome {
    kTaken,   // this object holds the lock now
    kHeld,    // another holds it
    kFailed,  // the file could not be opened or asked: *why says why
  };

  FileLock() = default;
  ~FileLock();  // releases the lock and closes the file
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the file `path` (made when missing, readable by everyone; only for reading when
  // this user may not write it) and takes its lock without waiting. Never throws but
  // std::bad_alloc.
  Outcome try_lock(const std::string& path, std::string* why);
  bool held() const;
  // Puts `text` in the file in place of what it held, the file itself kept (a file renamed
  // over it would be a file of its own, unlocked). Only while held. False with *why in the
  // system's words when it could not.
  bool write(const std::string& text, std::string* why);

 private:
  std::intptr_t handle_ = -1;  // a descriptor here, a HANDLE on Windows; -1 when none
};

}  // namespace platform
