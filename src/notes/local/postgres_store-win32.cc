#include "notes/local/session.h"
#include "notes/local/store.h"
#include "notes/notes_errors.h"

namespace notes_local {

// The Windows build keeps its databases in files: a name of [databases] is refused, so that
// no file of that name is opened (or made) in its place.
std::unique_ptr<Store> make_postgres_store(const std::string& name,
                                           const std::string& /*conninfo*/,
                                           const std::string& where) {
  fail(notes_error::kBadArgument, name + " is a PostgreSQL database (" + where +
                                      "); this build keeps its databases in files only");
}

}  // namespace notes_local
