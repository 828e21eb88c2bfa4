/*
 * Turns the server documents of a view into a Farm. read_farm walks the view and has read_server
 * build one Server per document, then summarize derives the counts and the newest check from the
 * finished list. read_server copies the items to text first, and the name, status, response time
 * and statistics are looked up in that copy. States are indexes into the tables of words and
 * labels.
 */
#include "farm.h"

#include <cstdio>

#include "schema/server_document.h"

namespace web {
namespace {

// The order must follow the enumerators of State, because state_word indexes with the enum value
// and parse_state_word casts the index back: index 1 is both "beyond_target" and kBeyondTarget.
constexpr const char* kWords[kStateCount] = {"not_responding", "beyond_target", "unknown",
                                             "answering", "not_watched"};
constexpr const char* kLabels[kStateCount] = {"not responding", "statistic beyond its target",
                                              "state not known", "answering", "not watched"};

// The pointer leads into the caller's vector and holds only while that vector is unchanged. The
// name must match exactly, and the first of several equal names wins.
const Item* find_item(const std::vector<Item>& items, std::string_view name) {
  for (const auto& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// An absent item and a missing value both give empty text, so callers need no checks of their own.
std::string value_at(const Item* item, std::size_t index) {
  if (item == nullptr || index >= item->values.size()) return {};
  return item->values[index];
}

// text_to_number reports bad text by throwing an unsigned long, which becomes false here. Use the
// number only after true.
bool as_number(const std::string& text, double* number) {
  try {
    *number = text_to_number(text, kNoOptions);
    return true;
  } catch (unsigned long) {
    return false;
  }
}

std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

Item read_item(const LNDocument& document, const std::string& name) {
  ItemValues values = item_values(document, name);
  Item item{name, item_kind_name(values.kind), {}};
  switch (values.kind) {
    case ItemKind::kText:
      item.values = std::move(values.texts);
      break;
    case ItemKind::kNumber:
      for (double number : values.numbers) item.values.push_back(number_text(number));
      break;
    case ItemKind::kDatetime:
      for (const auto& when : values.datetimes) item.values.push_back(when.to_iso());
      break;
  }
  return item;
}

Server read_server(const LNDocument& document) {
  Server server;
  server.note_id = note_id(document);
  server.modified = modified_time(document);
  // The items come first, since the lookups below search this list.
  for (const auto& name : item_names(document)) server.items.push_back(read_item(document, name));
  server.name = value_at(find_item(server.items, item::kServer), 0);
  const Item* status = find_item(server.items, item::kStatus);
  server.status = value_at(status, 0);
  server.state = status == nullptr ? State::kUnknown : state_of_status(server.status);
  // Read from the document again because the list holds only text and last_check needs the
  // date-time itself. An item of another kind leaves last_check empty.
  if (item_exists(document, item::kServerCheckDt)) {
    ItemValues when = item_values(document, item::kServerCheckDt);
    if (when.kind == ItemKind::kDatetime && !when.datetimes.empty())
      server.last_check = when.datetimes.front();
  }
  double response = 0;
  const Item* response_item = find_item(server.items, item::kServerResponseMs);
  // Text that is no number leaves response_ms unset rather than 0.
  if (response_item != nullptr && as_number(value_at(response_item, 0), &response))
    server.response_ms = response;
  server.statistics = statistics_of(server.items);
  return server;
}

}  // namespace

const char* state_word(State state) { return kWords[static_cast<std::size_t>(state)]; }
const char* state_label(State state) { return kLabels[static_cast<std::size_t>(state)]; }

// When no word matches, the state passed in is left as it was.
bool parse_state_word(std::string_view word, State* state) {
  for (std::size_t i = 0; i < kStateCount; ++i) {
    if (word == kWords[i]) {
      *state = static_cast<State>(i);
      return true;
    }
  }
  return false;
}

State state_of_status(const std::string& status) {
  if (status == status_code::kAnswered) return State::kAnswering;
  if (status == status_code::kStatisticAlert) return State::kBeyondTarget;
  if (status == status_code::kNotAnswering) return State::kNotResponding;
  if (status == status_code::kNotWatched) return State::kNotWatched;
  return State::kUnknown;
}

std::vector<Statistic> statistics_of(const std::vector<Item>& items) {
  std::vector<Statistic> statistics;
  const Item* names = find_item(items, item::kStatName);
  const Item* targets = find_item(items, item::kStatValue);
  const Item* compares = find_item(items, item::kStatCompare);
  const Item* results = find_item(items, item::kStatResult);
  if (names == nullptr || targets == nullptr || compares == nullptr) return statistics;
  for (std::size_t i = 0; i < targets->values.size(); ++i) {
    // The results run one place ahead of the other three lists: statistic 0 takes value 1 of
    // "stat_result". A result that is missing gives an empty value, and the statistic is still
    // listed.
    Statistic statistic{value_at(names, i), value_at(compares, i), value_at(targets, i),
                        value_at(results, i + 1), false};
    // Ends the list instead of skipping the gap: names "a", "", "c" give only "a".
    if (statistic.name.empty() || statistic.target.empty() || statistic.compare.empty()) break;
    double value = 0, target = 0;
    // Both sides must be numbers, or beyond stays false. The comparison is strict, so a value of
    // 10 with ">" and target 10 is not beyond.
    if (as_number(statistic.value, &value) && as_number(statistic.target, &target)) {
      statistic.beyond = (statistic.compare == ">" && value > target) ||
                         (statistic.compare == "<" && value < target);
    }
    statistics.push_back(std::move(statistic));
  }
  return statistics;
}

void summarize(Farm& farm) {
  // Starting from zero lets summarize run again on the same farm.
  farm.counts = {};
  farm.last_check.reset();
  for (const auto& server : farm.servers) {
    ++farm.counts[static_cast<std::size_t>(server.state)];
    // A server not watched is counted, but its old check must not pass for the newest one.
    if (server.state == State::kNotWatched || !server.last_check) continue;
    if (!farm.last_check || farm.last_check->epoch_ms() < server.last_check->epoch_ms())
      farm.last_check = server.last_check;
  }
}

Farm read_farm(LNDatabase& database) {
  Farm farm;
  farm.read_at = current_time();
  LNViewFolder view;
  open_view(database, kServersView, view);
  refresh_view(view, kNoOptions);
  {
    // Count and documents are read inside this scope so that they belong to one moment; it ends
    // before the view is closed.
    LNReadsTogether together(view);
    const unsigned long count = view_entry_count(view);
    farm.servers.reserve(count);
    for (unsigned long i = 0; i < count; ++i) {
      LNDocument document;
      entry_document(view_entry(view, i), document);
      try {
        open_document(document, kNoOptions);
      } catch (unsigned long code) {
        // Only a missing document is skipped; any other code ends the whole read.
        if (code != notes_error::kDocumentNotFound) throw;
        continue;  // deleted since the view was read
      }
      farm.servers.push_back(read_server(document));
      close_document(document);
    }
  }
  close_view(view);
  summarize(farm);
  return farm;
}

}  // namespace web
