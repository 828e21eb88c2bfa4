// What show and agents print: the documents of the view, one document's items, the stored
// agents; each as a table or as JSON.
#pragma once

#include <ostream>

#include "document_lookup.h"
#include "notes/notes_admin.h"
#include "server_state.h"

namespace admin {

// The documents of "(servers)" in view order: a table (the status with its state in words
// beside it), or a JSON array of documents. With `only`, just the documents in that state.
void show_view(LNDatabase& database, bool json, const ServerState* only, std::ostream& out);
// Every item of the document: a table, or one JSON document.
void show_document(LNDatabase& database, const DocRef& doc, bool json, std::ostream& out);

// The stored agents in byte order of their names: a table, or a JSON array of
// {"name", "program", "arguments"}.
void show_agents(LNDatabase& database, bool json, std::ostream& out);

}  // namespace admin
