// What the fault drills share: sentrel run as a child with pipes on all three standard
// streams, a monitoring database with server documents whose state before and after a check
// can be told apart, and checks of the file with SQLite itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notes/notes.h"
#include "support/testing.h"

namespace drills {

// A random seed for a drill: DRILL_SEED when set (to replay a run), the clock otherwise.
unsigned drill_seed();

// How many times a drill repeats what it repeats: DRILL_SCALE (a factor, default 1) times
// `base`, at least 1.
int scaled(int base);

// The rounds of a drill that has a count of its own: the whole number in the
// environment variable `variable` when it is set, scaled(base) otherwise; at least 1.
int rounds(const char* variable, int base);

// A child process started with pipes for its standard input, output and error, in
// `directory`, with NOTES_DATA set to it. Both outputs are read all the time by a thread of
// its own, so a child that floods them is never held up by a full pipe.
class Child {
 public:
  struct Options {
    // RLIMIT_FSIZE for the child (0: none); SIGXFSZ is then ignored, so a write past it fails
    // with EFBIG instead of killing the child.
    std::uint64_t file_size_limit = 0;
  };
  Child(const std::string& directory, const std::vector<std::string>& argv);
  Child(const std::string& directory, const std::vector<std::string>& argv, Options options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err_tail(std::size_t bytes = 2000) const;
  std::size_t err_size() const;
  // How often `text` appears in the standard output so far.
  int count(const std::string& text) const;
  bool shows(const std::string& text, int timeout_ms = 30000) const;
  // Writes one byte to the standard input: a key press for sentrel.
  void press();
  void send_signal(int number) const;
  // The exit status (128 + signal when killed), once the child ended within `timeout_ms`.
  std::optional<int> wait_exit(int timeout_ms = 30000);
  bool running();

 private:
  void drain();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::size_t err_size_ = 0;
  bool stop_drain_ = false;
  std::thread drainer_;
};

// sentrel on the database `file` of `directory` with `interval` seconds between cycles.
std::vector<std::string> sentrel_argv(const std::string& file, int interval);

// The items of a server document that a check writes, as stored now.
struct CheckState {
  bool found = false;
  std::string status;  // "<absent>" when there is no status item
  bool has_response = false;
  std::int64_t check_ms = 0;  // 0 when there is no server_check_dt
  std::vector<std::string> stat_result;
  bool has_stat_result = false;
  std::int64_t modified_ms = 0;
};

// The check time every drill document starts with, long before any real check.
constexpr std::int64_t kOldCheckMs = 978307200000;  // 2001-01-01T00:00:00Z

// "" when the document is wholly as before its check (as Layer::add_before leaves it) or
// wholly as after a check made since `since_ms` (status "1" or "66" with a response time, or
// "99" without one); otherwise what is wrong with it.
std::string whole_problem(const CheckState& state, std::int64_t since_ms);

// A Notes session of this process on a data directory (NOTES_DATA set for its scope), with a
// monitoring database "monitor.db" in it.
class Layer {
 public:
  explicit Layer(const std::string& directory);
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Adds a server document named `server`, in the state "before a check": status "99", no
  // server_response_ms, no stat_result, server_check_dt kOldCheckMs; `items` are added as
  // text items of one value each.
  std::int64_t add_before(const std::string& server,
                          const std::map<std::string, std::string>& items = {});
  // Puts every document of `ids` back into the state "before a check".
  void reset_before(const std::vector<std::int64_t>& ids);
  CheckState read(std::int64_t id);
  // The first value of a text item, "<absent>" when there is none.
  std::string text(std::int64_t id, const std::string& name);
  std::vector<std::string> item_names_of(std::int64_t id);
  void set_agent_program(const std::string& name, const std::vector<std::string>& argv);
  std::string path() const { return path_; }

 private:
  LNDatabase open();

  testing_support::ScopedEnv env_;
  LNNotesSession session_;
  std::string path_;
};

// PRAGMA integrity_check of the file through SQLite itself: "ok" or what it found.
std::string integrity_check(const std::string& path);
// The number of notes in the file, straight from SQLite (-1 when it cannot be read).
std::int64_t note_count(const std::string& path);

// Writes notes.conf: `settings` lines, then [connections] with `connections` lines.
void write_settings(const testing_support::TempDir& dir, const std::string& settings,
                    const std::string& connections);

// Milliseconds since `start`.
inline long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace drills
