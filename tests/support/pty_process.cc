/*
 * Runs a program under forkpty and drives it through the master side of the terminal. The
 * constructor leaves the master non-blocking, so output() takes what has arrived and returns;
 * shows() and wait_exit() call it repeatedly through wait_until. Once wait_exit() has reaped the
 * child, the stored status tells the destructor that no process is left to kill.
 */
#include "support/pty_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "support/testing.h"

namespace testing_support {

PtyProcess::PtyProcess(std::vector<std::string> argv, const PtyOptions& options) {
  std::vector<char*> pointers;
  for (auto& text : argv) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = options.columns;
  int ready[2] = {-1, -1};
  if (options.waiting_key) {
    // Close-on-exec, so the program started by execv inherits neither end.
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
  }
  pid_ = forkpty(&master_, nullptr, nullptr, options.columns ? &size : nullptr);
  if (pid_ == 0) {
    if (!options.directory.empty()) {
      if (chdir(options.directory.c_str()) != 0) _exit(126);
      setenv("NOTES_DATA", options.directory.c_str(), 1);
    }
    if (options.waiting_key) {
      // Keys one by one and without echo, as sentrel takes them; then wait for the key.
      struct termios mode {};
      tcgetattr(STDIN_FILENO, &mode);
      mode.c_lflag &= ~(ICANON | ECHO);
      tcsetattr(STDIN_FILENO, TCSANOW, &mode);
      if (write(ready[1], "r", 1) != 1) _exit(126);
      struct pollfd input = {STDIN_FILENO, POLLIN, 0};
      // poll leaves the key unread in the terminal's input, so the program finds it there after
      // execv.
      if (poll(&input, 1, 60000) != 1) _exit(126);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  EXPECT_GT(pid_, 0);
  if (options.waiting_key) {
    // With the parent's write end closed, a child that dies before writing makes the read below
    // return 0 instead of blocking.
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    press(options.waiting_key);
    close(ready[0]);
  }
  fcntl(master_, F_SETFL, O_NONBLOCK);
}

PtyProcess::~PtyProcess() {
  if (!exit_status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

const std::string& PtyProcess::output() {
  char buffer[4096];
  ssize_t got;
  while ((got = read(master_, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\r') output_ += buffer[i];
    }
  }
  return output_;
}

bool PtyProcess::shows(const std::string& text, int timeout_ms) {
  return wait_until([&] { return output().find(text) != std::string::npos; }, timeout_ms);
}

bool PtyProcess::terminal_restored() {
  struct termios mode {};
  EXPECT_EQ(tcgetattr(master_, &mode), 0);
  return (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
}

void PtyProcess::press(char key) { ASSERT_EQ(write(master_, &key, 1), 1); }

std::optional<int> PtyProcess::wait_exit(int timeout_ms) {
  wait_until(
      [&] {
        // Drained on each try, so a program with much to print does not block on a full terminal
        // and never exit.
        output();
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          // A program ended by SIGKILL (9) gives 137.
          exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_status_.has_value();
      },
      timeout_ms);
  // Picks up what was written between the last drain and the exit.
  output();
  return exit_status_;
}

}  // namespace testing_support
