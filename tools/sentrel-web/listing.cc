/*
 * Turns request arguments into a ListQuery, a ListQuery back into a link's query string, and a
 * ListQuery with a farm into one page of rows. list_servers filters with passes, orders with
 * before and cuts out the page. The rows point into the farm's own servers, and no state is kept
 * between calls.
 */
#include "listing.h"

#include <algorithm>
#include <charconv>

#include "escape.h"

namespace web {
namespace {

// In the order of SortKey's values, since sort_word and parse_list_query convert between index and
// key by a cast.
constexpr const char* kSortWords[] = {"state", "name", "response", "checked"};

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_folded(const std::string& text, const std::string& part) {
  // Needed for a server with an empty name: the search would return the end of the text, which
  // reads as not found.
  if (part.empty()) return true;
  const auto found = std::search(text.begin(), text.end(), part.begin(), part.end(),
                                 [](char a, char b) { return lower(a) == lower(b); });
  return found != text.end();
}

bool passes(const Server& server, const ListQuery& query) {
  if (query.state == "problem") {
    if (!is_problem(server.state)) return false;
  } else if (!query.state.empty() && query.state != state_word(server.state)) {
    return false;
  }
  return contains_folded(server.name, query.name);
}

// Orders by the key in the query's direction, then by name and note id (always ascending),
// so that equal keys keep one order. A missing response time or check comes after every
// known one in either direction.
bool before(const Server* a, const Server* b, SortKey key, bool descending) {
  auto by_name = [&] {
    if (a->name != b->name) return a->name < b->name;
    return a->note_id < b->note_id;
  };
  auto checked = [](const Server* s) {
    return s->last_check ? std::optional<std::int64_t>(s->last_check->epoch_ms()) : std::nullopt;
  };
  int order = 0;
  // Returns a decision only when one value is missing, and that decision skips the direction
  // below: 30 ms comes before a missing time in both asc and desc. Otherwise it sets order, which
  // stays 0 for equal values or two missing ones, so that by_name decides.
  auto compare_known = [&](const auto& x, const auto& y) -> std::optional<bool> {
    if (x.has_value() != y.has_value()) return x.has_value();  // the known one first
    if (x && y && *x != *y) order = *x < *y ? -1 : 1;
    return std::nullopt;
  };
  std::optional<bool> decided;
  switch (key) {
    case SortKey::kState:
      order = static_cast<int>(a->state) - static_cast<int>(b->state);
      break;
    case SortKey::kName:
      order = a->name.compare(b->name);
      break;
    case SortKey::kResponse:
      decided = compare_known(a->response_ms, b->response_ms);
      break;
    case SortKey::kChecked:
      decided = compare_known(checked(a), checked(b));
      break;
  }
  if (decided) return *decided;
  if (order == 0) return by_name();
  return descending ? order > 0 : order < 0;
}

}  // namespace

const char* sort_word(SortKey key) { return kSortWords[static_cast<int>(key)]; }

std::string parse_list_query(const std::function<std::optional<std::string>(const char*)>& argument,
                             ListQuery* query) {
  // Filled apart from *query, which stays as it was when an argument is refused. Apart from name,
  // an empty argument counts as absent and keeps its default.
  ListQuery parsed;
  if (auto state = argument("state"); state && !state->empty()) {
    State known;
    if (*state != "problem" && !parse_state_word(*state, &known))
      return "state must be problem, answering, beyond_target, not_responding, not_watched or "
             "unknown";
    parsed.state = *state;
  }
  if (auto name = argument("name")) {
    if (name->size() > 256) return "name is longer than 256 bytes";
    parsed.name = *name;
  }
  if (auto sort = argument("sort"); sort && !sort->empty()) {
    bool found = false;
    for (int i = 0; i < 4; ++i) {
      if (*sort == kSortWords[i]) {
        parsed.sort = static_cast<SortKey>(i);
        found = true;
      }
    }
    if (!found) return "sort must be state, name, response or checked";
  }
  if (auto order = argument("order"); order && !order->empty()) {
    if (*order != "asc" && *order != "desc") return "order must be asc or desc";
    parsed.descending = *order == "desc";
  }
  if (auto page = argument("page"); page && !page->empty()) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(page->data(), page->data() + page->size(), value);
    // Refuses "2x" for its leftover, "-1" for its sign and numbers too large for size_t. Zero is
    // refused because list_servers subtracts 1 from the page.
    if (error != std::errc() || end != page->data() + page->size() || value == 0)
      return "page must be a whole number from 1";
    parsed.page = value;
  }
  *query = parsed;
  return {};
}

// Leaves out whatever equals its default, so parse_list_query reads the result back as the same
// query.
std::string query_string(const ListQuery& query, std::size_t page) {
  std::string text;
  auto add = [&](const char* name, const std::string& value) {
    text += text.empty() ? "?" : "&";
    text += name;
    text += '=';
    text += url_component(value);
  };
  if (!query.state.empty()) add("state", query.state);
  if (!query.name.empty()) add("name", query.name);
  if (query.sort != SortKey::kState) add("sort", sort_word(query.sort));
  if (query.descending) add("order", "desc");
  const std::size_t shown = page == 0 ? query.page : page;
  if (shown != 1) add("page", std::to_string(shown));
  return text;
}

Listing list_servers(const Farm& farm, const ListQuery& query) {
  std::vector<const Server*> matching;
  matching.reserve(farm.servers.size());
  for (const auto& server : farm.servers)
    if (passes(server, query)) matching.push_back(&server);
  Listing listing;
  listing.matching = matching.size();
  // Rounds up: 250 matches give (250 + 99) / 100 = 3 pages, and page 3 covers rows 200 to 249.
  // With no match there is still one page, an empty one, so that first and last are both 0.
  listing.pages = std::max<std::size_t>(1, (matching.size() + kPageSize - 1) / kPageSize);
  listing.page = std::min(query.page, listing.pages);
  const std::size_t first = (listing.page - 1) * kPageSize;
  const std::size_t last = std::min(matching.size(), first + kPageSize);
  auto order = [&](const Server* a, const Server* b) {
    return before(a, b, query.sort, query.descending);
  };
  // Only the rows up to the end of the page need their order.
  std::partial_sort(matching.begin(), matching.begin() + static_cast<std::ptrdiff_t>(last),
                    matching.end(), order);
  listing.rows.assign(matching.begin() + static_cast<std::ptrdiff_t>(first),
                      matching.begin() + static_cast<std::ptrdiff_t>(last));
  return listing;
}

}  // namespace web
