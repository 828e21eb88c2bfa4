#include "monitor/server_check_reading.h"

#include "monitor/problem_memory.h"
#include "schema/server_document.h"

namespace {

// The first value of "status", or "1" when the document has none.
LNString status_of(LNDocument& document) {
  if (!item_exists(document, item::kStatus)) return status_code::kAnswered;
  LNText list;
  read_text_item(document, item::kStatus, list);
  return text_value(list, 0);
}

std::optional<std::vector<LNString>> texts_of(LNDocument& document, const char* name) {
  if (!item_exists(document, name)) return std::nullopt;
  LNText list;
  read_text_item(document, name, list);
  std::vector<LNString> values;
  unsigned long count = text_count(list);
  values.reserve(count);
  for (unsigned long i = 0; i < count; ++i) values.push_back(text_value(list, i));
  return values;
}

}  // namespace

ServerReading read_server_document(LNDocument& document, const AlertPolicy& policy,
                                   const ServerSnapshot* snapshot) {
  ServerReading reading;
  if (snapshot) {
    reading.asks = *snapshot;
    reading.status = status_of(document);
  } else {
    reading.asks = read_snapshot(document, &reading.status);
  }
  if (!reading.asks.watched) return reading;
  AlertAddressee& addressee = reading.addressee;
  addressee = alert_addressee(document);
  if (addressee.has_server) {
    LNText server;
    read_text_item(document, item::kServer, server);
    reading.named = text_count(server) > 0;
  }
  reading.has_response_ms = item_exists(document, item::kServerResponseMs);
  reading.stat_result = texts_of(document, item::kStatResult);
  if (!policy.is_default()) reading.memory = read_problem_memory(document);
  return reading;
}
