// Inside the processes of process.h: what process.cc, written once for every system, and
// each system's half (process-posix.cc, process-win32.cc) ask of each other. For those three
// files alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform::process_internal {

// --- Written once, in process.cc.

// The file that starting `program` runs, or why there is none.
struct Located {
  std::string path;   // empty when none was found
  int error = 0;      // then ENOENT, or EACCES when a file of that name may not be run
  std::string why;    // then in words: "not found in PATH", "./page is not executable"
};

// Finds the file that starting `program` runs: a name with a directory in it (names_a_path)
// is that file, tried even when it is not there so that its start says why; any other name
// is looked up in the current directory first when `current_directory_first`, then in each
// directory of PATH (search_path). Done by hand rather than by the system's own search, which
// would hand a file that is not a program to a shell. Never throws but std::bad_alloc.
Located locate_program(const std::string& program, bool current_directory_first);

// `list` cut at each `separator`, empty fields kept ("a::b" is "a", "", "b").
std::vector<std::string> split_list(const std::string& list, char separator);

// How often a running program's supervision looks for a key pressed meanwhile.
constexpr std::int64_t kKeyLookMs = 50;

// How a supervised program's run ended.
enum class Supervised { kEnded, kTimedOut, kStopped };

// --- Each system's half.

// Every entry of this process's environment, NAME=VALUE.
std::vector<std::string> current_environment();
// The name of the environment entry `entry`, as the system splits it.
std::string variable_name(const std::string& entry);
// True when the two names are one variable for the system.
bool same_variable(const std::string& a, const std::string& b);

// How a kSignaled run ended, in words: "was ended by signal 9 (Killed)".
std::string signal_text(const RunResult& result);

// True when `program` names a directory of its own, so that no search is made for it.
bool names_a_path(const std::string& program);
// The directories of PATH in their order, as the system's own search reads them.
std::vector<std::string> search_path();
// The path of `program` in `directory` ("." is the current one).
std::string in_directory(const std::string& directory, const std::string& program);
// The file that starting `path` runs: `path` itself (or, on Windows, with an extension that
// the search adds) when it is a program; empty otherwise, after setting *not_executable to
// `path` when it is a file that may not be run and *not_executable was empty.
std::string program_file(const std::string& path, std::string* not_executable);

}  // namespace platform::process_internal
