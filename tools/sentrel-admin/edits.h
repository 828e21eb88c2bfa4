// The commands that change one server document or check an agent's program before it is
// stored. Each command that changes a document checks all its arguments first and then writes
// the document with one store_document, so that a rejected command leaves the file as it was.
// A rejected argument throws AdminError; a failure of the Notes layer throws its status code
// (unsigned long), as the layer does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "document_lookup.h"
#include "item_syntax.h"
#include "notes/notes_admin.h"

namespace admin {

// Whether a document may be given the server name of another document. The monitor checks
// every document, so two of one server are checked twice, and DOC by that name finds none:
// only an administrator who means it makes a second one.
enum class Duplicates { kRefuse, kAllow };

// Creates the new server document holding `items` (form "server"); returns its note id.
// A server name that a document of "(servers)" has already is refused, unless allowed.
std::int64_t add_document(LNDatabase& database, const std::vector<ItemArgument>& items,
                          Duplicates duplicates = Duplicates::kRefuse);
// Replaces (or adds) each named item of the document `doc` (a note id or a server name).
// A new server name that another document has is refused, unless allowed.
void set_items(LNDatabase& database, const DocRef& doc, const std::vector<ItemArgument>& items,
               Duplicates duplicates = Duplicates::kRefuse);
// Removes the named items; when any of them is absent, removes none.
void unset_items(LNDatabase& database, const DocRef& doc, const std::vector<std::string>& names);
void remove_server_document(LNDatabase& database, const DocRef& doc);

// Acknowledges the server's problem: "ack_by" (`user`), "ack_dt" (now) and "ack_comment"
// (`comment`; removed when empty), so that the monitor runs no reminder of it until it ends.
// Returns the document's status as it stands (a server that answers has no problem to
// acknowledge: the monitor ends the acknowledgement at its next check).
std::string acknowledge(LNDatabase& database, const DocRef& doc, const std::string& user,
                        const std::string& comment);
// Removes the acknowledgement; throws AdminError when there is none.
void unacknowledge(LNDatabase& database, const DocRef& doc);

// What the monitor would make of the "depends_on" of the documents of "(servers)": the lines
// of dependency_problems (alerts/dependencies.h) about the server `server`.
std::vector<std::string> dependency_warnings(LNDatabase& database, const std::string& server);
// The first "server" of the document DOC; empty when it has none.
std::string server_of(LNDatabase& database, const DocRef& doc);

// The program of an agent as it is to be stored: an absolute path, so that it means the same
// in the monitor's current directory. A path with a "/" is taken from the current directory;
// a bare name is looked up in PATH, as starting it would. Throws AdminError when it does not
// exist, is a directory or is not executable.
std::string agent_program(const std::string& program);

}  // namespace admin
