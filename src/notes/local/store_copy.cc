/*
 * Copies rows table by table: a SELECT on `from` is stepped, and each row is bound into an INSERT
 * on `to` that runs before the SELECT steps again. That order matters, since the texts and blobs
 * are bound as views into the source row, which end with its next step. No transaction is begun or
 * committed here, so after a failure thrown midway it is the caller's transaction that undoes the
 * rows already written. Copying and emptying go through the same ten tables, so a table added to
 * one belongs in the other too.
 */
#include "notes/local/store_copy.h"

namespace notes_local {

namespace {

// The history's tables (notes_history.h), row for row: the statistics keep their numbers,
// which the other tables give.
void copy_history(Connection& from, Connection& to) {
  // The numbers are inserted as read, not given anew, because the statistics blobs of the recent
  // and hourly rows are copied byte for byte and would not follow a renumbering.
  auto& names = from.statement("SELECT stat_id, name FROM history_statistics ORDER BY stat_id");
  while (names.step())
    to.statement("INSERT INTO history_statistics(stat_id, name) VALUES(?, ?)")
        .bind(1, names.column_int(0))
        .bind(2, names.column_text(1))
        .step();
  auto& recent = from.statement(
      "SELECT note_id, at_ms, status, response_ms, statistics FROM history_recent "
      "ORDER BY note_id, at_ms");
  while (recent.step()) {
    auto& insert = to.statement(
        "INSERT INTO history_recent(note_id, at_ms, status, response_ms, statistics) "
        "VALUES(?, ?, ?, ?, ?)");
    insert.bind(1, recent.column_int(0))
        .bind(2, recent.column_int(1))
        .bind(3, recent.column_text(2))
        .bind_blob(5, recent.column_blob(4));
    // `statement` hands the INSERT back with its bindings cleared, so skipping the bind stores
    // NULL. Without the test, a check that has no response time would be read as a number and lose
    // that difference.
    if (!recent.column_is_null(3)) insert.bind(4, recent.column_int(3));
    insert.step();
  }
  auto& raw =
      from.statement("SELECT note_id, hour, results FROM history_raw ORDER BY note_id, hour");
  while (raw.step())
    to.statement("INSERT INTO history_raw(note_id, hour, results) VALUES(?, ?, ?)")
        .bind(1, raw.column_int(0))
        .bind(2, raw.column_int(1))
        .bind_blob(3, raw.column_blob(2))
        .step();
  auto& hourly = from.statement(
      "SELECT note_id, hour, checks, answered, covered_ms, up_ms, least_ms, mean_ms, "
      "greatest_ms, statistics FROM history_hourly ORDER BY note_id, hour");
  while (hourly.step())
    to.statement(
          "INSERT INTO history_hourly(note_id, hour, checks, answered, covered_ms, up_ms, "
          "least_ms, mean_ms, greatest_ms, statistics) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, hourly.column_int(0))
        .bind(2, hourly.column_int(1))
        .bind(3, hourly.column_int(2))
        .bind(4, hourly.column_int(3))
        .bind(5, hourly.column_int(4))
        .bind(6, hourly.column_int(5))
        .bind_double(7, hourly.column_double(6))
        .bind_double(8, hourly.column_double(7))
        .bind_double(9, hourly.column_double(8))
        .bind_blob(10, hourly.column_blob(9))
        .step();
  auto& events =
      from.statement("SELECT note_id, at_ms, status FROM history_events ORDER BY note_id, at_ms");
  while (events.step())
    to.statement("INSERT INTO history_events(note_id, at_ms, status) VALUES(?, ?, ?)")
        .bind(1, events.column_int(0))
        .bind(2, events.column_int(1))
        .bind(3, events.column_text(2))
        .step();
}

// The page records (page_records.h), in the order they were decided, pending and done: the
// store that takes them numbers them anew in that order.
void copy_pages(Connection& from, Connection& to) {
  // `seq` only orders the rows and is not copied: pages with seq 4, 9 and 12 arrive in that order,
  // under numbers the target gives.
  auto& pages = from.statement(
      "SELECT page_id, decided_ms, epoch, server, recovery, agent, command, message, done_ms "
      "FROM pages ORDER BY seq");
  while (pages.step()) {
    auto& insert = to.statement(
        "INSERT INTO pages(page_id, decided_ms, epoch, server, recovery, agent, command, "
        "message, done_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, pages.column_text(0))
        .bind(2, pages.column_int(1))
        .bind(3, pages.column_int(2))
        .bind(4, pages.column_text(3))
        .bind(5, pages.column_int(4))
        .bind(6, pages.column_text(5))
        .bind(7, pages.column_text(6))
        .bind(8, pages.column_text(7));
    // A NULL done_ms has to stay NULL, or a pending page would arrive looking done; parameter 9 is
    // then left unbound.
    if (!pages.column_is_null(8)) insert.bind(9, pages.column_int(8));
    insert.step();
  }
}

}  // namespace

// Notes go in before the items that carry their ids. Ids are written explicitly, so notes 3 and 7
// stay 3 and 7, and a note without items is copied as well.
void copy_tables(Connection& from, Connection& to) {
  auto& notes = from.statement("SELECT note_id FROM notes ORDER BY note_id");
  while (notes.step())
    to.statement("INSERT INTO notes(note_id) VALUES(?)").bind(1, notes.column_int(0)).step();
  // A note's modified time (the empty name) is a number; every other item's value is its
  // encoded bytes, and its first value as text unless it has none.
  auto& items = from.statement(
      "SELECT note_id, name, kind, first_text, value, first_text IS NULL FROM items "
      "ORDER BY note_id, name");
  // The sixth column, `first_text IS NULL`, lets the loop tell a missing first value from an empty
  // one, which column_text alone need not show.
  while (items.step()) {
    auto& insert = to.statement(
        "INSERT INTO items(note_id, name, kind, first_text, value) VALUES(?, ?, ?, ?, ?)");
    std::string_view name = items.column_text(1);
    insert.bind(1, items.column_int(0)).bind(2, name).bind(3, items.column_int(2));
    if (items.column_int(5) == 0) insert.bind(4, items.column_text(3));
    // The value column holds two kinds of data, and the name decides how it is read and bound. A
    // row named '' goes over as an integer, so a modified time of 1500 arrives as the number 1500
    // and not as bytes; a row named 'form' goes over as a blob.
    if (name.empty())
      insert.bind(5, items.column_int(4));
    else
      insert.bind_blob(5, items.column_blob(4));
    insert.step();
  }
  auto& views = from.statement("SELECT name, form, sort_item FROM views ORDER BY name");
  while (views.step())
    to.statement("INSERT INTO views(name, form, sort_item) VALUES(?, ?, ?)")
        .bind(1, views.column_text(0))
        .bind(2, views.column_text(1))
        .bind(3, views.column_text(2))
        .step();
  auto& agents = from.statement("SELECT name, program, arguments FROM agents ORDER BY name");
  while (agents.step())
    to.statement("INSERT INTO agents(name, program, arguments) VALUES(?, ?, ?)")
        .bind(1, agents.column_text(0))
        .bind(2, agents.column_text(1))
        .bind(3, agents.column_text(2))
        .step();
  copy_pages(from, to);
  copy_history(from, to);
}

// Items go before the notes they belong to, the reverse of the order in which copy_tables fills
// them. Each DELETE takes effect at its single step, and nothing is committed here, so the old
// rows come back if the caller's transaction rolls back.
void empty_tables(Connection& connection) {
  connection.statement("DELETE FROM items").step();
  connection.statement("DELETE FROM notes").step();
  connection.statement("DELETE FROM views").step();
  connection.statement("DELETE FROM agents").step();
  connection.statement("DELETE FROM pages").step();
  connection.statement("DELETE FROM history_statistics").step();
  connection.statement("DELETE FROM history_recent").step();
  connection.statement("DELETE FROM history_raw").step();
  connection.statement("DELETE FROM history_hourly").step();
  connection.statement("DELETE FROM history_events").step();
}

}  // namespace notes_local
