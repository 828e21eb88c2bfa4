// The platform's seams, case for case the same on every system: this file is built for Linux
// and for Windows (run under Wine there), with only the few lines that make a pipe, look at
// a process, narrow the processors it may run on or name a path written for each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/processors.h"
#include "platform/stop_signals.h"
#include "platform/unique_fd.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
const char* const kNullDevice = "NUL";
const char* const kProgramSuffix = ".exe";
// Binary mode keeps the C runtime from translating line ends, so a byte written is the same byte
// read, as with a POSIX pipe. 65536 is the buffer size asked for.
bool make_pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY) == 0; }
bool process_alive(int pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  DWORD code = 0;
  // A process that has ended can still be opened while somebody holds a handle to it, so a
  // successful open proves nothing; the exit code STILL_ACTIVE decides.
  bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}
// A stop as the system delivers one: Ctrl+C's handler records it and sets the stop event.
void send_stop_to_self() { request_stop(); }
void end_process(int pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process) {
    // Termination is only requested here and may finish after the call returns, so a caller that
    // needs the process gone must poll process_alive afterwards.
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
}
// The processors this process may run on, by number.
std::vector<int> allowed_processors() {
  DWORD_PTR process = 0, system = 0;
  std::vector<int> numbers;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return numbers;
  for (int n = 0; n < static_cast<int>(8 * sizeof process); ++n) {
    // The constant 1 is widened to DWORD_PTR before the shift, since shifting a plain int past bit
    // 31 is undefined. A mask of binary 1010 gives the numbers 1 and 3.
    if (process & (DWORD_PTR{1} << n)) numbers.push_back(n);
  }
  return numbers;
}
// Narrows the processors this process, and the programs it starts from now on, may run on.
bool run_only_on(const std::vector<int>& numbers) {
  DWORD_PTR mask = 0;
  for (int n : numbers) mask |= DWORD_PTR{1} << n;
  return SetProcessAffinityMask(GetCurrentProcess(), mask) != 0;
}
#else
constexpr bool kWindows = false;
const char* const kNullDevice = "/dev/null";
const char* const kProgramSuffix = "";
bool make_pipe(int fds[2]) { return pipe(fds) == 0; }
// Signal 0 delivers nothing and only tests that the process exists. A zombie still exists, so a
// child of this process counts as alive until it has been reaped.
bool process_alive(int pid) { return kill(pid, 0) == 0; }
void end_process(int pid) { kill(pid, SIGKILL); }
// A stop as the system delivers one: SIGTERM, which the running program's wait lets in.
void send_stop_to_self() { kill(getpid(), SIGTERM); }
// The processors this thread may run on, by number.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  std::vector<int> numbers;
  // Id 0 means the calling thread. When the kernel's mask does not fit in a cpu_set_t the call
  // fails and the list stays empty, which the processor test reports through its first assertion.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return numbers;
  for (int n = 0; n < CPU_SETSIZE; ++n) {
    if (CPU_ISSET(n, &set)) numbers.push_back(n);
  }
  return numbers;
}
// Narrows the processors this thread, and the programs it starts from now on, may run on.
bool run_only_on(const std::vector<int>& numbers) {
  cpu_set_t set;
  // The set is a plain local with undefined content; without clearing it, stray bits would allow
  // processors that were not asked for.
  CPU_ZERO(&set);
  for (int n : numbers) CPU_SET(n, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}
#endif

// Helper program for the process tests. Its first argument picks what it does ("exit", "record",
// "family" and so on), so the same cases run on both systems without a shell script.
const std::string kChild = SENTREL_TEST_CHILD;

// Polls every 10 ms. The condition is tested before the deadline is looked at, so it is tested at
// least once, and one that came true during the last sleep still counts. The steady clock keeps
// changes of the system time out of the wait.
template <typename Condition>
bool wait_until(Condition condition, int timeout_ms = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string read_file(const fs::path& path) {
  // Binary mode returns the bytes as stored, CR LF included. A file that cannot be opened gives an
  // empty string, the same as an empty file, so callers that care wait for the file to exist
  // first.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content is written out and
  // the file is no longer held open when a test goes on to rename, lock or remove it.
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh directory, removed with everything in it at the end of the scope; the current
// directory while `enter` holds.
class Scratch {
 public:
  Scratch() {
    static int counter = 0;
    // The clock value keeps apart the directories of different runs, and the counter those made by
    // one process within the same clock tick.
    path_ = fs::temp_directory_path() /
            ("sentrel-seams-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    // Leaving comes before removing: Windows refuses to delete a process's current directory, and
    // elsewhere the next test would start in a directory that is gone. The error_code overloads
    // are used because a destructor must not throw.
    fs::current_path(saved_, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void enter() {
    saved_ = fs::current_path();
    fs::current_path(path_);
  }

 private:
  fs::path path_;
  // Initialised before the constructor body runs, so a Scratch that is never entered still has a
  // valid directory for its destructor to return to.
  fs::path saved_ = fs::current_path();
};

// --- The key test: a byte waiting is a key, never consumed; the end of input never is.

TEST(KeyTest, PipesFilesAndTheNullDevice) {
  int fds[2];
  ASSERT_TRUE(make_pipe(fds));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The writer is still open and nothing has been sent, so a plain read would block here; the key
  // test has to answer at once.
  EXPECT_FALSE(key_waiting(read_end.get())) << "an empty pipe";
  ASSERT_EQ(write(write_end.get(), "k", 1), 1);
  EXPECT_TRUE(key_waiting(read_end.get()));
  EXPECT_TRUE(key_waiting(read_end.get())) << "the test must not consume the byte";
  char byte = 0;
  ASSERT_EQ(read(read_end.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'k');
  EXPECT_FALSE(key_waiting(read_end.get())) << "the byte read";
  // With its last writer closed, the pipe is readable in the sense that a read returns at once
  // with 0 bytes. Taking readiness alone for a key would report one here.
  write_end.reset();
  EXPECT_FALSE(key_waiting(read_end.get())) << "end of input is no key";

  Scratch scratch;
  write_file(scratch.file("input"), "q");
  UniqueFd file(open(scratch.file("input").c_str(), O_RDONLY));
  EXPECT_TRUE(key_waiting(file.get())) << "a file with a byte left";
  ASSERT_EQ(read(file.get(), &byte, 1), 1);
  // Regular files count as ready for poll even at their end, so the answer has to depend on
  // whether a byte is left after the current position.
  EXPECT_FALSE(key_waiting(file.get())) << "a file read to its end";
  UniqueFd null_device(open(kNullDevice, O_RDONLY));
  ASSERT_TRUE(null_device.valid());
  EXPECT_FALSE(key_waiting(null_device.get()));
  EXPECT_FALSE(key_waiting(-1));
  EXPECT_FALSE(key_waiting(1000)) << "a descriptor that is not open";
  TerminalMode not_a_console(null_device.get());  // changes nothing, fails nothing
}

// --- The tick count: milliseconds, 32 bits, so that differences survive its wrap.

TEST(TickCount, IsTheLowBitsOfTheMonotonicClock) {
  std::uint32_t before = tick_count();
  std::int64_t monotonic = monotonic_ms();
  std::uint32_t after = tick_count();
  // Both sides are distances from `before` modulo 2^32, so the check holds across a wrap. With
  // before 0xFFFFFFF0, monotonic low bits 0x00000002 and after 0x00000010, it compares 0x12 with
  // 0x20; comparing the raw values would fail.
  EXPECT_LE(static_cast<std::uint32_t>(static_cast<std::uint32_t>(monotonic) - before),
            after - before);
  std::uint32_t start = tick_count();
  EXPECT_FALSE(pause_ms(30));
  std::uint32_t elapsed = tick_count() - start;
  // One millisecond of slack is allowed below the 30 asked for. The upper bound is wide so that a
  // loaded machine does not fail the test.
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 30000u);
  // A tick count taken just before the wrap and one after it are a few ms apart.
  const std::uint32_t wrap_cases[][3] = {
      {0xFFFFFFF0u, 0x00000010u, 0x20u}, {0xFFFFFFFFu, 0u, 1u}, {5u, 5u, 0u}};
  // Unsigned subtraction works modulo 2^32: 0x00000010 - 0xFFFFFFF0 is 0x20, or 32 ms, although
  // the later count is the smaller number.
  for (const auto& c : wrap_cases) EXPECT_EQ(c[1] - c[0], c[2]);
}

// --- Descriptor ownership.

TEST(UniqueFdOwnership, ClosesOnceAndMovesItsDescriptor) {
  Scratch scratch;
  write_file(scratch.file("f"), "x");
  // The bare number is kept beside its owner so that the test can still probe the descriptor after
  // the last UniqueFd has gone.
  int raw = open(scratch.file("f").c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    // Move assignment into an empty owner is a separate path from the move construction above. If
    // either left the source owning the number too, it would be closed twice.
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    char byte = 0;
    EXPECT_EQ(read(third.get(), &byte, 1), 1) << "still open after the moves";
  }
  char byte = 0;
  // Nothing opens a file between the end of the scope and this read, so the number cannot have
  // been given out again and the read has to fail.
  EXPECT_LT(read(raw, &byte, 1), 0) << "closed when its owner went";
  // The file can go now: nothing holds it (on Windows an open file could not be removed).
  EXPECT_TRUE(fs::remove(scratch.file("f")));
}

// --- File identity and making a file that must not exist.

TEST(FileIdentity, NamesOneFileWhateverThePath) {
  Scratch scratch;
  write_file(scratch.file("monitor.db"), "a");
  write_file(scratch.file("other.db"), "b");
  // A hard link is a second name for the same file, so a comparison of paths, even resolved ones,
  // would wrongly tell the two apart.
  fs::create_hard_link(scratch.file("monitor.db"), scratch.file("link.db"));
  FileIdentity monitor, again, link, other, directory;
  ASSERT_TRUE(file_identity(scratch.file("monitor.db"), &monitor));
  ASSERT_TRUE(file_identity((scratch.path() / "." / "monitor.db").string(), &again));
  ASSERT_TRUE(file_identity(scratch.file("link.db"), &link));
  ASSERT_TRUE(file_identity(scratch.file("other.db"), &other));
  ASSERT_TRUE(file_identity(scratch.path().string(), &directory));
  EXPECT_EQ(monitor, again);
  EXPECT_EQ(monitor, link);
  EXPECT_NE(monitor, other);
  EXPECT_NE(monitor, directory);
  // A file put in its place is another file.
  fs::rename(scratch.file("other.db"), scratch.file("monitor.db"));
  FileIdentity replaced;
  ASSERT_TRUE(file_identity(scratch.file("monitor.db"), &replaced));
  // The identity travels with the file and not with the name: monitor.db now has the one other.db
  // had. The old file lives on through link.db, so its identity cannot have been reused.
  EXPECT_EQ(replaced, other);
  int error = 0;
  FileIdentity missing;
  EXPECT_FALSE(file_identity(scratch.file("missing.db"), &missing, &error));
  EXPECT_EQ(error, ENOENT);
}

// A watcher polls the version of a file: an edit of the same size that only moves the
// modification time, a longer text and a file renamed over it must each tell.
TEST(FileVersion, ChangesWithTheTimeTheSizeAndTheFile) {
  Scratch scratch;
  const std::string farm = scratch.file("farm.json");
  write_file(farm, "{}");
  // Moved an hour back so that the later change to the present time is surely a different stamp,
  // even where the file system stores times coarsely.
  fs::last_write_time(farm, fs::file_time_type::clock::now() - std::chrono::hours(1));
  FileVersion first, again, touched, longer, renamed;
  ASSERT_TRUE(file_version(farm, &first));
  ASSERT_TRUE(file_version(farm, &again));
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.size, 2u);
  fs::last_write_time(farm, fs::file_time_type::clock::now());
  ASSERT_TRUE(file_version(farm, &touched));
  EXPECT_NE(touched, first);
  EXPECT_EQ(touched.identity, first.identity);
  write_file(farm, "{ }");
  ASSERT_TRUE(file_version(farm, &longer));
  EXPECT_EQ(longer.size, 3u);
  write_file(scratch.file("next.json"), "{ }");
  // The new file gets the same 3 bytes and the same modification time as the one it replaces, so
  // that only the identity is left to show the change.
  fs::last_write_time(scratch.file("next.json"), fs::last_write_time(farm));
  fs::rename(scratch.file("next.json"), farm);
  ASSERT_TRUE(file_version(farm, &renamed));
  EXPECT_NE(renamed.identity, longer.identity);
  EXPECT_FALSE(file_version(scratch.file("missing.json"), &renamed));
}

TEST(CreateExclusive, MakesANewFileAndNeverOpensAnExistingOne) {
  Scratch scratch;
  FileIdentity made;
  int error = 0;
  ASSERT_TRUE(create_exclusive(scratch.file("new db.db"), &made, &error));
  FileIdentity seen;
  ASSERT_TRUE(file_identity(scratch.file("new db.db"), &seen));
  EXPECT_EQ(made, seen);
  EXPECT_EQ(fs::file_size(scratch.file("new db.db")), 0u);
  write_file(scratch.file("kept.db"), "keep me");
  struct Case {
    std::string path;
    int error;
  };
  // Failures are expected as errno values on both systems, so callers need only one set of codes
  // to tell an existing file (EEXIST) from a missing directory (ENOENT).
  std::vector<Case> cases = {{scratch.file("new db.db"), EEXIST},
                             {scratch.file("kept.db"), EEXIST},
                             {scratch.file("no such directory/x.db"), ENOENT}};
  std::error_code no_links;
  // Windows may refuse to make symbolic links for an ordinary user. The error is then taken here
  // and the case left out, instead of an exception ending the test.
  fs::create_symlink(scratch.file("nowhere.db"), scratch.file("dangling.db"), no_links);
  if (!no_links) cases.push_back({scratch.file("dangling.db"), EEXIST});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    error = 0;
    EXPECT_FALSE(create_exclusive(c.path, &made, &error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(read_file(scratch.file("kept.db")), "keep me");
  EXPECT_FALSE(fs::exists(scratch.file("nowhere.db"))) << "a link is never followed";
  EXPECT_EQ(file_error_text(ENOSPC), std::strerror(ENOSPC));
  EXPECT_EQ(file_error_text(EBUSY), kWindows ? "the file is in use by another program (a sharing "
                                               "violation)"
                                             : std::strerror(EBUSY));
}

TEST(ReadWholeFile, ReadsRegularFilesAndSaysWhyNot) {
  Scratch scratch;
  write_file(scratch.file("notes.conf"), "probe_timeout_ms = 100\r\n");
  // Twice the limit of 1000 bytes that the loop below passes to read_whole_file.
  write_file(scratch.file("big.conf"), std::string(2000, '#'));
  fs::create_directory(scratch.file("folder.conf"));
  struct Case {
    std::string name;
    ReadOutcome outcome;
    std::string text_or_why;
  };
  std::vector<Case> cases = {
      {"notes.conf", ReadOutcome::kRead, "probe_timeout_ms = 100\r\n"},
      {"missing.conf", ReadOutcome::kMissing, ""},
      {"big.conf", ReadOutcome::kTooLarge, ""},
      {"folder.conf", ReadOutcome::kFailed, std::strerror(EISDIR)},
  };
  std::error_code no_links;
  fs::create_symlink(scratch.file("nowhere.conf"), scratch.file("dangling.conf"), no_links);
  if (!no_links) {
    // A dangling link counts as a failure and not as kMissing: something of that name is there, so
    // the caller gets a reason to show.
    cases.push_back(
        {"dangling.conf", ReadOutcome::kFailed, "a symbolic link to a file that does not exist"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::string why;
    EXPECT_EQ(read_whole_file(scratch.file(c.name), 1000, &text, &why), c.outcome);
    // The text is compared with its CR LF, so the file must be read untranslated. For kMissing and
    // kTooLarge only the outcome is checked.
    if (c.outcome == ReadOutcome::kRead) {
      EXPECT_EQ(text, c.text_or_why);
    } else if (c.outcome == ReadOutcome::kFailed) {
      EXPECT_EQ(why, c.text_or_why);
    }
  }
}

TEST(ReplaceFile, PutsTheWholeTextInPlaceOrLeavesTheOldFile) {
  Scratch scratch;
  std::string path = scratch.file("sentrel metrics.prom");
  std::string why;
  ASSERT_TRUE(replace_file(path, "first\n", &why)) << why;
  // The first call creates the file, this one has to replace an existing file, which is a case of
  // its own for a rename on Windows.
  ASSERT_TRUE(replace_file(path, "second\n", &why)) << why;
  EXPECT_EQ(read_file(path), "second\n");
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no hidden file is left behind";
  EXPECT_FALSE(replace_file(scratch.file("no such directory/m.prom"), "x", &why));
  EXPECT_FALSE(why.empty());
}

TEST(FileLock, OneHolderAtATimeItsTextReadableByOthers) {
  Scratch scratch;
  const std::string path = scratch.file("monitor.db-monitor");
  std::string why;
  // Held by pointer so that the test can end the holder at a chosen moment with reset().
  auto first = std::make_unique<FileLock>();
  ASSERT_EQ(first->try_lock(path, &why), FileLock::Outcome::kTaken) << why;
  ASSERT_TRUE(first->write("monitor mail1:7\npid 7\n", &why)) << why;
  // The first text has 22 bytes and this one 14. Overwriting without cutting the file would leave
  // the last 8, "7\npid 7\n", behind for readers.
  ASSERT_TRUE(first->write("monitor hub:8\n", &why)) << why;  // shorter: the rest goes
  // Another open of the file, even in this process, finds it held and can read the text.
  FileLock second;
  // The lock must belong to the open file and not to the process: a traditional fcntl record lock
  // would be granted again here, since the same process asks.
  EXPECT_EQ(second.try_lock(path, &why), FileLock::Outcome::kHeld);
  EXPECT_FALSE(second.held());
  EXPECT_FALSE(second.write("x", &why));
  std::string text;
  ASSERT_TRUE(read_file_start(path, 100, &text, &why)) << why;
  EXPECT_EQ(text, "monitor hub:8\n");
  // Released when its holder goes; the file and its text stay.
  first.reset();
  EXPECT_EQ(second.try_lock(path, &why), FileLock::Outcome::kTaken) << why;
  EXPECT_TRUE(second.held());
  // Taking the lock must not empty the file; the text of the last holder stays until the new one
  // writes its own.
  EXPECT_EQ(read_file(path), "monitor hub:8\n");

  FileLock nowhere;
  EXPECT_EQ(nowhere.try_lock(scratch.file("no such directory/m.db-monitor"), &why),
            FileLock::Outcome::kFailed);
  EXPECT_FALSE(why.empty());
}

TEST(Paths, AbsoluteJoinedAndTrimmedAsTheSystemReadsThem) {
  struct Case {
    const char* path;
    bool absolute;
    const char* joined;   // path joined with "notes.conf"
    const char* trimmed;  // without the separators at the end
  };
  // A backslash is an ordinary character here, so "C:\\monitor data\\" is a relative name that
  // keeps its ending. Joining adds a separator only when the path does not end in one, and the
  // root keeps its only slash.
  const Case posix[] = {
      {"/srv/monitor", true, "/srv/monitor/notes.conf", "/srv/monitor"},
      {"/srv/monitor data//", true, "/srv/monitor data//notes.conf", "/srv/monitor data"},
      {"/", true, "/notes.conf", "/"},
      {"data", false, "data/notes.conf", "data"},
      {"C:\\monitor data\\", false, "C:\\monitor data\\/notes.conf", "C:\\monitor data\\"},
  };
  // "C:monitor" depends on the current directory of drive C and "\\monitor" on the current drive,
  // so neither is absolute. "C:\\" keeps its separator because "C:" alone would mean that drive's
  // current directory; the root of a share keeps its own too.
  const Case windows[] = {
      {"C:\\monitor data\\", true, "C:\\monitor data\\notes.conf", "C:\\monitor data"},
      {"C:\\\\monitor data\\\\", true, "C:\\\\monitor data\\\\notes.conf", "C:\\\\monitor data"},
      {"C:/monitor", true, "C:/monitor\\notes.conf", "C:/monitor"},
      {"C:\\", true, "C:\\notes.conf", "C:\\"},
      {"\\\\hub\\share\\", true, "\\\\hub\\share\\notes.conf", "\\\\hub\\share\\"},
      {"C:monitor", false, "C:monitor\\notes.conf", "C:monitor"},
      {"\\monitor", false, "\\monitor\\notes.conf", "\\monitor"},
      {"data", false, "data\\notes.conf", "data"},
  };
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_absolute_path(c.path), c.absolute);
    EXPECT_EQ(join_path(c.path, "notes.conf"), c.joined);
    EXPECT_EQ(without_trailing_separators(c.path), c.trimmed);
  };
  // Both tables are compiled on every system and only the matching one is run.
  if (kWindows) {
    for (const Case& c : windows) check(c);
  } else {
    for (const Case& c : posix) check(c);
  }
}

// --- Processes: started, fed, reaped, bounded by their time-out.

TEST(RunProgram, ReportsTheExitStatus) {
  // 255 is the largest status that a POSIX exit can hand to its parent, which gets only the low 8
  // bits.
  for (int status : {0, 3, 255}) {
    RunResult result = run_program(kChild, {"exit", std::to_string(status)}, "", {}, 30000);
    EXPECT_EQ(result.outcome, RunResult::kExited) << status;
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(outcome_text(result), "exited with status " + std::to_string(status));
  }
}

TEST(RunProgram, PassesArgumentsEnvironmentAndInputExactly) {
  Scratch scratch;
  std::string out = scratch.file("out");
  // Each text breaks under some way of building a command line: the empty one vanishes without
  // quotes, a backslash at the end can escape a closing quote, and $HOME, %PATH% and the operators
  // would be acted on by a shell.
  const std::vector<std::string> arguments = {
      "a b",  "",          "$HOME",  ";rm",           "\"quoted\"", "back\\slash\\",
      "\\\"", "tab\there", "%PATH%", "a&b|c^d<e>f!g", "caf\xc3\xa9"};
  std::vector<std::string> call = {"record", out};
  call.insert(call.end(), arguments.begin(), arguments.end());
  // Large enough to need several writes through the pipe.
  std::string input(300000, 'x');
  input += "\n{\"end\": true}";
  RunResult result = run_program(kChild, call, input, {{"SENTREL_EXTRA", "value"}}, 30000);
  ASSERT_EQ(result.outcome, RunResult::kExited) << outcome_text(result);
  EXPECT_EQ(result.status, 0);
  std::string expected;
  for (const std::string& argument : arguments) {
    // The length in bytes makes every argument unambiguous: "a b" is recorded as "3:a b", the
    // empty one as "0:", and the last, whose accented letter takes two bytes in UTF-8, with 5.
    expected += std::to_string(argument.size()) + ":" + argument + "\n";
  }
  expected += "value\n" + input;
  EXPECT_EQ(read_file(out), expected);
}

TEST(RunProgram, AProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
  // One MiB is more than a pipe normally holds, so the writer is still busy when the reader goes
  // away. On POSIX that raises SIGPIPE, which by default would end the calling process.
  RunResult result = run_program(kChild, {"ignore-input"}, std::string(1 << 20, 'y'), {}, 30000);
  EXPECT_EQ(result.outcome, RunResult::kExited);
  EXPECT_EQ(result.status, 0);
}

TEST(RunProgram, OutputGoesToStandardErrorNotStandardOutput) {
  Scratch scratch;
  // Text still buffered from earlier output would otherwise be flushed into the redirected files
  // and spoil the comparison.
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = dup(1);
  int saved_err = dup(2);
  int out = open(scratch.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(scratch.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  RunResult result = run_program(kChild, {"outputs"}, "", {}, 30000);
  // The real descriptors come back before the first expectation, so that a failure message reaches
  // the terminal and not the scratch file.
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, out, err}) close(fd);
  EXPECT_EQ(result.outcome, RunResult::kExited);
  EXPECT_EQ(read_file(scratch.file("stdout")), "");
  EXPECT_EQ(read_file(scratch.file("stderr")), "to-out\nto-err\n");
}

TEST(RunProgram, TimeOutEndsTheProgramAndItsChildren) {
  Scratch scratch;
  std::string pids = scratch.file("pids");
  std::uint32_t start = tick_count();
  // The 3 seconds must be enough for the program to start its own child and write both ids; the
  // assertion on the grandchild tells a slow start from a real failure.
  RunResult result = run_program(kChild, {"family", pids}, "", {}, 3000);
  EXPECT_EQ(result.outcome, RunResult::kTimedOut);
  EXPECT_EQ(outcome_text(result), "ran past its time-out and was killed");
  EXPECT_LT(tick_count() - start, 30000u);
  std::istringstream lines(read_file(pids));
  int grandchild = 0;
  int child = 0;
  // The helper's file names its child first and itself second, so the reading order matters.
  lines >> grandchild >> child;
  ASSERT_GT(grandchild, 0) << "the program had no time to start its child";
  EXPECT_TRUE(wait_until([&] { return !process_alive(child); })) << "the program must end";
  bool gone = wait_until([&] { return !process_alive(grandchild); });
  // Cleans up before the failure is reported, so that a broken group kill does not leave a process
  // running after the tests.
  if (!gone) end_process(grandchild);
  EXPECT_TRUE(gone) << "the program's own children must end with it";
}

TEST(RunProgram, AStopRequestEndsTheProgramWithoutWaitingForItsTimeOut) {
  // Has to exist before the thread can send its stop: with SIGTERM's default action the signal
  // would end the test process itself.
  StopSignals stops;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_stop_to_self();
  });
  std::uint32_t start = tick_count();
  // Program and time-out both last 60 seconds, so a return within the 30 checked below can only
  // come from the stop request.
  RunResult result = run_program(kChild, {"sleep", "60000"}, "", {}, 60000);
  stopper.join();
  EXPECT_EQ(result.outcome, RunResult::kStopped);
  EXPECT_EQ(outcome_text(result), "was ended because the monitor is stopping");
  EXPECT_LT(tick_count() - start, 30000u);
  EXPECT_TRUE(stop_requested());
}

TEST(RunProgram, AMissingProgramIsNotFound) {
  RunResult result = run_program("sentrel-no-such-program", {}, "input", {}, 30000);
  EXPECT_EQ(result.outcome, RunResult::kStartFailed);
  EXPECT_EQ(result.status, ENOENT);
  EXPECT_EQ(result.start_failure, "not found in PATH");
  Scratch scratch;
  // A name with a directory in it is tried as it stands, without a search, so the message names
  // the file and does not mention PATH.
  RunResult by_path = run_program(scratch.file("missing"), {}, "", {}, 30000);
  EXPECT_EQ(by_path.outcome, RunResult::kStartFailed);
  EXPECT_EQ(by_path.start_failure, scratch.file("missing") + " not found");
}

// --- The processors: counted from the affinity mask (a taskset, a container's CPU set), not
// from all the machine's.

TEST(UsableProcessors, AreTheProcessorsOfTheAffinityMask) {
  const std::vector<int> allowed = allowed_processors();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(usable_processors(), static_cast<int>(allowed.size()));
  // The mask as it was comes back at the end, whatever happens.
  struct Restore {
    const std::vector<int>& allowed;
    // Runs on every way out, a failed assertion included. `allowed` is declared earlier and so
    // destroyed later, which keeps this reference valid.
    ~Restore() { run_only_on(allowed); }
  } restore{allowed};
  Scratch scratch;
  const std::string count_file = scratch.file("count");
  // What a program started under `numbers` counts.
  auto counted_under = [&](const std::vector<int>& numbers) {
    // The started program inherits the mask and counts for itself. EXPECT is used because ASSERT
    // returns without a value, which a lambda returning a string does not allow.
    EXPECT_TRUE(run_only_on(numbers));
    RunResult result = run_program(kChild, {"processors", count_file}, "", {}, 30000);
    EXPECT_EQ(result.outcome, RunResult::kExited) << outcome_text(result);
    return read_file(count_file);
  };
  // One processor; the first and the last allowed, which are no run of numbers from 0.
  EXPECT_EQ(counted_under({allowed.back()}), "1");
  if (allowed.size() >= 2) {
    // With 0, 2 and 7 allowed the pair is 0 and 7, and the answer has to be 2; a count taken from
    // the highest number would give 8.
    EXPECT_EQ(counted_under({allowed.front(), allowed.back()}), "2");
  }
  EXPECT_EQ(counted_under(allowed), std::to_string(allowed.size()));
}

// A copy of the test program in a scratch directory, under the name of a command file.
std::string program_copy(const Scratch& scratch, const std::string& name) {
  // On Windows the copy is "serveralert.exe" while the test starts "serveralert", so the search
  // has to add the extension itself.
  std::string path = scratch.file(name + kProgramSuffix);
  fs::copy_file(kChild, path);
  return path;
}

TEST(StartDetached, FindsTheProgramInTheCurrentDirectoryAndPassesItsArguments) {
  Scratch scratch;
  program_copy(scratch, "serveralert");
  scratch.enter();
  std::string error;
  ASSERT_TRUE(start_detached("serveralert", {"record", "mark", "mail1", "14:7:30"}, &error))
      << error;
  EXPECT_TRUE(wait_until([&] { return fs::exists(scratch.file("mark")); }));
  // "14:7:30" is 7 bytes long, hence "7:14:7:30". The empty line is the SENTREL_EXTRA that was not
  // set, and nothing follows it because standard input is the null device.
  EXPECT_EQ(read_file(scratch.file("mark")), "5:mail1\n7:14:7:30\n\n");
  EXPECT_FALSE(start_detached("sentrel-no-such-alert", {}, &error));
  EXPECT_EQ(error, "sentrel-no-such-alert: not found in the current directory or PATH");
}

TEST(StartDetached, DoesNotWaitForTheProgram) {
  Scratch scratch;
  program_copy(scratch, "slow");
  scratch.enter();
  std::string error;
  std::uint32_t start = tick_count();
  ASSERT_TRUE(start_detached("slow", {"family", "pids"}, &error)) << error;
  // The program keeps running until it is ended below, so a start that waited for it would not
  // return in time.
  EXPECT_LT(tick_count() - start, 10000u);
  ASSERT_TRUE(wait_until([&] { return fs::exists(scratch.file("pids")); }));
  std::istringstream lines(read_file(scratch.file("pids")));
  int grandchild = 0;
  int child = 0;
  lines >> grandchild >> child;
  EXPECT_TRUE(process_alive(child)) << "it runs on after the start returned";
  end_process(child);
  end_process(grandchild);
  // The child runs from the copy inside the scratch directory, and Windows cannot delete the file
  // of a running program, so its end is awaited before the directory is removed.
  EXPECT_TRUE(wait_until([&] { return !process_alive(child); }));
}

}  // namespace
}  // namespace platform
