/*
 * Carries the state of the page rules between server documents and the monitor's structs.
 * seed_page_rules goes through the view once to give the dependency rules each named server's last
 * known state and parents. For a single document, read_rule_items collects the items, and
 * write_rule_findings later puts the outcome back. The two are tied: the has_ flags and flapping
 * noted by the read decide which outdated items the write drops, so the reading must come from the
 * same document.
 */
#include "monitor/page_rules_items.h"

#include <string>
#include <vector>

#include "monitor/server_check_findings.h"
#include "monitor/server_check_reading.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"

namespace {

// A text list item's values; absent: none. Another kind is said in `problems`.
std::vector<std::string> text_values(LNDocument& document, const char* name,
                                     std::vector<std::string>* problems) {
  if (!item_exists(document, name)) return {};
  ItemValues values = item_values(document, name);
  if (values.kind == ItemKind::kText) return std::move(values.texts);
  problems->push_back(std::string(name) + " is not a text list; ignored");
  return {};
}

void drop_if_present(LNDocument& document, const char* name) {
  if (item_exists(document, name)) drop_item(document, name);
}

}  // namespace

RuleItems read_rule_items(LNDocument& document) {
  RuleItems items;
  items.depends_on = text_values(document, item::kDependsOn, &items.problems);
  items.maintenance.windows = text_values(document, item::kMaintenanceWindow, &items.problems);
  if (item_exists(document, item::kMaintenanceUntil)) {
    ItemValues values = item_values(document, item::kMaintenanceUntil);
    // Both tests are needed, as front() on an empty list is undefined; of several values the first
    // counts.
    if (values.kind == ItemKind::kDatetime && !values.datetimes.empty()) {
      items.maintenance.has_until = true;
      items.maintenance.until_epoch_ms = values.datetimes.front().epoch_ms();
    } else {
      items.problems.push_back(
          "maintenance_until is not a date-time (set it as maintenance_until:datetime=...); "
          "ignored");
    }
  }
  // The item's presence alone acknowledges; its text only supplies the name.
  if (item_exists(document, item::kAckBy)) {
    items.acknowledged = true;
    LNText by;
    read_text_item(document, item::kAckBy, by);
    items.ack_by = text_value(by, 0).str();
  }
  items.has_alert_held = item_exists(document, item::kAlertHeld);
  std::vector<std::string> results = text_values(document, item::kFlapResults, &items.problems);
  if (!results.empty()) items.flap_results = results.front();
  items.flapping = item_exists(document, item::kFlapping);
  // Either item is enough, so that write_rule_findings also clears one left without the other.
  items.has_flap_items = items.flapping || item_exists(document, item::kFlapResults);
  return items;
}

void seed_page_rules(LNViewFolder& view, PageRules* rules) {
  unsigned long count = view_entry_count(view);
  for (unsigned long index = 0; index < count; ++index) {
    LNDocument document;
    try {
      entry_document(view_entry(view, index), document);
      open_document(document, kNoOptions);
    } catch (unsigned long code) {
      // The view can still list a document that is gone, and that one is passed over. Any other
      // failure leaves before seeded is set.
      if (code != notes_error::kDocumentNotFound) throw;
      continue;
    }
    std::optional<std::vector<std::string>> server = item_texts(document, item::kServer);
    std::optional<std::vector<std::string>> status = item_texts(document, item::kStatus);
    // Filled and then dropped: read_rule_items returns the same problem among its own.
    std::vector<std::string> ignored;
    std::vector<std::string> parents = text_values(document, item::kDependsOn, &ignored);
    close_document(document);
    if (!server || server->empty()) continue;
    // A missing or empty status counts as answered; only a first value equal to kNotAnswering
    // seeds the server as down.
    bool answered = !status || status->empty() || status->front() != status_code::kNotAnswering;
    rules->dependencies.seed(server->front(), answered, parents);
  }
  rules->seeded = true;
}

void write_rule_findings(LNDocument& document, const ServerReading& reading,
                         const ServerFindings& findings) {
  if (findings.alert_held) {
    LNText held;
    append_text(held, *findings.alert_held);
    add_item(document, item::kAlertHeld, held, kItemFlags, kItemReplace, kReserved);
  } else if (reading.rules.has_alert_held) {
    drop_item(document, item::kAlertHeld);
  }
  if (findings.flap_results) {
    LNText results;
    append_text(results, *findings.flap_results);
    add_item(document, item::kFlapResults, results, kItemFlags, kItemReplace, kReserved);
    // The results stay while the mark comes and goes: a server read as flapping that has settled
    // keeps kFlapResults and loses kFlapping.
    if (findings.flapping) {
      LNText on;
      append_text(on, "1");
      add_item(document, item::kFlapping, on, kItemFlags, kItemReplace, kReserved);
    } else if (reading.rules.flapping) {
      drop_item(document, item::kFlapping);
    }
  } else if (reading.rules.has_flap_items) {
    // Left by a run with flap_detection on: out of date.
    drop_if_present(document, item::kFlapResults);
    drop_if_present(document, item::kFlapping);
  }
  if (findings.ack_ended) {
    // Each item is tested on its own, since an acknowledgement may lack some of the three.
    for (const char* name : {item::kAckBy, item::kAckDt, item::kAckComment})
      drop_if_present(document, name);
  }
}
