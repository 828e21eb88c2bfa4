// The state of a server in words, from the status code that its document holds: what show
// prints beside the code, and the words that show --state takes.
#pragma once

#include <string>

#include "schema/server_document.h"

namespace admin {

struct ServerState {
  const char* status;  // the status code, as the document holds it
  const char* words;   // as show prints it: "not responding"
  const char* name;    // as --state takes it: "not_responding"
};

// The four states, in the order of their codes' meaning: answered, answered with a statistic
// beyond its target, did not answer, not watched.
inline constexpr ServerState kServerStates[] = {
    {status_code::kAnswered, "answering", "answering"},
    {status_code::kStatisticAlert, "beyond target", "beyond_target"},
    {status_code::kNotAnswering, "not responding", "not_responding"},
    {status_code::kNotWatched, "not watched", "not_watched"},
};

// The state of the status code `status`; nullptr for any other text (a document whose status
// the administrator set to something else, or that has none).
const ServerState* state_of_status(const std::string& status);

// The state that --state names `name`; nullptr when none is named so.
const ServerState* state_named(const std::string& name);

// Every name that --state takes, for an error: "answering, beyond_target, not_responding and
// not_watched".
std::string state_names();

}  // namespace admin
