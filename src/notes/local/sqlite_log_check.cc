// The log found beside a SQLite file at its first open, checked against that file before any
// connection of ours could write it back into the file.
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "notes/local/sqlite_store.h"
#include "notes/notes_errors.h"

namespace notes_local {
namespace {

namespace fs = std::filesystem;

// SQLite's page size written big-endian in a header at `offset` (2 bytes in the file's header,
// 4 in the log's); 0 when it cannot be read. The file's 1 means 65536.
std::uint32_t page_size_at(const std::string& path, std::streamoff offset, int bytes) {
  std::ifstream in(path, std::ios::binary);
  unsigned char value[4] = {};
  if (!in.seekg(offset) || !in.read(reinterpret_cast<char*>(value), bytes)) return 0;
  std::uint32_t size = 0;
  for (int i = 0; i < bytes; ++i) size = (size << 8) | value[i];
  return bytes == 2 && size == 1 ? 65536 : size;
}

// How the file at `path` reads through a connection in `mode`: whole in our format (its
// tables, and SQLite's quick check of every page), damaged (or not ours), or not known (a
// lock, a failure to read: nothing can be told from it).
enum class Reading { kWhole, kDamaged, kNotKnown };

Reading read_through(const std::string& path, SqliteConnection::Mode mode, int busy_timeout_ms) {
  try {
    SqliteConnection connection(path, mode, busy_timeout_ms);
    sqlite_format::check_format(connection);
    auto& check = connection.statement("PRAGMA quick_check(1)");
    bool ok = check.step() && check.column_text(0) == "ok";
    check.reset();
    return ok ? Reading::kWhole : Reading::kDamaged;
  } catch (unsigned long code) {
    bool damaged = code == notes_error::kDatabaseDamaged || code == notes_error::kNotADatabase;
    return damaged ? Reading::kDamaged : Reading::kNotKnown;
  }
}

// The time now in UTC, as 20261231T012345Z, for the name of a log set aside.
std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

namespace sqlite_format {

bool set_aside_foreign_log(const std::string& path, int busy_timeout_ms) {
  const std::string log = path + "-wal";
  std::error_code error;
  auto size = fs::file_size(log, error);
  if (error || size == 0) return false;
  // The log's frames cannot tell: its header holds salts chosen when it starts, not the
  // identity of the file, and a last commit that leaves fewer pages than the file holds is
  // also the log of a restore of a smaller copy that no checkpoint has put in yet. What the
  // log does to the file can tell.
  // With its log, read as every reader reads it (a read-only connection writes nothing back):
  // whole, and the log is taken as the file's. Only a file whole without its log and damaged
  // with it has a log that is not its own.
  if (read_through(path, SqliteConnection::Mode::kReadOnly, busy_timeout_ms) != Reading::kDamaged)
    return false;
  // The file alone, its log left unread (immutable: no lock, no log).
  if (read_through(path, SqliteConnection::Mode::kUnlockedReadOnly, busy_timeout_ms) != Reading::kWhole)
    return false;  // damage of the file itself, or nothing known: the open says what it finds
  std::string aside = log + ".not-of-this-database-" + utc_stamp();
  for (int n = 2; fs::exists(aside, error); ++n)
    aside = log + ".not-of-this-database-" + utc_stamp() + "-" + std::to_string(n);
  fs::rename(log, aside, error);
  if (error) return false;  // left where it is: the open reports what it finds
  std::uint32_t file_pages = page_size_at(path, 16, 2);
  std::uint32_t log_pages = page_size_at(aside, 8, 4);
  std::string why = file_pages != log_pages && log_pages != 0
                        ? "its pages are of " + std::to_string(log_pages) + " bytes, the file's of " +
                              std::to_string(file_pages)
                        : "the file is whole without it and damaged with it";
  std::cerr << log << " is not the log of " << path << " (" << why << "): set aside as " << aside
            << ", not replayed; " << path << " is opened without it" << std::endl;
  return true;
}

}  // namespace sqlite_format
}  // namespace notes_local
