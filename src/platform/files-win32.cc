/*
 * Queries, reads, creates and replaces files through Windows handles, and takes paths apart as
 * Windows writes them. Paths are widened before each system call. Two kinds of error code travel
 * through here: errno-style values from errno_of, worded by file_error_text, and raw Windows
 * codes, worded by system_error_words and tested by is_disk_full. A replacement goes through open,
 * any number of appends, then commit; a failed append or commit calls abandon, which ends the
 * sequence. Reasons are fetched before the clean-up calls, which may set a last error of their
 * own.
 */
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/text-win32.h"

namespace platform {
namespace {

// The errno-style reason of a Windows error met on a file.
int errno_of(DWORD error) {
  // Several Windows codes fold into one errno value, so callers can test for ENOENT or EEXIST as
  // on POSIX. A code not listed becomes EIO, which loses its detail.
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
  // The 64-bit index comes in two halves; the cast must precede the shift, as shifting a 32-bit
  // value by 32 is undefined. High 1 and low 2 give 4294967298.
  identity->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The length of the root at the start of `path`: "C:\" 3, "\\host\share\" up to and with
// the separator after the share, "\" 1, "C:" 2; 0 for a relative path.
std::size_t root_length(const std::string& path) {
  // Tested before the single separator below, which would otherwise match and give 1. For
  // "\\host\share\dir" host_end is 6 and share_end is 12, so the root is 13 long. With no
  // separator after the host or after the share, the whole path is root.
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
  // On failure `reason` must be read before CloseHandle, which can overwrite the thread's last
  // error. On success it is fetched but not used.
  bool known = identity_of(file, identity);
  DWORD reason = GetLastError();
  CloseHandle(file);
  if (!known && error) *error = errno_of(reason);
  return known;
}

bool file_version(const std::string& path, FileVersion* version) {
  // Opened without access, as for the identity: a file another program writes is still seen.
  HANDLE file =
      CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!known) return false;
  version->identity.volume = info.dwVolumeSerialNumber;
  version->identity.index =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  version->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // In 100 ns steps since 1601.
  std::uint64_t ticks = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                        info.ftLastWriteTime.dwLowDateTime;
  version->modified_ns = static_cast<std::int64_t>(ticks) * 100;
  return true;
}

bool create_exclusive(const std::string& path, FileIdentity* made, int* error) {
  // CREATE_NEW fails on any file of that name, a symbolic link included.
  std::wstring wide = widen(path);
  // FILE_SHARE_DELETE is left out, so nobody can delete or rename the file while this handle is
  // open.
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
    // A file whose identity is unknown is not left behind, so a failure here leaves the name free
    // for another try. The handle is closed by now; while open, it would refuse the deletion.
    DeleteFileW(wide.c_str());
    *error = errno_of(reason);
    return false;
  }
  return true;
}

std::string file_error_text(int error) {
  // EBUSY is what errno_of makes of a sharing or lock violation; the C library's words for it
  // would not tell the user that another program has the file.
  if (error == EBUSY) return "the file is in use by another program (a sharing violation)";
  return std::strerror(error);
}

bool is_disk_full(int system_error) {
  // Takes a raw Windows code, not an errno value: the ENOSPC that errno_of gives for the same two
  // errors is not recognised here.
  return system_error == ERROR_DISK_FULL || system_error == ERROR_HANDLE_DISK_FULL;
}

// There is no RLIMIT_FSIZE to ask here, so the answer is empty for every path, the same as on
// POSIX when no limit is set.
std::string file_size_limit_reached(const std::string&) { return {}; }

std::string system_error_words(int system_error) {
  return system_error_text(static_cast<DWORD>(system_error));
}

ReadOutcome read_whole_file(const std::string& path, std::size_t max_size, std::string* text,
                            std::string* why) {
  // Shared for reading and writing: an editor that holds the file open does not stop the
  // read. A named pipe in its place is no regular file and is never read.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      // A symbolic link of that name that leads nowhere is there all the same.
      DWORD attributes = GetFileAttributesW(widen(path).c_str());
      // GetFileAttributesW looks at the link itself and does not follow it, so it succeeds on a
      // dangling link and fails when the name is really absent.
      if (attributes == INVALID_FILE_ATTRIBUTES) return ReadOutcome::kMissing;
      *why = "a symbolic link to a file that does not exist";
      return ReadOutcome::kFailed;
    }
    *why = file_error_text(errno_of(error));
    return ReadOutcome::kFailed;
  }
  // Closes the handle on each return below. It is made only after the check for
  // INVALID_HANDLE_VALUE, so it always owns an open handle.
  struct Closer {
    HANDLE handle;
    ~Closer() { CloseHandle(handle); }
  } closer{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    *why = system_error_text(GetLastError());
    return ReadOutcome::kFailed;
  }
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open, so it has to be turned away here by its
  // attribute.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    *why = std::strerror(EISDIR);
    return ReadOutcome::kFailed;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *why = "not a regular file";
    return ReadOutcome::kFailed;
  }
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Refuses by the recorded size before reading anything, and leaves *text as it was. A file of
  // exactly max_size bytes passes.
  if (size > max_size) return ReadOutcome::kTooLarge;
  text->clear();
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      *why = system_error_text(GetLastError());
      return ReadOutcome::kFailed;
    }
    if (got == 0) break;
    text->append(buffer, got);
    // Checked again because the file may grow after its size was taken. On this return *text holds
    // what was read so far, up to one buffer more than max_size.
    if (text->size() > max_size) return ReadOutcome::kTooLarge;
  }
  return ReadOutcome::kRead;
}

bool read_file_start(const std::string& path, std::size_t size, std::string* text,
                     std::string* why) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = file_error_text(errno_of(GetLastError()));
    return false;
  }
  text->assign(size, '\0');
  DWORD got = 0;
  // Only a file on a disk is read: a pipe of that name would wait for its writer.
  bool read = GetFileType(file) == FILE_TYPE_DISK &&
              ReadFile(file, text->data(), static_cast<DWORD>(size), &got, nullptr);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!read) {
    *why = error == 0 ? "not a regular file" : system_error_text(error);
    return false;
  }
  // The file may be shorter than `size`: asking for 100 bytes of a 16-byte file reads 16, and the
  // zero padding after them is cut off. An empty file gives an empty text and success.
  text->resize(got);
  return true;
}

bool replace_file(const std::string& path, const std::string& text, std::string* why) {
  FileReplacement file;
  // The && chain stops at the first failure. Until the move in commit succeeds, the old file at
  // `path` is untouched.
  return file.open(path, why) && file.append(text, why) && file.commit(why);
}

bool FileReplacement::open(const std::string& path, std::string* why) {
  std::size_t separator = path.find_last_of("/\\");
  // The separator stays with the directory, so a bare name gives an empty directory and the
  // temporary lands in the current one. The temporary sits beside its target because MoveFileExW,
  // without MOVEFILE_COPY_ALLOWED, cannot move a file to another volume.
  std::string directory = separator == std::string::npos ? "" : path.substr(0, separator + 1);
  std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  // Shared by all replacements in the process and raised atomically, so two threads never get the
  // same name. In process 1200 the first replacement, of "C:\data\a.txt", writes to
  // "C:\data\.a.txt.1200-1".
  static LONG counter = 0;
  // Hidden, and not ending in the reader's suffix: a reader of the directory skips it.
  std::string temporary = directory + "." + name + "." + std::to_string(GetCurrentProcessId()) +
                          "-" + std::to_string(InterlockedIncrement(&counter));
  // Share mode 0 keeps others from opening the unfinished file. CREATE_NEW fails on a leftover of
  // the same name instead of writing into it.
  HANDLE file = CreateFileW(widen(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = system_error_text(GetLastError());
    return false;
  }
  path_ = path;
  temporary_ = std::move(temporary);
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool FileReplacement::append(std::string_view text, std::string* why) {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  std::size_t done = 0;
  while (done < text.size()) {
    // WriteFile counts in a DWORD, which a std::size_t may exceed, so each call gets at most 1
    // MiB: a text of 2.5 MiB takes two full chunks and a half one. An empty text writes nothing
    // and succeeds.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) {
      *why = system_error_text(GetLastError());
      abandon();
      return false;
    }
    done += written;
  }
  return true;
}

bool FileReplacement::commit(std::string* why) {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  DWORD error = 0;
  // Flushed before the move, so the final name is not given to a file whose contents have yet to
  // reach the disk.
  if (!FlushFileBuffers(file)) error = GetLastError();
  // Closed before the move, since a handle opened with share mode 0 would block the rename.
  // handle_ is reset at once so that abandon does not close it a second time.
  CloseHandle(file);
  handle_ = -1;
  // The new file takes the old one's place in one step; readers that hold the old one open
  // keep reading it.
  if (error == 0) {
    std::wstring wide_temporary = widen(temporary_);
    // Attributes travel with a renamed file, so without this the finished file would stay hidden.
    SetFileAttributesW(wide_temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(wide_temporary.c_str(), widen(path_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = GetLastError();
    }
  }
  if (error != 0) {
    *why = system_error_text(error);
    abandon();
    return false;
  }
  // The temporary name is gone after the move; clearing it leaves a later abandon nothing to
  // delete.
  temporary_.clear();
  return true;
}

void FileReplacement::abandon() {
  // Closing comes first because the open handle, shared with nobody, would make DeleteFileW fail.
  // Both members are reset, so a second call does nothing.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!temporary_.empty()) DeleteFileW(widen(temporary_).c_str());
  temporary_.clear();
}

std::string program_file_problem(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "does not exist";
    return "cannot be used: " + system_error_text(error);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "is a directory";
  std::string extension;
  std::size_t dot = path.rfind('.');
  std::size_t separator = path.find_last_of("/\\");
  // A dot counts only in the last component: "C:\tools.exe\run" has no extension. Lower-casing
  // lets "RUN.EXE" pass.
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
    extension = path.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension != ".exe" && extension != ".com" && extension != ".cmd" && extension != ".bat") {
    return "is not executable";
  }
  return {};
}

bool is_absolute_path(const std::string& path) {
  std::size_t root = root_length(path);
  // "\\host\share" and "C:\" are absolute; "C:x" (relative to the drive's current
  // directory) and "\x" (relative to the current drive) are not.
  if (root >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  // Only a drive, a colon and a separator give 3 at this point, since paths starting with two
  // separators have already returned.
  return root == 3;
}

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  // After a bare "C:" no separator is added: "C:" and "x" give "C:x", still relative to the
  // drive's current directory, where "C:\x" would name the root.
  if (is_separator(directory.back()) || (directory.size() == 2 && directory[1] == ':')) {
    return directory + name;
  }
  return directory + "\\" + name;
}

std::string without_trailing_separators(std::string directory) {
  std::size_t root = root_length(directory);
  // Stops at the root, because "C:\" cut to "C:" would mean something else. "C:\data\\" becomes
  // "C:\data", while "C:\" and "\\host\share\" stay whole.
  while (directory.size() > root && directory.size() > 1 && is_separator(directory.back())) {
    directory.pop_back();
  }
  return directory;
}

}  // namespace platform
