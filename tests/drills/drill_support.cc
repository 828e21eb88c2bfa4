/*
 * Runs a program as a child process and collects its output, and prepares and judges the server
 * documents of monitor.db. Child forks in its constructor; a thread then empties the output pipes
 * into strings under a mutex, which the counting and waiting methods copy and search. Layer writes
 * documents in a known state from before a check, and whole_problem later judges what Layer::read
 * finds against that state and a start time. RawDatabase goes to the same file through SQLite
 * alone, so that its answers do not depend on the Notes layer.
 */
#include "drills/drill_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "notes/notes_admin.h"

extern char** environ;

namespace drills {
namespace {

using testing_support::wait_until;

// The result points into the strings of `texts`, which must stay alive and unchanged until execve.
// The closing null is the end mark that execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// An inherited NOTES_DATA is left out: with two entries of one name the child could read the wrong
// one.
std::vector<std::string> environment_with_data(const std::string& directory) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("NOTES_DATA=", 0) != 0) entries.push_back(*e);
  }
  entries.push_back("NOTES_DATA=" + directory);
  return entries;
}

// A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// The -1 makes a second call harmless, and poll skips a negative descriptor.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// A set DRILL_SEED repeats the random choices of an earlier run; otherwise the clock gives the
// seed.
unsigned drill_seed() {
  if (const char* seed = std::getenv("DRILL_SEED"); seed && *seed)
    return static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
  return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The product is cut to a whole number but never below 1: a base of 50 gives 5 with
// DRILL_SCALE=0.1, and 1 with 0.01 (0.5 cut to 0).
int scaled(int base) {
  double factor = 1;
  if (const char* scale = std::getenv("DRILL_SCALE"); scale && *scale)
    factor = std::strtod(scale, nullptr);
  int result = static_cast<int>(base * factor);
  return result < 1 ? 1 : result;
}

// A count in `variable` is taken as it is, without DRILL_SCALE; only without one does the scaled
// base count.
int rounds(const char* variable, int base) {
  if (const char* count = std::getenv(variable); count && *count) {
    long value = std::strtol(count, nullptr, 10);
    return value < 1 ? 1 : static_cast<int>(value);
  }
  return scaled(base);
}

// ---- Child -----------------------------------------------------------------------------

Child::Child(const std::string& directory, const std::vector<std::string>& argv)
    : Child(directory, argv, Options{}) {}

Child::Child(const std::string& directory, const std::vector<std::string>& argv, Options options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of any other program started meanwhile, which would hold a
  // pipe open and delay its end. The copies made by dup2 lack the flag, so 0, 1 and 2 survive the
  // execve.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Everything the child needs is made before the fork: after it, only async-safe calls.
  std::vector<std::string> arguments = argv;
  auto arg_pointers = pointers(arguments);
  auto environment = environment_with_data(directory);
  auto env_pointers = pointers(environment);
  pid_ = fork();
  if (pid_ == 0) {
    // _exit skips the exit handlers and stdio buffers inherited from the parent. 126 means that
    // the preparation failed, 127 that the program could not be started.
    if (chdir(directory.c_str()) != 0) _exit(126);
    if (options.file_size_limit > 0) {
      struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      // An ignored signal stays ignored across execve, so a write past the limit fails with EFBIG
      // instead of killing the program.
      signal(SIGXFSZ, SIG_IGN);
    }
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    _exit(127);
  }
  // The parent gives up the child's ends: while it held a write end itself, the reader would never
  // see the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Started last, since the thread uses the descriptors set just above.
  drainer_ = std::thread([this] { drain(); });
}

// A child not yet reaped is killed and waited for, so that no zombie stays; one already reaped is
// left alone, as its pid may belong to another process by now. The descriptors are closed only
// after the join, because the thread still polls them until then.
Child::~Child() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_drain_ = true;
  }
  drainer_.join();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Keeps the pipes empty, since a child that fills one blocks in its write. While the thread runs,
// it alone changes out_fd_ and err_fd_, so it may read them without the lock but closes them under
// it, for wait_exit looks at out_fd_.
void Child::drain() {
  constexpr std::size_t kErrKept = 1 << 20;  // a flood is counted, only its tail kept
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_drain_ || (out_fd_ < 0 && err_fd_ < 0)) return;
    }
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // The 50 ms bound how long a stop request goes unseen when the child is silent.
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read: the pipe may still hold the last output, and read returns
      // 0 only once it is empty.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (got <= 0) {
        close_fd(i == 0 ? out_fd_ : err_fd_);
      } else if (i == 0) {
        out_.append(buffer, got);
      } else {
        err_.append(buffer, got);
        err_size_ += got;
        // Cutting only above 2 MiB, back to the last 1 MiB, spares moving the whole text at each
        // read. err_size_ still counts the bytes cut away.
        if (err_.size() > 2 * kErrKept) err_.erase(0, err_.size() - kErrKept);
      }
    }
  }
}

std::string Child::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string Child::err_tail(std::size_t bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_.size() > bytes ? err_.substr(err_.size() - bytes) : err_;
}

std::size_t Child::err_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_size_;
}

// Searches a copy, so the reader is not held up. The search resumes one character after each
// match, so overlapping matches count too: "aa" is found twice in "aaa".
int Child::count(const std::string& text) const {
  std::string all = out();
  int found = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
    ++found;
  return found;
}

// Looks at all output since the start, so a line from an earlier cycle satisfies it at once.
bool Child::shows(const std::string& text, int timeout_ms) const {
  return wait_until([&] { return count(text) > 0; }, timeout_ms);
}

void Child::press() {
  char key = 'k';
  if (write(in_fd_, &key, 1) != 1) throw std::runtime_error("cannot press a key");
}

void Child::send_signal(int number) const {
  if (!status_) kill(pid_, number);
}

// waitpid gives the status of a child only once, so it is kept in status_, which also stops later
// signals to a pid that may be reused.
bool Child::running() {
  if (status_) return false;
  int wait_status = 0;
  if (waitpid(pid_, &wait_status, WNOHANG) == pid_) status_ = exit_code(wait_status);
  return !status_;
}

// Returns no value when the child still runs after `timeout_ms`.
std::optional<int> Child::wait_exit(int timeout_ms) {
  wait_until([&] { return !running(); }, timeout_ms);
  if (status_) {
    // The last lines are in the pipe until the reader has them: its end comes with the exit.
    wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return out_fd_ < 0;
        },
        5000);
  }
  return status_;
}

std::vector<std::string> sentrel_argv(const std::string& file, int interval) {
  return {testing_support::bin_path("sentrel"), file, std::to_string(interval)};
}

// Returns "" for a whole document, else what is wrong. Whole before the check means exactly what
// put_before writes; whole after it means a check time from `since_ms` on, with status 1 or 66 and
// a response time, or 99 without one. Status 1 beside the old check time, for example, is reported
// as new items under an old time.
std::string whole_problem(const CheckState& state, std::int64_t since_ms) {
  if (!state.found) return "the document is gone";
  std::string shown = "status " + state.status + (state.has_response ? ", a" : ", no") +
                      " response time, check time " + std::to_string(state.check_ms) +
                      (state.has_stat_result ? ", a" : ", no") + " stat_result";
  if (state.check_ms == kOldCheckMs) {
    if (state.status == "99" && !state.has_response && !state.has_stat_result) return "";
    return "old check time but new items: " + shown;
  }
  if (state.check_ms < since_ms) return "a check time from nowhere: " + shown;
  bool answered = state.status == "1" || state.status == "66";
  if (answered && state.has_response) return "";
  if (state.status == "99" && !state.has_response) return "";
  return "a mix of two checks: " + shown;
}

// ---- Layer -----------------------------------------------------------------------------

Layer::Layer(const std::string& directory) : env_("NOTES_DATA", directory) {
  start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
  create_database("monitor.db");
  path_ = directory + "/monitor.db";
}

Layer::~Layer() { end_session(session_, kReserved); }

// Layer keeps no handle between calls: each one finds and opens the file by name again.
LNDatabase Layer::open() {
  LNDatabase db;
  find_database("monitor.db", "", db);
  open_database(db);
  return db;
}

namespace {

void put_text(LNDocument& doc, const std::string& name, const std::string& value) {
  ItemValues values;
  values.texts = {value};
  set_item_values(doc, name, values);
}

// Must agree with the old state that whole_problem accepts; a leftover response time or
// stat_result would be reported as new items.
void put_before(LNDocument& doc) {
  put_text(doc, "status", "99");
  ItemValues check_time;
  check_time.kind = ItemKind::kDatetime;
  check_time.datetimes = {LNDatetime(kOldCheckMs)};
  set_item_values(doc, "server_check_dt", check_time);
  for (const char* name : {"server_response_ms", "stat_result"}) {
    if (item_exists(doc, name)) drop_item(doc, name);
  }
}

}  // namespace

std::int64_t Layer::add_before(const std::string& server,
                               const std::map<std::string, std::string>& items) {
  LNDatabase db = open();
  LNDocument doc;
  create_document(db, doc);
  put_text(doc, "form", "server");
  put_text(doc, "server", server);
  for (const auto& [name, value] : items) put_text(doc, name, value);
  // Comes after `items`, so that these cannot replace the old status and check time.
  put_before(doc);
  store_document(doc, kNoOptions);
  return note_id(doc);
}

void Layer::reset_before(const std::vector<std::int64_t>& ids) {
  LNDatabase db = open();
  for (std::int64_t id : ids) {
    LNDocument doc;
    open_document_by_id(db, id, doc);
    put_before(doc);
    store_document(doc, kNoOptions);
  }
}

CheckState Layer::read(std::int64_t id) {
  CheckState state;
  LNDatabase db = open();
  LNDocument doc;
  try {
    open_document_by_id(db, id, doc);
  } catch (unsigned long code) {
    // Only a missing document is an answer (`found` stays false); other error codes go on to the
    // caller.
    if (code == notes_error::kDocumentNotFound) return state;
    throw;
  }
  state.found = true;
  state.modified_ms = modified_time(doc).epoch_ms();
  // The marks in angle brackets match no status that whole_problem accepts, so a lost or malformed
  // status is reported.
  state.status = "<absent>";
  if (item_exists(doc, "status")) {
    ItemValues status = item_values(doc, "status");
    state.status = status.texts.size() == 1 ? status.texts[0] : "<not one text>";
  }
  state.has_response = item_exists(doc, "server_response_ms");
  if (item_exists(doc, "server_check_dt")) {
    ItemValues check_time = item_values(doc, "server_check_dt");
    if (check_time.kind == ItemKind::kDatetime && check_time.datetimes.size() == 1)
      state.check_ms = check_time.datetimes[0].epoch_ms();
  }
  state.has_stat_result = item_exists(doc, "stat_result");
  if (state.has_stat_result) state.stat_result = item_values(doc, "stat_result").texts;
  return state;
}

std::string Layer::text(std::int64_t id, const std::string& name) {
  LNDatabase db = open();
  LNDocument doc;
  open_document_by_id(db, id, doc);
  if (!item_exists(doc, name)) return "<absent>";
  ItemValues values = item_values(doc, name);
  return values.texts.empty() ? "<empty>" : values.texts[0];
}

std::vector<std::string> Layer::item_names_of(std::int64_t id) {
  LNDatabase db = open();
  LNDocument doc;
  open_document_by_id(db, id, doc);
  return item_names(doc);
}

// `argv` must not be empty: its first element is the program, the rest its arguments.
void Layer::set_agent_program(const std::string& name, const std::vector<std::string>& argv) {
  LNDatabase db = open();
  set_agent(db, name, argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// ---- SQLite ----------------------------------------------------------------------------

namespace {

// One connection of SQLite itself, outside the Notes layer.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it has to be closed. The
      // null then tells rows() that there is no database, and closing null does nothing.
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (db_) sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // The first column of every row of `sql`, joined by "; "; the error text on a failure.
  std::string rows(const char* sql) {
    if (!db_) return "cannot open";
    std::string result;
    char* error = nullptr;
    // Without captures the lambda converts to the C callback, so the result travels through the
    // void pointer. A return other than 0 would stop the query.
    auto collect = [](void* out, int, char** values, char**) {
      auto& text = *static_cast<std::string*>(out);
      if (!text.empty()) text += "; ";
      text += values[0] ? values[0] : "NULL";
      return 0;
    };
    if (sqlite3_exec(db_, sql, collect, &result, &error) != SQLITE_OK) {
      // The error replaces rows already collected, so a partial result is not taken for a full
      // one.
      result = std::string("error: ") + (error ? error : "?");
      sqlite3_free(error);
    }
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

std::string integrity_check(const std::string& path) {
  return RawDatabase(path).rows("PRAGMA integrity_check");
}

// The whole text must be a number, so an error text from rows() gives -1 and not a count of 0.
std::int64_t note_count(const std::string& path) {
  std::string count = RawDatabase(path).rows("SELECT count(*) FROM notes");
  char* end = nullptr;
  long long value = std::strtoll(count.c_str(), &end, 10);
  return end && *end == '\0' && !count.empty() ? value : -1;
}

void write_settings(const testing_support::TempDir& dir, const std::string& settings,
                    const std::string& connections) {
  // `settings` land above the section header, so a text that is not empty must end with a newline.
  dir.write("notes.conf", settings + "[connections]\n" + connections);
}

}  // namespace drills
