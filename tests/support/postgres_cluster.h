// A throw-away PostgreSQL cluster for tests: made with initdb (Debian's PostgreSQL, 15 on
// Debian 12) in a temporary directory of its own, served on a Unix socket in that directory
// only (no TCP port), removed with everything in it when the test process ends, however it
// ends.
//
// The server runs as the user that runs the tests, or as `nobody` when that is root (initdb
// and the server refuse to run as root; CI runs as root). A guard process, in a session of its
// own and deaf to the terminal's signals, waits on a pipe that only the test process holds
// open: when the test process ends (a normal exit, a failing assertion, abort, a signal,
// SIGKILL) the pipe closes, and the guard stops the server (immediate mode) and removes the
// directory. A normal end waits for the guard, so nothing is left when the process exits.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

class PostgresCluster {
 public:
  // How the server is stopped: a clean shutdown, or a crash as a power loss would leave it
  // (recovery runs at the next start).
  enum class StopMode { kFast, kImmediate };

  // Makes the cluster and starts it. Throws std::runtime_error (with initdb's or the
  // server's log) when PostgreSQL 15 is not installed or the cluster cannot start.
  PostgresCluster();
  // Stops the server and removes the directory (through the guard).
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // The cluster of this test process, made at the first call (a test binary's cases run in
  // processes of their own under ctest, so each gets a fresh cluster).
  static PostgresCluster& shared();

  // A libpq connection string for `database` as the cluster's superuser ("sentrel").
  std::string conninfo(const std::string& database = "postgres") const;
  // Makes an empty database `name` (a name of letters, digits and '_': it is a test's own).
  void create_database(const std::string& name) const;

  // Stops the server (waiting until it is gone) and starts it again; the data stays.
  void stop(StopMode mode);
  void start();
  bool running() const { return running_; }

  const std::string& directory() const { return directory_; }
  const std::string& socket_directory() const { return socket_directory_; }
  const std::string& data_directory() const { return data_directory_; }
  // The server's log so far.
  std::string log() const;

 private:
  // Runs a PostgreSQL program of bin_ (as the server's user) with its output appended to
  // `log`; throws with the log's tail when it fails.
  void run(const std::string& program, const std::vector<std::string>& arguments,
           const std::string& log) const;

  std::string bin_;
  std::string directory_;
  std::string socket_directory_;
  std::string data_directory_;
  int guard_pipe_ = -1;  // write end; its close tells the guard to clean up
  int guard_pid_ = -1;
  bool running_ = false;
};

}  // namespace testing_support
