// A throw-away PostgreSQL cluster for tests: made with initdb (Debian's PostgreSQL, 15 on
// Debian 12) in a temporary directory of its own, served on a Unix socket in that directory
// only (no TCP port unless asked for: then 127.0.0.1 alone), removed with everything in it
// when the test process ends, however it ends. A cluster made for replication gives
// streaming replicas (pg_basebackup -R), each a cluster of its own with the same guarantees,
// synchronous when asked; a replica can be promoted when its primary is lost.
//
// The server runs as the user that runs the tests, or as `nobody` when that is root (initdb
// and the server refuse to run as root; CI runs as root). A guard process, in a session of its
// own and deaf to the terminal's signals, waits on a pipe that only the test process holds
// open: when the test process ends (a normal exit, a failing assertion, abort, a signal,
// SIGKILL) the pipe closes, and the guard stops the server (immediate mode) and removes the
// directory. A normal end waits for the guard, so nothing is left when the process exits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class PostgresCluster {
 public:
  // How the server is stopped: a clean shutdown; a crash as a power loss would leave it
  // (pg_ctl's immediate mode: recovery runs at the next start); or a lost machine (SIGKILL of
  // the postmaster and of every server process with it, all at once: no process of the
  // server says goodbye to a client or a replica, or writes anything more).
  enum class StopMode { kFast, kImmediate, kKill };
  // A replica's commits: acknowledged on the primary before they reach the replica, or only
  // once the replica has them on its disk (synchronous_standby_names names it on the
  // primary, synchronous_commit = on): then a commit acknowledged by the primary survives
  // the primary's loss.
  enum class Replication { kAsynchronous, kSynchronous };

  struct Options {
    // Also listen on TCP: 127.0.0.1 only, at a port found free (port()), as a server across
    // a network would be reached (through a test's relay, say).
    bool tcp = false;
    // Keep WAL for streaming replicas (wal_level replica, WAL senders), for start_replica().
    bool replication = false;
  };

  // Makes the cluster and starts it. Throws std::runtime_error (with initdb's or the
  // server's log) when PostgreSQL 15 is not installed or the cluster cannot start.
  PostgresCluster() : PostgresCluster(Options{}) {}
  explicit PostgresCluster(Options options);
  // Stops the server and removes the directory (through the guard).
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // The cluster of this test process, made at the first call (a test binary's cases run in
  // processes of their own under ctest, so each gets a fresh cluster).
  static PostgresCluster& shared();

  // A libpq connection string for `database` as the cluster's superuser ("sentrel"), over
  // the Unix socket.
  std::string conninfo(const std::string& database = "postgres") const;
  // The same over TCP (a cluster made with Options::tcp only).
  std::string tcp_conninfo(const std::string& database = "postgres") const;
  // One connection string over all of `clusters`, in that order (host=dir1,dir2
  // port=p1,p2 over their Unix sockets), that reaches whichever accepts writes
  // (target_session_attrs=read-write): a client's way to find the primary after a promotion.
  static std::string multi_host_conninfo(const std::vector<const PostgresCluster*>& clusters,
                                         const std::string& database = "postgres");
  // Makes an empty database `name` (a name of letters, digits and '_': it is a test's own).
  void create_database(const std::string& name) const;

  // Runs `sql` (one statement, or several in one transaction: not ALTER SYSTEM then)
  // through psql as the superuser on `database` and gives its output unaligned, without
  // headers, its last line feed removed. Throws std::runtime_error with psql's message when
  // it fails.
  std::string query(const std::string& sql, const std::string& database = "postgres") const;

  // Stops the server (waiting until it is gone) and starts it again; the data stays.
  void stop(StopMode mode);
  void start();
  bool running() const { return running_; }

  // A streaming replica of this cluster (made with Options::replication), started, in a
  // directory of its own with its own socket directory, port number and guard; returns
  // once the replica streams from this cluster and, when synchronous, once this cluster
  // commits only what the replica has. It listens on TCP when this cluster does. A
  // synchronous replica must run for this cluster's commits to finish; stop it for good
  // only after the primary (or clear synchronous_standby_names first).
  std::unique_ptr<PostgresCluster> start_replica(Replication mode = Replication::kAsynchronous);
  // Makes a replica the primary (pg_ctl promote) and returns once it accepts writes.
  void promote();
  bool replica() const { return replica_; }

  // The server's port: that of its socket's name (.s.PGSQL.PORT) and, with Options::tcp,
  // of 127.0.0.1.
  int port() const { return port_; }
  // The postmaster's process id while the server runs, 0 otherwise.
  pid_t postmaster() const;

  const std::string& directory() const { return directory_; }
  const std::string& socket_directory() const { return socket_directory_; }
  const std::string& data_directory() const { return data_directory_; }
  // The server's log so far.
  std::string log() const;

 private:
  // A replica of `primary` (start_replica() makes it).
  PostgresCluster(const PostgresCluster& primary, Replication mode, const std::string& name,
                  int port);
  // Makes directory_ and its guard process.
  void make_directory();
  // Runs a PostgreSQL program of bin_ (as the server's user) with its output appended to
  // `log`; throws with the log's tail when it fails.
  void run(const std::string& program, const std::vector<std::string>& arguments,
           const std::string& log) const;
  // Kills the server's processes, waits until they have gone and removes the pid file they
  // left.
  void kill_server();

  Options options_;
  std::string bin_;
  std::string name_;  // a replica's: its application_name on the primary
  int port_ = 5432;
  int replicas_made_ = 0;
  bool replica_ = false;
  std::string directory_;
  std::string socket_directory_;
  std::string data_directory_;
  int guard_pipe_ = -1;  // write end; its close tells the guard to clean up
  int guard_pid_ = -1;
  bool running_ = false;
};

// Runs `make` in a child process, which is then killed with SIGKILL (so that no destructor of
// what it made runs), and gives the one line `make` returned: what the test needs to know of
// what the child made, such as a cluster's directory. A test failure, and "", when the child
// made nothing or ended in any other way.
std::string made_by_killed_owner(const std::function<std::string()>& make);

// Whether process `pid` has ended: there is no such process, or one that only waits to be
// reaped (by whoever adopted it), such as a server's postmaster once its cluster is gone.
// Throws nothing but std::bad_alloc: a process that ends while /proc is read counts as gone.
bool process_gone(pid_t pid);

}  // namespace testing_support
