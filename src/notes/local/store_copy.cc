#include "notes/local/store_copy.h"

namespace notes_local {

void copy_tables(Connection& from, Connection& to) {
  auto& notes = from.statement("SELECT note_id FROM notes ORDER BY note_id");
  while (notes.step())
    to.statement("INSERT INTO notes(note_id) VALUES(?)").bind(1, notes.column_int(0)).step();
  // A note's modified time (the empty name) is a number; every other item's value is its
  // encoded bytes, and its first value as text unless it has none.
  auto& items = from.statement(
      "SELECT note_id, name, kind, first_text, value, first_text IS NULL FROM items "
      "ORDER BY note_id, name");
  while (items.step()) {
    auto& insert = to.statement(
        "INSERT INTO items(note_id, name, kind, first_text, value) VALUES(?, ?, ?, ?, ?)");
    std::string_view name = items.column_text(1);
    insert.bind(1, items.column_int(0)).bind(2, name).bind(3, items.column_int(2));
    if (items.column_int(5) == 0) insert.bind(4, items.column_text(3));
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
}

void empty_tables(Connection& connection) {
  connection.statement("DELETE FROM items").step();
  connection.statement("DELETE FROM notes").step();
  connection.statement("DELETE FROM views").step();
  connection.statement("DELETE FROM agents").step();
}

}  // namespace notes_local
