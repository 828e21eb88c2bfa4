#include "monitor/server_check_reading.h"

#include <utility>

#include "monitor/page_rules_items.h"
#include "monitor/problem_memory.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"

std::optional<std::vector<std::string>> item_texts(LNDocument& document, const char* name) {
  LNString item_name = name;
  if (!item_exists(document, item_name)) return std::nullopt;
  ItemValues values = item_values(document, item_name);
  if (values.kind == ItemKind::kText) return std::move(values.texts);
  LNText list;
  read_text_item(document, item_name, list);
  std::vector<std::string> texts;
  for (unsigned long i = 0; i < text_count(list); ++i) texts.push_back(text_value(list, i).str());
  return texts;
}

namespace {

// The first value of "status", or "1" when the document has none.
LNString status_of(const std::optional<std::vector<std::string>>& status) {
  if (!status) return status_code::kAnswered;
  return status->empty() ? LNString() : LNString(status->front());
}

}  // namespace

ServerReading read_server_document(LNDocument& document, const AlertPolicy& policy,
                                   ServerSnapshot* snapshot) {
  ServerReading reading;
  std::optional<std::vector<std::string>> server = item_texts(document, item::kServer);
  std::optional<std::vector<std::string>> status = item_texts(document, item::kStatus);
  if (snapshot) {
    reading.asks = std::move(*snapshot);
  } else {
    reading.asks = snapshot_of(server, status, item_texts(document, item::kStatName),
                               item_texts(document, item::kStatValue),
                               item_texts(document, item::kStatCompare));
  }
  reading.status = status_of(status);
  if (!reading.asks.watched) return reading;
  reading.named = server && !server->empty();
  reading.addressee = alert_addressee(server, item_texts(document, item::kAgentEnabled),
                                      item_texts(document, item::kCmdEnabled));
  reading.has_response_ms = item_exists(document, item::kServerResponseMs);
  if (std::optional<std::vector<std::string>> results = item_texts(document, item::kStatResult))
    reading.stat_result = std::vector<LNString>(results->begin(), results->end());
  if (!policy.is_default()) reading.memory = read_problem_memory(document);
  reading.rules = read_rule_items(document);
  return reading;
}
