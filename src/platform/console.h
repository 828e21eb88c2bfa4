// The console of the monitor: clearing it between cycles and testing for a waiting key.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

// Opens the null device on each of the standard descriptors 0, 1 and 2 that is closed, so that no
// file opened later (a database) takes its number: a database file on descriptor 0 would
// look like a waiting key. Call first thing. Never throws.
void open_missing_standard_descriptors();

// Clears the screen and its scroll-back when standard output is a terminal; writes nothing
// otherwise, so that output sent to a file or a pipe stays a clean log. Never throws.
void clear_console();

// The columns of the terminal or console window that `fd` writes to; 0 when it writes
// elsewhere (a file, a pipe). Never throws.
std::size_t terminal_columns(int fd);

// True when at least one byte waits to be read on `fd`: a key on a terminal or console (in
// the mode that TerminalMode sets), any byte of a pipe or file. The byte is never read, so a
// key stays for whoever reads the input next. End of file, the null device and a descriptor
// that cannot be asked never count. Never throws.
bool key_waiting(int fd);
// key_waiting on standard input.
bool key_pressed();

// While it lives, the terminal on `fd` hands over each key at once and without echo
// (non-canonical mode; on a console, line input and echo off), so a single key press is seen
// by key_waiting without Enter. Keys typed earlier are kept, and the former mode is restored
// when the object goes. When `fd` is not a terminal it does nothing. Never throws.
class TerminalMode {
 public:
  explicit TerminalMode(int fd);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  struct Saved;  // the former mode, as the system keeps it
  int fd_;
  std::unique_ptr<Saved> saved_;
};

}  // namespace platform
