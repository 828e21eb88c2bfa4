// What starting programs is on every system: the outcome's words, the environment a program
// gets and the search for the file a program's name starts. The starts themselves are each
// system's (process-posix.cc, process-win32.cc).
#include "platform/process.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "platform/process_internal.h"

namespace platform {

using namespace process_internal;

namespace {

// The file that starting `program` runs (see locate_program); empty when there is none,
// *not_executable then naming the first file of that name that exists but may not be run,
// which says more than "not found".
std::string find_program(const std::string& program, bool current_directory_first,
                         std::string* not_executable) {
  if (program.empty()) return {};
  if (names_a_path(program)) {
    std::string found = program_file(program, not_executable);
    return found.empty() && not_executable->empty() ? program : found;
  }
  if (current_directory_first) {
    std::string found = program_file(in_directory(".", program), not_executable);
    if (!found.empty()) return found;
  }
  for (const std::string& directory : search_path()) {
    std::string found = program_file(in_directory(directory, program), not_executable);
    if (!found.empty()) return found;
  }
  return {};
}

// Why no file was found to start `program`.
std::string not_found_text(const std::string& program, bool current_directory_first,
                           const std::string& not_executable) {
  if (!not_executable.empty()) return not_executable + " is not executable";
  if (program.empty()) return "no program named";
  return current_directory_first ? "not found in the current directory or PATH"
                                 : "not found in PATH";
}

}  // namespace

namespace process_internal {

Located locate_program(const std::string& program, bool current_directory_first) {
  Located located;
  std::string not_executable;
  located.path = find_program(program, current_directory_first, &not_executable);
  if (located.path.empty()) {
    located.error = not_executable.empty() ? ENOENT : EACCES;
    located.why = not_found_text(program, current_directory_first, not_executable);
  }
  // A file is found, or it is said why not: never both, never neither.
  assert(located.path.empty() != located.why.empty());
  return located;
}

std::vector<std::string> split_list(const std::string& list, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(separator, start);
    if (end == std::string::npos) {
      fields.push_back(list.substr(start));
      return fields;
    }
    fields.push_back(list.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace process_internal

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (std::string& text : current_environment()) {
    std::string name = variable_name(text);
    bool replaced = false;
    for (const auto& [extra_name, value] : extra) {
      replaced = replaced || same_variable(extra_name, name);
    }
    if (!replaced) entries.push_back(std::move(text));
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

std::string outcome_text(const RunResult& result) {
  switch (result.outcome) {
    case RunResult::kExited:
      return "exited with status " + std::to_string(result.status);
    case RunResult::kSignaled:
      return signal_text(result);
    case RunResult::kTimedOut:
      return "ran past its time-out and was killed";
    case RunResult::kStopped:
      return "was ended because the monitor is stopping";
    case RunResult::kStartFailed:
      return "could not be started: " + result.start_failure;
  }
  return {};
}

std::string find_in_path(const std::string& name) {
  if (names_a_path(name)) return {};
  std::string not_executable;
  return find_program(name, false, &not_executable);
}

}  // namespace platform
