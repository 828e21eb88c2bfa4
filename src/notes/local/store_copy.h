// The layer's tables copied from one store's connection to another's, whatever their engines:
// how a PostgreSQL database is written to a portable file (a SQLite file in the layer's
// format) and read back from one.
#pragma once

#include "notes/local/store_connection.h"

namespace notes_local {

// Copies every note, item, view and agent, the page records (page_records.h) and the history
// (notes_history.h) that `from`
// reads into `to`, whose write transaction is open and whose tables of them are empty. A
// read of one moment when `from` reads inside a transaction (begin_reads). Throws the
// stores' failures.
void copy_tables(Connection& from, Connection& to);

// Empties the notes, items, views, agents, page records and the history that `connection`
// writes, in its transaction.
void empty_tables(Connection& connection);

}  // namespace notes_local
