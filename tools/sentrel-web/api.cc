// The JSON API: the same facts as the pages, for scripts. Texts that are not valid UTF-8 have
// each bad byte replaced by U+FFFD (a JSON text must be UTF-8); control characters are
// escaped as JSON escapes them.
#include <nlohmann/json.hpp>

#include "listing.h"
#include "site.h"

namespace web {
namespace {

using nlohmann::json;

json optional_time(const std::optional<LNDatetime>& when) {
  return when ? json(when->to_iso()) : json(nullptr);
}

json statistic_json(const Statistic& statistic) {
  return {{"name", statistic.name},
          {"compare", statistic.compare},
          {"target", statistic.target},
          {"value", statistic.value},
          {"beyond_target", statistic.beyond}};
}

json row_json(const Server& server) {
  json beyond = json::array();
  for (const auto& statistic : server.statistics)
    if (statistic.beyond) beyond.push_back(statistic_json(statistic));
  return {{"name", server.name},
          {"note_id", server.note_id},
          {"state", state_word(server.state)},
          {"status", server.status},
          {"since", nullptr},
          {"last_check", optional_time(server.last_check)},
          {"response_ms", server.response_ms ? json(*server.response_ms) : json(nullptr)},
          {"beyond_target", beyond}};
}

Response json_response(int status, const json& value) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return response;
}

Response json_error(int status, const std::string& message) {
  Response response = json_response(status, {{"error", message}});
  response.etag = false;
  return response;
}

}  // namespace

std::string summary_json(const View& view) {
  json counts = {{"answering", view.farm.count(State::kAnswering)},
                 {"beyond_target", view.farm.count(State::kBeyondTarget)},
                 {"not_responding", view.farm.count(State::kNotResponding)},
                 {"not_watched", view.farm.count(State::kNotWatched)},
                 {"unknown", view.farm.count(State::kUnknown)}};
  json summary = {{"database", view.settings.database},
                  {"servers", view.farm.servers.size()},
                  {"counts", counts},
                  {"last_check", optional_time(view.farm.last_check)},
                  {"interval_seconds", view.settings.interval_seconds},
                  {"monitor_seems_stopped", monitor_seems_stopped(view)},
                  {"read_at", view.farm.read_at.to_iso()},
                  {"read_error", view.error.empty() ? json(nullptr) : json(view.error)}};
  return summary.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Response summary_api(const View& view) {
  Response response;
  response.content_type = "application/json";
  response.body = summary_json(view);
  return response;
}

Response servers_api(const View& view, const Request& request) {
  ListQuery query;
  const std::string wrong = parse_list_query(request.argument, &query);
  if (!wrong.empty()) return json_error(400, wrong);
  const Listing listing = list_servers(view.farm, query);
  json rows = json::array();
  for (const Server* server : listing.rows) rows.push_back(row_json(*server));
  return json_response(200, {{"matching", listing.matching},
                             {"page", listing.page},
                             {"pages", listing.pages},
                             {"page_size", kPageSize},
                             {"servers", rows}});
}

Response server_api(const View& view, const std::string& name) {
  json documents = json::array();
  for (const auto& server : view.farm.servers) {
    if (server.name != name) continue;
    json document = row_json(server);
    document.erase("beyond_target");
    json statistics = json::array();
    for (const auto& statistic : server.statistics) statistics.push_back(statistic_json(statistic));
    json items = json::object();
    for (const auto& item : server.items)
      items[item.name] = {{"kind", item.kind}, {"values", item.values}};
    document["modified"] = server.modified.to_iso();
    document["statistics"] = statistics;
    document["items"] = items;
    documents.push_back(document);
  }
  if (documents.empty()) return json_error(404, "no server document has this name");
  return json_response(200, {{"name", name}, {"documents", documents}});
}

Response api_not_found() { return json_error(404, "no such path in the API"); }

}  // namespace web
