// What the page shows of a monitoring database: the server documents of "(servers)" as
// they were read at one moment, with each server's state in words. Read on the session's
// thread, then shared read-only with the threads that answer requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/notes_admin.h"

namespace web {

// A server's state, from its "status" item; kUnknown for an absent or unexpected status.
enum class State { kNotResponding, kBeyondTarget, kUnknown, kAnswering, kNotWatched };
constexpr std::size_t kStateCount = 5;

// The word of the API and of the state filter: "answering", "beyond_target",
// "not_responding", "not_watched", "unknown".
const char* state_word(State state);
// The words a person reads: "answering", "statistic beyond its target", ...
const char* state_label(State state);
// Reads a state word; false for any other text.
bool parse_state_word(std::string_view word, State* state);
// Whether the state is a problem an administrator acts on.
inline bool is_problem(State state) {
  return state == State::kNotResponding || state == State::kBeyondTarget;
}

// One statistic the document lists, with its target and the value of the last check.
struct Statistic {
  std::string name;
  std::string compare;  // ">", "<" or another text that never alerts
  std::string target;
  std::string value;    // from "stat_result"; empty when none was read
  bool beyond = false;  // the value is beyond the target
};

// One item of the document, every value as text (numbers as %.15g, date-times as ISO-8601).
struct Item {
  std::string name;
  std::string kind;  // "text", "number", "datetime"
  std::vector<std::string> values;
};

struct Server {
  std::int64_t note_id = 0;
  std::string name;    // the first value of "server"
  std::string status;  // the first value of "status"
  State state = State::kUnknown;
  std::optional<LNDatetime> last_check;  // "server_check_dt"
  std::optional<double> response_ms;     // "server_response_ms"
  std::vector<Statistic> statistics;
  std::vector<Item> items;
  LNDatetime modified;
};

struct Farm {
  std::vector<Server> servers;  // in view order
  std::array<std::size_t, kStateCount> counts{};
  // The newest "server_check_dt" of the servers watched: when the monitor last checked one.
  std::optional<LNDatetime> last_check;
  LNDatetime read_at;  // when the documents were read
  std::size_t count(State state) const { return counts[static_cast<std::size_t>(state)]; }
};

// The state of a "status" value.
State state_of_status(const std::string& status);

// Reads every document of "(servers)" of the open database as of one moment. Throws the
// layer's codes (notes.h).
Farm read_farm(LNDatabase& database);

// The statistics a document lists ("stat_name", "stat_value", "stat_compare" in parallel,
// ending at the first empty value) with the values of "stat_result", and which are beyond
// their targets; for a farm built in a test as well as for read_farm.
std::vector<Statistic> statistics_of(const std::vector<Item>& items);

// Counts the states and finds the newest check: the parts of a Farm that follow from its
// servers.
void summarize(Farm& farm);

}  // namespace web
