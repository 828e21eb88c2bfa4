/*
 * Makes the PostgreSQL store from the database's name and its conninfo; the third argument is
 * ignored here.
 */
#include "notes/local/store.h"
#include "notes/postgres/store.h"

namespace notes_local {

std::unique_ptr<Store> make_postgres_store(const std::string& name, const std::string& conninfo,
                                           const std::string& /*where*/) {
  return std::make_unique<notes_postgres::PostgresStore>(name, conninfo);
}

}  // namespace notes_local
