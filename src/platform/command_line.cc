#include "platform/command_line.h"

namespace platform {
namespace {

// The longest command line that cmd.exe reads.
constexpr std::size_t kCommandInterpreterLimit = 8191;

// One argument as the C runtime splits it: in quotes when it is empty or holds a blank or a
// quote; a run of backslashes before a quote (or the closing one) doubled, each quote
// escaped.
void append_quoted(const std::string& argument, std::string* line) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += argument;
    return;
  }
  *line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line->append(backslashes * 2 + 1, '\\');
    } else {
      line->append(backslashes, '\\');
    }
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

// The first character of `text` that cmd.exe cannot take within quotes, as words; empty
// when there is none.
std::string unsafe_for_command_interpreter(const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '"':
        return "a quote (\")";
      case '%':
        return "a percent sign (%)";
      case '\n':
        return "a line feed";
      case '\r':
        return "a carriage return";
      case '\0':
        return "a NUL byte";
      default:
        break;
    }
  }
  return {};
}

// `text` with its control characters written out, for an error line that stays one line.
std::string visible(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

bool program_line(const std::string& program, const std::vector<std::string>& arguments,
                  std::string* line, std::string* error) {
  auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(program) || program.find('"') != std::string::npos) {
    *error = "the program's name cannot be put on a command line";
    return false;
  }
  // The program's name is split by other rules (no escapes): it is always quoted, and a
  // name of a file never holds a quote.
  std::string text = "\"" + program + "\"";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (has_nul(arguments[i])) {
      *error = "argument " + std::to_string(i + 1) + " holds a NUL byte";
      return false;
    }
    text += ' ';
    append_quoted(arguments[i], &text);
  }
  *line = std::move(text);
  return true;
}

bool command_file_line(const std::string& path, const std::vector<std::string>& arguments,
                       std::string* line, std::string* error) {
  std::string why = unsafe_for_command_interpreter(path);
  if (!why.empty()) {
    *error = "the command file's path holds " + why + ", which cmd.exe cannot be given safely";
    return false;
  }
  std::string text = "cmd.exe /d /e:on /v:off /s /c \"\"" + path + "\"";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    why = unsafe_for_command_interpreter(arguments[i]);
    if (!why.empty()) {
      *error = "argument " + std::to_string(i + 1) + " (\"" + visible(arguments[i]) + "\") holds " +
               why + ", which cmd.exe cannot be given safely; the command file was not started";
      return false;
    }
    text += " \"" + arguments[i] + "\"";
  }
  text += '"';
  if (text.size() > kCommandInterpreterLimit) {
    *error = "the command line is longer than cmd.exe reads (" +
             std::to_string(kCommandInterpreterLimit) + " characters)";
    return false;
  }
  *line = std::move(text);
  return true;
}

}  // namespace platform
