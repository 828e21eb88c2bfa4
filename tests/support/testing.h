// Helpers for tests that use real parts: temporary data directories, the real binaries and a
// real notes-sim on loopback.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// The path of a built binary, such as bin_path("sentrel-admin").
std::string bin_path(const std::string& name);

// A fresh directory under TMPDIR, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes `content` to file(name), made executable when `executable`.
  void write(const std::string& name, const std::string& content, bool executable = false) const;
  // The content of file(name); empty when it does not exist.
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, `input` on standard input, the environment plus
// `env`, waiting at most `timeout_ms` (then it is killed and status is 128 + 9).
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::string>& env = {},
                          int timeout_ms = 60000);

// One cycle of the real sentrel on `database` in `data` (its working directory, where it finds
// the command files, and NOTES_DATA), the environment plus `env`: a byte waits on its standard
// input, so the run ends at its first wait.
CommandResult run_monitor_cycle(const TempDir& data, const std::string& database,
                                const std::map<std::string, std::string>& env = {},
                                int timeout_ms = 60000);

// The real sentrel started in the background on `database` in `data` (its working directory
// and NOTES_DATA), checking every minute until stopped: standard input /dev/null, standard
// output and error the files out.txt and err.txt of `data`, SIGXFSZ at its default. With
// `file_size_limit` 0 or more, its soft limit on the size of a file (RLIMIT_FSIZE) is that many
// bytes and its hard limit as it was, so that prlimit can raise it again. Its process id (-1
// when fork failed), for the caller to stop and wait for.
pid_t start_monitor(const TempDir& data, const std::string& database = "monitor.db",
                    long long file_size_limit = -1);

// A TCP socket listening on 127.0.0.1 at a free port (set in *port), for a test's own peer.
// Throws std::runtime_error when it cannot be made.
int listen_on_loopback(int* port, int backlog = 64);

// Runs the built sentrel-admin with `arguments` and NOTES_DATA set to `data`; a test failure
// unless it exits 0. Gives its standard output.
std::string run_admin(const std::string& data, const std::vector<std::string>& arguments);

// How a NotesSim is started: where it listens and what else its command line holds.
struct NotesSimOptions {
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> arguments;  // after --listen and --farm, such as {"--threads", "4"}
};

// A notes-sim process serving the farm file `farm_path` (written first from `farm_json`), for
// the scope. The process belongs to the test that made it: it runs in a process group of its
// own; it is killed when the test process ends, by a crash too (not when the thread that made
// it ends: any thread may make one); and it holds none of the test's descriptors (its standard
// input is /dev/null, its standard output a pipe read here, its standard error the file
// err_path()), so that nothing waiting for the test's output (ctest, a death test) waits for the
// sim. Stopped with SIGTERM at the end of the scope.
class NotesSim {
 public:
  NotesSim(const std::string& farm_path, const std::string& farm_json,
           const NotesSimOptions& options = NotesSimOptions());
  ~NotesSim();
  NotesSim(const NotesSim&) = delete;
  NotesSim& operator=(const NotesSim&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& farm_path() const { return farm_path_; }
  // Replaces the farm file (atomically, by a rename) so that notes-sim reloads it.
  void write_farm(const std::string& farm_json) const;
  // "127.0.0.1:PORT" (the port of the address it was told to listen on otherwise).
  std::string address() const;
  // The file of its standard error: farm_path() + ".err".
  const std::string& err_path() const { return err_path_; }
  // What it has written to standard error so far.
  std::string err() const;
  // SIGTERM, then at most 10 s for it to end (then SIGKILL); its exit status, or 128 + the
  // signal that ended it. Whatever is left of its process group is killed. -1 once stopped.
  int stop();

 private:
  void start(const NotesSimOptions& options);

  std::string farm_path_;
  std::string err_path_;
  std::string host_;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_fd_ = -1;
};

// Checks of program output by ECMAScript patterns (std::regex). They are compiled here, in
// one file: each file that instantiated <regex> itself took seconds longer to build.
// `text` with every match of `pattern` replaced by `with` ($& and $1 as in std::regex_replace).
std::string replace_matches(const std::string& text, const std::string& pattern,
                            const std::string& with);
// Whether `pattern` matches the whole of `text`.
bool matches_whole(const std::string& text, const std::string& pattern);
// Whether `pattern` matches a part of `text`.
bool contains_match(const std::string& text, const std::string& pattern);

// Waits until `predicate` holds, polling every few milliseconds, at most `timeout_ms`.
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms = 20000);

}  // namespace testing_support

#include "support/testing_inl.h"
