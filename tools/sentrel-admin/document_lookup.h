// The server documents that the commands work on: those of the view "(servers)" in view
// order, the one that DOC of the command line names, and their items as the monitor reads
// them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "notes/notes_admin.h"

namespace admin {

// "form" places a document in the view: every server document has the form "server".
constexpr const char* kForm = "form";
constexpr const char* kServerForm = "server";

// DOC of the command line: a note id or a server name, as the text reads (kEither: digits
// that are both are refused as ambiguous), or the one that --id or --server chose.
struct DocRef {
  enum class As { kEither, kId, kServer };
  DocRef(std::string text, As as = As::kEither) : text(std::move(text)), as(as) {}  // NOLINT
  std::string text;
  As as;
};

// The stored documents of "(servers)", opened, in view order. A document deleted since the
// view was read (by another administrator) is left out.
std::vector<LNDocument> server_documents(LNDatabase& database);

// The item as the monitor reads it: each value as text, numbers and date-times included;
// empty when the item is absent.
std::vector<std::string> text_values(LNDocument& document, const LNString& name);

// The documents of "(servers)" whose first "server" (as text_values reads it) is `name`.
std::vector<LNDocument> documents_by_server(LNDatabase& database, const std::string& name);

// The note ids of `documents`, as a message names them: "3" or "3, 4".
std::string note_id_list(const std::vector<LNDocument>& documents);

// DOC of the command line, opened. Text that is not all digits is a server name. Digits are
// a note id, or a server name when no note has that id; when they are both, the choice is
// the administrator's (--id or --server), never a guess that could edit the wrong server.
// Throws AdminError when there is no such document, or several of that server name.
LNDocument find_document(LNDatabase& database, const DocRef& doc);

}  // namespace admin
