// Page records in the database's store: written in a document's store transaction, marked
// done and forgotten in their own.
#include "notes/page_records.h"

#include <sqlite3.h>

#include "notes/local/database_internal.h"
#include "notes/local/store.h"

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

namespace notes_local {
namespace {

// A page record from a row of page_id, decided_ms, epoch, server, recovery, agent, command,
// message and done_ms, in that order.
PageRecord page_of_row(Statement& rows) {
  // The columns are read by position, so a SELECT whose rows come here must keep this order.
  PageRecord page;
  page.id = rows.column_text(0);
  page.decided_ms = rows.column_int(1);
  page.epoch = rows.column_int(2);
  page.server = rows.column_text(3);
  page.recovery = rows.column_int(4) != 0;
  page.agent = rows.column_text(5);
  page.command = rows.column_text(6);
  page.message = rows.column_text(7);
  // A record not yet done has NULL here and comes out as 0.
  page.done_ms = rows.column_is_null(8) ? 0 : rows.column_int(8);
  return page;
}

// Runs inside the document's store transaction, so a failure here also undoes the document's
// change. An empty id fails with the same error as one already in the table.
void insert_page(Connection& connection, const PageRecord& page) {
  Statement& known = connection.statement("SELECT 1 FROM pages WHERE page_id = ?");
  bool taken = known.bind(1, page.id).step();
  // The lookup is ended before the insert; only whether a row came back matters.
  known.reset();
  if (taken || page.id.empty()) fail(notes_error::kBadArgument, "page " + page.id + " is recorded already");
  // done_ms is not among the columns, so it stays NULL and the record is pending.
  connection
      .statement(
          "INSERT INTO pages(page_id, decided_ms, epoch, server, recovery, agent, command, "
          "message) VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, page.id)
      .bind(2, page.decided_ms)
      // The epoch of the writer's lease, which fences this very write, when it has one.
      .bind(3, page.epoch != 0 ? page.epoch : connection.writer_epoch())
      .bind(4, page.server)
      .bind(5, static_cast<std::int64_t>(page.recovery ? 1 : 0))
      .bind(6, page.agent)
      .bind(7, page.command)
      .bind(8, page.message)
      .step();
}

// Only pending rows match, so marking an id again keeps its first done_ms, and an id with no row
// changes nothing.
void mark_done(Connection& connection, const std::vector<std::string>& done, std::int64_t now) {
  for (const std::string& id : done)
    connection.statement("UPDATE pages SET done_ms = ? WHERE page_id = ? AND done_ms IS NULL")
        .bind(1, now)
        .bind(2, id)
        .step();
}

}  // namespace
}  // namespace notes_local

// Sixteen random bytes, each written as two lowercase hex digits, make an id of 32 characters.
std::string new_page_id() {
  unsigned char bytes[16];
  sqlite3_randomness(sizeof bytes, bytes);  // seeded from the system's randomness
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    // High half first: byte 0xa7 gives "a", then "7".
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 15]);
  }
  return id;
}

void store_document_with_pages(LNDocument& document, const std::vector<PageRecord>& pages,
                               const std::vector<std::string>& done) {
  // With no records to add or mark, a plain store does.
  if (pages.empty() && done.empty()) return store_document(document, 0);
  std::int64_t now = current_time().epoch_ms();
  notes_local::store_document_and(document, [&](notes_local::Connection& connection) {
    // Records go in before the marks, so an id in both lists is stored and at once marked done.
    for (const PageRecord& page : pages) notes_local::insert_page(connection, page);
    notes_local::mark_done(connection, done, now);
  });
}

void mark_pages_done(LNDatabase& database, const std::vector<std::string>& done,
                     DonePagesKept kept) {
  notes_local::DatabaseState& state = object(database);
  notes_local::Connection& connection = notes_local::writable_connection_of(state);
  std::int64_t now = current_time().epoch_ms();
  notes_local::Transaction transaction(connection, true);
  notes_local::check_same_file(state);  // with the write lock held
  notes_local::mark_done(connection, done, now);
  // Runs after the marks, so records just marked count among the done ones. With p0 to p19 done
  // and a count of 5, OFFSET 5 finds p14, and p0 to p14 go while p15 to p19 stay. With no more
  // than count done records the subquery is NULL, and only age deletes.
  connection
      .statement(
          "DELETE FROM pages WHERE done_ms IS NOT NULL AND (done_ms < ?1 OR seq <= "
          "(SELECT seq FROM pages WHERE done_ms IS NOT NULL ORDER BY seq DESC LIMIT 1 "
          "OFFSET ?2))")
      .bind(1, now - kept.for_ms)
      .bind(2, kept.count)
      .step();
  transaction.commit();
}

std::vector<PageRecord> pending_pages(LNDatabase& database) {
  notes_local::Connection& connection = notes_local::connection_of(object(database));
  std::vector<PageRecord> pages;
  // A store without page records, such as an older file opened read-only, gives an empty list
  // instead of a failing query.
  if (!object(database).store->keeps_pages(connection)) return pages;
  notes_local::Statement& rows = connection.statement(
      "SELECT page_id, decided_ms, epoch, server, recovery, agent, command, message, done_ms "
      "FROM pages WHERE done_ms IS NULL ORDER BY seq");
  while (rows.step()) {
    pages.push_back(notes_local::page_of_row(rows));
  }
  rows.reset();
  return pages;
}

PageRecordCounts page_record_counts(LNDatabase& database) {
  notes_local::Connection& connection = notes_local::connection_of(object(database));
  PageRecordCounts counts;
  if (!object(database).store->keeps_pages(connection)) return counts;
  notes_local::Statement& rows = connection.statement(
      "SELECT count(*) FILTER (WHERE done_ms IS NULL), count(*) FILTER (WHERE done_ms IS NOT "
      "NULL) FROM pages");
  // An aggregate without GROUP BY gives one row even for an empty table, so the result of step is
  // not tested.
  rows.step();
  counts.pending = rows.column_int(0);
  counts.done = rows.column_int(1);
  rows.reset();
  return counts;
}

std::vector<PageRecord> recent_pages(HistoryReader& reader, const std::string& server,
                                     std::int64_t limit) {
  std::vector<PageRecord> pages;
  notes_local::Connection& connection = *reader.connection_;
  // The limit is tested first because SQLite takes a negative LIMIT as no limit at all.
  if (limit <= 0 || !reader.store_->keeps_pages(connection)) return pages;
  // Newest first; records decided in the same millisecond are ordered by seq, the later one first.
  notes_local::Statement& rows = connection.statement(
      "SELECT page_id, decided_ms, epoch, server, recovery, agent, command, message, done_ms "
      "FROM pages WHERE server = ? ORDER BY decided_ms DESC, seq DESC LIMIT ?");
  rows.bind(1, server).bind(2, limit);
  while (rows.step()) {
    pages.push_back(notes_local::page_of_row(rows));
  }
  rows.reset();
  return pages;
}
