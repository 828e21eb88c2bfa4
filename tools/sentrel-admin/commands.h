// The commands of sentrel-admin, on an open monitoring database. Each command that changes a
// document checks all its arguments first and then writes the document with one
// store_document, so that a rejected command leaves the file as it was.
//
// A rejected argument throws AdminError; a failure of the Notes layer throws its status code
// (unsigned long), as the layer does.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "item_syntax.h"
#include "notes/notes_admin.h"

namespace admin {

struct AdminError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// DOC of the command line: a note id or a server name, as the text reads (kEither: digits
// that are both are refused as ambiguous), or the one that --id or --server chose.
struct DocRef {
  enum class As { kEither, kId, kServer };
  DocRef(std::string text, As as = As::kEither) : text(std::move(text)), as(as) {}  // NOLINT
  std::string text;
  As as;
};

// Creates the new server document holding `items` (form "server"); returns its note id.
std::int64_t add_document(LNDatabase& database, const std::vector<ItemArgument>& items);
// Replaces (or adds) each named item of the document `doc` (a note id or a server name).
void set_items(LNDatabase& database, const DocRef& doc, const std::vector<ItemArgument>& items);
// Removes the named items; when any of them is absent, removes none.
void unset_items(LNDatabase& database, const DocRef& doc, const std::vector<std::string>& names);
void remove_server_document(LNDatabase& database, const DocRef& doc);

// The documents of "(servers)" in view order: a table, or a JSON array of documents.
void show_view(LNDatabase& database, bool json, std::ostream& out);
// Every item of the document: a table, or one JSON document.
void show_document(LNDatabase& database, const DocRef& doc, bool json, std::ostream& out);

// Every document of "(servers)" in view order, one JSON line each, as show --json prints one,
// then every agent, one line each of its own kind (see import_lines.h), in byte order of their
// names.
void export_documents(LNDatabase& database, std::ostream& out);

// What the monitor would make of the statistic lists among `items`: one line for each
// "stat_value" that is not a number (the monitor's statistic check of that server ends
// there) and each "stat_compare" other than ">" and "<" (that statistic never alerts). Each
// list is read up to its first empty value, where the monitor's reading ends. A warning, not
// a refusal: the document is the administrator's.
std::vector<std::string> statistic_warnings(const std::vector<ItemArgument>& items);

struct ImportCounts {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t agents = 0;  // created or replaced
  // Of each line, after "FILE:LINE: ": statistic_warnings, agent_name_warnings, and a program
  // that is not an executable file here.
  std::vector<std::string> warnings;
};
// Adds or updates server documents and agents from the JSON lines of `file`, in one write
// transaction: every line is read and checked first,
// and a bad one throws AdminError naming its line before anything is written; a later failure
// rolls all back. A line whose first "server" text is that of a document of "(servers)"
// updates it, item by item (its other items stay); any other document line adds a document.
// An agent line creates the agent or replaces the one of that name.
// An import file: its name for errors and warnings, and its text.
struct ImportFile {
  std::string name;
  std::string_view lines;
};
ImportCounts import_documents(LNDatabase& database, const ImportFile& file);

// What the monitor would make of an agent of this name: a warning when it is none of the
// agents that the alert dispatch runs (it would never run), naming those.
std::vector<std::string> agent_name_warnings(const std::string& name);

// Puts the copy `file` back into the database, as restore_database does. Returns warnings of
// a copy that holds no document of "(servers)" or fewer agents than the database held.
std::vector<std::string> restore(LNDatabase& database, const std::string& file);

// Writes a copy of the database to the new file `file`, as backup_database does; a file in
// a directory that does not exist is refused with that directory named.
void backup(LNDatabase& database, const std::string& file);

// The stored agents in byte order of their names: a table, or a JSON array of
// {"name", "program", "arguments"}.
void show_agents(LNDatabase& database, bool json, std::ostream& out);

// The program of an agent as it is to be stored: an absolute path, so that it means the same
// in the monitor's current directory. A path with a "/" is taken from the current directory;
// a bare name is looked up in PATH, as starting it would. Throws AdminError when it does not
// exist, is a directory or is not executable.
std::string agent_program(const std::string& program);

}  // namespace admin
