// A real program on a pseudo terminal, as an administrator's console runs it: what the
// terminal shows, the keys pressed on it, the terminal's mode, the program's exit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct PtyOptions {
  // The program's current directory and NOTES_DATA; empty: the test's own, unchanged.
  std::string directory;
  // The terminal's width in columns (24 rows); 0: the system's default size.
  unsigned short columns = 0;
  // A key already waiting on the terminal when the program starts: the terminal is then put
  // into single keys without echo (as sentrel reads keys), the key pressed, and only then is
  // the program started. 0: none.
  char waiting_key = 0;

  // The options of a program run in `directory`.
  static PtyOptions in(std::string directory, char waiting_key = 0) {
    PtyOptions options;
    options.directory = std::move(directory);
    options.waiting_key = waiting_key;
    return options;
  }
  // The options of a terminal `columns` wide.
  static PtyOptions wide(unsigned short columns) {
    PtyOptions options;
    options.columns = columns;
    return options;
  }
};

// Starts `argv` (argv[0] the program's path) on a new pseudo terminal. The terminal's output
// is collected with "\r\n" turned back into "\n". A program still running at the end of the
// scope is killed (SIGKILL) and reaped.
class PtyProcess {
 public:
  PtyProcess(std::vector<std::string> argv, const PtyOptions& options = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the terminal showed so far.
  const std::string& output();

  // Whether the terminal shows `text` within `timeout_ms`.
  bool shows(const std::string& text, int timeout_ms = 20000);

  // Whether the terminal is in its everyday mode: line editing and echo on. (The master
  // side reports the terminal's mode.)
  bool terminal_restored();

  void press(char key);

  // The exit status once the program ended within `timeout_ms` (128 + the signal's number
  // for one that a signal ended), with all its output read; empty while it still runs.
  std::optional<int> wait_exit(int timeout_ms = 30000);

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::optional<int> exit_status_;
};

}  // namespace testing_support
