// The farm file: reading it, and telling when it has changed.
#pragma once

#include <string>

#include "farm.h"
#include "platform/files.h"

namespace notes_sim {

// Reads and parses the farm file. Only a regular file of at most 16 MiB is read; anything
// else (a FIFO, a device, a directory, a bigger file) is refused without waiting on it. On
// failure returns false with *error naming the file and saying why.
bool load_farm(const std::string& path, Farm* farm, std::string* error);

// What identifies a version of the farm file: a rename brings a new inode, an edit in place
// a new size or modification time.
struct FileSignature {
  bool exists = false;
  platform::FileVersion version;  // all zero when there is no file
  friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// The signature of the file at `path` now (following symbolic links); exists is false when
// there is none.
FileSignature signature_of(const std::string& path);

}  // namespace notes_sim
