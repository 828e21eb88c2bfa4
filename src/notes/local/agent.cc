// Agents: programs stored in the database and run on a document.
#include "notes/local/database_internal.h"
#include "notes/local/json_text.h"
#include "platform/process.h"

using notes_local::Access;
using notes_local::fail;
using notes_local::object;

namespace {

// Keeps agent definitions as rows of the agents table, read through connection_of and changed
// through writable_connection_of in a transaction, and runs them as outside programs. A run takes
// calls in order: get_agent copies the row into an agent that starts closed, open_agent opens it,
// and prepare_agent_run gathers into an LNAgentRun what the program needs. run_prepared_agent then
// works from that record alone, with no agent, document or database at hand. Failures leave as
// thrown notes_error codes, with the agent's quoted name in the message.
notes_local::DatabaseState& database_state(LNDatabase& database) { return object(database); }

std::string quoted_name(const LNString& name) { return "\"" + name.str() + "\""; }

// The stored arguments of the agent `name`: a JSON array of texts.
std::vector<std::string> stored_arguments(const std::string& text, const LNString& name) {
  auto arguments = notes_local::parse_string_array(text);
  // Text that doesn't parse as an array of strings counts as damage to the database, not as an
  // agent without arguments; an empty array is valid.
  if (!arguments) fail(notes_error::kDatabaseDamaged, "the arguments of agent " + quoted_name(name));
  return *arguments;
}

}  // namespace

bool agent_exists(LNDatabase& database, const LNString& name) {
  auto& connection = notes_local::connection_of(database_state(database));
  auto& row = connection.statement("SELECT 1 FROM agents WHERE name = ?");
  row.bind(1, name.str());
  bool found = row.step();
  row.reset();
  return found;
}

void get_agent(LNDatabase& database, const LNString& name, LNAgent& agent) {
  auto& db = Access::state(database);
  auto& connection = notes_local::connection_of(database_state(database));
  auto& row = connection.statement("SELECT program, arguments FROM agents WHERE name = ?");
  row.bind(1, name.str());
  if (!row.step()) fail(notes_error::kAgentNotFound, quoted_name(name));
  // The state is a snapshot of the row: a later set_agent or remove_agent doesn't change an agent
  // already fetched.
  auto state = std::make_shared<notes_local::AgentState>();
  state->database = db;
  state->name = name.str();
  state->program = row.column_text(0);
  // Copied before the reset, as column text need not outlive the row; parsing waits until after
  // it, so that damaged arguments throw with the statement already released.
  std::string arguments(row.column_text(1));
  row.reset();
  state->arguments = stored_arguments(arguments, name);
  agent = Access::make<LNAgent>(std::move(state));
}

std::vector<AgentDefinition> list_agents(LNDatabase& database) {
  auto& connection = notes_local::connection_of(database_state(database));
  auto& rows = connection.statement("SELECT name, program, arguments FROM agents ORDER BY name");
  std::vector<AgentDefinition> agents;
  std::vector<std::string> texts;
  while (rows.step()) {
    agents.push_back({std::string(rows.column_text(0)), std::string(rows.column_text(1)), {}});
    texts.emplace_back(rows.column_text(2));
  }
  rows.reset();
  // texts[i] belongs to agents[i], as the loop above fills both together. One agent with damaged
  // arguments fails the whole listing.
  for (std::size_t i = 0; i < agents.size(); ++i)
    agents[i].arguments = stored_arguments(texts[i], agents[i].name);
  return agents;
}

// Starts no program: it sets only the flag that prepare_agent_run demands.
void open_agent(LNAgent& agent, int /*options*/) { object(agent).open = true; }

void close_agent(LNAgent& agent) {
  if (!agent.is_null()) Access::state(agent)->open = false;
}

void prepare_agent_run(LNAgent& agent, LNDocument& document, LNAgentRun& run) {
  auto& state = object(agent);
  if (!state.open) fail(notes_error::kAgentNotOpen, quoted_name(state.name));
  const auto& session = notes_local::active_session();
  run.name = state.name;
  run.program = state.program;
  run.arguments = state.arguments;
  // One line of JSON for the program's standard input. The items come from the document as it
  // stands in memory, so one that was never stored will do; a text item "server" holding mail1
  // appears as {"kind": "text", "values": ["mail1"]} under its name.
  run.input =
      "{\"database\": " + notes_local::json_string(state.database->path) +
      ", \"agent\": " + notes_local::json_string(state.name) +
      ", \"items\": " + items_json(document) + "}\n";
  run.data_directory = session.data_directory;
  // The time limit is fixed here, at preparation, from the session's settings.
  run.timeout_ms = session.settings.agent_timeout_ms;
}

void run_prepared_agent(const LNAgentRun& run) {
  // The arguments go as a list and through no shell, so "$HOME;x" reaches the program as those
  // very characters.
  auto result = platform::run_program(run.program, run.arguments, run.input,
                                      {{"NOTES_DATA", run.data_directory}}, run.timeout_ms);
  std::string who = quoted_name(run.name) + " (" + run.program + ")";
  switch (result.outcome) {
    case platform::RunResult::kExited:
      // Status 0 is the one outcome that returns normally; exit 3 throws kAgentFailed with "exited
      // with status 3" in its message.
      if (result.status != 0)
        fail(notes_error::kAgentFailed, who + " " + platform::outcome_text(result));
      return;
    case platform::RunResult::kSignaled:
      // fail throws, so this case and those below need no break.
      fail(notes_error::kAgentFailed, who + " " + platform::outcome_text(result));
    case platform::RunResult::kTimedOut:
      fail(notes_error::kAgentTimeout, who + " ran past agent_timeout_ms (" +
                                           std::to_string(run.timeout_ms) + " ms) and was killed");
    case platform::RunResult::kStopped:
      fail(notes_error::kAgentFailed, who + " " + platform::outcome_text(result));
    case platform::RunResult::kStartFailed:
      fail(notes_error::kAgentStartFailed, who + ": " + result.start_failure);
  }
}

// Blocks the caller until the program ends or its time runs out; the three numbers are ignored.
void run_agent(LNAgent& agent, LNDocument& document, int /*a*/, int /*b*/, int /*c*/) {
  LNAgentRun run;
  prepare_agent_run(agent, document, run);
  run_prepared_agent(run);
}

void set_agent(LNDatabase& database, const LNString& name, const std::string& program,
               const std::vector<std::string>& arguments) {
  if (name.empty()) fail(notes_error::kBadArgument, "the empty agent name");
  if (program.empty()) fail(notes_error::kBadArgument, "the empty program");
  auto& connection = notes_local::writable_connection_of(database_state(database));
  // An existing name has its program and arguments replaced together, so a name never has two
  // rows.
  notes_local::Transaction transaction(connection, true);
  connection
      .statement(
          "INSERT INTO agents(name, program, arguments) VALUES(?, ?, ?) ON CONFLICT(name) "
          "DO UPDATE SET program = excluded.program, arguments = excluded.arguments")
      .bind(1, name.str())
      .bind(2, program)
      .bind(3, notes_local::json_string_array(arguments))
      .step();
  transaction.commit();
}

void remove_agent(LNDatabase& database, const LNString& name) {
  auto& connection = notes_local::writable_connection_of(database_state(database));
  notes_local::Transaction transaction(connection, true);
  connection.statement("DELETE FROM agents WHERE name = ?").bind(1, name.str()).step();
  // The count is that of the DELETE just run, so no other statement may come between. An unknown
  // name throws before the commit.
  if (connection.changes() == 0) fail(notes_error::kAgentNotFound, quoted_name(name));
  transaction.commit();
}
