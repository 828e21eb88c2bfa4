// The list of servers as a request asks for it: a state filter, a name filter, a sort and a
// page of at most kPageSize rows, worked out on the server from the farm read last.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "farm.h"

namespace web {

constexpr std::size_t kPageSize = 100;

enum class SortKey { kState, kName, kResponse, kChecked };

struct ListQuery {
  // "problem" (not responding or beyond target), a state word, or empty for every server.
  std::string state;
  std::string name;  // a part of the name, letters in either case
  SortKey sort = SortKey::kState;
  bool descending = false;
  std::size_t page = 1;  // from 1
};

// Reads the arguments state, name, sort (state, name, response, checked), order (asc, desc)
// and page. Returns the empty text, or what is wrong with them.
std::string parse_list_query(const std::function<std::optional<std::string>(const char*)>& argument,
                             ListQuery* query);

// The query's arguments as a query string ("?state=...&page=2", or "" when all are the
// defaults), with `page` in place of the query's page (0: the query's own).
std::string query_string(const ListQuery& query, std::size_t page = 0);

const char* sort_word(SortKey key);

struct Listing {
  std::vector<const Server*> rows;  // the rows of the page
  std::size_t matching = 0;         // servers that pass the filters
  std::size_t page = 1;             // the page shown (the last one when asked for more)
  std::size_t pages = 1;
};

// The page of servers of `farm` (which must outlive the listing) that the query asks for.
Listing list_servers(const Farm& farm, const ListQuery& query);

}  // namespace web
