// The copies that sentrel-admin restore keeps of a database before it puts another copy in:
// beside the database, <name>.before-restore-<UTC time>[-N].db for monitor.db (the whole file
// name when it does not end in .db). The monitor reads a new one as the mark of a restore.
#pragma once

#include <filesystem>
#include <string>

namespace kept_copy {

constexpr const char* kInfix = ".before-restore-";

// The start of every kept copy's file name for the database at `database`.
inline std::string prefix(const std::filesystem::path& database) {
  std::string stem =
      database.extension() == ".db" ? database.stem().string() : database.filename().string();
  return stem + kInfix;
}

}  // namespace kept_copy
