// The farm file: reading it, and telling when it has changed.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "farm.h"

namespace notes_sim {

// Reads and parses the farm file. Only a regular file of at most 16 MiB is read; anything
// else (a FIFO, a device, a directory, a bigger file) is refused without waiting on it. On
// failure returns false with *error naming the file and saying why.
bool load_farm(const std::string& path, Farm* farm, std::string* error);

// What identifies a version of the farm file: a rename brings a new inode, an edit in place
// a new size or modification time.
struct FileSignature {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileSignature& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

// The signature of the file at `path` now (following symbolic links); exists is false when
// there is none.
FileSignature signature_of(const std::string& path);

}  // namespace notes_sim
