/*
 * Lets GetTempFileNameA create an empty file, reopens it to write the text, and deletes it again
 * if opening, writing or closing fails.
 */
#include <windows.h>

#include "platform/temporary_file.h"

namespace platform {

std::string write_temporary_file(const std::string& prefix, const std::string& text,
                                 std::string* why) {
  char directory[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof directory, directory);
  // A length above MAX_PATH is the size a larger buffer would need; no path was stored.
  if (length == 0 || length > MAX_PATH) {
    *why = "no temporary folder";
    return std::string();
  }
  char name[MAX_PATH + 1];
  // Makes the file, of a name of its own, in the user's temporary folder (private to it).
  if (GetTempFileNameA(directory, prefix.substr(0, 3).c_str(), 0, name) == 0) {
    *why = std::string(directory) + ": the file cannot be made";
    return std::string();
  }
  HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DeleteFileA(name);
    *why = std::string(name) + ": the file cannot be written";
    return std::string();
  }
  DWORD done = 0;
  // The count passed is 32 bits: of a text of 4 GiB plus 5 bytes only 5 would be written, and the
  // comparison makes that a failure.
  bool good = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
              done == text.size();
  // CloseHandle stands first so that a failed write still closes the handle before the file is
  // deleted.
  good = CloseHandle(file) && good;
  if (!good) {
    DeleteFileA(name);
    *why = std::string(name) + ": the file cannot be written";
    return std::string();
  }
  return name;
}

void remove_temporary_file(const std::string& path) {
  if (!path.empty()) DeleteFileA(path.c_str());
}

}  // namespace platform
