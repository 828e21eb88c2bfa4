#include <windows.h>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/text-win32.h"

namespace platform {
namespace {

// A lock of Windows keeps every other handle from reading what it covers, so it covers one
// byte far past the text (a range past the end may be locked), and the holder's text stays
// readable.
constexpr DWORD kLockedOffsetHigh = 1;  // 4 GiB

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

OVERLAPPED locked_range() {
  OVERLAPPED range{};
  range.Offset = 0;
  range.OffsetHigh = kLockedOffsetHigh;
  return range;
}

std::string last_error_words() { return system_error_words(static_cast<int>(GetLastError())); }

}  // namespace

FileLock::~FileLock() {
  // Closing the handle releases the lock (the system also does when the process ends).
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

FileLock::Outcome FileLock::try_lock(const std::string& path, std::string* why) {
  if (handle_ != -1) return Outcome::kTaken;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};  // never inherited
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file that this user may only read still takes the lock; write then fails.
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    *why = last_error_words();
    return Outcome::kFailed;
  }
  OVERLAPPED range = locked_range();
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return Outcome::kHeld;
    *why = system_error_words(static_cast<int>(error));
    return Outcome::kFailed;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return Outcome::kTaken;
}

bool FileLock::held() const { return handle_ != -1; }

bool FileLock::write(const std::string& text, std::string* why) {
  if (handle_ == -1) {
    *why = "the lock is not held";
    return false;
  }
  HANDLE file = handle_of(handle_);
  OVERLAPPED start{};
  DWORD wrote = 0;
  if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, &start) ||
      wrote != text.size()) {
    *why = last_error_words();
    return false;
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(text.size());
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    *why = last_error_words();
    return false;
  }
  return true;
}

}  // namespace platform
