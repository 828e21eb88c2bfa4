#include "edits.h"

#include <filesystem>
#include <map>

#include "admin_error.h"
#include "alerts/dependencies.h"
#include "platform/files.h"
#include "platform/process.h"
#include "schema/server_document.h"
#include "text_table.h"

namespace admin {
namespace {

// "form" places a document in the view: an edit that changed it would take the document out
// of "(servers)", and so out of the monitor's checks and out of show.
void refuse_form(const std::string& name, const char* command) {
  if (name == kForm)
    throw AdminError(std::string(command) + " cannot change \"form\": it keeps the document in " +
                     kServersView);
}

// The first "server" of the document as the monitor and DOC read it; empty when it has none.
std::string first_server(LNDocument& document) {
  std::vector<std::string> servers = text_values(document, item::kServer);
  return servers.empty() ? std::string() : servers[0];
}

// The other documents of "(servers)" whose server is that of `document`: none when it has no
// server name.
std::vector<LNDocument> others_of_server(LNDatabase& database, LNDocument& document,
                                         const std::string& server) {
  std::vector<LNDocument> others;
  if (server.empty()) return others;
  for (auto& other : documents_by_server(database, server))
    if (note_id(other) != note_id(document)) others.push_back(other);
  return others;
}

std::string exists_already(const std::string& server, const std::vector<LNDocument>& others) {
  return "a document for server \"" + printable(server) + "\" exists already (note " +
         (others.size() == 1 ? "id " : "ids ") + note_id_list(others) + ")";
}

}  // namespace

// The check and the store are inside one write transaction: no other writer can add the
// same server between them.
std::int64_t add_document(LNDatabase& database, const std::vector<ItemArgument>& items,
                          Duplicates duplicates) {
  for (const auto& item : items) {
    // A document of another form would not be in "(servers)", so not what `add` is for.
    if (item.name == kForm && (item.values.kind != ItemKind::kText ||
                               item.values.texts != std::vector<std::string>{kServerForm}))
      throw AdminError("add makes server documents: \"form\" can only be \"server\"");
  }
  WriteTransaction transaction(database);
  LNDocument document;
  create_document(database, document);
  ItemValues form;
  form.texts = {kServerForm};
  set_item_values(document, kForm, form);
  for (const auto& item : items) set_item_values(document, item.name, item.values);
  std::string server = first_server(document);
  std::vector<LNDocument> others = others_of_server(database, document, server);
  if (!others.empty() && duplicates == Duplicates::kRefuse)
    throw AdminError(exists_already(server, others) +
                     "; use set to change it, or --allow-duplicate to add a second one");
  store_document(document, kNoOptions);
  transaction.commit();
  return note_id(document);
}

// Each edit reads and stores its document inside one write transaction: no other writer (a
// monitor's store) can come between what it read and what it writes, so the edit stands.
void set_items(LNDatabase& database, const DocRef& doc, const std::vector<ItemArgument>& items,
               Duplicates duplicates) {
  for (const auto& item : items) refuse_form(item.name, "set");
  WriteTransaction transaction(database);
  LNDocument document = find_document(database, doc);
  std::string before = first_server(document);
  for (const auto& item : items) set_item_values(document, item.name, item.values);
  // Only a change of the name is checked: a document that is a second one on purpose keeps
  // taking its other edits.
  std::string server = first_server(document);
  if (server != before && duplicates == Duplicates::kRefuse) {
    std::vector<LNDocument> others = others_of_server(database, document, server);
    if (!others.empty())
      throw AdminError(exists_already(server, others) +
                       "; nothing was changed (--allow-duplicate " + "gives note " +
                       std::to_string(note_id(document)) + " the same server)");
  }
  store_document(document, kNoOptions);
  transaction.commit();
}

void unset_items(LNDatabase& database, const DocRef& doc, const std::vector<std::string>& names) {
  for (const auto& name : names) refuse_form(name, "unset");
  WriteTransaction transaction(database);
  LNDocument document = find_document(database, doc);
  for (const auto& name : names)
    if (!item_exists(document, name))
      throw AdminError("note " + std::to_string(note_id(document)) + " has no item \"" + name +
                       "\"; nothing was removed");
  for (const auto& name : names)
    if (item_exists(document, name)) drop_item(document, name);  // a name may be given twice
  store_document(document, kNoOptions);
  transaction.commit();
}

void remove_server_document(LNDatabase& database, const DocRef& doc) {
  WriteTransaction transaction(database);
  LNDocument document = find_document(database, doc);
  remove_document(document);
  transaction.commit();
}

std::string acknowledge(LNDatabase& database, const DocRef& doc, const std::string& user,
                        const std::string& comment) {
  WriteTransaction transaction(database);
  LNDocument document = find_document(database, doc);
  ItemValues by;
  by.texts = {user};
  set_item_values(document, item::kAckBy, by);
  ItemValues when;
  when.kind = ItemKind::kDatetime;
  when.datetimes = {current_time()};
  set_item_values(document, item::kAckDt, when);
  if (!comment.empty()) {
    ItemValues why;
    why.texts = {comment};
    set_item_values(document, item::kAckComment, why);
  } else if (item_exists(document, item::kAckComment)) {
    drop_item(document, item::kAckComment);
  }
  std::vector<std::string> status = text_values(document, item::kStatus);
  store_document(document, kNoOptions);
  transaction.commit();
  return status.empty() ? std::string() : status[0];
}

void unacknowledge(LNDatabase& database, const DocRef& doc) {
  WriteTransaction transaction(database);
  LNDocument document = find_document(database, doc);
  bool any = false;
  for (const char* name : {item::kAckBy, item::kAckDt, item::kAckComment}) {
    if (!item_exists(document, name)) continue;
    drop_item(document, name);
    any = true;
  }
  if (!any)
    throw AdminError("note " + std::to_string(note_id(document)) +
                     " is not acknowledged; nothing was changed");
  store_document(document, kNoOptions);
  transaction.commit();
}

std::string server_of(LNDatabase& database, const DocRef& doc) {
  LNDocument document = find_document(database, doc);
  return first_server(document);
}

std::vector<std::string> dependency_warnings(LNDatabase& database, const std::string& server) {
  if (server.empty()) return {};
  std::map<std::string, std::vector<std::string>> parents_of;
  for (LNDocument& document : server_documents(database)) {
    std::string name = first_server(document);
    if (name.empty()) continue;
    std::vector<std::string>& parents = parents_of[name];
    for (std::string& parent : text_values(document, item::kDependsOn))
      if (!parent.empty()) parents.push_back(std::move(parent));
  }
  std::vector<std::string> warnings;
  for (std::string& problem : dependency_problems(parents_of))
    if (problem.compare(0, server.size() + 1, server + ":") == 0)
      warnings.push_back(problem + "; stored all the same, and the monitor ignores it");
  return warnings;
}

std::string agent_program(const std::string& program) {
  namespace fs = std::filesystem;
  std::string given = program;
  // A bare name, with no directory (no "/"; on Windows no "\\" nor drive either).
  if (!fs::path(program).has_parent_path()) {
    given = platform::find_in_path(program);
    if (given.empty())
      throw AdminError("agent program \"" + program +
                       "\" is not an executable file in PATH; give its path (./" + program +
                       " for one in the current directory); nothing was stored");
  }
  fs::path path(given);
  if (path.is_relative()) {
    // The directory is resolved, the file's own name kept: a link to the program stays a link.
    std::error_code error;
    fs::path directory = fs::canonical(fs::current_path() / path.parent_path(), error);
    if (!error) path = directory / path.filename();
  }
  std::string problem = platform::program_file_problem(path.string());
  if (!problem.empty()) {
    throw AdminError("agent program " + path.string() + " " + problem + "; nothing was stored");
  }
  return path.string();
}

}  // namespace admin
