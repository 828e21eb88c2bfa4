/*
 * Turns the DOC argument of a command into one opened document, by note id, by server name or by
 * whichever of the two fits. Name lookups go through server_documents, which refreshes and walks
 * the view on each call, while an id lookup opens the note directly and does not consult the view.
 * find_document combines both paths and throws AdminError unless exactly one document remains.
 */
#include "document_lookup.h"

#include <charconv>

#include "admin_error.h"
#include "schema/server_document.h"

namespace admin {
namespace {

// Digits only, so a sign or a blank makes the text a server name; from_chars alone would accept
// "-5".
bool is_note_id(const std::string& doc) {
  return !doc.empty() && doc.find_first_not_of("0123456789") == std::string::npos;
}

// The document with the note id `doc`, or a null handle when there is none.
LNDocument document_by_id(LNDatabase& database, const std::string& doc) {
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(doc.data(), doc.data() + doc.size(), id);
  LNDocument document;
  // The whole text must convert: a run of digits too long for 64 bits gives a null handle here,
  // not an error, so find_document can still try it as a server name. Leading zeros are accepted,
  // so "007" opens note 7.
  if (!is_note_id(doc) || error != std::errc() || end != doc.data() + doc.size() || id == 0)
    return document;
  try {
    open_document_by_id(database, id, document);
  } catch (unsigned long code) {
    // Only a missing note counts as "none"; any other status code goes on to the caller.
    if (code != notes_error::kDocumentNotFound) throw;
    return LNDocument();
  }
  return document;
}

LNDocument one_by_server(const std::vector<LNDocument>& matches, const std::string& name) {
  if (matches.empty())
    throw AdminError("no document of " + std::string(kServersView) + " has the server \"" + name +
                     "\"");
  if (matches.size() > 1) {
    throw AdminError("several documents have the server \"" + name + "\" (note ids " +
                     note_id_list(matches) + "); give the note id of one with --id N");
  }
  return matches[0];
}

}  // namespace

// The documents of "(servers)" whose first "server" is `name`.
std::vector<LNDocument> documents_by_server(LNDatabase& database, const std::string& name) {
  std::vector<LNDocument> matches;
  for (auto& document : server_documents(database)) {
    auto servers = text_values(document, item::kServer);
    // Only the first value counts, compared exactly and with case: a document with the servers "a"
    // and "b" is found by "a", not by "b".
    if (!servers.empty() && servers[0] == name) matches.push_back(document);
  }
  return matches;
}

std::string note_id_list(const std::vector<LNDocument>& documents) {
  std::string ids;
  for (const auto& document : documents)
    ids += (ids.empty() ? "" : ", ") + std::to_string(note_id(document));
  return ids;
}

std::vector<LNDocument> server_documents(LNDatabase& database) {
  LNViewFolder view;
  open_view(database, kServersView, view);
  // Must come before the count and the entries are read, so that both reflect the documents as
  // stored now.
  refresh_view(view, kNoOptions);
  std::vector<LNDocument> documents;
  unsigned long count = view_entry_count(view);
  for (unsigned long i = 0; i < count; ++i) {
    LNDocument document;
    entry_document(view_entry(view, i), document);
    try {
      open_document(document, kNoOptions);
    } catch (unsigned long code) {
      if (code != notes_error::kDocumentNotFound) throw;
      continue;
    }
    documents.push_back(document);
  }
  close_view(view);
  return documents;
}

std::vector<std::string> text_values(LNDocument& document, const LNString& name) {
  std::vector<std::string> values;
  if (!item_exists(document, name)) return values;
  LNText list;
  read_text_item(document, name, list);
  for (unsigned long i = 0; i < text_count(list); ++i) values.push_back(text_value(list, i).str());
  return values;
}

LNDocument find_document(LNDatabase& database, const DocRef& doc) {
  const std::string& text = doc.text;
  if (text.empty()) throw AdminError("DOC is empty; give a note id or a server name");
  // Decided before any id lookup, so a server named "12" can be reached even when a note 12
  // exists.
  if (doc.as == DocRef::As::kServer)
    return one_by_server(documents_by_server(database, text), text);
  LNDocument by_id = document_by_id(database, text);
  if (doc.as == DocRef::As::kId) {
    if (by_id.is_null()) throw AdminError("no document has the note id " + text);
    return by_id;
  }
  if (!is_note_id(text)) return one_by_server(documents_by_server(database, text), text);
  std::vector<LNDocument> by_server = documents_by_server(database, text);
  if (by_id.is_null() && by_server.empty()) throw AdminError("no document has the note id " + text);
  if (by_server.empty()) return by_id;
  if (by_id.is_null()) return one_by_server(by_server, text);
  // A note 12 whose own server is "12" is one document reached both ways, so nothing is ambiguous.
  if (by_server.size() == 1 && note_id(by_server[0]) == note_id(by_id)) return by_id;
  throw AdminError("\"" + text + "\" is both the note id " + text + " and the server \"" + text +
                   "\" of another document; choose with --id " + text + " or --server " + text);
}

}  // namespace admin
