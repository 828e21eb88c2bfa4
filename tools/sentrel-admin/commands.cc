#include "commands.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "import_lines.h"
#include "platform/files.h"
#include "platform/printable.h"
#include "platform/process.h"
#include "schema/server_document.h"

namespace admin {
namespace {

constexpr const char* kForm = "form";
constexpr const char* kServerForm = "server";

// The stored documents of "(servers)", opened, in view order. A document deleted since the
// view was read (by another administrator) is left out.
std::vector<LNDocument> server_documents(LNDatabase& database) {
  LNViewFolder view;
  open_view(database, kServersView, view);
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

// The item as the monitor reads it: each value as text, numbers and date-times included.
std::vector<std::string> text_values(LNDocument& document, const LNString& name) {
  std::vector<std::string> values;
  if (!item_exists(document, name)) return values;
  LNText list;
  read_text_item(document, name, list);
  for (unsigned long i = 0; i < text_count(list); ++i) values.push_back(text_value(list, i).str());
  return values;
}

bool is_note_id(const std::string& doc) {
  return !doc.empty() && doc.find_first_not_of("0123456789") == std::string::npos;
}

// The document with the note id `doc`, or a null handle when there is none.
LNDocument document_by_id(LNDatabase& database, const std::string& doc) {
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(doc.data(), doc.data() + doc.size(), id);
  LNDocument document;
  if (!is_note_id(doc) || error != std::errc() || end != doc.data() + doc.size() || id == 0)
    return document;
  try {
    open_document_by_id(database, id, document);
  } catch (unsigned long code) {
    if (code != notes_error::kDocumentNotFound) throw;
    return LNDocument();
  }
  return document;
}

// The documents of "(servers)" whose first "server" is `name`.
std::vector<LNDocument> documents_by_server(LNDatabase& database, const std::string& name) {
  std::vector<LNDocument> matches;
  for (auto& document : server_documents(database)) {
    auto servers = text_values(document, item::kServer);
    if (!servers.empty() && servers[0] == name) matches.push_back(document);
  }
  return matches;
}

LNDocument one_by_server(const std::vector<LNDocument>& matches, const std::string& name) {
  if (matches.empty())
    throw AdminError("no document of " + std::string(kServersView) + " has the server \"" + name +
                     "\"");
  if (matches.size() > 1) {
    std::string ids;
    for (const auto& document : matches)
      ids += (ids.empty() ? "" : ", ") + std::to_string(note_id(document));
    throw AdminError("several documents have the server \"" + name + "\" (note ids " + ids +
                     "); give the note id of one with --id N");
  }
  return matches[0];
}

// DOC of the command line, opened. Text that is not all digits is a server name. Digits are
// a note id, or a server name when no note has that id; when they are both, the choice is
// the administrator's (--id or --server), never a guess that could edit the wrong server.
LNDocument find_document(LNDatabase& database, const DocRef& doc) {
  const std::string& text = doc.text;
  if (text.empty()) throw AdminError("DOC is empty; give a note id or a server name");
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
  if (by_server.size() == 1 && note_id(by_server[0]) == note_id(by_id)) return by_id;
  throw AdminError("\"" + text + "\" is both the note id " + text + " and the server \"" + text +
                   "\" of another document; choose with --id " + text + " or --server " + text);
}

// A text of the document fit for one cell of a table: control characters, invalid UTF-8 and
// the characters that reorder a line would break the lines and columns or drive the
// terminal, so they are shown escaped (platform::printable).
std::string printable(const std::string& text) { return platform::printable(text); }

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ';';
    out += printable(values[i]);
  }
  return out;
}

std::string first(const std::vector<std::string>& values) {
  return values.empty() ? std::string() : printable(values[0]);
}

// The width of a text on a terminal: its UTF-8 characters, not its bytes.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

using Row = std::vector<std::string>;

// Writes the rows with each column as wide as its widest cell, two blanks between columns.
void print_table(const std::vector<Row>& rows, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], display_width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

// Keys in the order a reader expects them: note_id, modified, items (and the items by name).
using OrderedJson = nlohmann::ordered_json;

OrderedJson document_json(const LNDocument& document) {
  return {{"note_id", note_id(document)},
          {"modified", modified_time(document).to_iso()},
          {"items", OrderedJson::parse(items_json(document))}};
}

// An agent as agents --json prints it and an export line holds it.
OrderedJson agent_json(const AgentDefinition& agent) {
  return {{"name", agent.name}, {"program", agent.program}, {"arguments", agent.arguments}};
}

void print_json(const OrderedJson& value, std::ostream& out) {
  out << value.dump(2, ' ', false, OrderedJson::error_handler_t::replace) << '\n';
}

// An argument of an agent as a reader can tell it from the next: in double quotes when it
// is empty or holds a blank, a quote or a backslash.
std::string shown_argument(const std::string& argument) {
  std::string text = printable(argument);
  if (!text.empty() && text.find_first_of(" \"\\") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The first value of "server" of a document, when that item is text: the name that import
// matches documents by.
bool server_name(const ItemValues& server, std::string* name) {
  if (server.kind != ItemKind::kText || server.texts.empty()) return false;
  *name = server.texts[0];
  return true;
}

// One value of an item as the monitor reads it (as text, whatever its kind), and as a
// warning shows it.
struct ReadValue {
  std::string text;
  std::string shown;
};

std::vector<ReadValue> read_values(const ItemValues& values) {
  std::vector<ReadValue> read;
  for (const auto& text : values.texts) {
    std::string shown = "\"";
    shown += printable(text);
    shown += '"';
    read.push_back({text, shown});
  }
  for (double number : values.numbers) {
    std::ostringstream text;
    text << number;
    read.push_back({text.str(), text.str()});
  }
  for (const auto& time : values.datetimes) read.push_back({time.to_iso(), time.to_iso()});
  return read;
}

std::string lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_executable_file(const std::string& path) {
  return platform::program_file_problem(path).empty();
}

bool is_number(const std::string& text) {
  try {
    text_to_number(text, kNoOptions);
    return true;
  } catch (unsigned long) {
    return false;
  }
}

}  // namespace

std::vector<std::string> statistic_warnings(const std::vector<ItemArgument>& items) {
  std::vector<std::string> warnings;
  for (const auto& item : items) {
    bool targets = item.name == item::kStatValue, comparisons = item.name == item::kStatCompare;
    if (!targets && !comparisons) continue;
    std::vector<ReadValue> values = read_values(item.values);
    for (std::size_t i = 0; i < values.size() && !values[i].text.empty(); ++i) {
      std::string which = item.name + " value " + std::to_string(i + 1) + " " + values[i].shown;
      if (targets && !is_number(values[i].text))
        warnings.push_back(which +
                           " is not a number: the monitor's statistic check of this server "
                           "ends at this statistic");
      if (comparisons && values[i].text != ">" && values[i].text != "<")
        warnings.push_back(which +
                           " is neither > nor <: this statistic is recorded but never "
                           "raises an alert");
    }
  }
  return warnings;
}

// "form" places a document in the view: an edit that changed it would take the document out
// of "(servers)", and so out of the monitor's checks and out of show.
void refuse_form(const std::string& name, const char* command) {
  if (name == kForm)
    throw AdminError(std::string(command) + " cannot change \"form\": it keeps the document in " +
                     kServersView);
}

std::int64_t add_document(LNDatabase& database, const std::vector<ItemArgument>& items) {
  for (const auto& item : items) {
    // A document of another form would not be in "(servers)", so not what `add` is for.
    if (item.name == kForm && (item.values.kind != ItemKind::kText ||
                               item.values.texts != std::vector<std::string>{kServerForm}))
      throw AdminError("add makes server documents: \"form\" can only be \"server\"");
  }
  LNDocument document;
  create_document(database, document);
  ItemValues form;
  form.texts = {kServerForm};
  set_item_values(document, kForm, form);
  for (const auto& item : items) set_item_values(document, item.name, item.values);
  store_document(document, kNoOptions);
  return note_id(document);
}

// Each edit reads and stores its document inside one write transaction: no other writer (a
// monitor's store) can come between what it read and what it writes, so the edit stands.
void set_items(LNDatabase& database, const DocRef& doc, const std::vector<ItemArgument>& items) {
  for (const auto& item : items) refuse_form(item.name, "set");
  WriteTransaction transaction(database);
  LNDocument document = find_document(database, doc);
  for (const auto& item : items) set_item_values(document, item.name, item.values);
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

void show_view(LNDatabase& database, bool json, std::ostream& out) {
  auto documents = server_documents(database);
  if (json) {
    OrderedJson array = OrderedJson::array();
    for (const auto& document : documents) array.push_back(document_json(document));
    print_json(array, out);
    return;
  }
  std::vector<Row> rows = {
      {"note id", "server", "status", "last check", "response ms", "stat_result"}};
  for (auto& document : documents) {
    // An empty value after the first of "stat_result": the server did not know that statistic.
    std::vector<std::string> results = text_values(document, item::kStatResult);
    for (std::size_t i = 1; i < results.size(); ++i) {
      if (results[i].empty()) results[i] = "(unknown)";
    }
    rows.push_back({std::to_string(note_id(document)), first(text_values(document, item::kServer)),
                    first(text_values(document, item::kStatus)),
                    first(text_values(document, item::kServerCheckDt)),
                    first(text_values(document, item::kServerResponseMs)), joined(results)});
  }
  print_table(rows, out);
}

void show_document(LNDatabase& database, const DocRef& doc, bool json, std::ostream& out) {
  LNDocument document = find_document(database, doc);
  if (json) {
    print_json(document_json(document), out);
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

void export_documents(LNDatabase& database, std::ostream& out) {
  for (const auto& document : server_documents(database))
    out << document_json(document).dump(-1, ' ', false, OrderedJson::error_handler_t::replace)
        << '\n';
  for (const auto& agent : list_agents(database))
    out << OrderedJson{{"agent", agent_json(agent)}}.dump(-1, ' ', false,
                                                          OrderedJson::error_handler_t::replace)
        << '\n';
}

ImportCounts import_documents(LNDatabase& database, const ImportFile& file) {
  const std::string& source = file.name;
  std::string_view lines = file.lines;
  struct Line {
    std::size_t number = 0;
    bool is_agent = false;
    AgentDefinition agent;  // of an agent line
    std::vector<ItemArgument> items;
    bool has_server = false;
    std::string server;
    LNDocument target;  // the document it updates; null when it adds one
  };
  auto refused = [&](std::size_t number, const std::string& problem) {
    return AdminError(source + ":" + std::to_string(number) + ": " + problem +
                      "; nothing was imported");
  };
  // Every line is read and checked before the database is touched.
  std::vector<Line> documents;
  std::map<std::string, std::size_t> line_of_server, line_of_agent;
  std::vector<Line> agents;
  std::vector<std::string> warnings;
  std::size_t number = 0;
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = std::min(lines.find('\n', start), lines.size());
    std::string_view text = lines.substr(start, end - start);
    start = end + 1;
    ++number;
    if (is_blank_line(text)) continue;
    Line line;
    line.number = number;
    std::string problem;
    if (!parse_import_line(text, &line.is_agent, &line.items, &line.agent, &problem))
      throw refused(number, problem);
    auto warn = [&](const std::string& warning) {
      warnings.push_back(source + ":" + std::to_string(number) + ": " + warning);
    };
    if (line.is_agent) {
      auto [earlier, added] = line_of_agent.emplace(line.agent.name, number);
      if (!added)
        throw refused(number, "the agent \"" + line.agent.name + "\" is on line " +
                                  std::to_string(earlier->second) + " too");
      for (const std::string& warning : agent_name_warnings(line.agent.name)) warn(warning);
      if (!is_executable_file(line.agent.program))
        warn("agent \"" + printable(line.agent.name) + "\": its program " +
             printable(line.agent.program) +
             " is not an executable file here; the agent fails until it is");
      agents.push_back(std::move(line));
      continue;
    }
    for (const std::string& warning : statistic_warnings(line.items)) warn(warning);
    for (const auto& item : line.items)
      if (item.name == item::kServer) line.has_server = server_name(item.values, &line.server);
    if (line.has_server) {
      auto [earlier, added] = line_of_server.emplace(line.server, number);
      if (!added)
        throw refused(number, "the server \"" + line.server + "\" is on line " +
                                  std::to_string(earlier->second) + " too");
    }
    documents.push_back(std::move(line));
  }

  // Each line finds the document it updates. Done before the write lock, so that the lock is
  // held only for the writes, and again under it only when another writer committed since.
  auto match = [&] {
    std::map<std::string, std::vector<LNDocument>> by_server;
    for (auto& document : server_documents(database)) {
      std::string name;
      if (item_exists(document, item::kServer) &&
          server_name(item_values(document, item::kServer), &name))
        by_server[name].push_back(document);
    }
    for (auto& line : documents) {
      line.target = LNDocument();
      auto found = line.has_server ? by_server.find(line.server) : by_server.end();
      if (found == by_server.end()) continue;
      if (found->second.size() > 1) {
        std::string ids;
        for (const auto& document : found->second) {
          if (!ids.empty()) ids += ", ";
          ids += std::to_string(note_id(document));
        }
        throw refused(line.number, "several documents have the server \"" + line.server +
                                       "\" (note ids " + ids + ")");
      }
      line.target = found->second[0];
    }
  };
  std::int64_t version = database_version(database);
  match();
  WriteTransaction transaction(database);
  if (database_version(database) != version) match();
  ImportCounts counts;
  for (auto& line : documents) {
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
  for (const auto& line : agents) {
    set_agent(database, line.agent.name, line.agent.program, line.agent.arguments);
    ++counts.agents;
  }
  transaction.commit();
  counts.warnings = std::move(warnings);
  return counts;
}

std::vector<std::string> agent_name_warnings(const std::string& name) {
  std::string known, guess;
  for (std::size_t i = 0; i < std::size(agent_name::kAll); ++i) {
    const std::string candidate = agent_name::kAll[i];
    if (candidate == name) return {};
    if (lowercase(candidate) == lowercase(name)) guess = candidate;
    known += std::string(i == 0                                 ? ""
                         : i + 1 == std::size(agent_name::kAll) ? " and "
                                                                : ", ") +
             "\"" + candidate + "\"";
  }
  return {"the monitor runs no agent named \"" + printable(name) + "\"" +
          (guess.empty() ? "" : " (did you mean \"" + guess + "\"?)") + ", only " + known +
          "; it was stored all the same"};
}

std::vector<std::string> restore(LNDatabase& database, const std::string& file) {
  // The agents of the database, when they can be read: a damaged file is what a restore
  // mends, so it must not stand in the restore's way.
  std::optional<std::size_t> live_agents;
  try {
    live_agents = list_agents(database).size();
  } catch (unsigned long) {
  }
  // What the copy holds, read before it goes in. A copy that cannot be read this way is left
  // to restore_database, whose check says what is wrong with it.
  bool counted = false;
  std::size_t documents = 0, agents = 0;
  try {
    LNDatabase copy;
    find_database(file, "", copy);
    open_database_read_only(copy);
    agents = list_agents(copy).size();
    try {
      documents = server_documents(copy).size();
    } catch (unsigned long code) {
      if (code != notes_error::kViewNotFound) throw;
    }
    close_database(copy);
    counted = true;
  } catch (unsigned long) {
  }
  restore_database(database, file);
  std::vector<std::string> warnings;
  if (!counted) return warnings;
  if (documents == 0)
    warnings.push_back("the copy " + file + " holds no documents in " + kServersView +
                       ": the monitor now checks no server");
  if (live_agents && agents < *live_agents)
    warnings.push_back("the copy " + file + " holds " + std::to_string(agents) +
                       (agents == 1 ? " agent" : " agents") + " and the database held " +
                       std::to_string(*live_agents) +
                       ": the others are gone (agents lists those left)");
  return warnings;
}

void backup(LNDatabase& database, const std::string& file) {
  std::filesystem::path directory = std::filesystem::path(data_file_path(file)).parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error))
    throw AdminError(
        "the directory " + directory.string() + " of the copy " +
        (std::filesystem::exists(directory, error) ? "is not a directory" : "does not exist") +
        "; nothing was written");
  backup_database(database, file);
}

void show_agents(LNDatabase& database, bool json, std::ostream& out) {
  std::vector<AgentDefinition> agents = list_agents(database);
  if (json) {
    OrderedJson array = OrderedJson::array();
    for (const auto& agent : agents) array.push_back(agent_json(agent));
    print_json(array, out);
    return;
  }
  std::vector<Row> rows = {{"name", "program", "arguments"}};
  for (const auto& agent : agents) {
    std::string arguments;
    for (const auto& argument : agent.arguments) {
      if (!arguments.empty()) arguments += ' ';
      arguments += shown_argument(argument);
    }
    rows.push_back({printable(agent.name), printable(agent.program), arguments});
  }
  print_table(rows, out);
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
