// The history of a database (notes_history.h) in the store's tables (sqlite_format.cc):
// recording, the hourly rollups, the pruning, the reading, and the compact encoding of
// results and rollups.
//
// The encoding. Results and statistics are packed into blobs of unsigned LEB128 numbers
// ("varints"). A value is one varint: an even number 2z for a whole number whose zigzag code is
// z (so small values take a byte or two), or 1 followed by the 8 bytes of a double. A status
// is n + 1 for the decimal text of a whole number n below a million, written without leading
// zeros (the monitor's "0", "1", "66", "99"), or 0 followed by the text's length and bytes.
// - the statistics of a check not rolled up yet: count, then (name's length, name, value) for
//   each;
// - the results of one server's hour: for each, the milliseconds since the hour began, the
//   status, the response time + 1 (0: not answered), then its statistics: count, then
//   (statistic id, value) for each;
// - the statistics of an hour's rollup: count, then (id, checks, least, mean, greatest).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "notes/local/database_internal.h"
#include "notes/local/session.h"
#include "notes/local/store.h"
#include "notes/notes_history.h"

namespace notes_local {
namespace {

// Turns the checks, changes of state and holds of monitored servers into tables that shrink with
// age, and reads them back. The record functions only queue in the DatabaseState;
// write_pending_history later puts the queue into history_recent and history_events inside the
// caller's transaction, and pending_history_written must follow it to empty the queue.
// keep_history then moves ended hours through roll_up_batch and put_hour into history_raw (packed
// results) and history_hourly (figures), and prune_batch deletes what is past its tier. The latest
// known state of each server is cached in three maps, for the running store, the open write
// transaction and what is committed, so that a failed write can be forgotten. HistoryReader joins
// packed and recent rows by time.
constexpr std::int64_t kHourMs = 3600000;
// Recorded checks that wait for a store at most: a database that cannot be written for long
// loses its oldest rather than the monitor's memory.
constexpr std::size_t kMostPending = 200000;
// Servers whose ended hours one rollup transaction takes; rows one pruning transaction
// removes. Each transaction stays within some tens of milliseconds at 10,000 servers.
constexpr int kRollupServers = 50;
// The limit holds for each of the three deletes of prune_batch by itself, so one transaction
// removes up to 6000 rows.
constexpr int kPruneRows = 2000;

// Rounds down for times before 1970 too, so that a time less its hour's start is within 0 to
// 3599999, the range pack_hour and unpack_hour rely on.
std::int64_t hour_of(std::int64_t ms) {
  // Plain division rounds towards zero and would put -1 ms into hour 0. Here -1 gives -((1 +
  // 3599999) / 3600000) = -1, and -3600000, the very start of that hour, gives -1 as well.
  return ms >= 0 ? ms / kHourMs : -((-ms + kHourMs - 1) / kHourMs);
}

// ---- Encoding --------------------------------------------------------------------------

void put_varint(std::string& out, std::uint64_t value) {
  // The lowest seven bits go first, and the high bit of a byte says that more follow: 300 becomes
  // the bytes 0xAC 0x02. A value below 128, zero included, skips the loop and takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Takes the number off the front of `in`, so calls in a row read the fields in the order they were
// put. On false `*value` is untouched, but `in` may have lost some bytes: the caller has to give
// up the whole blob.
bool get_varint(std::string_view& in, std::uint64_t* value) {
  std::uint64_t result = 0;
  // Shifts 0, 7, ... 63 make ten bytes at most, enough for 64 bits, and keep the shift below the
  // width of the type.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  // The tenth byte still announced another one, which put_varint does not write for a 64-bit
  // number.
  return false;
}

// Picks the shorter form for whole numbers and the exact eight bytes for the rest, among them
// fractions, infinities and NaN. Negative zero counts as whole and comes back as plain zero.
void put_value(std::string& out, double value) {
  // Below 4.0e15 every whole number is exact in a double, the cast to an integer is defined, and
  // the code still fits in 64 bits after its two shifts to the left. The finite test comes first,
  // since an infinity equals its own trunc.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 4.0e15) {
    auto whole = static_cast<std::int64_t>(value);
    // Zigzag folds the sign into the lowest bit, so that small negative numbers stay short: 5
    // gives 10, and -3 gives -6 ^ -1 = 5. The shift by 63 yields 0 or all ones.
    std::uint64_t zigzag =
        (static_cast<std::uint64_t>(whole) << 1) ^ static_cast<std::uint64_t>(whole >> 63);
    // The second shift leaves the lowest bit 0, the mark of a whole number: 5 is stored as 20 and
    // -3 as 10. One byte holds the values from -32 to 31.
    put_varint(out, zigzag << 1);
    return;
  }
  put_varint(out, 1);
  char bytes[8];
  // The bytes stay in the machine's own order, and get_value copies them back the same way. memcpy
  // also avoids reading the double through a pointer of another type.
  std::memcpy(bytes, &value, 8);
  out.append(bytes, 8);
}

// Undoes put_value; false means that the blob is cut short or holds a code put_value does not
// write.
bool get_value(std::string_view& in, double* value) {
  std::uint64_t code = 0;
  if (!get_varint(in, &code)) return false;
  if (code & 1) {
    // 1 is the only odd code in use, so any other one is taken as damage rather than as a number.
    if (code != 1 || in.size() < 8) return false;
    std::memcpy(value, in.data(), 8);
    in.remove_prefix(8);
    return true;
  }
  std::uint64_t zigzag = code >> 1;
  // The bracket on the right is 0 for an even zigzag code and all ones for an odd one: 5 gives 2 ^
  // all ones = -3, and 10 gives 5 ^ 0 = 5.
  auto whole = static_cast<std::int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
  *value = static_cast<double>(whole);
  return true;
}

// Statuses that are short plain numbers shrink to a varint; all others, the empty one included,
// are kept byte for byte.
void put_status(std::string& out, const std::string& status) {
  // get_status rebuilds the text with to_string, so only texts that survive this round trip may
  // pass as numbers: "007" would come back as "7" and is therefore stored as text. Six digits at
  // most also keep stoull from overflowing.
  bool number = !status.empty() && status.size() <= 6 && (status == "0" || status[0] != '0');
  for (char c : status) number = number && c >= '0' && c <= '9';
  if (number) {
    // The 1 added keeps the code 0 free as the mark of a text: "0" is stored as 1 and "66" as 67.
    put_varint(out, std::stoull(status) + 1);
    return;
  }
  put_varint(out, 0);
  put_varint(out, status.size());
  out += status;
}

// Undoes put_status. The code alone tells the two forms apart, so nothing but this function needs
// to know which one was chosen.
bool get_status(std::string_view& in, std::string* status) {
  std::uint64_t code = 0;
  if (!get_varint(in, &code)) return false;
  if (code != 0) {
    *status = std::to_string(code - 1);
    return true;
  }
  std::uint64_t size = 0;
  // The length is compared with what is left before any text is copied, so a damaged length
  // neither reads past the blob nor asks for a huge string.
  if (!get_varint(in, &size) || size > in.size()) return false;
  status->assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

// A result as the tables hold it: statistics by id (packed hours), or by name (a check not
// rolled up yet: its store then needs no look-up of ids).
struct Result {
  // Milliseconds since the epoch, not since the hour began; pack_hour and unpack_hour convert
  // between the two.
  std::int64_t at_ms = 0;
  std::string status;
  // Empty when the server did not answer, which differs from an answer within 0 ms.
  std::optional<std::uint32_t> response_ms;
  std::vector<std::pair<std::int64_t, double>> values;
  // read_recent fills this one and StatisticIds::resolve moves it into `values`. pack_hour and
  // figures_of look at `values` only, so unresolved names would be missing from their output.
  std::vector<HistoryValue> named;
};

// Writes its own count in front, since the results of an hour follow one another in one blob
// without any separator.
void put_values(std::string& out, const std::vector<std::pair<std::int64_t, double>>& values) {
  put_varint(out, values.size());
  for (const auto& [id, value] : values) {
    put_varint(out, static_cast<std::uint64_t>(id));
    put_value(out, value);
  }
}

// Appends to `*values` and leaves `in` at the byte after the last value, where the next result of
// the hour begins.
bool get_values(std::string_view& in, std::vector<std::pair<std::int64_t, double>>* values) {
  std::uint64_t count = 0;
  // Each entry takes at least two bytes, so a count above the bytes left can only be damage;
  // refusing it here keeps the loop short on a broken blob.
  if (!get_varint(in, &count) || count > in.size()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    double value = 0;
    if (!get_varint(in, &id) || !get_value(in, &value)) return false;
    values->emplace_back(static_cast<std::int64_t>(id), value);
  }
  return true;
}

// The names are spelled out in each row of history_recent; that costs space for the short time
// until the rollup, where ids take their place.
void put_named(std::string& out, const std::vector<HistoryValue>& values) {
  put_varint(out, values.size());
  for (const HistoryValue& value : values) {
    put_varint(out, value.name.size());
    out += value.name;
    put_value(out, value.value);
  }
}

// Reads a whole blob of history_recent, unlike get_values, which reads one part of a longer one.
bool get_named(std::string_view& in, std::vector<HistoryValue>* values) {
  std::uint64_t count = 0;
  if (!get_varint(in, &count) || count > in.size()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t size = 0;
    HistoryValue value;
    if (!get_varint(in, &size) || size > in.size()) return false;
    value.name.assign(in.substr(0, size));
    in.remove_prefix(size);
    if (!get_value(in, &value.value)) return false;
    values->push_back(std::move(value));
  }
  // Bytes left over after the announced number of values mean damage too.
  return in.empty();
}

// Every result must lie within `hour`: a time outside it would give an offset that unpack_hour
// refuses, and the whole hour would then count as damaged. An empty list gives an empty blob,
// which unpacks to no results.
std::string pack_hour(const std::vector<Result>& results, std::int64_t hour) {
  std::string out;
  for (const Result& result : results) {
    put_varint(out, static_cast<std::uint64_t>(result.at_ms - hour * kHourMs));
    put_status(out, result.status);
    // The sum is made in 64 bits, so the largest response time, 4294967295, becomes 4294967296
    // instead of wrapping to 0, the mark of no answer.
    put_varint(out, result.response_ms ? std::uint64_t{*result.response_ms} + 1 : 0);
    put_values(out, result.values);
  }
  return out;
}

// Reads results until the blob is used up, as no count is stored. On false `*results` may already
// hold those before the damage, so callers must not use it.
bool unpack_hour(std::string_view in, std::int64_t hour, std::vector<Result>* results) {
  while (!in.empty()) {
    Result result;
    std::uint64_t offset = 0, response = 0;
    // The offset has to stay within the hour, and the response code can be at most 2^32, the
    // largest 32-bit time plus one. Without that bound the cast below would quietly cut off the
    // upper bits.
    if (!get_varint(in, &offset) || offset >= static_cast<std::uint64_t>(kHourMs) ||
        !get_status(in, &result.status) || !get_varint(in, &response) ||
        response > 0x100000000ULL || !get_values(in, &result.values))
      return false;
    result.at_ms = hour * kHourMs + static_cast<std::int64_t>(offset);
    if (response != 0) result.response_ms = static_cast<std::uint32_t>(response - 1);
    results->push_back(std::move(result));
  }
  return true;
}

// Does not return, so callers reset the statement they are reading before they call it.
[[noreturn]] void damaged(Connection& connection, const char* table, std::int64_t note_id) {
  fail(notes_error::kDatabaseDamaged,
       connection.path() + ": history (" + table + ") of " + note_text(note_id));
}

// ---- Rollups ---------------------------------------------------------------------------

struct Spread {
  // Running figures of one series of numbers. `least` and `greatest` mean something only once
  // `count` is above 0.
  std::int64_t count = 0;
  double least = 0, sum = 0, greatest = 0;
  // The first value sets both ends, as the starting zeros are not measurements: with 40 as the
  // first value the least is 40, not 0.
  void add(double value) {
    least = count == 0 ? value : std::min(least, value);
    greatest = count == 0 ? value : std::max(greatest, value);
    sum += value;
    ++count;
  }
};

// `covered_ms` is the time for which some result holds, `up_ms` the part of it held by answered
// checks, so their ratio is the availability. `up_ms` cannot exceed `covered_ms`.
struct Figures {
  std::int64_t checks = 0, answered = 0, covered_ms = 0, up_ms = 0;
  Spread response;
  std::map<std::int64_t, Spread> statistics;
};

// The figures of one server's hour from its results, oldest first. Each result holds until
// the next one or the hour's end, but no longer than twice the hour's mean gap between
// results: a monitor that stopped meanwhile covers no time.
Figures figures_of(const std::vector<Result>& results, std::int64_t hour) {
  // The results must all be of this hour and sorted by time: put_hour sorts them itself, and
  // HistoryReader::hours gets them sorted by its query.
  Figures figures;
  const std::int64_t end = (hour + 1) * kHourMs;
  std::int64_t cap = end - hour * kHourMs;
  // One result alone shows no gap, and the division by size - 1 would be by zero; it then holds
  // until the hour's end.
  if (results.size() >= 2) {
    std::int64_t span = results.back().at_ms - results.front().at_ms;
    // Three results at 0, 60 and 120 seconds span 120000 ms, so the cap is 2 * 120000 / 2 = 120000
    // ms. The last one then holds until second 240 and the hour covers 240000 ms, not 3600000. The
    // floor of one second keeps results in quick succession from having a cap near zero.
    cap = std::max<std::int64_t>(1000, 2 * span / static_cast<std::int64_t>(results.size() - 1));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& result = results[i];
    std::int64_t until = i + 1 < results.size() ? results[i + 1].at_ms : end;
    std::int64_t held =
        std::max<std::int64_t>(0, std::min(until, result.at_ms + cap) - result.at_ms);
    ++figures.checks;
    figures.covered_ms += held;
    if (result.response_ms) {
      ++figures.answered;
      figures.up_ms += held;
      // Unanswered checks add nothing here, so the response figures are those of the answered
      // checks alone.
      figures.response.add(*result.response_ms);
    }
    for (const auto& [id, value] : result.values) figures.statistics[id].add(value);
  }
  return figures;
}

// No values give 0 rather than a division by zero. An hour without an answer thus has 0 as its
// least, mean and greatest time; `answered` tells it from an hour of very fast answers.
double mean_of(const Spread& spread) {
  return spread.count == 0 ? 0 : spread.sum / static_cast<double>(spread.count);
}

// The map is ordered by id, so equal figures give equal bytes.
std::string pack_spreads(const std::map<std::int64_t, Spread>& statistics) {
  std::string out;
  put_varint(out, statistics.size());
  for (const auto& [id, spread] : statistics) {
    put_varint(out, static_cast<std::uint64_t>(id));
    put_varint(out, static_cast<std::uint64_t>(spread.count));
    put_value(out, spread.least);
    // The mean is stored and the sum is not, so a packed rollup cannot simply take in another
    // value; put_hour works an hour out again from all its results instead.
    put_value(out, mean_of(spread));
    put_value(out, spread.greatest);
  }
  return out;
}

// What a packed rollup gives back about one statistic: a finished mean, where Spread holds a sum.
struct IdSpread {
  std::int64_t id = 0;
  std::int64_t count = 0;
  double least = 0, mean = 0, greatest = 0;
};

// Reads exactly what pack_spreads wrote, field by field in the same order; a new field has to be
// added to both, and old blobs would then no longer read.
bool unpack_spreads(std::string_view in, std::vector<IdSpread>* spreads) {
  std::uint64_t count = 0;
  if (!get_varint(in, &count) || count > in.size()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0, checks = 0;
    IdSpread spread;
    if (!get_varint(in, &id) || !get_varint(in, &checks) || !get_value(in, &spread.least) ||
        !get_value(in, &spread.mean) || !get_value(in, &spread.greatest))
      return false;
    spread.id = static_cast<std::int64_t>(id);
    spread.count = static_cast<std::int64_t>(checks);
    spreads->push_back(spread);
  }
  return in.empty();
}

// ---- The tables --------------------------------------------------------------------------

// The history's tables came with the page records' (one format): a file of the format
// before them, opened read-only, holds neither.
bool history_kept(Store& store, Connection& connection) { return store.keeps_pages(connection); }

// The id of a statistic's name, given now when it has none.
std::int64_t statistic_id(Connection& connection, const std::string& name) {
  // Looks the name up, inserts it when it is missing and looks it up again. It may write, so it
  // has to run within a write transaction.
  Statement& find = connection.statement("SELECT stat_id FROM history_statistics WHERE name = ?");
  find.bind(1, std::string_view(name));
  std::optional<std::int64_t> id;
  if (find.step()) id = find.column_int(0);
  // Reset before the insert: the same statement is bound and stepped again below, and no read
  // should stay open on the table that is being changed.
  find.reset();
  if (id) return *id;
  // Numbered by the layer, so that a copy keeps the numbers on any engine (a store's writer
  // holds the write lock: no other one numbers at once).
  connection
      .statement(
          "INSERT INTO history_statistics(stat_id, name) "
          "VALUES((SELECT COALESCE(max(stat_id), 0) + 1 FROM history_statistics), ?)")
      .bind(1, std::string_view(name))
      .step();
  // Reads back the number that the INSERT worked out inside the database.
  find.bind(1, std::string_view(name));
  if (find.step()) id = find.column_int(0);
  find.reset();
  if (!id) fail(notes_error::kDatabaseFailure, connection.path() + ": a statistic's name not kept");
  return *id;
}

// Loads the whole table at once, so that a read of many results resolves its ids without a query
// for each.
std::unordered_map<std::int64_t, std::string> statistic_names(Connection& connection) {
  std::unordered_map<std::int64_t, std::string> names;
  Statement& all = connection.statement("SELECT stat_id, name FROM history_statistics");
  while (all.step()) names.emplace(all.column_int(0), std::string(all.column_text(1)));
  // Reset after the last row, so that the statement can be used again and holds no read open.
  all.reset();
  return names;
}

// The ids of the statistics' names, looked up once each for a batch.
class StatisticIds {
 public:
  // An id given in a transaction that is rolled back is gone with it, so each of the users makes a
  // new object within its own transaction.
  explicit StatisticIds(Connection& connection) : connection_(connection) {}
  std::int64_t operator()(const std::string& name) {
    auto found = ids_.find(name);
    // The first use of a name goes to the database and may insert it there; later ones are
    // answered from the map.
    if (found == ids_.end()) found = ids_.emplace(name, statistic_id(connection_, name)).first;
    return found->second;
  }
  // Gives the named values their ids.
  void resolve(Result& result) {
    // Adds to `values` and empties `named`, so a second call on the same result changes nothing.
    for (const HistoryValue& value : result.named)
      result.values.emplace_back((*this)(value.name), value.value);
    result.named.clear();
  }

 private:
  Connection& connection_;
  std::unordered_map<std::string, std::int64_t> ids_;
};

// Needs no statistic ids, since the values go in with their names. A second check of one server at
// the same millisecond replaces the first instead of failing.
void insert_recent(Connection& connection, std::int64_t note_id, const HistoryCheck& check) {
  std::string values;
  put_named(values, check.statistics);
  const Result result{check.at.epoch_ms(), check.status, check.response_ms, {}, {}};
  Statement& insert = connection.statement(
      "INSERT INTO history_recent(note_id, at_ms, status, response_ms, statistics) "
      "VALUES(?, ?, ?, ?, ?) ON CONFLICT(note_id, at_ms) DO UPDATE SET status = excluded.status, "
      "response_ms = excluded.response_ms, statistics = excluded.statistics");
  insert.bind(1, note_id).bind(2, result.at_ms).bind(3, std::string_view(result.status));
  if (result.response_ms)
    insert.bind(4, std::int64_t{*result.response_ms});
  else
    insert.bind_null(4);
  insert.bind_blob(5, values).step();
}

// A hold is kept in history_events as the text kHeld followed by its reason, which no
// status begins with, a millisecond after the check's own time (so that the change of state
// the check made keeps its row).
constexpr std::string_view kHeld = "held: ";

// The server's latest change of state, if any.
std::optional<std::string> latest_status(Connection& connection, std::int64_t note_id) {
  // The 6 in the query is the length of kHeld; this query and the others that test the first
  // characters have to change together with it. The cached states are not consulted here, unlike
  // in latest_state.
  Statement& latest = connection.statement(
      "SELECT status FROM history_events WHERE note_id = ? AND substr(status, 1, 6) <> ? "
      "ORDER BY at_ms DESC LIMIT 1");
  latest.bind(1, note_id).bind(2, kHeld);
  std::optional<std::string> status;
  if (latest.step()) status = std::string(latest.column_text(0));
  latest.reset();
  return status;
}

// Of two changes of state at the same millisecond the one written last stays.
constexpr const char* kInsertEvent =
    "INSERT INTO history_events(note_id, at_ms, status) VALUES(?, ?, ?) "
    "ON CONFLICT(note_id, at_ms) DO UPDATE SET status = excluded.status";

// The server's latest change of state as the store writing now has it: what it or the write
// transaction open wrote, else what is known, else read from the database (once).
DatabaseState::LatestState& latest_state(DatabaseState& state, Connection& connection,
                                         std::int64_t note_id) {
  // The maps are asked from the newest knowledge to the oldest: this store, then the open write
  // transaction, then what is committed. Any other order could bring back a state that has since
  // been overwritten.
  auto in_store = state.latest_in_store.find(note_id);
  if (in_store != state.latest_in_store.end()) return in_store->second;
  DatabaseState::LatestState latest;
  auto in_write = state.latest_in_write.find(note_id);
  auto known = state.latest_states.find(note_id);
  if (in_write != state.latest_in_write.end()) {
    latest = in_write->second;
  } else if (known != state.latest_states.end()) {
    latest = known->second;
  } else {
    Statement& row = connection.statement(
        "SELECT at_ms, status FROM history_events WHERE note_id = ? AND substr(status, 1, 6) "
        "<> ? ORDER BY at_ms DESC LIMIT 1");
    row.bind(1, note_id).bind(2, kHeld);
    // Without a row `latest` stays without a status, and that is remembered as well, so a server
    // with no events costs one query and not one for each record.
    if (row.step()) latest = {row.column_int(0), std::string(row.column_text(1))};
    row.reset();
  }
  // A copy goes into `latest_in_store`, and note_state changes only that one; a store that fails
  // leaves the other two maps as they were. The reference stays valid while more servers are
  // added, since an unordered_map does not move its elements.
  return state.latest_in_store.emplace(note_id, std::move(latest)).first->second;
}

// Forgets the notes of `unsure`: what was written of them may or may not have gone in.
void forget_notes(DatabaseState& state,
                  std::unordered_map<std::int64_t, DatabaseState::LatestState>& unsure) {
  // With the entry gone from `latest_states`, a later latest_state has to read the database, which
  // knows what really went in.
  for (const auto& entry : unsure) state.latest_states.erase(entry.first);
  unsure.clear();
}

// Writes changes only: the statuses 0, 0, 1 of a new server leave two rows, the first 0 and the 1.
void note_state(DatabaseState& state, Connection& connection, std::int64_t note_id,
                std::int64_t at_ms, const std::string& status) {
  DatabaseState::LatestState& latest = latest_state(state, connection, note_id);
  // A server without an earlier event has no status here, which equals no text, so its first state
  // is written.
  if (latest.status == status) return;
  connection.statement(kInsertEvent)
      .bind(1, note_id)
      .bind(2, at_ms)
      .bind(3, std::string_view(status))
      .step();
  // An event dated before the latest (a clock set back) leaves the latest as it is.
  if (!latest.status || at_ms >= latest.at_ms) latest = {at_ms, status};
}

// A hold of the check at `at_ms`, unless the server's latest event is the same hold: a
// long maintenance keeps one row, not one a cycle.
// `text` is kHeld and the reason.
void note_hold(Connection& connection, std::int64_t note_id, std::int64_t at_ms,
               const std::string& text) {
  // Looks at the latest event of any kind, so the same hold gets a new row once a change of state
  // has come in between.
  Statement& latest = connection.statement(
      "SELECT status FROM history_events WHERE note_id = ? ORDER BY at_ms DESC LIMIT 1");
  latest.bind(1, note_id);
  // The text is compared before the reset, as it points into the current row.
  const bool same = latest.step() && latest.column_text(0) == text;
  latest.reset();
  if (same) return;
  // Stored one millisecond late, which holds() takes off again. If that millisecond already has a
  // row, the row stays and the hold is not written.
  connection
      .statement(
          "INSERT INTO history_events(note_id, at_ms, status) VALUES(?, ?, ?) "
          "ON CONFLICT(note_id, at_ms) DO NOTHING")
      .bind(1, note_id)
      .bind(2, at_ms + 1)
      .bind(3, std::string_view(text))
      .step();
}

// `first` is the column where the time stands, with status, response time and statistics right
// after it: roll_up_batch passes 1, as its rows begin with the server, and HistoryReader passes 0.
Result read_recent(Connection& connection, Statement& row, std::int64_t note_id, int first) {
  Result result;
  result.at_ms = row.column_int(first);
  result.status = std::string(row.column_text(first + 1));
  if (!row.column_is_null(first + 2))
    result.response_ms = static_cast<std::uint32_t>(row.column_int(first + 2));
  std::string_view blob = row.column_blob(first + 3);
  if (!get_named(blob, &result.named)) {
    // The error leaves through the caller's loop, so the caller's own reset would not be reached.
    row.reset();
    damaged(connection, "history_recent", note_id);
  }
  return result;
}

// With `replace` the new figures win over a rollup already there; without it the old rollup stays
// and the new figures are dropped.
void write_hourly(Connection& connection, std::int64_t note_id, std::int64_t hour,
                  const Figures& figures, bool replace) {
  Statement& insert =
      replace ? connection.statement(
                    "INSERT INTO history_hourly VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(note_id, hour) DO UPDATE SET checks = excluded.checks, "
                    "answered = excluded.answered, covered_ms = excluded.covered_ms, "
                    "up_ms = excluded.up_ms, least_ms = excluded.least_ms, "
                    "mean_ms = excluded.mean_ms, greatest_ms = excluded.greatest_ms, "
                    "statistics = excluded.statistics")
              : connection.statement(
                    "INSERT INTO history_hourly VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(note_id, hour) DO NOTHING");
  const Spread& response = figures.response;
  // The INSERT names no columns, so the numbers follow the order of the table's columns; the
  // server and the hour are its key.
  insert.bind(1, note_id)
      .bind(2, hour)
      .bind(3, figures.checks)
      .bind(4, figures.answered)
      .bind(5, figures.covered_ms)
      .bind(6, figures.up_ms)
      .bind_double(7, response.least)
      .bind_double(8, mean_of(response))
      .bind_double(9, response.greatest)
      .bind_blob(10, pack_spreads(figures.statistics))
      .step();
}

// Puts one server's results of one ended hour into the tiers as `now_hour` keeps them: raw
// within history_raw_hours, rolled up within history_days. Results already packed for that
// hour (a result recorded late, with a clock set back) are merged by time.
void put_hour(Connection& connection, const Settings& settings, std::int64_t note_id,
              std::int64_t hour, std::vector<Result> results, std::int64_t now_hour) {
  // With history_raw_hours at 48 and now_hour 1000, hour 952 is still kept raw and 951 is not.
  // prune_batch deletes below the same bound, so nothing is packed here that it would remove at
  // once.
  const bool raw = hour >= now_hour - settings.history_raw_hours;
  const bool rolled = hour >= now_hour - std::int64_t{settings.history_days} * 24;
  // A result older than history_days is in no tier: it is dropped here, and roll_up_batch then
  // deletes its recent row.
  if (!rolled) return;
  Statement& packed =
      connection.statement("SELECT results FROM history_raw WHERE note_id = ? AND hour = ?");
  packed.bind(1, note_id).bind(2, hour);
  bool merged = false;
  if (packed.step()) {
    std::vector<Result> earlier;
    if (!unpack_hour(packed.column_blob(0), hour, &earlier)) {
      packed.reset();
      damaged(connection, "history_raw", note_id);
    }
    // The earlier results go behind the new ones; the stable sort below keeps that order among
    // equal times, and the choice between duplicates depends on it.
    for (Result& result : earlier) results.push_back(std::move(result));
    // From here on `results` is the whole hour, so its rollup may be replaced even when the hour
    // has left the raw tier.
    merged = true;
  }
  packed.reset();
  std::stable_sort(results.begin(), results.end(),
                   [](const Result& a, const Result& b) { return a.at_ms < b.at_ms; });
  // Of two results of one time the later recorded (first in the list after the sort: the
  // new ones come first) is kept.
  results.erase(std::unique(results.begin(), results.end(),
                            [](const Result& a, const Result& b) { return a.at_ms == b.at_ms; }),
                results.end());
  // This replaces the packed row as a whole, which loses nothing because the row's earlier results
  // were merged in above.
  if (raw) {
    connection
        .statement(
            "INSERT INTO history_raw VALUES(?, ?, ?) "
            "ON CONFLICT(note_id, hour) DO UPDATE SET results = excluded.results")
        .bind(1, note_id)
        .bind(2, hour)
        .bind_blob(3, pack_hour(results, hour))
        .step();
  }
  // Beyond the raw tier a late result cannot be merged: the hour's rollup, if made, stays.
  write_hourly(connection, note_id, hour, figures_of(results, hour), raw || merged);
}

// Measured on the steady clock, so setting the system's clock cannot stretch or cut a time budget.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// One rollup transaction: the results before `before_hour` of the next servers after
// `*after_note`. Returns the results rolled up; 0 when none is left.
std::int64_t roll_up_batch(Connection& connection, const Settings& settings,
                           std::int64_t before_hour, std::int64_t* after_note) {
  Transaction transaction(connection, true);
  // Ordered by server and then by time, so that a batch can stop at a border between servers and
  // each hour's results arrive oldest first.
  Statement& rows = connection.statement(
      "SELECT note_id, at_ms, status, response_ms, statistics FROM history_recent "
      "WHERE note_id > ? AND at_ms < ? ORDER BY note_id, at_ms");
  rows.bind(1, *after_note).bind(2, before_hour * kHourMs);
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Result>> hours;
  std::int64_t first = 0, last = 0, servers = 0, count = 0;
  while (rows.step()) {
    std::int64_t note_id = rows.column_int(0);
    if (note_id != last) {
      // The row just read belongs to the server after the last one taken. It is left alone, and
      // since `*after_note` becomes `last`, the next batch begins with it.
      if (servers == kRollupServers) break;
      ++servers;
      if (first == 0) first = note_id;
      last = note_id;
    }
    Result result = read_recent(connection, rows, note_id, 1);
    hours[{note_id, hour_of(result.at_ms)}].push_back(std::move(result));
    ++count;
  }
  rows.reset();
  // Leaves without a commit, as nothing was written.
  if (count == 0) return 0;
  StatisticIds ids(connection);
  for (auto& [key, results] : hours)
    for (Result& result : results) ids.resolve(result);
  for (auto& [key, results] : hours)
    put_hour(connection, settings, key.first, key.second, std::move(results), before_hour);
  // The range from `first` to `last` with the same time bound covers just the rows read above. It
  // is part of the same transaction as the packed rows, so a result is neither lost nor counted
  // twice if the rollup fails half-way.
  connection
      .statement("DELETE FROM history_recent WHERE note_id >= ? AND note_id <= ? AND at_ms < ?")
      .bind(1, first)
      .bind(2, last)
      .bind(3, before_hour * kHourMs)
      .step();
  transaction.commit();
  *after_note = last;
  return count;
}

// One pruning transaction of each tier; returns the rows removed.
std::int64_t prune_batch(Connection& connection, const Settings& settings, std::int64_t now_hour) {
  // Each tier gives up a limited number of rows and the caller repeats until nothing is left.
  // Among the events, holds older than the latest change of state go as well; a server that has
  // only holds keeps them, because max() over no rows is null and the comparison then matches
  // nothing.
  Transaction transaction(connection, true);
  std::int64_t removed = 0;
  connection
      .statement(
          "DELETE FROM history_raw WHERE (note_id, hour) IN (SELECT note_id, hour FROM "
          "history_raw WHERE hour < ? LIMIT ?)")
      .bind(1, now_hour - settings.history_raw_hours)
      .bind(2, std::int64_t{kPruneRows})
      .step();
  // Read right after its own delete, as the next statement sets the count anew.
  removed += connection.changes();
  // One bound for the rollups, in hours, and for the events, where it is multiplied into
  // milliseconds.
  const std::int64_t days_hour = now_hour - std::int64_t{settings.history_days} * 24;
  connection
      .statement(
          "DELETE FROM history_hourly WHERE (note_id, hour) IN (SELECT note_id, hour FROM "
          "history_hourly WHERE hour < ? LIMIT ?)")
      .bind(1, days_hour)
      .bind(2, std::int64_t{kPruneRows})
      .step();
  removed += connection.changes();
  // A server's latest change of state stays, however old: it is the state it is in.
  connection
      .statement(
          "DELETE FROM history_events WHERE (note_id, at_ms) IN (SELECT note_id, at_ms FROM "
          "history_events AS e WHERE at_ms < ? AND at_ms < (SELECT max(at_ms) FROM "
          "history_events WHERE note_id = e.note_id AND substr(status, 1, 6) <> ?) LIMIT ?)")
      .bind(1, days_hour * kHourMs)
      .bind(2, notes_local::kHeld)
      .bind(3, std::int64_t{kPruneRows})
      .step();
  removed += connection.changes();
  transaction.commit();
  // 0 means that no tier had anything left to remove, which keep_history takes as the end of the
  // pruning.
  return removed;
}

// Keeps the queue in the order of recording, which note_state needs to see the changes of state
// one after another. At the limit the oldest record makes room for the new one.
void push_pending(DatabaseState& state, DatabaseState::PendingHistory pending) {
  if (state.history_pending.size() >= kMostPending)
    state.history_pending.erase(state.history_pending.begin());
  state.history_pending.push_back(std::move(pending));
}

// Takes results of both forms: named values from history_recent are copied as they are, and values
// by id get their names from `names`.
HistoryCheck check_of(const Result& result, std::int64_t note_id,
                      const std::unordered_map<std::int64_t, std::string>& names) {
  HistoryCheck check{note_id, LNDatetime(result.at_ms), result.status, result.response_ms,
                     result.named};
  for (const auto& [id, value] : result.values) {
    // An id without a name is shown as its number, such as #7, rather than dropping the value.
    auto name = names.find(id);
    check.statistics.push_back(
        {name == names.end() ? "#" + std::to_string(id) : name->second, value});
  }
  return check;
}

// `names` must belong to the ids in `figures`: HistoryReader::hours passes numbers of its own
// making, not those of history_statistics.
HistoryHour hour_of_figures(std::int64_t hour, const Figures& figures,
                            const std::unordered_map<std::int64_t, std::string>& names) {
  HistoryHour out;
  out.start = LNDatetime(hour * kHourMs);
  out.checks = figures.checks;
  out.answered = figures.answered;
  out.covered_ms = figures.covered_ms;
  out.up_ms = figures.up_ms;
  out.least_ms = figures.response.least;
  out.mean_ms = mean_of(figures.response);
  out.greatest_ms = figures.response.greatest;
  for (const auto& [id, spread] : figures.statistics) {
    auto name = names.find(id);
    out.statistics.push_back({name == names.end() ? "#" + std::to_string(id) : name->second,
                              spread.count, spread.least, mean_of(spread), spread.greatest});
  }
  return out;
}

// Ends the reads of a reader on every way out.
class Reads {
 public:
  // Held for the whole of a reader's call, so the names and the blobs that refer to them are read
  // between the same begin and end.
  explicit Reads(Connection& connection) : connection_(connection) { connection_.begin_reads(); }
  ~Reads() { connection_.end_reads(); }
  // A copy would end the same reads a second time.
  Reads(const Reads&) = delete;
  Reads& operator=(const Reads&) = delete;

 private:
  Connection& connection_;
};

}  // namespace

// Runs inside the caller's write transaction and leaves `history_pending` as it is, so a failed
// store can write the same records again. Once they are in, the caller calls
// pending_history_written.
void write_pending_history(DatabaseState& state, Connection& connection) {
  // Left by a store that failed.
  forget_notes(state, state.latest_in_store);
  if (state.history_pending.empty() || !history_kept(*state.store, connection)) return;
  // With the write lock held: another connection's commit since the latest store (a restore)
  // may have changed the history.
  std::int64_t version = connection.changed_elsewhere();
  // Versions are compared only when both come from the connection with the same serial; a
  // difference then means that the cached states may no longer match the database.
  if (state.latest_serial == connection.serial() && state.latest_version != version)
    forget_latest_states(state);
  state.latest_serial = connection.serial();
  state.latest_version = version;
  for (const DatabaseState::PendingHistory& pending : state.history_pending) {
    const HistoryCheck& check = pending.check;
    // A full check goes two ways: its result into history_recent, and its status through
    // note_state, which writes an event only on a change.
    if (pending.result) insert_recent(connection, check.note_id, check);
    // Only records without a result can be holds, so a check whose own status happens to begin
    // with kHeld is still treated as a state.
    if (!pending.result && check.status.compare(0, kHeld.size(), kHeld) == 0)
      note_hold(connection, check.note_id, check.at.epoch_ms(), check.status);
    else
      note_state(state, connection, check.note_id, check.at.epoch_ms(), check.status);
  }
}

// Called after the pending records have been written. Within an open write transaction they are
// not final yet, so states and records are set aside for history_write_ended; otherwise they count
// as committed at once.
void pending_history_written(DatabaseState& state) {
  auto& to = state.write ? state.latest_in_write : state.latest_states;
  for (auto& [note_id, latest] : state.latest_in_store) to[note_id] = std::move(latest);
  state.latest_in_store.clear();
  if (state.write) {
    // Kept in full, so that a rollback can queue them again.
    for (auto& pending : state.history_pending)
      state.history_in_write.push_back(std::move(pending));
  }
  state.history_pending.clear();
}

// Clears knowledge only, not records: what is pending stays queued, and the next latest_state
// reads from the database.
void forget_latest_states(DatabaseState& state) {
  state.latest_states.clear();
  state.latest_in_store.clear();
  state.latest_in_write.clear();
}

// Settles what pending_history_written set aside during a write transaction: a commit makes the
// states known, a rollback forgets them and queues the records again.
void history_write_ended(DatabaseState& state, bool committed) {
  if (committed) {
    for (auto& [note_id, latest] : state.latest_in_write)
      state.latest_states[note_id] = std::move(latest);
    state.latest_in_write.clear();
  } else {
    forget_notes(state, state.latest_in_write);
  }
  forget_notes(state, state.latest_in_store);
  std::vector<DatabaseState::PendingHistory> written = std::move(state.history_in_write);
  state.history_in_write.clear();
  // After a commit the records in `written` are in the database and are dropped here.
  if (committed || written.empty()) return;
  // The records of the transaction are older than those queued since, so they go in front and the
  // order of recording holds.
  for (auto& pending : state.history_pending) written.push_back(std::move(pending));
  // 150000 records written and 60000 queued since make 210000, so the first 10000, the oldest, are
  // dropped.
  if (written.size() > kMostPending)
    written.erase(written.begin(), written.end() - static_cast<std::ptrdiff_t>(kMostPending));
  state.history_pending = std::move(written);
}

}  // namespace notes_local

using notes_local::object;

bool history_recording() { return notes_local::active_session().settings.history; }

HistoryTiers history_tiers() {
  const auto& settings = notes_local::active_session().settings;
  return {settings.history_raw_hours, settings.history_days};
}

// Only queues the check; no database work happens here, and the queue is lost if the process ends
// before a store or keep_history writes it. `true` marks a record with a result.
void record_check(LNDatabase& database, HistoryCheck check) {
  if (!history_recording()) return;
  notes_local::push_pending(object(database), {std::move(check), true});
}

// Records a state without a check behind it: `false` keeps it out of history_recent, so it counts
// in no hour's figures.
void record_state(LNDatabase& database, std::int64_t note_id, LNDatetime at,
                  const std::string& status) {
  if (!history_recording()) return;
  notes_local::push_pending(object(database), {HistoryCheck{note_id, at, status, {}, {}}, false});
}

// The prefix is all that tells a hold from a state later on, in write_pending_history as well as
// in the queries.
void record_hold(LNDatabase& database, std::int64_t note_id, LNDatetime at,
                 const std::string& reason) {
  if (!history_recording()) return;
  std::string text(notes_local::kHeld);
  text += reason;
  notes_local::push_pending(object(database),
                            {HistoryCheck{note_id, at, std::move(text), {}, {}}, false});
}

// Works in the order write, roll up, prune, each step in short transactions, and stops between two
// of them once the budget is spent. The caller repeats it until `finished` is true.
HistoryUpkeep keep_history(LNDatabase& database, LNDatetime now, int budget_ms) {
  using notes_local::Connection;
  auto& state = object(database);
  const auto& settings = notes_local::active_session().settings;
  Connection& connection = notes_local::writable_connection_of(state);
  HistoryUpkeep upkeep;
  if (!notes_local::history_kept(*state.store, connection)) {
    // There are no tables to keep up, so there is nothing to call again for.
    upkeep.finished = true;
    return upkeep;
  }
  const auto start = std::chrono::steady_clock::now();
  // Each piece of work is timed by itself; `longest_ms` is thus the longest stretch of one
  // transaction, not the total.
  auto timed = [&](auto&& work) {
    const auto begun = std::chrono::steady_clock::now();
    auto done = work();
    upkeep.longest_ms = std::max(upkeep.longest_ms, notes_local::elapsed_ms(begun));
    return done;
  };
  // The pending records are written whatever the budget is, even 0.
  if (!state.history_pending.empty()) {
    timed([&] {
      notes_local::Transaction transaction(connection, true);
      notes_local::check_same_file(state);
      notes_local::write_pending_history(state, connection);
      transaction.commit();
      // Only there because `timed` hands on a result.
      return 0;
    });
    // Counted before pending_history_written empties the queue.
    upkeep.written = static_cast<std::int64_t>(state.history_pending.size());
    // Known only from the stores of documents, whose times tell an earlier copy put back in
    // the database's place (the next open): written here, these servers are read again.
    notes_local::forget_notes(state, state.latest_in_store);
    notes_local::pending_history_written(state);
  }
  const std::int64_t now_hour = notes_local::hour_of(now.epoch_ms());
  // Once an hour's rollup is complete, later calls within the same hour go straight to the
  // pruning. Results that arrive late for an ended hour then wait until the next hour begins.
  bool rolled = state.history_rolled_before >= now_hour;
  std::int64_t after_note = 0;
  // The budget is looked at between batches, so a call may run over it by the length of one batch.
  while (!rolled && notes_local::elapsed_ms(start) < budget_ms) {
    std::int64_t count = timed(
        [&] { return notes_local::roll_up_batch(connection, settings, now_hour, &after_note); });
    upkeep.rolled_up += count;
    if (count == 0) {
      rolled = true;
      // Set only when a batch found nothing left; a call stopped by its budget leaves it unset,
      // and the next call goes on with the rows that remain.
      state.history_rolled_before = now_hour;
    }
  }
  bool pruned = false;
  // Pruning waits until the rollup is complete.
  while (rolled && !pruned && notes_local::elapsed_ms(start) < budget_ms) {
    std::int64_t count =
        timed([&] { return notes_local::prune_batch(connection, settings, now_hour); });
    upkeep.pruned += count;
    pruned = count == 0;
  }
  upkeep.finished = rolled && pruned;
  return upkeep;
}

// Puts many past checks straight into the tiers that fit their age, in one transaction: either all
// of them go in or none.
void fill_history(LNDatabase& database, const std::vector<HistoryCheck>& checks, LNDatetime now) {
  auto& state = object(database);
  const auto& settings = notes_local::active_session().settings;
  notes_local::Connection& connection = notes_local::writable_connection_of(state);
  if (!notes_local::history_kept(*state.store, connection))
    notes_local::fail(notes_error::kBadArgument, state.path + " keeps no history (its format)");
  notes_local::Transaction transaction(connection, true);
  notes_local::check_same_file(state);
  notes_local::forget_latest_states(state);  // the events written here are read back after
  const std::int64_t now_hour = notes_local::hour_of(now.epoch_ms());
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<notes_local::Result>> hours;
  std::map<std::int64_t, std::vector<const HistoryCheck*>> by_note;
  notes_local::StatisticIds ids(connection);
  for (const HistoryCheck& check : checks) {
    std::int64_t hour = notes_local::hour_of(check.at.epoch_ms());
    // The current hour and anything later has not ended, so it goes into history_recent and is
    // rolled up in its turn; ended hours are packed here directly.
    if (hour >= now_hour) {
      notes_local::insert_recent(connection, check.note_id, check);
    } else {
      notes_local::Result result{check.at.epoch_ms(), check.status, check.response_ms, {}, {}};
      for (const HistoryValue& value : check.statistics)
        result.values.emplace_back(ids(value.name), value.value);
      hours[{check.note_id, hour}].push_back(std::move(result));
    }
    // Taken for every check, also for one too old for put_hour to keep, so its change of state is
    // still recorded. The pointers refer into `checks`, which does not change meanwhile.
    by_note[check.note_id].push_back(&check);
  }
  for (auto& [key, results] : hours)
    notes_local::put_hour(connection, settings, key.first, key.second, std::move(results),
                          now_hour);
  for (auto& [note_id, list] : by_note) {
    // The checks may come in any order, but a change of state can only be told from its neighbour
    // in time; the stable sort keeps the given order among equal times.
    std::stable_sort(list.begin(), list.end(), [](const HistoryCheck* a, const HistoryCheck* b) {
      return a->at.epoch_ms() < b->at.epoch_ms();
    });
    std::optional<std::string> latest = notes_local::latest_status(connection, note_id);
    for (const HistoryCheck* check : list) {
      // With 0 as the latest status, the checks 0, 0, 1, 1 write one event, the first 1.
      if (latest == check->status) continue;
      connection.statement(notes_local::kInsertEvent)
          .bind(1, note_id)
          .bind(2, check->at.epoch_ms())
          .bind(3, std::string_view(check->status))
          .step();
      latest = check->status;
    }
  }
  transaction.commit();
}

// Each initializer uses the one before it: the store opens the connection, and the connection
// shows whether the file keeps a history. If it does not, all reads return nothing.
HistoryReader::HistoryReader(const std::string& path)
    : store_(notes_local::store_named(path)),
      connection_(store_->open(notes_local::Store::Mode::kReader, {})),
      kept_(notes_local::history_kept(*store_, *connection_)) {}

HistoryReader::~HistoryReader() = default;

// Covers `from` up to but not including `to`, oldest first; an empty or reversed range gives
// nothing.
std::vector<HistoryCheck> HistoryReader::results(std::int64_t note_id, LNDatetime from,
                                                 LNDatetime to) {
  std::vector<HistoryCheck> out;
  if (!kept_ || to.epoch_ms() <= from.epoch_ms()) return out;
  notes_local::Connection& connection = *connection_;
  notes_local::Reads reads(connection);
  const auto names = notes_local::statistic_names(connection);
  // Keyed by time, which sorts the results of both tables together and leaves one for each
  // millisecond.
  std::map<std::int64_t, notes_local::Result> results;
  notes_local::Statement& packed = connection.statement(
      "SELECT hour, results FROM history_raw WHERE note_id = ? AND hour >= ? AND hour <= ? "
      "ORDER BY hour");
  // The end is exclusive, so the last hour is that of `to` - 1: with `to` at 7200000 it is 7199999
  // / 3600000 = 1, and hour 2 is not unpacked for nothing.
  packed.bind(1, note_id)
      .bind(2, notes_local::hour_of(from.epoch_ms()))
      .bind(3, notes_local::hour_of(to.epoch_ms() - 1));
  while (packed.step()) {
    std::vector<notes_local::Result> hour;
    if (!notes_local::unpack_hour(packed.column_blob(1), packed.column_int(0), &hour)) {
      packed.reset();
      notes_local::damaged(connection, "history_raw", note_id);
    }
    // The first and the last hour may reach beyond the range, so each result is tested by its own
    // time.
    for (auto& result : hour)
      if (result.at_ms >= from.epoch_ms() && result.at_ms < to.epoch_ms())
        results[result.at_ms] = std::move(result);
  }
  packed.reset();
  notes_local::Statement& recent = connection.statement(
      "SELECT at_ms, status, response_ms, statistics FROM history_recent "
      "WHERE note_id = ? AND at_ms >= ? AND at_ms < ? ORDER BY at_ms");
  recent.bind(1, note_id).bind(2, from.epoch_ms()).bind(3, to.epoch_ms());
  while (recent.step()) {
    notes_local::Result result = notes_local::read_recent(connection, recent, note_id, 0);
    // Read after the packed hours, so a recent result replaces a packed one of the same time, as
    // put_hour would decide when it merges them.
    results[result.at_ms] = std::move(result);
  }
  recent.reset();
  out.reserve(results.size());
  for (const auto& [at, result] : results)
    out.push_back(notes_local::check_of(result, note_id, names));
  return out;
}

// Joins stored rollups with figures worked out on the spot for hours that have none yet, the
// running hour included.
std::vector<HistoryHour> HistoryReader::hours(std::int64_t note_id, LNDatetime from,
                                              LNDatetime to) {
  std::vector<HistoryHour> out;
  if (!kept_ || to.epoch_ms() <= from.epoch_ms()) return out;
  notes_local::Connection& connection = *connection_;
  notes_local::Reads reads(connection);
  const auto names = notes_local::statistic_names(connection);
  // Rounds up, so that only hours beginning at or after `from` count: 3600000 gives hour 1, and
  // 3600001 gives hour 2. With `last` below, an hour belongs to the range when its start does.
  const std::int64_t first = notes_local::hour_of(from.epoch_ms() + notes_local::kHourMs - 1);
  const std::int64_t last = notes_local::hour_of(to.epoch_ms() - 1);
  std::map<std::int64_t, HistoryHour> hours;
  notes_local::Statement& rolled = connection.statement(
      "SELECT hour, checks, answered, covered_ms, up_ms, least_ms, mean_ms, greatest_ms, "
      "statistics FROM history_hourly WHERE note_id = ? AND hour >= ? AND hour <= ? ORDER BY hour");
  rolled.bind(1, note_id).bind(2, first).bind(3, last);
  while (rolled.step()) {
    HistoryHour hour;
    std::int64_t number = rolled.column_int(0);
    hour.start = LNDatetime(number * notes_local::kHourMs);
    hour.checks = rolled.column_int(1);
    hour.answered = rolled.column_int(2);
    hour.covered_ms = rolled.column_int(3);
    hour.up_ms = rolled.column_int(4);
    hour.least_ms = rolled.column_double(5);
    hour.mean_ms = rolled.column_double(6);
    hour.greatest_ms = rolled.column_double(7);
    std::vector<notes_local::IdSpread> spreads;
    if (!notes_local::unpack_spreads(rolled.column_blob(8), &spreads)) {
      rolled.reset();
      notes_local::damaged(connection, "history_hourly", note_id);
    }
    for (const auto& spread : spreads) {
      auto name = names.find(spread.id);
      hour.statistics.push_back(
          {name == names.end() ? "#" + std::to_string(spread.id) : name->second, spread.count,
           spread.least, spread.mean, spread.greatest});
    }
    hours.emplace(number, std::move(hour));
  }
  rolled.reset();
  // The hours not rolled up yet, from their results.
  std::map<std::int64_t, std::vector<notes_local::Result>> recent;
  notes_local::Statement& rows = connection.statement(
      "SELECT at_ms, status, response_ms, statistics FROM history_recent "
      "WHERE note_id = ? AND at_ms >= ? AND at_ms < ? ORDER BY at_ms");
  // Whole hours are read, past `to` if need be, since the figures of an hour need all its results.
  rows.bind(1, note_id)
      .bind(2, first * notes_local::kHourMs)
      .bind(3, (last + 1) * notes_local::kHourMs);
  while (rows.step()) {
    notes_local::Result result = notes_local::read_recent(connection, rows, note_id, 0);
    recent[notes_local::hour_of(result.at_ms)].push_back(std::move(result));
  }
  rows.reset();
  // Their statistics by name, given numbers of this read's own for the figures.
  std::unordered_map<std::int64_t, std::string> local_names;
  std::unordered_map<std::string, std::int64_t> local_ids;
  for (auto& [number, results] : recent) {
    // A stored rollup goes before recent rows of the same hour, which can only be late results not
    // merged yet; figures from them alone would replace those of the whole hour.
    if (hours.count(number)) continue;
    for (auto& result : results) {
      for (const HistoryValue& value : result.named) {
        auto id = local_ids.find(value.name);
        if (id == local_ids.end()) {
          // The size is taken before the name goes in, so the numbers run 0, 1, 2 and so on. They
          // are valid within this call only.
          id = local_ids.emplace(value.name, static_cast<std::int64_t>(local_ids.size())).first;
          local_names.emplace(id->second, value.name);
        }
        result.values.emplace_back(id->second, value.value);
      }
    }
    hours.emplace(number, notes_local::hour_of_figures(
                              number, notes_local::figures_of(results, number), local_names));
  }
  for (auto& [number, hour] : hours) out.push_back(std::move(hour));
  return out;
}

// Gives the changes of state within the range, preceded by the last one before `from`, if there is
// one. The first entry may therefore be dated before the range; it tells the state the server was
// in when the range began.
std::vector<HistoryEvent> HistoryReader::events(std::int64_t note_id, LNDatetime from,
                                                LNDatetime to) {
  std::vector<HistoryEvent> out;
  if (!kept_) return out;
  notes_local::Connection& connection = *connection_;
  notes_local::Reads reads(connection);
  notes_local::Statement& before = connection.statement(
      "SELECT at_ms, status FROM history_events WHERE note_id = ? AND at_ms < ? "
      "AND substr(status, 1, 6) <> ? ORDER BY at_ms DESC LIMIT 1");
  before.bind(1, note_id).bind(2, from.epoch_ms()).bind(3, notes_local::kHeld);
  // The text is copied into the list before the reset ends the row.
  if (before.step())
    out.push_back({LNDatetime(before.column_int(0)), std::string(before.column_text(1))});
  before.reset();
  notes_local::Statement& within = connection.statement(
      "SELECT at_ms, status FROM history_events WHERE note_id = ? AND at_ms >= ? AND at_ms < ? "
      "AND substr(status, 1, 6) <> ? ORDER BY at_ms");
  within.bind(1, note_id).bind(2, from.epoch_ms()).bind(3, to.epoch_ms()).bind(4, notes_local::kHeld);
  while (within.step())
    out.push_back({LNDatetime(within.column_int(0)), std::string(within.column_text(1))});
  within.reset();
  return out;
}

// The counterpart of events(): the same table, but only the rows that begin with kHeld, and
// without a look at what came before `from`.
std::vector<HistoryEvent> HistoryReader::holds(std::int64_t note_id, LNDatetime from,
                                               LNDatetime to) {
  std::vector<HistoryEvent> out;
  if (!kept_) return out;
  notes_local::Connection& connection = *connection_;
  notes_local::Statement& within = connection.statement(
      "SELECT at_ms, status FROM history_events WHERE note_id = ? AND at_ms >= ? AND at_ms < ? "
      "AND substr(status, 1, 6) = ? ORDER BY at_ms");
  within.bind(1, note_id).bind(2, from.epoch_ms()).bind(3, to.epoch_ms()).bind(4, notes_local::kHeld);
  while (within.step()) {
    std::string_view text = within.column_text(1);
    // What is left is the reason as it was given to record_hold; the min keeps the cut within the
    // text.
    text.remove_prefix(std::min(text.size(), notes_local::kHeld.size()));
    // Takes off the millisecond that note_hold added, so the hold bears the time of its check
    // again.
    out.push_back({LNDatetime(within.column_int(0) - 1), std::string(text)});
  }
  within.reset();
  return out;
}
