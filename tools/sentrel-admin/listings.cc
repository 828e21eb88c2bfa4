/*
 * Gathers documents or agents from the database and writes them to the given stream as JSON or as
 * an aligned table. The three functions take the same path: collect first, hand the lot to the
 * JSON writers and return, or else build rows under a header row and pass them to print_table.
 * Texts stored in the database go through the cell helpers of text_table on the way into a row,
 * while the JSON writers get them unescaped.
 */
#include "listings.h"

#include <string>
#include <vector>

#include "import_lines.h"
#include "schema/server_document.h"
#include "text_table.h"

namespace admin {

void show_view(LNDatabase& database, bool json, const ServerState* only, std::ostream& out) {
  std::vector<LNDocument> documents;
  // Runs parallel to `documents`: both are pushed together, after the filter, so states[i] belongs
  // to documents[i].
  std::vector<const ServerState*> states;
  for (auto& document : server_documents(database)) {
    std::vector<std::string> status = text_values(document, item::kStatus);
    const ServerState* state = status.empty() ? nullptr : state_of_status(status[0]);
    // A missing or unknown status gives nullptr, which never equals `only`, so a filtered view
    // leaves such documents out. Comparing addresses is enough because both pointers point into
    // kServerStates.
    if (only && state != only) continue;
    documents.push_back(document);
    states.push_back(state);
  }
  if (json) {
    out << documents_json_text(documents);
    return;
  }
  std::vector<Row> rows = {
      {"note id", "server", "status", "state", "last check", "response ms", "stat_result"}};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    LNDocument& document = documents[i];
    // An empty value after the first of "stat_result": the server did not know that statistic.
    std::vector<std::string> results = text_values(document, item::kStatResult);
    // Starts at 1, so an empty first value stays empty: {"0", "", "5"} is shown as 0;(unknown);5.
    for (std::size_t r = 1; r < results.size(); ++r) {
      if (results[r].empty()) results[r] = "(unknown)";
    }
    rows.push_back({std::to_string(note_id(document)), first(text_values(document, item::kServer)),
                    first(text_values(document, item::kStatus)), states[i] ? states[i]->words : "",
                    first(text_values(document, item::kServerCheckDt)),
                    first(text_values(document, item::kServerResponseMs)),
                    joined(results)});
  }
  print_table(rows, out);
}

void show_document(LNDatabase& database, const DocRef& doc, bool json, std::ostream& out) {
  LNDocument document = find_document(database, doc);
  if (json) {
    out << document_json_text(document);
    return;
  }
  out << "note id   " << note_id(document) << '\n'
      << "modified  " << modified_time(document).to_iso() << '\n';
  std::vector<Row> rows = {{"item", "kind", "values"}};
  for (const auto& name : item_names(document)) {
    rows.push_back({printable(name), item_kind_name(item_values(document, name).kind),
                    joined(text_values(document, name))});
  }
  print_table(rows, out);
}

void show_agents(LNDatabase& database, bool json, std::ostream& out) {
  std::vector<AgentDefinition> agents = list_agents(database);
  if (json) {
    out << agents_json_text(agents);
    return;
  }
  std::vector<Row> rows = {{"name", "program", "arguments"}};
  for (const auto& agent : agents) {
    std::string arguments;
    for (const auto& argument : agent.arguments) {
      // An empty argument is shown as "" and so still adds text; that is why testing for an empty
      // string finds just the first argument. {"-s", "a b", ""} becomes -s "a b" "".
      if (!arguments.empty()) arguments += ' ';
      arguments += shown_argument(argument);
    }
    rows.push_back({printable(agent.name), printable(agent.program), arguments});
  }
  print_table(rows, out);
}

}  // namespace admin
