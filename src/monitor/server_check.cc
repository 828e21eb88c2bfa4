#include "monitor/server_check.h"

#include <cstdint>
#include <iostream>

#include "alerts/alert_dispatch.h"
#include "monitor/server_document.h"
#include "stats/server_exchanges.h"
#include "stats/statistic_check.h"

namespace {

constexpr const char* kNoName = "no name";
constexpr const char* kServerAlert = "server";

// The first value of `name`, or `fallback` when the document has no such item.
LNString first_value_or(LNDocument& document, const char* name, const char* fallback,
                        LNText& list) {
  if (!item_exists(document, name)) return fallback;
  read_text_item(document, name, list);
  return text_value(list, 0);
}

void close_if_open(LNDocument& document) {
  if (note_is_open(document)) close_document(document);
}

void stamp_check_time(LNDocument& document, const LNDatetime& when) {
  LNDatetimes check_time;
  set_datetimes(check_time, when);
  add_item(document, item::kServerCheckDt, check_time, kItemFlags, kItemReplace, 0);
}

// The exchanges started ahead serve while the document still asks for them; otherwise (an
// administrator changed the server or its statistics meanwhile, or nothing was started) the
// check does its own now.
ServerExchanges exchanges_for(LNDocument& document, AheadCheck& ahead) {
  if (ahead.check.is_null()) return ServerExchanges();
  if (read_snapshot(document) == ahead.snapshot) return ServerExchanges(ahead.check);
  cancel_server_check(ahead.check);
  return ServerExchanges();
}

void record_answer(LNDatabase& database, LNDocument& document, const LNString& server,
                   const LNString& status, std::uint32_t response_ms, LNText& list,
                   const ServerExchanges& exchanges) {
  std::cout << server.str() << " responded in " << response_ms << "ms" << std::endl;
  read_text_item(document, item::kStatus, list);
  if (compare_text(status, status::kAnswered, 0) != 0) set_text(list, status::kAnswered, 1);
  LNNumbers response;
  set_numbers(response, static_cast<LNNumber>(response_ms));
  add_item(document, item::kServerResponseMs, response, kItemFlags, kItemReplace, 0);
  check_statistics(server, database, document, exchanges);
}

void record_no_answer(LNDatabase& database, LNDocument& document, const LNString& server,
                      LNText& list) {
  LNString line = server + " **not responding**";
  std::cout << line.str() << std::endl;
  // The alert sees the document as it was before the status changes.
  dispatch_alert(database, document, kServerAlert);
  if (item_exists(document, item::kServerResponseMs)) {
    drop_item(document, item::kServerResponseMs);
  }
  read_text_item(document, item::kStatus, list);
  set_text(list, status::kNotAnswering, 1);
}

}  // namespace

void check_server_entry(LNDatabase database, LNVFEntry entry, LNDocument& document,
                        AheadCheck ahead, CycleFigures* figures) {
  entry_document(entry, document);
  open_document(document, 0);
  LNText list;
  LNString server = first_value_or(document, item::kServer, kNoName, list);
  LNString status = first_value_or(document, item::kStatus, status::kAnswered, list);
  if (compare_text(status, status::kNotWatched, 0) == 0) {
    close_if_open(document);
    return;
  }
  ServerExchanges exchanges = exchanges_for(document, ahead);
  LNDatetime check_time;
  std::uint32_t response_ms = 0;
  bool answered = exchanges.probe(server, &check_time, &response_ms);
  stamp_check_time(document, check_time);
  if (answered) {
    record_answer(database, document, server, status, response_ms, list, exchanges);
  } else {
    record_no_answer(database, document, server, list);
  }
  store_document(document, 0);
  if (figures) record_server(*figures, document);
  close_if_open(document);
}
