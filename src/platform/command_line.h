// Command lines of Windows: a program receives one line of text and splits it itself (as the
// C runtime does), and cmd.exe, which runs command files, reads the line as syntax of its
// own. These build the line so that every argument arrives as given, or refuse.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The command line for a program: `program` and then each argument, quoted as the C runtime
// and CommandLineToArgvW split them, so that each arrives whole and byte for byte (blanks,
// quotes and backslashes included). False, with *error saying why, for a text that no
// command line can hold (a NUL byte).
bool program_line(const std::string& program, const std::vector<std::string>& arguments,
                  std::string* line, std::string* error);

// The command line for cmd.exe that runs the command file `path` with `arguments`:
//   /d /e:on /v:off /s /c ""PATH" "ARG" ..."
// AutoRun commands off, delayed expansion off (so "!" is text), each argument in quotes, in
// which & | ^ < > ( ) and blanks are text; the command file reads each argument as %1, %2,
// ... and its text as %~1, %~2, ... A quote, a "%" (cmd.exe expands variables even within
// quotes and has no escape for it there), a line end or a NUL byte cannot be passed this way:
// such a text is refused (false, with *error naming the argument and the character), never
// guessed at, and so is a line longer than cmd.exe reads.
bool command_file_line(const std::string& path, const std::vector<std::string>& arguments,
                       std::string* line, std::string* error);

}  // namespace platform
