// Files as the Notes layer needs them: which file a path names (so that a file put in its
// place meanwhile is noticed), making a file that must not exist yet, the words for the
// errors an administrator must recognise, and the paths of the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Names one file for as long as it exists: device and inode number here, volume serial
// number and file index on Windows.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file (or directory) at `path`, a symbolic link followed. False, with
// *error (when given) the errno-style reason, when it cannot be had. Never throws.
bool file_identity(const std::string& path, FileIdentity* identity, int* error = nullptr);

// One version of a file: a file put in its place brings a new identity, an edit in place a
// new size or modification time.
struct FileVersion {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the system's epoch, as fine as the file system keeps it
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version of the file at `path` now, a symbolic link followed. False when it cannot be
// had (no such file, above all). Never throws.
bool file_version(const std::string& path, FileVersion* version);

// Creates the empty file `path`, which must not exist: a file or a link of that name already
// there is EEXIST, never opened. On POSIX systems it is made 0660 less the umask. The new
// file is closed again and *made names it. False with
// *error set to the errno-style reason otherwise. Never throws.
bool create_exclusive(const std::string& path, FileIdentity* made, int* error);

// The words for an errno-style reason met on a file: the system's own, and on Windows a file
// that another program holds (a sharing violation) says so plainly.
std::string file_error_text(int error);

// True when `system_error`, the system's own code behind a failed write as SQLite reports it
// (errno here, GetLastError() on Windows), means that the disk is full; on POSIX a write past
// the file-size limit (EFBIG, once ignore_file_size_limit is in force) counts as one.
bool is_disk_full(int system_error);
// When the database file `path` or a file beside it ("-wal", "-shm", "-journal") has grown
// to within a page of the process's file-size limit (RLIMIT_FSIZE): the words that say so
// ("File too large (the file-size limit, ulimit -f)"); else empty. Always empty on Windows,
// which has no such limit. Never throws.
std::string file_size_limit_reached(const std::string& path);
// That code in the system's words.
std::string system_error_words(int system_error);

enum class ReadOutcome {
  kRead,      // *text holds the whole file
  kMissing,   // no file of that name (a symbolic link that leads nowhere is there: kFailed)
  kTooLarge,  // larger than the limit
  kFailed,    // *why says why: the system's words, "not a regular file", or "a symbolic
              // link to a file that does not exist"
};
// Reads the whole regular file at `path`, of at most `max_size` bytes, without ever waiting
// for a writer (a FIFO in its place does not hang the call). Never throws but
// std::bad_alloc.
ReadOutcome read_whole_file(const std::string& path, std::size_t max_size, std::string* text,
                            std::string* why);

// The first `size` bytes (fewer for a shorter file) of the file at `path` in *text, without
// ever waiting for a writer. False with *why in the system's words when it cannot be read.
bool read_file_start(const std::string& path, std::size_t size, std::string* text,
                     std::string* why);

// Puts `text` in place of the file at `path` (a symbolic link followed) all at once: written
// to a hidden file beside it, flushed to the disk and renamed over it, so that a reader sees
// the old file or the new one, never a part. The file is readable by everyone. False with
// *why in the system's words when it could not; the old file is then left as it was.
bool replace_file(const std::string& path, const std::string& text, std::string* why);

// A replacement of the file at `path` written in pieces: open() makes the hidden file beside
// it, append() adds to it, commit() flushes it to the disk and renames it over the file, as
// replace_file does with a whole text. Until commit() has succeeded the old file is left as it
// was; a replacement not committed (a failure, or destroyed before) removes its hidden file.
// Each call that fails returns false with *why in the system's words, as replace_file says it;
// after a failure only the destructor is called.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement() { abandon(); }

  bool open(const std::string& path, std::string* why);
  bool append(std::string_view text, std::string* why);
  bool commit(std::string* why);

 private:
  void abandon();

  std::string path_;
  std::string temporary_;
  std::intptr_t handle_ = -1;  // the descriptor or handle of the hidden file; -1 when none
};

// Why the file at `path` cannot be started as a program: "" when it can; otherwise "does not
// exist", "is a directory", "is not executable" (on Windows: not a program nor a command
// file), or "cannot be used: " and the system's words.
std::string program_file_problem(const std::string& path);

// True for an absolute path: "/srv/monitor" here; "C:\monitor", "C:/monitor" and
// "\\host\share" on Windows, where a drive-relative "C:monitor" or "\monitor" is not.
bool is_absolute_path(const std::string& path);

// `directory` and `name` joined by the system's separator, none added when `directory`
// already ends with one (a root such as "/" or "C:\").
std::string join_path(const std::string& directory, const std::string& name);

// `directory` without the separators at its end, a root ("/", "C:\") left whole.
std::string without_trailing_separators(std::string directory);

}  // namespace platform
