#include "monitor/file_change.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "notes/notes_admin.h"
#include "platform/printable.h"
#include "schema/kept_copies.h"

namespace {

namespace fs = std::filesystem;

// The names of the kept copies beside the database at `path`; none when its directory cannot
// be read.
std::set<std::string> kept_copies(const fs::path& path) {
  std::set<std::string> names;
  std::string prefix = kept_copy::prefix(path);
  std::error_code error;
  fs::directory_iterator entries(path.parent_path(), error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".db")) names.insert(name);
  }
  return names;
}

}  // namespace

void report_file_change(LNDatabase& database) {
  // Of every database this process checked, the kept copies seen at its last cycle.
  static std::map<std::string, std::set<std::string>> seen_by_path;
  bool changed = database_file_changed(database);
  std::string path = database_path(database);
  std::set<std::string> now = kept_copies(path);
  auto seen = seen_by_path.find(path);
  std::string newest;
  if (seen != seen_by_path.end())
    for (const std::string& name : now)
      if (!seen->second.count(name)) newest = name;  // the last new one in name order
  seen_by_path[path] = std::move(now);
  if (!newest.empty()) {
    std::string kept = (fs::path(path).parent_path() / newest).string();
    std::cerr << "database restored between cycles: sentrel-admin restore put a copy into "
              << platform::printable(path) << " (the database as it was is kept in "
              << platform::printable(kept) << "); checking the restored contents" << std::endl;
  } else if (changed) {
    std::cerr << "database file changed between cycles: " << platform::printable(path)
              << " is another file or an earlier copy than at the last cycle; checking the "
                 "file that is there now"
              << std::endl;
  }
}
