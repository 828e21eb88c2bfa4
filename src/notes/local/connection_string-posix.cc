#include "notes/local/connection_string.h"

#include <libpq-fe.h>

#include <memory>
#include <string_view>

namespace notes_local {
namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// libpq's own parser finds a password in every spelling it accepts: the keyword, the URI's
// user:password@ part, a ?password= parameter, percent-encoded or not.
bool check(const std::string& text, int depth, std::string* why) {
  char* message = nullptr;
  Options options(PQconninfoParse(text.c_str(), &message), PQconninfoFree);
  // libpq's message quotes pieces of the string; it is not repeated.
  if (message) PQfreemem(message);
  if (!options) {
    *why = "malformed connection string (libpq cannot parse it: an unknown keyword, a value "
           "without '=' or an unclosed quote?)";
    return false;
  }
  for (PQconninfoOption* option = options.get(); option->keyword; ++option) {
    if (!option->val) continue;
    std::string_view keyword = option->keyword;
    if (keyword == "password") {
      *why = "the connection string holds a password: keep it in libpq's password file "
             "(PGPASSFILE) or service file (PGSERVICEFILE), not in notes.conf";
      return false;
    }
    // A dbname that is itself a connection string is expanded by a connect: it is checked
    // the same way (once: libpq expands it no deeper).
    std::string_view value = option->val;
    if (keyword == "dbname" && depth == 0 &&
        (value.find('=') != std::string_view::npos || value.starts_with("postgresql://") ||
         value.starts_with("postgres://")))
      return check(option->val, depth + 1, why);
  }
  return true;
}

}  // namespace

bool check_connection_string(const std::string& text, std::string* why) {
  return check(text, 0, why);
}

}  // namespace notes_local
