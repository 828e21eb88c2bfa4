// The JSON API: the same facts as the pages, for scripts. Texts that are not valid UTF-8 have
// each bad byte replaced by U+FFFD (a JSON text must be UTF-8); control characters are
// escaped as JSON escapes them.
#include <nlohmann/json.hpp>

#include "history.h"
#include "notes/page_records.h"
#include "listing.h"
#include "site.h"

namespace web {
namespace {

using nlohmann::json;

// The pages of a server the API lists, the newest first.
constexpr std::int64_t kPagesListed = 50;

// An absent time becomes null rather than a missing key, so that scripts find the same keys in
// each answer.
json optional_time(const std::optional<LNDatetime>& when) {
  return when ? json(when->to_iso()) : json(nullptr);
}

json statistic_json(const Statistic& statistic) {
  // nlohmann reads a brace list as an object only when each entry is a pair starting with a
  // string; an entry of another shape would turn the whole into an array.
  return {{"name", statistic.name},
          {"compare", statistic.compare},
          {"target", statistic.target},
          {"value", statistic.value},
          {"beyond_target", statistic.beyond}};
}

// Shared by the list and the single-server answer. Only servers_api passes since; server_api
// leaves it out, so its documents carry "since": null.
json row_json(const Server& server, const std::optional<LNDatetime>& since = std::nullopt) {
  // Starting from json::array() makes a server with nothing beyond its target show [] and not
  // null.
  json beyond = json::array();
  for (const auto& statistic : server.statistics)
    if (statistic.beyond) beyond.push_back(statistic_json(statistic));
  return {{"name", server.name},
          {"note_id", server.note_id},
          {"state", state_word(server.state)},
          {"status", server.status},
          {"since", optional_time(since)},
          {"last_check", optional_time(server.last_check)},
          {"response_ms", server.response_ms ? json(*server.response_ms) : json(nullptr)},
          {"beyond_target", beyond}};
}

Response json_response(int status, const json& value) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  // Compact output with UTF-8 left as it is. The replace handler matters: with the default one,
  // dump throws on a text that is not valid UTF-8, and one odd document would cost the whole
  // answer.
  response.body = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return response;
}

// Errors share one shape, {"error": message}, and switch off the etag flag that the other answers
// here leave at its default.
Response json_error(int status, const std::string& message) {
  Response response = json_response(status, {{"error", message}});
  response.etag = false;
  return response;
}

// Null means that there is no history to read, either because no path is set or because opening it
// threw. Each caller must test for it: servers_api and server_api answer with nulls in its place,
// history_api answers 503.
std::unique_ptr<HistoryReader> open_history(const View& view) {
  if (view.settings.database_path.empty()) return nullptr;
  try {
    return std::make_unique<HistoryReader>(view.settings.database_path);
  } catch (unsigned long) {
    return nullptr;
  }
}

json optional_number(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

json history_json(const ServerHistory& history, std::int64_t note_id) {
  json availability = json::object();
  // availability runs parallel to kSpans: entry s belongs to the span at s, so the two must keep
  // the same order and length.
  for (std::size_t s = 0; s < kSpans.size(); ++s)
    availability[kSpans[s].word] = optional_number(history.availability[s]);
  // A spell stores only its status; the state word is derived from it here, as it is for raw
  // results below.
  json events = json::array();
  for (const auto& spell : history.spells)
    events.push_back({{"from", spell.from.to_iso()},
                      {"state", state_word(state_of_status(spell.status))},
                      {"status", spell.status},
                      {"lasted_ms", spell.lasted_ms},
                      {"ongoing", spell.ongoing}});
  json holds = json::array();
  for (const auto& hold : history.holds)
    holds.push_back({{"at", hold.at.to_iso()}, {"reason", hold.status}});
  json document = {{"note_id", note_id},
                   {"availability", availability},
                   {"events", events},
                   {"holds", holds}};
  // The document holds either "results" or "hours", never both, and the step recorded in the
  // history itself decides which.
  if (history.step == Step::kRaw) {
    json results = json::array();
    for (const auto& result : history.results) {
      // Keyed by statistic name, so a name that came twice in one result would keep only its last
      // value.
      json statistics = json::object();
      for (const auto& value : result.statistics) statistics[value.name] = value.value;
      results.push_back(
          {{"at", result.at.to_iso()},
           {"state", state_word(state_of_status(result.status))},
           {"status", result.status},
           {"response_ms", result.response_ms ? json(*result.response_ms) : json(nullptr)},
           {"statistics", statistics}});
    }
    document["results"] = results;
  } else {
    json hours = json::array();
    for (const auto& hour : history.hours) {
      json statistics = json::object();
      for (const auto& spread : hour.statistics)
        statistics[spread.name] = {{"count", spread.count},
                                   {"least", spread.least},
                                   {"mean", spread.mean},
                                   {"greatest", spread.greatest}};
      // An hour without any answered check has no response times to summarise, so it shows null
      // instead of figures that look measured.
      json response = nullptr;
      if (hour.answered > 0)
        response = {
            {"least", hour.least_ms}, {"mean", hour.mean_ms}, {"greatest", hour.greatest_ms}};
      hours.push_back({{"start", hour.start.to_iso()},
                       {"checks", hour.checks},
                       {"answered", hour.answered},
                       {"covered_ms", hour.covered_ms},
                       {"up_ms", hour.up_ms},
                       {"response_ms", response},
                       {"statistics", statistics}});
    }
    document["hours"] = hours;
  }
  return document;
}

}  // namespace

// Returns finished text, not a json value, so that the summary's exact bytes can be used as they
// are.
std::string summary_json(const View& view) {
  // Each of these five states is written even when its count is zero, so readers need not test for
  // a missing key.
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

// Fills the response by hand because the summary is already dumped: through json_response it would
// be encoded a second time, as one long JSON string.
Response summary_api(const View& view) {
  Response response;
  response.content_type = "application/json";
  response.body = summary_json(view);
  return response;
}

Response servers_api(const View& view, const Request& request) {
  ListQuery query;
  // parse_list_query reports a problem by its returned text; an empty text means that query is
  // filled and usable.
  const std::string wrong = parse_list_query(request.argument, &query);
  if (!wrong.empty()) return json_error(400, wrong);
  const Listing listing = list_servers(view.farm, query);
  // One reader serves all the rows, instead of opening the database again for each server.
  std::unique_ptr<HistoryReader> reader = open_history(view);
  json rows = json::array();
  for (const Server* server : listing.rows) {
    // Declared inside the loop so that a row whose lookup fails shows null and not the time of the
    // row before it.
    std::optional<LNDatetime> since;
    // The try covers a single row: a failed lookup costs that row its "since", and the rows after
    // it are still looked up.
    try {
      if (reader) since = state_since(*reader, server->note_id, server->status, view.now_ms);
    } catch (unsigned long) {
      // Listed without it.
    }
    rows.push_back(row_json(*server, since));
  }
  return json_response(200, {{"matching", listing.matching},
                             {"page", listing.page},
                             {"pages", listing.pages},
                             {"page_size", kPageSize},
                             {"servers", rows}});
}

// Several documents may carry the same server name, so the answer holds an array of documents,
// even for one. The pages stand beside that array, since they are looked up by name and not by
// document.
Response server_api(const View& view, const std::string& name) {
  json documents = json::array();
  for (const auto& server : view.farm.servers) {
    if (server.name != name) continue;
    json document = row_json(server);
    // The full statistics list added below has a beyond_target flag in each entry, which makes the
    // filtered list of row_json redundant here.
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
  // Tested before the history is opened, so an unknown name costs no database access.
  if (documents.empty()) return json_error(404, "no server document has this name");
  json out = {{"name", name}, {"documents", documents}};
  // The pages of the name, the newest first; null when they cannot be read.
  out["pages"] = nullptr;
  if (std::unique_ptr<HistoryReader> reader = open_history(view)) {
    try {
      // Gathered in a local array and assigned only when complete: a failure halfway leaves
      // "pages" null, not a short list that looks whole. An empty array therefore means that the
      // pages were read and there were none.
      json pages = json::array();
      for (const PageRecord& page : recent_pages(*reader, name, kPagesListed))
        pages.push_back({{"id", page.id},
                         {"decided", LNDatetime(page.decided_ms).to_iso()},
                         {"kind", page.recovery ? "recovery" : "alert"},
                         {"agent", page.agent},
                         {"command", page.command},
                         {"message", page.message},
                         {"done", page.done_ms != 0 ? json(LNDatetime(page.done_ms).to_iso())
                                                    : json(nullptr)}});
      out["pages"] = pages;
    } catch (unsigned long) {
      // Answered without them.
    }
  }
  return json_response(200, out);
}

// Checks run from cheap to costly: bad arguments give 400, then an unknown name 404, and only then
// is the history opened, with 503 when that or a later read fails.
Response history_api(const View& view, const std::string& name, const Request& request) {
  const Span* span = &kSpans[1];
  // An empty argument, as in "?span=", counts as absent and keeps the default, the second entry of
  // kSpans. The same holds for step.
  if (auto word = request.argument("span"); word && !word->empty()) {
    span = find_span(*word);
    if (span == nullptr) return json_error(400, "span is one of 1h, 24h, 7d, 30d and 1y");
  }
  // The default step depends on the span, so it must be worked out after the span argument has
  // been read.
  Step step = default_step(*span, history_tiers());
  if (auto word = request.argument("step"); word && !word->empty()) {
    if (!parse_step(*word, &step)) return json_error(400, "step is raw or hour");
  }
  // These pointers lead into view.farm.servers and hold only while that vector is left unchanged,
  // as it is throughout this call.
  std::vector<const Server*> documents;
  for (const auto& server : view.farm.servers)
    if (server.name == name) documents.push_back(&server);
  if (documents.empty()) return json_error(404, "no server document has this name");
  std::unique_ptr<HistoryReader> reader = open_history(view);
  if (!reader) return json_error(503, "the history cannot be read now");
  json out = {{"name", name}, {"span", span->word}, {"step", step_word(step)}};
  json list = json::array();
  // Unlike in server_api, one failed read gives up the whole answer: the documents already read
  // are dropped and 503 is returned.
  try {
    for (const Server* server : documents) {
      ServerHistory history = read_history(*reader, server->note_id, *span, step, view.now_ms);
      // The bounds are taken from the first document alone; all the reads share the same span,
      // step and now_ms.
      if (list.empty()) {
        out["from"] = LNDatetime(history.from_ms).to_iso();
        out["to"] = LNDatetime(history.to_ms).to_iso();
      }
      list.push_back(history_json(history, server->note_id));
    }
  } catch (unsigned long) {
    return json_error(503, "the history cannot be read now");
  }
  out["documents"] = list;
  return json_response(200, out);
}

// Gives unknown API paths the same JSON error shape as other failures, so that scripts can parse
// it.
Response api_not_found() { return json_error(404, "no such path in the API"); }

}  // namespace web
