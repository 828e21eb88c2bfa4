// Server documents for tests: stored through the Notes layer, as an administrator's tool
// would store them.
#pragma once

#include <cstdint>
#include <functional>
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

// Runs `work` on the open monitoring database `file` of the data directory `data`, in a
// session of its own that starts before and ends after it (the process must have none).
// Throws the Notes error of a failing operation.
void with_database(const std::string& data, const std::string& file,
                   const std::function<void(LNDatabase&)>& work);

}  // namespace testing_support
