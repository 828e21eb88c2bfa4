// Server documents for tests: stored through the Notes layer, as an administrator's tool
// would store them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "notes/notes.h"

namespace testing_support {

// Text items in the order given; a name given again adds the next value of its list.
using TextItems = std::vector<std::pair<std::string, std::string>>;

// Stores a new document of form "server" holding `items` in the open `database` and
// returns its note id. Throws the Notes error of a failing operation.
std::int64_t add_server_document(LNDatabase& database, const TextItems& items);

}  // namespace testing_support
