// A farm for the tests of the monitor's reactions: a notes-sim farm, a data directory whose
// settings point at it, a Notes session of the test's own to read what the monitor stored,
// and an agent script that writes down every run it is given.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "support/testing.h"

namespace testing_support {

// The agent script of the farm: it writes each run as a line of agent.log in its working
// directory (the monitor's), its first argument (the agent's name, as it is set up) and a tab
// before the alert document it was given, on one line. Kept by the name agent.sh.
extern const char kLoggingAgentScript[];

// One run of the agent script, as agent.log holds it.
struct AgentRun {
  std::string agent;
  nlohmann::json items;  // the alert document's "items"
};
// The runs written down in `dir`'s agent.log so far, in order.
std::vector<AgentRun> agent_runs(const TempDir& dir);

// The lines of `dir`'s file `name`, without their line ends.
std::vector<std::string> lines_of_file(const TempDir& dir, const std::string& name);

// The farm for the scope: notes-sim serving `farm_json` (its server "gen" tells with its
// statistic Gen which farm is served), notes.conf with generous time-outs, then `settings`,
// then every server at the farm's address; NOTES_DATA names the data directory and a session
// of the test's own is started; agent.sh is kLoggingAgentScript. The database and its agents
// are the test's to make.
class ReactionFarm {
 public:
  ReactionFarm(const std::string& farm_json, const std::string& settings);
  ~ReactionFarm();
  ReactionFarm(const ReactionFarm&) = delete;
  ReactionFarm& operator=(const ReactionFarm&) = delete;

  const TempDir& dir() const { return dir_; }

  // Serves `farm_json`, whose server "gen" gives `generation` as its statistic Gen, and waits
  // until notes-sim does (a test failure otherwise).
  void serve(const std::string& farm_json, int generation);

  // One cycle of sentrel on `database` in the data directory (run_monitor_cycle); a test
  // failure unless it exits 0.
  CommandResult run_cycle(const std::string& database,
                          const std::map<std::string, std::string>& env = {});

 private:
  TempDir dir_;
  std::unique_ptr<NotesSim> sim_;
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
};

}  // namespace testing_support
