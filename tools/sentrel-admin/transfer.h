// Many documents at once: export writes every document and agent as JSON lines, import adds
// or updates them from such lines in one transaction (import_lines.h has the lines' form).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "edits.h"
#include "notes/notes_admin.h"

namespace admin {

// Every document of "(servers)" in view order, one JSON line each, as show --json prints one,
// then every agent, one line each of its own kind (see import_lines.h), in byte order of their
// names.
void export_documents(LNDatabase& database, std::ostream& out);

struct ImportCounts {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t agents = 0;  // created or replaced
  // Of each line, after "FILE:LINE: ": statistic_warnings, agent_name_warnings, and a program
  // that is not an executable file here.
  std::vector<std::string> warnings;
};

// An import file: its name for errors and warnings, and its lines, read one at a time as
// often as the import needs them (it reads them twice: to check them, then to write them), so
// that a file of any size costs the memory of one line. Standard input, which cannot be read
// again, is copied to a temporary file first (or, where none can be made, kept in memory).
class ImportFile {
 public:
  // Opens the file at `path` ("-": standard input). Throws AdminError when it cannot be read.
  static ImportFile open(const std::string& path);
  // An import file of these lines (tests, and standard input where no temporary file can be
  // made).
  static ImportFile of_text(std::string name, std::string lines);

  ImportFile(ImportFile&&) noexcept;
  ImportFile& operator=(ImportFile&&) noexcept;
  ~ImportFile();

  const std::string& name() const { return name_; }
  // Back to the first line.
  void rewind();
  // The next line without its line feed; false at the end. Throws AdminError when the file
  // cannot be read.
  bool next_line(std::string* line);

 private:
  ImportFile() = default;
  bool fill();

  std::string name_;
  std::FILE* file_ = nullptr;  // owned; null for lines held in memory
  std::string buffer_;         // what was read and not yet handed out (the lines, in memory)
  std::size_t used_ = 0;       // of buffer_, handed out already
  bool at_end_ = false;        // the file has nothing more to read
  bool in_memory_ = false;
};

// Adds or updates server documents and agents from the JSON lines of `file`, in one write
// transaction: every line is read, checked and matched with the documents of the database
// first, before the write lock, and a bad one throws AdminError naming its line before
// anything is written; then the lines are read again and written; a later failure (the file
// changed meanwhile, too) rolls all back. Its memory is that of one line and of an index of
// the server names of the file and of the database, not of the whole file. A line whose first
// "server" text is that of a document of "(servers)" updates it, item by item (its other
// items stay); any other document line adds a document. Two lines of one server are refused:
// they would update one document twice, or add two documents for one server, which only
// Duplicates::kAllow lets them do. An agent line creates the agent or replaces the one of
// that name.
ImportCounts import_documents(LNDatabase& database, ImportFile& file,
                              Duplicates duplicates = Duplicates::kRefuse);

}  // namespace admin
