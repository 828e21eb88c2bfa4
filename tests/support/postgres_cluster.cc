#include "support/postgres_cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/testing.h"

namespace testing_support {
namespace {

// Debian's PostgreSQL programs: /usr/lib/postgresql/VERSION/bin, the newest installed (15 on
// Debian 12); SENTREL_POSTGRES_BIN names another directory.
std::string postgres_bin() {
  const char* chosen = std::getenv("SENTREL_POSTGRES_BIN");
  if (chosen && *chosen) return chosen;
  std::string best = "/usr/lib/postgresql/15/bin";
  int best_version = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    std::string name = entry.path().filename().string();
    int version = std::atoi(name.c_str());
    if (version > best_version && access((entry.path() / "bin/initdb").c_str(), X_OK) == 0) {
      best_version = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}
constexpr const char* kSuperuser = "sentrel";

// The user the server runs as: ourselves, or `nobody` when we are root.
struct ServerUser {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

ServerUser server_user() {
  ServerUser user;
  if (geteuid() != 0) return user;
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) throw std::runtime_error("PostgresCluster: running as root and there is no user 'nobody'");
  user.switch_user = true;
  user.uid = nobody->pw_uid;
  user.gid = nobody->pw_gid;
  return user;
}

// In a child after fork: only async-signal-safe calls from here to exec.
void become(const ServerUser& user) {
  if (!user.switch_user) return;
  if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
}

std::string tail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

// The guard's whole work: wait until the test process has gone (its end of the pipe closes),
// then stop the server and remove the directory. $1 is the directory, $2 PostgreSQL's bin.
constexpr const char* kGuardScript = R"(trap '' HUP INT QUIT TERM PIPE
cat >/dev/null
pid=$(head -n 1 "$1/data/postmaster.pid" 2>/dev/null)
if [ -n "$pid" ]; then
  "$2/pg_ctl" -D "$1/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || kill -9 "$pid" 2>/dev/null
fi
rm -rf "$1"
)";

// A TCP port of 127.0.0.1 that nothing listens on now, for the server to take.
int free_port() {
  int port = 0;
  close(listen_on_loopback(&port, 1));
  return port;
}

// The state ("R", "S", "Z"...) and process group of the process whose stat file of /proc is
// `path`; false when there is no such process. read(2), not a stream: a process that ends
// meanwhile fails the read (ESRCH), which libstdc++'s streams throw for.
bool read_process_stat(const std::string& path, std::string* state, long* process_group) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return false;
  std::string text(buffer, static_cast<size_t>(got));
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  // After the name: state, parent, process group.
  std::istringstream fields(text.substr(paren + 1));
  long parent = 0;
  fields >> *state >> parent >> *process_group;
  return !state->empty();
}

bool ended_state(const std::string& state) { return state == "Z" || state == "X"; }

// Whether any process of process group `group` is still alive (one that only waits to be
// reaped, by whoever adopted it, is not).
bool group_alive(pid_t group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string state;
    long process_group = 0;
    if (read_process_stat((entry.path() / "stat").string(), &state, &process_group) &&
        process_group == group && !ended_state(state))
      return true;
  }
  return false;
}

}  // namespace

std::string made_by_killed_owner(const std::function<std::string()>& make) {
  int report[2];
  if (pipe(report) != 0) {
    ADD_FAILURE() << "no pipe for the child's report";
    return "";
  }
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    // A failure to make it ends the child at once: it must not go on as the test process.
    std::string line;
    try {
      line = make();
    } catch (...) {
      _exit(1);
    }
    line.append("\n");
    if (write(report[1], line.data(), line.size()) < 0) _exit(1);
    raise(SIGKILL);
    _exit(1);
  }
  close(report[1]);
  std::string line;
  char buffer[512];
  for (ssize_t got; child > 0 && (got = read(report[0], buffer, sizeof buffer)) > 0;)
    line.append(buffer, got);
  close(report[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFSIGNALED(status) ||
      WTERMSIG(status) != SIGKILL || line.empty() || line.back() != '\n') {
    ADD_FAILURE() << "the child made nothing, or was not killed: status " << status;
    return "";
  }
  line.pop_back();
  return line;
}

bool process_gone(pid_t pid) {
  std::string state;
  long process_group = 0;
  std::string path = "/proc/";
  path.append(std::to_string(pid)).append("/stat");
  return !read_process_stat(path, &state, &process_group) || ended_state(state);
}

void PostgresCluster::make_directory() {
  if (access((bin_ + "/initdb").c_str(), X_OK) != 0)
    throw std::runtime_error("PostgresCluster: no " + bin_ +
                             "/initdb: install postgresql (scripts/setup)");
  ServerUser user = server_user();
  // A socket's path has at most 107 bytes; the server's user must be able to reach the
  // directory, which root's TMPDIR may not let it: /tmp then.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir && *tmpdir && !user.switch_user ? tmpdir : "/tmp";
  if (base.size() > 60) base = "/tmp";
  std::string pattern = base + "/sentrel-pg-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("PostgresCluster: mkdtemp in " + base + ": " + std::strerror(errno));
  directory_ = pattern;
  socket_directory_ = directory_ + "/socket";
  data_directory_ = directory_ + "/data";
  if (user.switch_user && chown(directory_.c_str(), user.uid, user.gid) != 0) {
    std::string why = std::strerror(errno);
    rmdir(directory_.c_str());
    throw std::runtime_error("PostgresCluster: chown " + directory_ + ": " + why);
  }

  // The guard first, so that whatever fails from here on leaves nothing behind.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("PostgresCluster: pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("PostgresCluster: fork failed");
  if (pid == 0) {
    setsid();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
      sigaction(signal_number, &ignore, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (dup2(fds[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    close_range(3, ~0U, 0);
    become(user);
    const char* argv[] = {"/bin/sh", "-c", kGuardScript, "sentrel-pg-guard",
                          directory_.c_str(), bin_.c_str(), nullptr};
    execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[0]);
  guard_pipe_ = fds[1];
  guard_pid_ = pid;
}

PostgresCluster::PostgresCluster(Options options) : options_(options), bin_(postgres_bin()) {
  if (options_.tcp) port_ = free_port();
  make_directory();
  try {
    // Made by the server's user, as initdb and the server want their directories.
    run("/bin/mkdir", {"-m", "700", socket_directory_}, directory_ + "/initdb.log");
    run(bin_ + "/initdb", {"-D", data_directory_, "-U", kSuperuser, "-A", "trust", "-E", "UTF8",
                           "--locale=C", "--no-sync"},
        directory_ + "/initdb.log");
    // No TCP unless asked; a throw-away cluster needs no fsync; small, as many run side by
    // side. WAL for replicas only when asked (minimal WAL writes less).
    std::ofstream conf(data_directory_ + "/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = '" << (options_.tcp ? "127.0.0.1" : "") << "'\n"
         << "port = " << port_ << "\n"
         << "unix_socket_directories = '" << socket_directory_ << "'\n"
         << "fsync = off\nfull_page_writes = off\nshared_buffers = 16MB\n"
         << "max_connections = 40\n";
    if (options_.replication)
      conf << "wal_level = replica\nmax_wal_senders = 4\nwal_keep_size = 64MB\n";
    else
      conf << "max_wal_senders = 0\nwal_level = minimal\n";
    conf.close();
    if (!conf) throw std::runtime_error("PostgresCluster: cannot write postgresql.conf");
    start();
  } catch (...) {
    close(guard_pipe_);
    waitpid(guard_pid_, nullptr, 0);
    throw;
  }
}

PostgresCluster::PostgresCluster(const PostgresCluster& primary, Replication mode,
                                 const std::string& name, int port)
    : options_(primary.options_), bin_(primary.bin_), name_(name), port_(port), replica_(true) {
  make_directory();
  try {
    run("/bin/mkdir", {"-m", "700", socket_directory_}, directory_ + "/basebackup.log");
    // -R: standby.signal, and primary_conninfo from the connection used here.
    run(bin_ + "/pg_basebackup", {"-D", data_directory_, "-d", primary.conninfo(), "-R", "-X",
                                  "stream", "--no-sync", "-c", "fast"},
        directory_ + "/basebackup.log");
    // A synchronous_standby_names copied from the primary would hold this cluster's own
    // commits up once it is promoted: only the primary names its replicas.
    std::string automatic = data_directory_ + "/postgresql.auto.conf";
    std::string kept;
    {
      std::ifstream in(automatic);
      for (std::string line; std::getline(in, line);)
        if (!line.starts_with("synchronous_standby_names")) kept += line + "\n";
    }
    std::ofstream rewrite(automatic, std::ios::trunc);
    rewrite << kept;
    rewrite.close();
    // Lines appended last win over the primary's copied ones. cluster_name is the
    // application_name under which the replica streams, and so its name in
    // synchronous_standby_names.
    std::ofstream conf(data_directory_ + "/postgresql.conf", std::ios::app);
    conf << "\nport = " << port_ << "\n"
         << "unix_socket_directories = '" << socket_directory_ << "'\n"
         << "cluster_name = '" << name_ << "'\n"
         << "hot_standby = on\nwal_receiver_status_interval = 1s\n";
    conf.close();
    if (!rewrite || !conf) throw std::runtime_error("PostgresCluster: cannot write the replica's configuration");
    start();
    // Streaming, then (when asked) synchronous.
    std::string quoted = "'" + name_ + "'";
    auto wait_for = [&](const std::string& sql, const char* what) {
      if (!wait_until([&] { return primary.query(sql) == "t"; }, 60000))
        throw std::runtime_error(std::string("PostgresCluster: the replica ") + what +
                                 " not within 60 s:\n" + log());
    };
    wait_for("SELECT count(*) > 0 FROM pg_stat_replication WHERE application_name = " + quoted +
                 " AND state = 'streaming'",
             "streams");
    if (mode == Replication::kSynchronous) {
      // Names are quoted for synchronous_standby_names as identifiers are.
      primary.query("ALTER SYSTEM SET synchronous_standby_names = '\"" + name_ + "\"'");
      primary.query("ALTER SYSTEM SET synchronous_commit = on");
      primary.query("SELECT pg_reload_conf()");
      wait_for("SELECT count(*) > 0 FROM pg_stat_replication WHERE application_name = " +
                   quoted + " AND sync_state = 'sync'",
               "is synchronous");
    }
  } catch (...) {
    close(guard_pipe_);
    waitpid(guard_pid_, nullptr, 0);
    throw;
  }
}

PostgresCluster::~PostgresCluster() {
  close(guard_pipe_);
  int status = 0;
  while (waitpid(guard_pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

PostgresCluster& PostgresCluster::shared() {
  static std::unique_ptr<PostgresCluster> cluster = std::make_unique<PostgresCluster>();
  return *cluster;
}

std::string PostgresCluster::conninfo(const std::string& database) const {
  std::string text = "host=" + socket_directory_;
  text.append(" port=").append(std::to_string(port_));
  text.append(" user=").append(kSuperuser).append(" dbname=").append(database);
  return text;
}

std::string PostgresCluster::tcp_conninfo(const std::string& database) const {
  if (!options_.tcp) throw std::logic_error("PostgresCluster: no TCP (Options::tcp)");
  std::string text = "host=127.0.0.1 port=" + std::to_string(port_);
  text.append(" user=").append(kSuperuser).append(" dbname=").append(database);
  return text;
}

std::string PostgresCluster::multi_host_conninfo(
    const std::vector<const PostgresCluster*>& clusters, const std::string& database) {
  std::string hosts;
  std::string ports;
  for (const PostgresCluster* cluster : clusters) {
    if (!hosts.empty()) {
      hosts += ',';
      ports += ',';
    }
    hosts += cluster->socket_directory_;
    ports += std::to_string(cluster->port_);
  }
  std::string text = "host=" + hosts;
  text.append(" port=").append(ports);
  text.append(" user=").append(kSuperuser).append(" dbname=").append(database);
  text.append(" target_session_attrs=read-write");
  return text;
}

std::string PostgresCluster::query(const std::string& sql, const std::string& database) const {
  CommandResult result = run_command(
      {bin_ + "/psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", conninfo(database),
       "-c", sql});
  if (result.status != 0)
    throw std::runtime_error("PostgresCluster: psql failed (status " +
                             std::to_string(result.status) + "): " + result.err);
  std::string out = result.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::unique_ptr<PostgresCluster> PostgresCluster::start_replica(Replication mode) {
  if (!options_.replication)
    throw std::logic_error("PostgresCluster: a replica needs Options::replication");
  ++replicas_made_;
  std::string name = "replica" + std::to_string(replicas_made_);
  int port = options_.tcp ? free_port() : port_ + replicas_made_;
  return std::unique_ptr<PostgresCluster>(new PostgresCluster(*this, mode, name, port));
}

void PostgresCluster::promote() {
  if (!replica_) throw std::logic_error("PostgresCluster: promote() of a primary");
  // -w: until the server has left recovery; then until a session is read-write, as
  // target_session_attrs=read-write judges it.
  run(bin_ + "/pg_ctl", {"-D", data_directory_, "-w", "-t", "60", "promote"},
      directory_ + "/pg_ctl.log");
  if (!wait_until([&] { return query("SHOW transaction_read_only") == "off"; }, 60000))
    throw std::runtime_error("PostgresCluster: the promoted replica takes no writes:\n" + log());
  replica_ = false;
}

pid_t PostgresCluster::postmaster() const {
  if (!running_) return 0;
  std::ifstream pid_file(data_directory_ + "/postmaster.pid");
  pid_t pid = 0;
  pid_file >> pid;
  return pid;
}

void PostgresCluster::kill_server() {
  pid_t pid = postmaster();
  if (pid <= 0) throw std::runtime_error("PostgresCluster: no postmaster.pid to kill");
  // pg_ctl starts the postmaster as the leader of a session and process group of its own;
  // every server process (backend, WAL sender, checkpointer) is in that group.
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH)
    throw std::runtime_error(std::string("PostgresCluster: kill: ") + std::strerror(errno));
  if (!wait_until([&] { return !group_alive(pid); }, 60000))
    throw std::runtime_error("PostgresCluster: the server's processes outlived SIGKILL");
  // The pid file and the socket's lock file name a process id that may be reused by then
  // (or that stays a zombie where no one reaps the adopted postmaster, which the next
  // server's check would take for a live one). The socket itself stays, refusing
  // connections, as a stale one would.
  std::filesystem::remove(data_directory_ + "/postmaster.pid");
  std::filesystem::remove(socket_directory_ + "/.s.PGSQL." + std::to_string(port_) + ".lock");
}

void PostgresCluster::create_database(const std::string& name) const {
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      throw std::invalid_argument("PostgresCluster: database name '" + name + "'");
  CommandResult result =
      run_command({bin_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo(), "-c",
                   "CREATE DATABASE " + name});
  if (result.status != 0)
    throw std::runtime_error("PostgresCluster: CREATE DATABASE " + name + ": " + result.err);
}

void PostgresCluster::start() {
  run(bin_ + "/pg_ctl",
      {"-D", data_directory_, "-l", directory_ + "/server.log", "-w", "-t", "60", "start"},
      directory_ + "/pg_ctl.log");
  running_ = true;
}

void PostgresCluster::stop(StopMode mode) {
  if (mode == StopMode::kKill) {
    kill_server();
    running_ = false;
    return;
  }
  run(bin_ + "/pg_ctl",
      {"-D", data_directory_, "-m", mode == StopMode::kFast ? "fast" : "immediate", "-w", "-t",
       "60", "stop"},
      directory_ + "/pg_ctl.log");
  running_ = false;
}

std::string PostgresCluster::log() const { return tail(directory_ + "/server.log"); }

void PostgresCluster::run(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& log) const {
  ServerUser user = server_user();
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("PostgresCluster: fork failed");
  if (pid == 0) {
    become(user);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    if (out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
      _exit(126);
    // Nothing of ours (the guard's pipe, a test's sockets, ctest's pipes) reaches the server.
    close_range(3, ~0U, 0);
    if (chdir(directory_.c_str()) != 0) _exit(126);
    execv(program.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("PostgresCluster: waitpid failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string server_log = this->log();
    throw std::runtime_error("PostgresCluster: " + program + " failed (status " +
                             std::to_string(status) + "):\n" + tail(log) +
                             (server_log.empty() ? "" : "\nserver log:\n" + server_log));
  }
}

}  // namespace testing_support
