// Many documents at once: export writes every document and agent as JSON lines, import adds
// or updates them from such lines in one transaction (import_lines.h has the lines' form).
#pragma once

#include <cstddef>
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

// An import file: its name for errors and warnings, and its text.
struct ImportFile {
  std::string name;
  std::string_view lines;
};

// Adds or updates server documents and agents from the JSON lines of `file`, in one write
// transaction: every line is read and checked first, and a bad one throws AdminError naming
// its line before anything is written; a later failure rolls all back. A line whose first
// "server" text is that of a document of "(servers)" updates it, item by item (its other
// items stay); any other document line adds a document. Two lines of one server are refused:
// they would update one document twice, or add two documents for one server, which only
// Duplicates::kAllow lets them do. An agent line creates the agent or replaces the one of
// that name.
ImportCounts import_documents(LNDatabase& database, const ImportFile& file,
                              Duplicates duplicates = Duplicates::kRefuse);

}  // namespace admin
