/*
 * Runs programs as child processes for tests and gives them a setting of their own: temporary
 * directories, changed environment variables and free loopback ports. Short commands go through
 * run_command(), which feeds input and collects both outputs until they end, killing the child at
 * a deadline. NotesSim keeps a server running instead: start() forks it on a lasting thread and
 * reads its port from the first line it prints, and stop() ends it with its process group. The two
 * share pid_, which is negative while there is nothing to stop.
 */
#include "support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace testing_support {
namespace {

// Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 137. A status
// that is neither an exit nor a death by signal gives -1.
int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  return platform::environment_with({extra.begin(), extra.end()});
}

using platform::pointers;

// Runs `fork` on a thread that lasts as long as the process and gives what it returned. A
// child's death signal comes when the thread that forked it ends: forked here, it comes when
// the process ends, not when the test's worker thread that asked for the child does. In the
// child, `fork` must exec or end: the child has no other thread to return to. A process
// forked from this one without exec (a death test's child) has no such thread yet and starts
// its own.
pid_t on_lasting_thread(const std::function<pid_t()>& fork) {
  struct Lasting {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<pid_t()>* task = nullptr;
    bool done = false;
    pid_t result = -1;
  };
  static std::mutex starting;
  // A forked child inherits copies of these variables but not the thread behind them. Comparing
  // owner with getpid() shows that, and the child then makes a new Lasting with a fresh mutex.
  static Lasting* lasting = nullptr;
  static pid_t owner = -1;
  Lasting* here;
  {
    std::lock_guard<std::mutex> lock(starting);
    if (owner != getpid()) {
      // Kept for the life of the process, as the thread that serves it is.
      lasting = new Lasting();
      owner = getpid();
      std::thread([served = lasting] {
        std::unique_lock<std::mutex> lock(served->mutex);
        for (;;) {
          served->changed.wait(lock, [&] { return served->task != nullptr; });
          served->result = (*served->task)();  // never returns in the child
          served->task = nullptr;
          served->done = true;
          served->changed.notify_all();
        }
      }).detach();
    }
    here = lasting;
  }
  std::unique_lock<std::mutex> lock(here->mutex);
  here->changed.wait(lock, [&] { return here->task == nullptr; });
  // Only the address is handed over, which holds because this caller does not leave before its
  // task has run.
  here->task = &fork;
  here->done = false;
  here->changed.notify_all();
  here->changed.wait(lock, [&] { return here->done; });
  here->done = false;
  return here->result;
}

}  // namespace

std::string bin_path(const std::string& name) { return std::string(SENTREL_BIN_DIR) + "/" + name; }

// The port in the zeroed address is 0, so the system chooses a free one and getsockname() reads it
// back. The caller owns the returned descriptor.
int listen_on_loopback(int* port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

std::string run_admin(const std::string& data, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {bin_path("sentrel-admin")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandResult result = run_command(argv, "", {{"NOTES_DATA", data}});
  // A failed run marks the test as failed but does not end it: the caller still gets whatever was
  // printed.
  EXPECT_EQ(result.status, 0) << "sentrel-admin failed: " << result.err;
  return result.out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the six X in place, so `pattern` holds the
  // real path afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sentrel-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void TempDir::write(const std::string& name, const std::string& content, bool executable) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (executable) chmod(file(name).c_str(), 0755);
}

// Gives an empty string for a file that cannot be opened, just as for an empty file.
std::string TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Changes the environment of the whole process, which children started meanwhile inherit unless
// they are given another. Objects for the same name must end in reverse order, or an older value
// comes back too late.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    // Kept apart from old_, because a variable that was set to an empty string must be set again,
    // not removed.
    had_ = true;
    // Copied, since the setenv() below may invalidate the pointer that getenv() gave.
    old_ = old;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// One poll loop serves all three pipes, because writing the whole input first could deadlock: the
// child may block on a full output pipe while this side blocks on its input. argv must not be
// empty, and argv[0] must be a path, as posix_spawn() does not search PATH.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env, int timeout_ms) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which would otherwise hold the
  // write end of its own input and never see its end. The copies made by dup2 on 0, 1 and 2 stay
  // open.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args = argv;
  auto arg_pointers = pointers(args);
  auto env_texts = environment_with(env);
  auto env_pointers = pointers(env_texts);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                       env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held a write end, reading the outputs
  // would never reach their end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  CommandResult result;
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // A write then takes what fits instead of blocking while the child waits for its output to be
  // read.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  int open_outputs = 2;
  while (open_outputs > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // After the kill the loop goes on, so output already in the pipes is still collected. A
    // command killed here gives status 137.
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The input comes last so that a count of 2 leaves it out. An output already closed has
    // descriptor -1, which poll() ignores.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    int count = in_pipe[1] >= 0 ? 3 : 2;
    poll(fds, count, left > 0 ? static_cast<int>(left) : 100);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        close(i == 0 ? out_pipe[0] : err_pipe[0]);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (count == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Goes on where the last write stopped: if 65536 of 100000 bytes were taken, the next write
      // offers the remaining 34464.
      ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
      if (n > 0) written += n;
      // On an error other than a full pipe the rest of the input is given up: counting it as
      // written makes the next check close the pipe.
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  // The child may close both outputs before taking all its input. It must see the end of its
  // input, or it could wait for more while waitpid() waits for it.
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_code(wait_status);
  return result;
}

CommandResult run_monitor_cycle(const TempDir& data, const std::string& database,
                                const std::map<std::string, std::string>& env, int timeout_ms) {
  std::map<std::string, std::string> all = env;
  // Set after copying `env`, so the data directory wins over a NOTES_DATA given by the caller.
  all["NOTES_DATA"] = data.path();
  // The child inherits the working directory, so the whole test process changes its own for the
  // length of the run; other threads must not rely on relative paths meanwhile. getcwd() allocates
  // the old path here, hence the free().
  char* old_directory = getcwd(nullptr, 0);
  EXPECT_EQ(chdir(data.path().c_str()), 0);
  CommandResult result = run_command({bin_path("sentrel"), database, "1"}, "q", all, timeout_ms);
  EXPECT_EQ(chdir(old_directory), 0);
  free(old_directory);
  return result;
}

// Returns without waiting, so the caller must reap the child; -1 means that the fork failed. A
// negative file_size_limit leaves the limit as it is. Exit status 126 tells of a failed
// preparation, 127 of a failed exec.
pid_t start_monitor(const TempDir& data, const std::string& database, long long file_size_limit) {
  // The child allocates nothing: its strings are made before the fork.
  std::string program = bin_path("sentrel");
  std::string out = data.file("out.txt");
  std::string err = data.file("err.txt");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(data.path().c_str()) != 0) _exit(126);
    if (file_size_limit >= 0) {
      struct rlimit now {};
      getrlimit(RLIMIT_FSIZE, &now);
      // Only the soft limit changes. It holds for every regular file the child writes, out.txt and
      // err.txt included.
      struct rlimit limited = {static_cast<rlim_t>(file_size_limit), now.rlim_max};
      if (setrlimit(RLIMIT_FSIZE, &limited) != 0) _exit(126);
    }
    // An ignored signal stays ignored across exec, and a write past the limit would then fail with
    // EFBIG instead of ending the program.
    signal(SIGXFSZ, SIG_DFL);
    int input = open("/dev/null", O_RDONLY);
    int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input < 0 || output < 0 || error < 0) _exit(126);
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    setenv("NOTES_DATA", data.path().c_str(), 1);
    execl(program.c_str(), program.c_str(), database.c_str(), "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

NotesSim::NotesSim(const std::string& farm_path, const std::string& farm_json,
                   const NotesSimOptions& options)
    : farm_path_(farm_path), err_path_(farm_path + ".err") {
  // Must come before start(), which passes the file's path to the program.
  write_farm(farm_json);
  start(options);
}

void NotesSim::start(const NotesSimOptions& options) {
  std::vector<std::string> args = {bin_path("notes-sim"), "--listen", options.listen, "--farm",
                                   farm_path_};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  auto arg_pointers = pointers(args);
  auto colon = options.listen.rfind(':');
  host_ = options.listen.substr(0, colon == std::string::npos ? 0 : colon);
  // Everything the child needs is made before the fork: between fork and exec it may only
  // make system calls (another thread may hold the allocator's lock).
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Taken before the fork for the child's getppid() check, which tells whether the parent has
  // already gone.
  pid_t parent = getpid();
  int fork_error = 0;
  pid_t pid = null_fd < 0 || err_fd < 0 ? -1 : on_lasting_thread([&] {
    pid_t forked = fork();
    if (forked != 0) {
      // errno belongs to the thread, and this runs on the lasting one: the thread that called
      // start() would not see the value.
      fork_error = errno;
      return forked;
    }
    // The child. A death signal set after the parent has gone would never come: then end.
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(127);
    if (dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
    // Descriptors the test inherited without close-on-exec (ctest's pipes, a death test's
    // status pipe) stay with the test.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    // Passes on the current environment of the test process, including what a ScopedEnv has set.
    execve(args[0].c_str(), arg_pointers.data(), environ);
    _exit(127);
  });
  // With the write end closed here, a program that dies at start is noticed as the end of the
  // pipe, not only at the deadline.
  close(out_pipe[1]);
  if (null_fd >= 0) close(null_fd);
  if (err_fd >= 0) close(err_fd);
  // Kept open until stop(), because a program writing to a pipe without a reader would get
  // SIGPIPE.
  stdout_fd_ = out_pipe[0];
  if (pid < 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
    throw std::runtime_error("cannot start notes-sim: " + std::string(std::strerror(fork_error)));
  }
  pid_ = pid;
  // Also set here, so that stop() finds the group even when it comes before the child ran.
  setpgid(pid_, pid_);
  std::string line;
  std::string problem;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads byte by byte up to the first newline. poll() returns at least once a second, so the
  // deadline of 20 seconds is checked even when nothing arrives.
  while (problem.empty() && line.find('\n') == std::string::npos) {
    pollfd fd = {stdout_fd_, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || poll(&fd, 1, 1000) < 0) {
      problem = "notes-sim did not say where it listens";
    } else if (fd.revents & (POLLIN | POLLHUP)) {
      char c;
      if (read(stdout_fd_, &c, 1) == 1)
        line += c;
      else
        problem = "notes-sim ended at start";
    }
  }
  colon = line.rfind(':');
  // rfind() with position 0 can match only at the start, which makes it a prefix test.
  if (problem.empty() && (line.rfind("listening on ", 0) != 0 || colon == std::string::npos))
    problem = "notes-sim said: " + line;
  if (!problem.empty()) {
    // Needed before throwing: the destructor does not run for an object whose constructor throws,
    // and the child would live on.
    stop();
    throw std::runtime_error(problem + "\n" + err());
  }
  port_ = std::atoi(line.c_str() + colon + 1);
}

NotesSim::~NotesSim() { stop(); }

// A second call finds pid_ negative and returns -1, so the destructor may follow an explicit
// stop().
int NotesSim::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  // Waited for without reaping it, so that its process group id cannot have gone to another
  // process when what is left of the group is killed.
  auto ended = [this] {
    // Zeroed because waitid() with WNOHANG also returns 0 when nothing has ended; only si_pid
    // tells the two cases apart.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  };
  if (!wait_until(ended, 10000)) kill(pid_, SIGKILL);
  // The negative id addresses the whole group, so children that the program left behind end too,
  // even after it has ended by itself.
  kill(-pid_, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  return exit_code(wait_status);
}

std::string NotesSim::err() const {
  std::ifstream in(err_path_, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void NotesSim::write_farm(const std::string& farm_json) const {
  // Written beside the target and then renamed over it, so a program reading the farm meanwhile
  // sees either the old content or the new, not a part. The same directory keeps both names on one
  // file system, as rename needs.
  std::string temporary = farm_path_ + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << farm_json;
  }
  std::filesystem::rename(temporary, farm_path_);
}

// Replaces each match, and `with` may refer to groups as $1. An invalid pattern throws
// std::regex_error.
std::string replace_matches(const std::string& text, const std::string& pattern,
                            const std::string& with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

// The pattern must cover the whole text: "b+" does not match "abbc" here, while contains_match()
// finds it. A dot does not match a newline, which matters for output of several lines.
bool matches_whole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool contains_match(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// Combines the host asked for with the port reported at the start.
std::string NotesSim::address() const { return host_ + ":" + std::to_string(port_); }

}  // namespace testing_support
