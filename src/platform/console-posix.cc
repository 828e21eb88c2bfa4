#include "platform/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace platform {

void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    // open gives the lowest free number, which is this one.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

void clear_console() {
  if (!isatty(STDOUT_FILENO)) return;
  // Home, clear the screen, clear the scroll-back: what "cls" leaves behind.
  std::cout << "\x1b[H\x1b[2J\x1b[3J" << std::flush;
}

std::size_t terminal_columns(int fd) {
  winsize size{};
  if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

bool key_waiting(int fd) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) return false;
  return waiting > 0;
}

struct TerminalMode::Saved {
  struct termios mode {};
};

TerminalMode::TerminalMode(int fd) : fd_(fd) {
  struct termios saved {};
  if (!isatty(fd_) || tcgetattr(fd_, &saved) != 0) return;
  // A background job that changed its controlling terminal would be stopped by SIGTTOU;
  // and the keys are not its to take. (A terminal that is not the controlling one has no
  // foreground group to ask.)
  pid_t foreground = tcgetpgrp(fd_);
  if (foreground >= 0 && foreground != getpgrp()) return;
  struct termios raw = saved;
  // Signals (Ctrl-C) keep working: ISIG stays as it was.
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSANOW, &raw) != 0) return;
  saved_ = std::make_unique<Saved>();
  saved_->mode = saved;
}

TerminalMode::~TerminalMode() {
  if (saved_) tcsetattr(fd_, TCSANOW, &saved_->mode);
}

}  // namespace platform
