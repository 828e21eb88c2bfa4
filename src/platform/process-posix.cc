#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/process_internal.h"
#include "platform/stop_signals.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {

using namespace process_internal;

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

std::vector<std::string> argument_vector(const std::string& program,
                                         const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  return texts;
}

// In a new child: the monitor blocks its stop signals and may ignore SIGPIPE and SIGXFSZ; a
// program must start with none of them.
void reset_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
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
    result.core_dumped = WCOREDUMP(wait_status);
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
  assert(*written <= input.size());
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

// The bytes waiting to be read on standard input, as a terminal counts them (keys, in the
// mode that TerminalMode sets); 0 when it cannot be asked. Nothing is read.
std::size_t input_bytes_waiting() {
  int waiting = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

// The signal mask during the supervision's waits: the current one with the stop signals let
// in, so that one cuts the wait short (its handler records it; see stop_signals.h).
sigset_t mask_letting_stops_in() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&mask, signal_number);
  return mask;
}

// Feeds the input and waits for the child until the deadline or a stop request. Returns
// kEnded when it ended by itself (it is then reaped into *wait_status); kTimedOut at the
// deadline; kStopped when a stop request ended it (it is then reaped, its group asked to end
// and, past kStopGraceMs, killed).
// `watch_keys` is false when standard input is no terminal. `keys_before` is
// input_bytes_waiting() from before the program started: those keys are not the program's to
// act on, only more of them are a stop. (Counted before the start, not here, so that a key
// pressed once the program runs is never taken for an old one.)
Supervised supervise(pid_t pid, UniqueFd input_fd, const std::string& input, int timeout_ms,
                     bool watch_keys, std::size_t keys_before, int* wait_status) {
  // The kills below go to the program's process group, -pid: for 0 or -1 that would be the
  // monitor's own group or every process it may signal.
  assert(pid > 0);
  const std::int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  const sigset_t waiting_mask = mask_letting_stops_in();
  UniqueFd exit_fd = child_exit_fd(pid);
  std::size_t written = 0;
  bool stopping = false;
  std::int64_t kill_at = 0;
  if (input.empty()) input_fd.reset();
  for (;;) {
    pid_t done = waitpid(pid, wait_status, WNOHANG);
    if (done == pid) return stopping ? Supervised::kStopped : Supervised::kEnded;
    std::int64_t now = monotonic_ms();
    if (!stopping) {
      bool key = false;
      if (watch_keys) {
        // Keys taken meanwhile by another reader of the terminal lower the count to compare
        // with.
        std::size_t keys_now = input_bytes_waiting();
        key = keys_now > keys_before;
        keys_before = std::min(keys_before, keys_now);
      }
      if (key || stop_requested()) {
        if (key) request_stop();
        stopping = true;
        kill_at = now + kStopGraceMs;
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        input_fd.reset();
      }
    }
    if (stopping && now >= kill_at) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      wait_for(pid);
      return Supervised::kStopped;
    }
    std::int64_t left = (stopping ? kill_at : deadline) - now;
    if (left <= 0) return Supervised::kTimedOut;
    // A stop asked for by request_stop sends no signal that would end the wait: it is looked
    // for as often as a key. (Standard input is not polled for keys: at its end of file, as
    // /dev/null always is, it would wake every poll at once.)
    if (!stopping) left = std::min(left, kKeyLookMs);
    if (!exit_fd.valid()) left = std::min<std::int64_t>(left, 10);
    struct pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {input_fd.get(), POLLOUT, 0}};
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(left / 1000);
    wait.tv_nsec = static_cast<long>((left % 1000) * 1000000);
    ppoll(fds, 2, &wait, &waiting_mask);
    if (input_fd.valid() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (!write_some(input_fd.get(), input, &written) || written == input.size()) {
        input_fd.reset();  // end of input for the program
      }
    }
  }
}

enum class Candidate { kMissing, kNotExecutable, kExecutable };

// What a file of the program's name is: a directory counts as missing, as it does for the
// shell's own search.
Candidate examine(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return Candidate::kMissing;
  if (S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0) return Candidate::kExecutable;
  return Candidate::kNotExecutable;
}

// The first line of `path` when it begins with "#!", with control characters made visible
// (the carriage return of a script saved with CR LF line ends is the usual culprit); empty
// for any other file.
std::string interpreter_line(const std::string& path) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  char head[256];
  ssize_t got = read(file.get(), head, sizeof head);
  if (got < 2 || head[0] != '#' || head[1] != '!') return {};
  std::string line;
  for (ssize_t i = 0; i < got && head[i] != '\n'; ++i) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      line += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

// Why the file `path` did not start, `error` being the errno of its exec, in words that
// name the file: the kernel's ENOENT and EACCES alone cannot tell a missing file from a
// script whose interpreter is missing.
std::string start_failure_text(const std::string& path, int error) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return path + " is a directory";
  if (error == EACCES && access(path.c_str(), X_OK) != 0) return path + " is not executable";
  std::string interpreter = interpreter_line(path);
  if (!interpreter.empty() && (error == ENOENT || error == EACCES || error == ENOEXEC ||
                               error == ELOOP || error == ENOTDIR)) {
    return path + " has a bad interpreter line \"" + interpreter + "\": " + std::strerror(error);
  }
  if (error == ENOENT) {
    if (examine(path) == Candidate::kMissing) return path + " not found";
    // There, yet "no such file": a program whose loader or library path is missing.
    return path + " cannot be run: " + std::strerror(error);
  }
  if (error == ENOEXEC) return path + " is neither a program nor a script with a #! line";
  return path + " cannot be run: " + std::strerror(error);
}

}  // namespace

namespace process_internal {

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool same_variable(const std::string& a, const std::string& b) { return a == b; }

std::string signal_text(const RunResult& result) {
  const char* name = strsignal(result.status);
  return "was ended by signal " + std::to_string(result.status) +
         (name ? std::string(" (") + name + ")" : std::string()) +
         (result.core_dumped ? ", core dumped" : "");
}

bool names_a_path(const std::string& program) { return program.find('/') != std::string::npos; }

std::vector<std::string> search_path() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> directories = split_list(path ? path : "/usr/bin:/bin", ':');
  // An empty entry is the current directory, as for the shell. (Appended, not assigned from
  // ".": GCC 12 at -O3 warns of an overlap there that cannot happen.)
  for (std::string& directory : directories) {
    if (directory.empty()) directory.push_back('.');
  }
  return directories;
}

std::string in_directory(const std::string& directory, const std::string& program) {
  return directory + "/" + program;
}

std::string program_file(const std::string& path, std::string* not_executable) {
  Candidate kind = examine(path);
  if (kind == Candidate::kNotExecutable && not_executable->empty()) *not_executable = path;
  return kind == Candidate::kExecutable ? path : std::string();
}

}  // namespace process_internal

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& extra_environment,
                      int timeout_ms) {
  RunResult result;
  Located located = locate_program(program, false);
  if (located.path.empty()) {
    result.status = located.error;
    result.start_failure = located.why;
    return result;
  }
  const std::string& path = located.path;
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
    result.start_failure = std::string("no pipe for its input: ") + std::strerror(errno);
    return result;
  }
  // A person's key on the terminal stops the program; scripted input on a pipe or file is
  // left to the wait. Counted before the program starts: a key pressed once it runs is new.
  const bool watch_keys = isatty(STDIN_FILENO);
  const std::size_t keys_before = watch_keys ? input_bytes_waiting() : 0;
  pid_t pid = fork();
  if (pid < 0) {
    result.status = errno;
    result.start_failure = std::string("no process for it: ") + std::strerror(errno);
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
    result.start_failure = start_failure_text(path, exec_error);
    return result;
  }
  fcntl(input_pipe.write.get(), F_SETFL, O_NONBLOCK);
  int wait_status = 0;
  Supervised outcome =
      supervise(pid, std::move(input_pipe.write), input, timeout_ms, watch_keys, keys_before,
                &wait_status);
  if (outcome == Supervised::kEnded) return result_of(wait_status);
  if (outcome == Supervised::kStopped) {
    result.outcome = RunResult::kStopped;
    result.status = 0;
    return result;
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  wait_for(pid);
  result.outcome = RunResult::kTimedOut;
  result.status = 0;
  return result;
}

bool start_detached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string* error,
                    const std::vector<std::pair<std::string, std::string>>& extra_environment) {
  Located located = locate_program(program, true);
  if (located.path.empty()) {
    if (error) *error = program + ": " + located.why;
    return false;
  }
  const std::string& path = located.path;
  std::vector<std::string> argument_texts = argument_vector(program, arguments);
  std::vector<char*> argv = pointers(argument_texts);
  std::vector<std::string> environment_texts = environment_with(extra_environment);
  std::vector<char*> envp = pointers(environment_texts);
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
    execve(path.c_str(), argv.data(), envp.data());
    report_exec_failure(error_pipe.write.get());
  }
  error_pipe.write.reset();
  wait_for(middle);
  int exec_error = read_exec_error(error_pipe.read.get());
  if (exec_error != 0) {
    if (error) *error = program + ": " + start_failure_text(path, exec_error);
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
