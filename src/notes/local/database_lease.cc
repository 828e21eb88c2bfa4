/*
 * Takes a lease from the store behind a database handle, and fails with kDatabaseNotFound when the
 * handle's state has no store to ask.
 */
#include "notes/database_lease.h"

#include "notes/local/state.h"
#include "notes/local/store.h"
#include "notes/notes_errors.h"
#include "notes/local/session.h"

std::unique_ptr<DatabaseLease> open_database_lease(LNDatabase& database, const std::string& holder,
                                                   int lease_ms) {
  auto& state = notes_local::object(database);
  if (!state.store) notes_local::fail(notes_error::kDatabaseNotFound, "no database found");
  return state.store->lease(holder, lease_ms);
}
