// A file of the system's temporary directory that only this user can read, for handing a
// list to a program the monitor starts.
#pragma once

#include <string>

namespace platform {

// Makes a new file of a name no other file has (never one that exists, nor a link) in the
// temporary directory (TMPDIR, else /tmp; on Windows the user's temporary folder), readable
// and writable by its owner alone, beginning with `prefix`, and writes `text` into it.
// Returns its path; empty on failure, with *why saying what failed. Never throws but
// std::bad_alloc.
std::string write_temporary_file(const std::string& prefix, const std::string& text,
                                 std::string* why);

// Removes the file; a file already gone is no failure. Never throws.
void remove_temporary_file(const std::string& path);

}  // namespace platform
