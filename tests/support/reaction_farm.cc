/*
 * Sets up a simulated farm, a data directory pointing at it and a Notes session for one test. The
 * constructor's order matters: the simulator's address goes into notes.conf, which is written
 * before NOTES_DATA is set and the session starts. Agent runs come back through agent.log, which
 * agent_runs() parses.
 */
#include "support/reaction_farm.h"

#include <gtest/gtest.h>

#include <sstream>

#include "notes/notes_admin.h"

namespace testing_support {

// tr strips the document's line feeds and echo adds one at the end, so each run is exactly one
// line.
const char kLoggingAgentScript[] =
    "#!/bin/sh\n{ printf '%s\\t' \"$1\"; tr -d '\\n'; echo; } >> agent.log\n";

std::vector<AgentRun> agent_runs(const TempDir& dir) {
  std::vector<AgentRun> runs;
  for (const std::string& line : lines_of_file(dir, "agent.log")) {
    // The first tab ends the agent's name; the rest of the line is parsed as JSON.
    std::size_t tab = line.find('\t');
    runs.push_back({line.substr(0, tab), nlohmann::json::parse(line.substr(tab + 1))["items"]});
  }
  return runs;
}

std::vector<std::string> lines_of_file(const TempDir& dir, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(dir.read(name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ReactionFarm::ReactionFarm(const std::string& farm_json, const std::string& settings) {
  sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), farm_json);
  // No server of the farm is silent: the time-outs only bound a loaded machine's answers.
  std::string conf = "probe_timeout_ms = 10000\nconsole_timeout_ms = 10000\n";
  conf.append(settings).append("\n[connections]\n* = ").append(sim_->address()).append("\n");
  dir_.write("notes.conf", conf);
  env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
  start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
  dir_.write("agent.sh", kLoggingAgentScript, true);
}

ReactionFarm::~ReactionFarm() { end_session(session_, kReserved); }

void ReactionFarm::serve(const std::string& farm_json, int generation) {
  sim_->write_farm(farm_json);
  std::string want = "= ";
  // The carriage return closes the number: waiting for generation 1 looks for "= 1\r", which "=
  // 12\r" does not match.
  want.append(std::to_string(generation)).append("\r");
  ASSERT_TRUE(wait_until([&] {
    LNString reply;
    try {
      console_command("gen", "show stat Gen", reply);
    } catch (unsigned long) {
      // A console error counts as not ready yet, and wait_until tries again.
      return false;
    }
    return reply.str().find(want) != std::string::npos;
  }));
}

CommandResult ReactionFarm::run_cycle(const std::string& database,
                                      const std::map<std::string, std::string>& env) {
  CommandResult result = run_monitor_cycle(dir_, database, env);
  EXPECT_EQ(result.status, 0) << result.err;
  return result;
}

}  // namespace testing_support
