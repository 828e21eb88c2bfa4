#include "transfer.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "admin_error.h"
#include "document_lookup.h"
#include "import_lines.h"
#include "platform/files.h"
#include "schema/server_document.h"
#include "text_table.h"
#include "warnings.h"

namespace admin {
namespace {

// One line of an import file, read and checked.
struct ImportLine {
  std::size_t number = 0;
  bool is_agent = false;
  AgentDefinition agent;  // of an agent line
  std::vector<ItemArgument> items;
  bool has_server = false;
  std::string server;
  LNDocument target;  // the document it updates; null when it adds one
};

// What an import file asks for: its document lines and agent lines in file order, and the
// warnings of its lines.
struct ImportPlan {
  std::vector<ImportLine> documents;
  std::vector<ImportLine> agents;
  std::vector<std::string> warnings;
};

// The refusal of the whole import for a problem of line `number`.
AdminError refused(const ImportFile& file, std::size_t number, const std::string& problem) {
  return AdminError(file.name + ":" + std::to_string(number) + ": " + problem +
                    "; nothing was imported");
}

// The first value of "server" of a document, when that item is text: the name that import
// matches documents by.
bool server_name(const ItemValues& server, std::string* name) {
  if (server.kind != ItemKind::kText || server.texts.empty()) return false;
  *name = server.texts[0];
  return true;
}

bool is_executable_file(const std::string& path) {
  return platform::program_file_problem(path).empty();
}

// Reads every line of the file and checks it, before the database is touched: a line that
// cannot be read, and an agent that a line before already named, throw. (A server that a
// line before named is for match_targets: whether that is allowed depends on the database.)
ImportPlan read_plan(const ImportFile& file) {
  ImportPlan plan;
  std::map<std::string, std::size_t> line_of_agent;
  std::string_view lines = file.lines;
  std::size_t number = 0;
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = std::min(lines.find('\n', start), lines.size());
    std::string_view text = lines.substr(start, end - start);
    start = end + 1;
    ++number;
    if (is_blank_line(text)) continue;
    ImportLine line;
    line.number = number;
    std::string problem;
    if (!parse_import_line(text, &line.is_agent, &line.items, &line.agent, &problem))
      throw refused(file, number, problem);
    auto warn = [&](const std::string& warning) {
      plan.warnings.push_back(file.name + ":" + std::to_string(number) + ": " + warning);
    };
    if (line.is_agent) {
      auto [earlier, added] = line_of_agent.emplace(line.agent.name, number);
      if (!added)
        throw refused(file, number,
                      "the agent \"" + line.agent.name + "\" is on line " +
                          std::to_string(earlier->second) + " too");
      for (const std::string& warning : agent_name_warnings(line.agent.name)) warn(warning);
      if (!is_executable_file(line.agent.program))
        warn("agent \"" + printable(line.agent.name) + "\": its program " +
             printable(line.agent.program) +
             " is not an executable file here; the agent fails until it is");
      plan.agents.push_back(std::move(line));
      continue;
    }
    for (const std::string& warning : statistic_warnings(line.items)) warn(warning);
    for (const auto& item : line.items)
      if (item.name == item::kServer) line.has_server = server_name(item.values, &line.server);
    plan.documents.push_back(std::move(line));
  }
  return plan;
}

// Gives each document line the document of "(servers)" it updates, by its server name; a
// name that several documents have throws, and so does a server on two lines, unless both
// add a document and duplicates are allowed.
void match_targets(LNDatabase& database, const ImportFile& file, ImportPlan& plan,
                   Duplicates duplicates) {
  std::map<std::string, std::size_t> line_of_server;
  std::map<std::string, std::vector<LNDocument>> by_server;
  for (auto& document : server_documents(database)) {
    std::string name;
    if (item_exists(document, item::kServer) &&
        server_name(item_values(document, item::kServer), &name))
      by_server[name].push_back(document);
  }
  for (auto& line : plan.documents) {
    line.target = LNDocument();
    if (!line.has_server) continue;
    auto found = by_server.find(line.server);
    auto [earlier, first] = line_of_server.emplace(line.server, line.number);
    std::string again = "the server \"" + printable(line.server) + "\" is on line " +
                        std::to_string(earlier->second) + " too";
    if (found == by_server.end()) {
      if (!first && duplicates == Duplicates::kRefuse)
        throw refused(file, line.number,
                      again + ": both would add a document for it (--allow-duplicate adds both)");
      continue;
    }
    if (found->second.size() > 1)
      throw refused(file, line.number,
                    "several documents have the server \"" + printable(line.server) +
                        "\" (note ids " + note_id_list(found->second) + ")");
    line.target = found->second[0];
    if (!first)
      throw refused(file, line.number,
                    again + ": both would update note " + std::to_string(note_id(line.target)));
  }
}

// Stores every line of the plan; inside the caller's write transaction.
ImportCounts write_plan(LNDatabase& database, const ImportPlan& plan) {
  ImportCounts counts;
  for (const auto& line : plan.documents) {
    LNDocument document = line.target;
    if (document.is_null()) {
      create_document(database, document);
      ItemValues form;
      form.texts = {kServerForm};
      set_item_values(document, kForm, form);
      ++counts.added;
    } else {
      ++counts.updated;
    }
    for (const auto& item : line.items) set_item_values(document, item.name, item.values);
    store_document(document, kNoOptions);
  }
  for (const auto& line : plan.agents) {
    set_agent(database, line.agent.name, line.agent.program, line.agent.arguments);
    ++counts.agents;
  }
  return counts;
}

}  // namespace

void export_documents(LNDatabase& database, std::ostream& out) {
  for (const auto& document : server_documents(database)) out << document_line(document);
  for (const auto& agent : list_agents(database)) out << agent_line(agent);
}

ImportCounts import_documents(LNDatabase& database, const ImportFile& file, Duplicates duplicates) {
  ImportPlan plan = read_plan(file);
  // Each line finds the document it updates before the write lock, so that the lock is held
  // only for the writes, and again under it only when another writer committed since.
  std::int64_t version = database_version(database);
  match_targets(database, file, plan, duplicates);
  WriteTransaction transaction(database);
  if (database_version(database) != version) match_targets(database, file, plan, duplicates);
  ImportCounts counts = write_plan(database, plan);
  transaction.commit();
  counts.warnings = std::move(plan.warnings);
  return counts;
}

}  // namespace admin
