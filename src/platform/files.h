// Files as the Notes layer needs them: which file a path names (so that a file put in its
// place meanwhile is noticed), making a file that must not exist yet, the words for the
// errors an administrator must recognise, and the paths of the system.
#pragma once

#include <cstdint>
#include <string>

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

// Creates the empty file `path`, which must not exist: a file or a link of that name already
// there is EEXIST, never opened. The new file is closed again and *made names it. False with
// *error set to the errno-style reason otherwise. Never throws.
bool create_exclusive(const std::string& path, FileIdentity* made, int* error);

// The words for an errno-style reason met on a file: a full disk and a file that another
// program holds say so plainly; any other reason in the system's own words.
std::string file_error_text(int error);

// True for an absolute path: "/srv/monitor" here; "C:\monitor", "C:/monitor" and
// "\\host\share" on Windows, where a drive-relative "C:monitor" or "\monitor" is not.
bool is_absolute_path(const std::string& path);

// `directory` and `name` joined by the system's separator, none added when `directory`
// already ends with one (a root such as "/" or "C:\").
std::string join_path(const std::string& directory, const std::string& name);

// `directory` without the separators at its end, a root ("/", "C:\") left whole.
std::string without_trailing_separators(std::string directory);

}  // namespace platform
