#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Throws nothing: a failure leaves both ends invalid.
Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::int64_t now_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [extra_name, value] : extra) replaced = replaced || extra_name == name;
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::vector<std::string> argument_vector(const std::string& program,
                                         const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  return texts;
}

// In a new child: the monitor blocks its stop signals and may ignore SIGPIPE; a program
// must start with neither.
void reset_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

// In a child whose exec failed: report errno through the CLOEXEC pipe and end.
[[noreturn]] void report_exec_failure(int error_fd) {
  int error = errno;
  ssize_t ignored = write(error_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// The errno that a child reported, or 0 once the pipe closed at a successful exec.
int read_exec_error(int error_fd) {
  int error = 0;
  for (;;) {
    ssize_t got = read(error_fd, &error, sizeof error);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

int wait_for(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return wait_status;
}

RunResult result_of(int wait_status) {
  RunResult result;
  if (WIFEXITED(wait_status)) {
    result.outcome = RunResult::kExited;
    result.status = WEXITSTATUS(wait_status);
  } else {
    result.outcome = RunResult::kSignaled;
    result.status = WTERMSIG(wait_status);
  }
  return result;
}

// Writes as much of `input` from `*written` on as the pipe takes now, without SIGPIPE:
// a program that ends without reading its input must not end the monitor. Returns false
// when the reader is gone.
bool write_some(int fd, const std::string& input, std::size_t* written) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
  sigset_t pending_before;
  sigpending(&pending_before);
  ssize_t count = write(fd, input.data() + *written, input.size() - *written);
  int error = errno;
  if (count < 0 && error == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
    struct timespec zero {};
    sigtimedwait(&pipe_signal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (count > 0) *written += static_cast<std::size_t>(count);
  return count >= 0 || error == EAGAIN || error == EINTR;
}

// A descriptor that becomes readable when the child ends, or invalid where the kernel has
// none (then the wait polls).
UniqueFd child_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

// Feeds the input and waits for the child until the deadline. Returns true when it ended
// (it is then reaped into *wait_status), false at the deadline.
bool supervise(pid_t pid, UniqueFd input_fd, const std::string& input, int timeout_ms,
               int* wait_status) {
  const std::int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  UniqueFd exit_fd = child_exit_fd(pid);
  std::size_t written = 0;
  if (input.empty()) input_fd.reset();
  for (;;) {
    pid_t done = waitpid(pid, wait_status, WNOHANG);
    if (done == pid) return true;
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    struct pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {input_fd.get(), POLLOUT, 0}};
    int poll_ms = exit_fd.valid() ? static_cast<int>(left)
                                  : static_cast<int>(std::min<std::int64_t>(left, 10));
    poll(fds, 2, poll_ms);
    if (input_fd.valid() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (!write_some(input_fd.get(), input, &written) || written == input.size()) {
        input_fd.reset();  // end of input for the program
      }
    }
  }
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The path to start `program` from: as given when it holds a "/", else the current
// directory, else the first match in PATH. Empty when there is none.
// The file that starting `program` runs: a name with a "/" is a path; any other name is
// looked up in the current directory first when `current_directory_first`, then in PATH.
// Empty when there is none. Done by hand rather than by execvp, which would hand a file that
// is not an executable to the shell.
std::string find_program(const std::string& program, bool current_directory_first) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  if (current_directory_first && is_executable_file("./" + program)) return "./" + program;
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string directory = directories.substr(start, end - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& extra_environment,
                      int timeout_ms) {
  RunResult result;
  std::string path = find_program(program, false);
  if (path.empty()) {
    result.status = ENOENT;
    return result;
  }
  // Everything the child needs is prepared here: after fork it only calls async-safe
  // functions.
  std::vector<std::string> argument_texts = argument_vector(program, arguments);
  std::vector<char*> argv = pointers(argument_texts);
  std::vector<std::string> environment_texts = environment_with(extra_environment);
  std::vector<char*> envp = pointers(environment_texts);
  Pipe input_pipe = make_pipe();
  Pipe error_pipe = make_pipe();
  if (!input_pipe.read.valid() || !error_pipe.read.valid()) {
    result.status = errno;
    return result;
  }
  pid_t pid = fork();
  if (pid < 0) {
    result.status = errno;
    return result;
  }
  if (pid == 0) {
    setpgid(0, 0);
    reset_signals_in_child();
    if (dup2(input_pipe.read.get(), STDIN_FILENO) < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      report_exec_failure(error_pipe.write.get());
    }
    execve(path.c_str(), argv.data(), envp.data());
    report_exec_failure(error_pipe.write.get());
  }
  setpgid(pid, pid);  // also here, so that the group exists before any kill of it
  input_pipe.read.reset();
  error_pipe.write.reset();
  int exec_error = read_exec_error(error_pipe.read.get());
  if (exec_error != 0) {
    wait_for(pid);
    result.status = exec_error;
    return result;
  }
  fcntl(input_pipe.write.get(), F_SETFL, O_NONBLOCK);
  int wait_status = 0;
  if (supervise(pid, std::move(input_pipe.write), input, timeout_ms, &wait_status)) {
    return result_of(wait_status);
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  wait_for(pid);
  result.outcome = RunResult::kTimedOut;
  result.status = 0;
  return result;
}

bool start_detached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string* error) {
  std::string path = find_program(program, true);
  if (path.empty()) {
    if (error) *error = program + ": not found";
    return false;
  }
  std::vector<std::string> argument_texts = argument_vector(program, arguments);
  std::vector<char*> argv = pointers(argument_texts);
  Pipe error_pipe = make_pipe();
  if (!error_pipe.read.valid()) {
    if (error) *error = program + ": " + std::strerror(errno);
    return false;
  }
  pid_t middle = fork();
  if (middle < 0) {
    if (error) *error = program + ": " + std::strerror(errno);
    return false;
  }
  if (middle == 0) {
    // The middle child ends at once, so the program is re-parented to init, which reaps it:
    // the monitor never waits for it. (Where the monitor is itself the first process of its
    // namespace, reap_finished_children does init's work.)
    setsid();
    pid_t child = fork();
    if (child < 0) report_exec_failure(error_pipe.write.get());
    if (child > 0) _exit(0);
    reset_signals_in_child();
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      report_exec_failure(error_pipe.write.get());
    }
    if (null_fd > STDERR_FILENO) close(null_fd);
    execv(path.c_str(), argv.data());
    report_exec_failure(error_pipe.write.get());
  }
  error_pipe.write.reset();
  wait_for(middle);
  int exec_error = read_exec_error(error_pipe.read.get());
  if (exec_error != 0) {
    if (error) *error = program + ": " + std::strerror(exec_error);
    return false;
  }
  return true;
}

void reap_finished_children() {
  int wait_status = 0;
  while (waitpid(-1, &wait_status, WNOHANG) > 0) {
  }
}

}  // namespace platform
