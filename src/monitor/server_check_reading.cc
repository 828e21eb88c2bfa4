/*
 * Turns an open server document into one value for the rest of a check to work from. The name and
 * status are read first, because both the snapshot and the returned fields draw on them; a
 * snapshot handed in spares reading the statistic lists again. An unwatched server ends the
 * reading there, while a watched one goes on to its addressee, last results, remembered problems
 * and rules.
 */
#include "monitor/server_check_reading.h"

#include <utility>

#include "monitor/page_rules_items.h"
#include "monitor/problem_memory.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"

std::optional<std::vector<std::string>> item_texts(LNDocument& document, const char* name) {
  const ItemValues* values = find_item_values(document, name);
  if (!values) return std::nullopt;
  if (values->kind == ItemKind::kText) return values->texts;
  LNText list;
  read_text_item(document, name, list);
  std::vector<std::string> texts;
  for (unsigned long i = 0; i < text_count(list); ++i) texts.push_back(text_value(list, i).str());
  return texts;
}

FirstText first_text(LNDocument& document, const char* name) {
  FirstText first;
  const ItemValues* values = find_item_values(document, name);
  if (!values) return first;
  first.exists = true;
  if (values->kind == ItemKind::kText) {
    // An item with an empty list gives exists true and has_value false, and leaves text at its
    // default, so callers can tell it from a missing item.
    first.has_value = !values->texts.empty();
    if (first.has_value) first.text = values->texts.front();
    return first;
  }
  // A number or a date-time, as its text.
  std::optional<std::vector<std::string>> texts = item_texts(document, name);
  first.has_value = texts && !texts->empty();
  if (first.has_value) first.text = std::move(texts->front());
  return first;
}

namespace {

// The first value of "status", or "1" when the document has none.
LNString status_of(const FirstText& status) {
  // The test is on exists, not has_value: a "status" item without values yields the untouched
  // text, not "1".
  if (!status.exists) return status_code::kAnswered;
  return status.text;
}

}  // namespace

ServerReading read_server_document(LNDocument& document, const AlertPolicy& policy,
                                   ServerSnapshot* snapshot) {
  ServerReading reading;
  // The first values alone: no copy of a list.
  FirstText server = first_text(document, item::kServer);
  FirstText status = first_text(document, item::kStatus);
  if (snapshot) {
    // Leaves the caller's snapshot moved from, so it serves one reading only.
    reading.asks = std::move(*snapshot);
  } else {
    reading.asks = snapshot_of(server, status, item_texts(document, item::kStatName),
                               item_texts(document, item::kStatValue),
                               item_texts(document, item::kStatCompare));
  }
  reading.status = status_of(status);
  if (!reading.asks.watched) return reading;
  reading.named = server.has_value;
  // The server's part of the addressee as alert_addressee reads it from the list: whether
  // the item exists, and its first value.
  reading.addressee = alert_addressee(std::nullopt, item_texts(document, item::kAgentEnabled),
                                      item_texts(document, item::kCmdEnabled));
  // Must follow alert_addressee, whose result replaces the whole addressee; it was given no server
  // list, so the server's part is filled in here.
  reading.addressee.has_server = server.exists;
  reading.addressee.server = server.text;
  reading.has_response_ms = find_item_values(document, item::kServerResponseMs) != nullptr;
  if (const ItemValues* results = find_item_values(document, item::kStatResult)) {
    if (results->kind == ItemKind::kText) {
      reading.stat_result = std::vector<LNString>(results->texts.begin(), results->texts.end());
    } else {  // a number or a date-time, as its text
      // The item was found just above and item_texts gives nullopt only for a missing one, so
      // there is a value to dereference.
      std::vector<std::string> texts = *item_texts(document, item::kStatResult);
      reading.stat_result = std::vector<LNString>(texts.begin(), texts.end());
    }
  }
  if (!policy.is_default()) reading.memory = read_problem_memory(document);
  reading.rules = read_rule_items(document);
  return reading;
}
