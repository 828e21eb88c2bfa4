#include "import_lines.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using nlohmann::json;

// The kind named by a line; false when it names none.
bool read_kind(const std::string& text, ItemKind* kind) {
  for (ItemKind candidate : {ItemKind::kText, ItemKind::kNumber, ItemKind::kDatetime}) {
    if (text == item_kind_name(candidate)) {
      *kind = candidate;
      return true;
    }
  }
  return false;
}

// Reads the values of one item, all of `kind`; false with *problem for the first that is not.
bool read_values(const json& values, ItemKind kind, ItemValues* item, std::string* problem) {
  item->kind = kind;
  std::size_t position = 0;
  for (const auto& value : values) {
    ++position;
    std::string which = "value " + std::to_string(position) + " ";
    switch (kind) {
      case ItemKind::kText:
        if (!value.is_string()) {
          *problem = which + "is not a JSON string";
          return false;
        }
        item->texts.push_back(value.get<std::string>());
        break;
      case ItemKind::kNumber:
        if (!value.is_number() || !std::isfinite(value.get<double>())) {
          *problem = which + "is not a JSON number";
          return false;
        }
        item->numbers.push_back(value.get<double>());
        break;
      case ItemKind::kDatetime: {
        LNDatetime time;
        if (!value.is_string() || !LNDatetime::from_iso(value.get<std::string>(), &time)) {
          *problem = which + "is not a date-time text such as \"2026-12-21T07:30:00.123Z\"";
          return false;
        }
        item->datetimes.push_back(time);
        break;
      }
    }
  }
  return true;
}

bool read_item(const std::string& name, const json& item, ItemArgument* out, std::string* problem) {
  if (name.empty()) {
    *problem = "an item name is empty";
    return false;
  }
  std::string which = "item \"" + name + "\": ";
  if (!item.is_object() || item.size() != 2 || !item.contains("kind") || !item.contains("values")) {
    *problem = which + "not an object of \"kind\" and \"values\"";
    return false;
  }
  const json& kind_text = item["kind"];
  ItemKind kind = ItemKind::kText;
  if (!kind_text.is_string() || !read_kind(kind_text.get<std::string>(), &kind)) {
    *problem = which + "\"kind\" is not \"text\", \"number\" or \"datetime\"";
    return false;
  }
  if (!item["values"].is_array()) {
    *problem = which + "\"values\" is not an array";
    return false;
  }
  out->name = name;
  if (!read_values(item["values"], kind, &out->values, problem)) {
    *problem = which + *problem;
    return false;
  }
  return true;
}

// The parser's message without its own prefix and its "line 1, column N", which would be
// mistaken for the line of the file: the byte in the line is given instead.
std::string parse_problem(const json::parse_error& error) {
  std::string text = error.what();
  std::size_t start = text.find(": ");
  if (start != std::string::npos) text = text.substr(start + 2);
  return "not JSON (at byte " + std::to_string(error.byte) + "): " + text;
}

// Parses the line as one JSON value; false with *error when it is not JSON or an object
// gives one key twice.
bool parse_json(std::string_view line, json* document, std::string* error) {
  // A key given twice in one object would otherwise silently keep one of its values.
  std::vector<std::set<std::string>> keys;
  std::string repeated;
  auto watch_keys = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second && repeated.empty())
      repeated = parsed.get<std::string>();
    return true;
  };
  try {
    *document = json::parse(line, watch_keys);
  } catch (const json::parse_error& parse_error) {
    *error = parse_problem(parse_error);
    return false;
  } catch (const json::exception& other) {
    // A number beyond what a double holds ("1e999") is out of range rather than malformed.
    std::string text = other.what();
    *error =
        "not JSON that can be read: " + text.substr(std::min(text.find("] ") + 2, text.size()));
    return false;
  }
  if (!repeated.empty()) {
    *error = "the key \"" + repeated + "\" is given twice in one object";
    return false;
  }
  return true;
}

bool read_agent(const json& line, AgentDefinition* agent, std::string* error) {
  const json& definition = line["agent"];
  if (line.size() != 1 || !definition.is_object() || definition.size() != 3 ||
      !definition.contains("name") || !definition.contains("program") ||
      !definition.contains("arguments")) {
    *error = "an agent line is {\"agent\": {\"name\", \"program\", \"arguments\"}}";
    return false;
  }
  if (!definition["name"].is_string() || definition["name"].get<std::string>().empty()) {
    *error = "agent: \"name\" is not a non-empty JSON string";
    return false;
  }
  agent->name = definition["name"].get<std::string>();
  // The monitor starts the program in its own current directory: only an absolute path
  // means the same program there.
  if (!definition["program"].is_string() ||
      !definition["program"].get<std::string>().starts_with("/")) {
    *error = "agent \"" + agent->name + "\": \"program\" is not an absolute path";
    return false;
  }
  agent->program = definition["program"].get<std::string>();
  agent->arguments.clear();
  if (!definition["arguments"].is_array()) {
    *error = "agent \"" + agent->name + "\": \"arguments\" is not an array";
    return false;
  }
  for (const auto& argument : definition["arguments"]) {
    if (!argument.is_string()) {
      *error = "agent \"" + agent->name + "\": an argument is not a JSON string";
      return false;
    }
    agent->arguments.push_back(argument.get<std::string>());
  }
  return true;
}

bool read_document(const json& document, std::vector<ItemArgument>* items, std::string* error) {
  if (!document.is_object()) {
    *error = "not a JSON object such as show --json prints";
    return false;
  }
  for (const auto& [key, value] : document.items()) {
    if (key != "note_id" && key != "modified" && key != "items") {
      *error = "unknown key \"" + key + "\" (a document has \"note_id\", \"modified\", \"items\")";
      return false;
    }
  }
  if (document.contains("note_id") && !document["note_id"].is_number_unsigned()) {
    *error = "\"note_id\" is not a whole number";
    return false;
  }
  LNDatetime modified;
  if (document.contains("modified") &&
      (!document["modified"].is_string() ||
       !LNDatetime::from_iso(document["modified"].get<std::string>(), &modified))) {
    *error = "\"modified\" is not a date-time text";
    return false;
  }
  if (!document.contains("items") || !document["items"].is_object()) {
    *error = "no \"items\" object";
    return false;
  }
  for (const auto& [name, value] : document["items"].items()) {
    ItemArgument item;
    if (!read_item(name, value, &item, error)) return false;
    if (name == "form") {
      // Only documents of the form "server" are in the view that import and export work on.
      if (item.values.kind != ItemKind::kText ||
          item.values.texts != std::vector<std::string>{"server"}) {
        *error = "item \"form\": only \"server\" documents can be imported";
        return false;
      }
      continue;
    }
    items->push_back(std::move(item));
  }
  return true;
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

// Indented, as show and agents print it.
std::string printed(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + '\n';
}

// On one line, as export writes it.
std::string line_of(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + '\n';
}

}  // namespace

bool parse_document_line(std::string_view line, std::vector<ItemArgument>* items,
                         std::string* error) {
  items->clear();
  json document;
  return parse_json(line, &document, error) && read_document(document, items, error);
}

bool parse_import_line(std::string_view line, bool* is_agent, std::vector<ItemArgument>* items,
                       AgentDefinition* agent, std::string* error) {
  items->clear();
  json document;
  if (!parse_json(line, &document, error)) return false;
  *is_agent = document.is_object() && document.contains("agent");
  if (*is_agent) return read_agent(document, agent, error);
  return read_document(document, items, error);
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string document_json_text(const LNDocument& document) {
  return printed(document_json(document));
}

std::string documents_json_text(const std::vector<LNDocument>& documents) {
  OrderedJson array = OrderedJson::array();
  for (const auto& document : documents) array.push_back(document_json(document));
  return printed(array);
}

std::string agents_json_text(const std::vector<AgentDefinition>& agents) {
  OrderedJson array = OrderedJson::array();
  for (const auto& agent : agents) array.push_back(agent_json(agent));
  return printed(array);
}

std::string document_line(const LNDocument& document) { return line_of(document_json(document)); }

std::string agent_line(const AgentDefinition& agent) {
  return line_of(OrderedJson{{"agent", agent_json(agent)}});
}
