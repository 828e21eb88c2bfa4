// Feeds arbitrary bytes to sentrel-admin's import line parser as one line. Beyond not
// crashing:
// - a failure says what is wrong (a non-empty text);
// - the import's reading gives the same document, or an agent with a name and an absolute
//   program;
// - a success gives items with non-empty, distinct names in byte order, no "form", each
//   holding only values of its kind, numbers finite; and the items written back in the shape
//   of an exported line parse to the very same items.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "import_lines.h"
#include "item_values.h"

namespace {

// The line that export would write for a document holding these items.
std::string exported_line(const std::vector<ItemArgument>& items) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& item : items) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& text : item.values.texts) values.push_back(text);
    for (double number : item.values.numbers) values.push_back(number);
    for (const auto& time : item.values.datetimes) values.push_back(time.to_iso());
    object[item.name] = {{"kind", item_kind_name(item.values.kind)}, {"values", values}};
  }
  nlohmann::ordered_json line = {
      {"note_id", 1}, {"modified", "2026-12-21T07:30:00.000Z"}, {"items", object}};
  return line.dump();
}

bool same(const std::vector<ItemArgument>& a, const std::vector<ItemArgument>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ItemValues& x = a[i].values;
    const ItemValues& y = b[i].values;
    if (a[i].name != b[i].name || x.kind != y.kind || x.texts != y.texts ||
        x.numbers != y.numbers || x.datetimes != y.datetimes)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<ItemArgument> items;
  std::string error;
  // The import's reading of a line: an agent's, or the same document as below.
  bool is_agent = false;
  std::vector<ItemArgument> imported;
  AgentDefinition agent;
  std::string import_error;
  bool import_read = parse_import_line(line, &is_agent, &imported, &agent, &import_error);
  if (!import_read && import_error.empty()) std::abort();
  if (import_read && is_agent && (agent.name.empty() || !agent.program.starts_with("/")))
    std::abort();
  if (!parse_document_line(line, &items, &error)) {
    if (error.empty()) std::abort();
    if (import_read && !is_agent) std::abort();
    return 0;
  }
  if (!import_read || is_agent || !same(items, imported)) std::abort();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemArgument& item = items[i];
    if (item.name.empty() || item.name == "form") std::abort();
    if (i > 0 && !(items[i - 1].name < item.name)) std::abort();
    if (!only_its_kind(item.values)) std::abort();
    for (double number : item.values.numbers)
      if (!std::isfinite(number)) std::abort();
  }
  std::vector<ItemArgument> again;
  if (!parse_document_line(exported_line(items), &again, &error)) std::abort();
  if (!same(items, again)) std::abort();
  return 0;
}
