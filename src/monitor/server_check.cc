#include "monitor/server_check.h"

#include <cstdint>
#include <iostream>

#include "alerts/alert_dispatch.h"
#include "monitor/server_document.h"
#include "platform/clock.h"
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

void stamp_check_time(LNDocument& document) {
  LNDatetimes check_time;
  set_datetimes(check_time, current_time());
  add_item(document, item::kServerCheckDt, check_time, kItemFlags, kItemReplace, 0);
}

void record_answer(LNDatabase& database, LNDocument& document, const LNString& server,
                   const LNString& status, std::uint32_t response_ms, LNText& list) {
  std::cout << server.str() << " responded in " << response_ms << "ms" << std::endl;
  read_text_item(document, item::kStatus, list);
  if (compare_text(status, status::kAnswered, 0) != 0) set_text(list, status::kAnswered, 1);
  LNNumbers response;
  set_numbers(response, static_cast<LNNumber>(response_ms));
  add_item(document, item::kServerResponseMs, response, kItemFlags, kItemReplace, 0);
  check_statistics(server, database, document);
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

void check_server_entry(LNDatabase database, LNVFEntry entry, LNDocument& document) {
  entry_document(entry, document);
  open_document(document, 0);
  LNText list;
  LNString server = first_value_or(document, item::kServer, kNoName, list);
  LNString status = first_value_or(document, item::kStatus, status::kAnswered, list);
  if (compare_text(status, status::kNotWatched, 0) == 0) {
    close_if_open(document);
    return;
  }
  stamp_check_time(document);
  // Nothing but the probe lies between the two readings of the tick count.
  std::uint32_t start = platform::tick_count();
  bool answered = probe_server(server);
  if (answered) {
    std::uint32_t response_ms = platform::tick_count() - start;
    record_answer(database, document, server, status, response_ms, list);
  } else {
    record_no_answer(database, document, server, list);
  }
  store_document(document, 0);
  close_if_open(document);
}
