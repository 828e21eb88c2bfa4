// The layer's JSON: a document's items, for the administrator and the agents, and the texts
// of an agent's stored arguments.
#include "notes/local/json_text.h"

#include <nlohmann/json.hpp>

#include "notes/local/database_internal.h"

namespace {

nlohmann::json values_json(const ItemValues& item) {
  nlohmann::json values = nlohmann::json::array();
  switch (item.kind) {
    case ItemKind::kText:
      for (const auto& text : item.texts) values.push_back(text);
      break;
    case ItemKind::kNumber:
      for (double number : item.numbers) values.push_back(number);
      break;
    case ItemKind::kDatetime:
      for (const auto& value : item.datetimes) values.push_back(value.to_iso());
      break;
  }
  return values;
}

}  // namespace

std::string items_json(const LNDocument& document) {
  auto& state = notes_local::open_document_state(document);
  nlohmann::json items = nlohmann::json::object();
  for (const auto& [name, item] : state.items)
    items[name] = {{"kind", item_kind_name(item.kind)}, {"values", values_json(item)}};
  // Texts are bytes; any that are not UTF-8 are shown with U+FFFD rather than failing.
  return items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace notes_local {

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_string_array(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<std::string>> parse_string_array(const std::string& json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> values;
  for (const auto& value : parsed) {
    if (!value.is_string()) return std::nullopt;
    values.push_back(value.get<std::string>());
  }
  return values;
}

}  // namespace notes_local
