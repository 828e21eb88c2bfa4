#include "copies.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "admin_error.h"
#include "document_lookup.h"
#include "schema/kept_copies.h"
#include "schema/server_document.h"

namespace admin {
namespace {

namespace fs = std::filesystem;

// The name of the n-th try (from 1) at a file beside the database for the database as it is
// now: monitor.db gives monitor.before-restore-20261231T012345Z.db, then ...Z-2.db, ...
std::string before_restore_name(const fs::path& database, const std::string& stamp, int n) {
  // Appended piece by piece: GCC 12 at -O3 takes `"-" + std::to_string(n)` for an
  // overlapping copy, which it is not.
  std::string name = kept_copy::prefix(database);
  name += stamp;
  if (n > 1) {
    name += '-';
    name += std::to_string(n);
  }
  name += ".db";
  return (database.parent_path() / name).string();
}

// The time now in UTC, as 20261231T012345Z.
std::string utc_stamp() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date(day);
  hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string error_message(unsigned long code) {
  char text[512];
  error_text(code, text, sizeof text, kReserved);
  return text;
}

// Writes the database as it is to a new file beside it and returns that file's path. A
// database that the online copy cannot read (damage is what a restore often mends) is kept
// as its file's bytes. Throws AdminError when neither can be written.
// Where a kept copy is written before it takes its name: a hidden name beside it, which the
// monitor never takes for the mark of a restore. A copy cut short (a kill) stays there, and
// the next restore of the database removes it.
fs::path partial_name(const fs::path& kept) {
  std::string name = ".";
  name += kept.filename().string();
  name += ".partial";
  return kept.parent_path() / name;
}

// Removes what kept copies cut short left beside the database: their partial files and the
// journal or log of each.
void remove_partial_copies(const fs::path& database) {
  std::string start = ".";
  start += kept_copy::prefix(database);
  std::error_code error;
  fs::path directory = database.parent_path().empty() ? fs::path(".") : database.parent_path();
  std::vector<fs::path> partial;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(start) && name.find(".partial") != std::string::npos)
      partial.push_back(it->path());
  }
  for (const fs::path& file : partial) fs::remove(file, error);
}

std::string keep_database(LNDatabase& database) {
  // A file's absolute path; for a database kept in PostgreSQL its name, whose kept copy is a
  // file of that name's place in the data directory.
  fs::path path = data_file_path(database_path(database));
  remove_partial_copies(path);
  std::string stamp = utc_stamp();
  for (int n = 1;; ++n) {
    std::string kept = before_restore_name(path, stamp, n);
    std::error_code error;
    if (fs::exists(kept, error)) continue;
    // Written whole under a name of its own, then named: a kill meanwhile never leaves a
    // kept copy that is not the database as it was.
    std::string partial = partial_name(kept).string();
    fs::remove(partial, error);
    bool written = false;
    try {
      backup_database(database, partial);
      written = true;
    } catch (unsigned long code) {
      if (code != notes_error::kDatabaseDamaged && code != notes_error::kNotADatabase)
        throw AdminError("the database as it is cannot be kept in " + kept + " (" +
                         error_message(code) + "); nothing was restored");
    }
    if (!written && !fs::copy_file(path, partial, fs::copy_options::none, error)) {
      std::string why = error.message();
      fs::remove(partial, error);  // a partial copy of ours
      throw AdminError("the database as it is cannot be kept in " + kept + " (" + why +
                       "); nothing was restored");
    }
    fs::rename(partial, kept, error);
    if (error) {
      std::string why = error.message();
      fs::remove(partial, error);
      throw AdminError("the database as it is cannot be kept in " + kept + " (" + why +
                       "); nothing was restored");
    }
    return kept;
  }
}

// The alert memory of one server document, as the monitor wrote it: its "server" and the
// items of what it remembers of the server's problems, each kind and values as text (absent
// items are not there).
struct AlertMemory {
  std::string server;
  std::map<std::string, std::pair<ItemKind, std::vector<std::string>>> items;
  std::map<std::string, ItemValues> values;  // the same items as stored
  bool operator==(const AlertMemory& other) const {
    return server == other.server && items == other.items;
  }
};

constexpr const char* kMemoryItems[] = {item::kCheckedCycles, item::kFailedChecks,
                                        item::kServerAlertCycle, item::kStatAlertNames,
                                        item::kStatAlertCycles};

AlertMemory alert_memory(LNDocument& document) {
  AlertMemory memory;
  std::vector<std::string> server = text_values(document, item::kServer);
  if (!server.empty()) memory.server = server[0];
  for (const char* name : kMemoryItems)
    if (item_exists(document, name)) {
      memory.values[name] = item_values(document, name);
      memory.items[name] = {memory.values[name].kind, text_values(document, name)};
    }
  return memory;
}

// The alert memory of every server document of the database, by note id.
std::map<std::int64_t, AlertMemory> alert_memories(LNDatabase& database) {
  std::map<std::int64_t, AlertMemory> memories;
  try {
    for (auto& document : server_documents(database))
      memories[note_id(document)] = alert_memory(document);
  } catch (unsigned long code) {
    if (code != notes_error::kViewNotFound) throw;
  }
  return memories;
}

// Puts the alert memory of the database as it was (`live`, read before the restore) back into each restored document of the same note id and
// server whose memory is still the copy's (`copy`): the copy's moment is not the monitor's,
// and its memory would page an outage going on again, or announce the end of one that ended.
// A document whose memory changed since the restore went in (a running monitor checked it)
// is left as it is. Returns how many documents took the memory back.
std::size_t carry_alert_memory(LNDatabase& database,
                               const std::map<std::int64_t, AlertMemory>& live,
                               const std::map<std::int64_t, AlertMemory>& copy) {
  std::size_t carried = 0;
  WriteTransaction transaction(database);
  for (auto& document : server_documents(database)) {
    std::int64_t id = note_id(document);
    auto was = live.find(id);
    auto copied = copy.find(id);
    if (was == live.end() || copied == copy.end()) continue;
    AlertMemory now = alert_memory(document);
    if (now != copied->second || now.server != was->second.server || now == was->second) continue;
    for (const char* name : kMemoryItems) {
      auto value = was->second.values.find(name);
      if (value != was->second.values.end()) {
        set_item_values(document, name, value->second);
      } else if (item_exists(document, name)) {
        drop_item(document, name);
      }
    }
    store_document(document, kNoOptions);
    ++carried;
  }
  transaction.commit();
  return carried;
}

}  // namespace

Restored restore(LNDatabase& database, const std::string& file, EmptyCopy empty) {
  // The agents of the database, when they can be read: a damaged file is what a restore
  // mends, so it must not stand in the restore's way.
  std::optional<std::size_t> live_agents;
  try {
    live_agents = list_agents(database).size();
  } catch (unsigned long) {
  }
  // What the copy holds, read before it goes in. A copy that cannot be read this way is left
  // to restore_database, whose check says what is wrong with it.
  bool counted = false;
  std::size_t documents = 0, agents = 0;
  std::map<std::int64_t, AlertMemory> copy_memories;
  try {
    LNDatabase copy;
    find_database(file, "", copy);
    open_database_read_only(copy);
    agents = list_agents(copy).size();
    copy_memories = alert_memories(copy);
    documents = copy_memories.size();
    close_database(copy);
    counted = true;
  } catch (unsigned long) {
  }
  if (counted && documents == 0 && empty == EmptyCopy::kRefuse)
    throw AdminError("the copy " + file + " holds no documents in " + kServersView +
                     ": the monitor would check no server; nothing was restored (--force "
                     "restores it all the same)");
  // The alert memory of the database as it is, read as late as can be before the restore;
  // what a running monitor writes after this read, it keeps itself (it holds its memory for
  // as long as it runs).
  std::map<std::int64_t, AlertMemory> live_memories;
  try {
    live_memories = alert_memories(database);
  } catch (unsigned long) {
    live_memories.clear();  // a damaged database: the copy's memory goes in as it is
  }
  Restored restored;
  restored.kept = keep_database(database);
  try {
    restore_database(database, file);
  } catch (...) {
    std::error_code error;
    fs::remove(restored.kept, error);  // nothing was replaced: nothing to keep
    throw;
  }
  std::vector<std::string>& warnings = restored.warnings;
  if (!live_memories.empty()) {
    try {
      restored.memory_kept =
          carry_alert_memory(database, live_memories, copy_memories);
    } catch (unsigned long code) {
      warnings.push_back("the alert memory of the database as it was could not be put back (" +
                         error_message(code) +
                         "): the copy's is in place, and a monitor started now pages by it");
    }
  }
  if (!counted) return restored;
  if (documents == 0)
    warnings.push_back("the copy " + file + " holds no documents in " + kServersView +
                       ": the monitor now checks no server");
  if (live_agents && agents < *live_agents)
    warnings.push_back("the copy " + file + " holds " + std::to_string(agents) +
                       (agents == 1 ? " agent" : " agents") + " and the database held " +
                       std::to_string(*live_agents) +
                       ": the others are gone (agents lists those left)");
  return restored;
}

void backup(LNDatabase& database, const std::string& file) {
  std::filesystem::path directory = std::filesystem::path(data_file_path(file)).parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error))
    throw AdminError(
        "the directory " + directory.string() + " of the copy " +
        (std::filesystem::exists(directory, error) ? "is not a directory" : "does not exist") +
        "; nothing was written");
  backup_database(database, file);
}

}  // namespace admin
