// Starting programs: waited for with a time-out (agents), or detached (alert command files).
// No shell is involved anywhere: the program and its arguments are passed as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// The process's environment with `extra` added, each replacing an entry of the same name, as
// NAME=VALUE texts for exec.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra);
// The texts as the NULL-ended pointer array that exec takes; valid while `texts` is unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts);

struct RunResult {
  enum Outcome { kExited, kSignaled, kTimedOut, kStartFailed, kStopped };
  Outcome outcome = kStartFailed;
  int status = 0;  // exit status (kExited), signal number (kSignaled), errno (kStartFailed)
  bool core_dumped = false;  // kSignaled only
  // kStartFailed: why, naming the file that was tried ("/srv/page is not executable", "bad
  // interpreter line ...", "not found in PATH").
  std::string start_failure;
};

// How the run ended, in words for an administrator: "exited with status 3", "was ended by
// signal 9 (Killed)", "ran past its time-out and was killed", "was ended because the monitor
// is stopping", or the start failure.
std::string outcome_text(const RunResult& result);

// The executable file that starting the bare name `name` (no "/") finds in PATH, as run_program
// finds it; empty when there is none. Never throws but std::bad_alloc.
std::string find_in_path(const std::string& name);

// Runs `program` (searched in PATH when it holds no "/"; a file that is not an executable
// is not handed to a shell, it fails to start) with `arguments`
// (not counting the program name) in the current directory, with the environment plus
// `extra_environment`. Writes `input` to its standard input and then closes it; its
// standard output and standard error both go to this process's standard error. Waits at
// most `timeout_ms`; past it the program and its process group are killed. A stop request
// while it runs (a stop signal, see stop_signals.h, or a key pressed meanwhile on the
// terminal that is standard input) does not wait for that: the program's process group is
// asked to end at once and killed kStopGraceMs later if the program has not ended by then;
// the outcome is then kStopped, and a key that did it is recorded with request_stop, so the
// monitor stops after the document under check as it does for a signal. A key already
// waiting when run_program is called, and bytes of a pipe or file (scripted input, which
// arrives whenever it does), are left to the wait between cycles, as at any other moment of
// the checks; a key pressed after the call, with or without one waiting, is a stop. The
// child is always reaped before the call returns, whatever happens, and never outlives it.
constexpr int kStopGraceMs = 2000;

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& extra_environment,
                      int timeout_ms);

// Starts `program` detached: in a session of its own, with standard input from /dev/null,
// not waited for, and reaped by the system when it ends (no zombie is left behind). The
// program is looked up in the current directory, then in PATH. Returns false and sets
// *error to the program's name and why it could not be started, with the file tried
// ("serveralert.cmd: ./serveralert.cmd is not executable") when it could not be started.
// Its environment is this process's with `extra_environment` added.
bool start_detached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string* error,
                    const std::vector<std::pair<std::string, std::string>>& extra_environment = {});

// Reaps every child that has ended, without waiting. A command file started detached is
// re-parented to the first process of its namespace; when the monitor is that process (as in
// a container) nobody else would reap it. Call only while no program of run_program runs.
void reap_finished_children();

}  // namespace platform
