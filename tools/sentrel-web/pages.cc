// The HTML pages. Every text from a document goes through html() (element content and
// quoted attributes) or url_component() (a link's path or query); the markup holds no script
// and no style of its own, so that the Content-Security-Policy can forbid inline ones.
#include <cinttypes>
#include <cstdio>

#include "escape.h"
#include "notes/page_records.h"
#include "history.h"
#include "listing.h"
#include "site.h"

namespace web {
namespace {

// Cuts the ISO text by position: ten characters of date, the T at index 10 skipped, then eight of
// time. 2026-12-21T07:30:00.123Z becomes "2026-12-21 07:30:00 UTC", without its fraction. A text
// shorter than 19 characters has no full date and time to cut and is returned as it is.
std::string human_time(const LNDatetime& when) {
  std::string iso = when.to_iso();  // 2026-12-21T07:30:00.123Z
  if (iso.size() >= 19) return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
  return iso;
}

// The attribute keeps the full ISO time for programs, while the reader sees the shorter form. The
// result is markup, so callers must not escape it again.
std::string time_element(const LNDatetime& when) {
  return "<time datetime=\"" + html(when.to_iso()) + "\">" + html(human_time(when)) + "</time>";
}

// Changes to a larger unit once two of it have passed, so a single "1 min" or "1 h" never appears,
// and the division rounds down: 119 s stays "119 s", 120 s gives "2 min", 7200 s "2 h" and 172800
// s "2 days". A negative span counts as zero.
std::string span_text(std::int64_t ms) {
  if (ms < 0) ms = 0;
  const std::int64_t seconds = ms / 1000;
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

// Measured against the view's now_ms and not a fresh clock, so the ages on one page agree with
// each other. A time later than now_ms gives "0 s ago".
std::string ago(const View& view, const LNDatetime& when) {
  return span_text(view.now_ms - when.epoch_ms()) + " ago";
}

// Fifteen significant digits are as many as a double holds reliably, so 0.1 prints as "0.1"
// without binary noise, and 12.0 as "12". The longest such text is far shorter than the buffer.
std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Tests whether a response time is present, not its value: a recorded 0 gives "0 ms", a missing
// one an empty text.
std::string response_text(const Server& server) {
  if (!server.response_ms) return "";
  return number_text(*server.response_ms) + " ms";
}

// The word becomes part of a class name and the label is the text shown. Both are derived from the
// State value and not from a document's text, which is why they are not escaped.
std::string state_badge(State state) {
  return std::string("<span class=\"state state-") + state_word(state) + "\">" +
         state_label(state) + "</span>";
}

// The placeholder goes into the visible text alone. The link carries the real name, even an empty
// one, because server_page() compares it with the names of the documents.
std::string server_link(const Server& server) {
  const std::string shown = server.name.empty() ? "(no name)" : server.name;
  return "<a href=\"/servers/" + url_component(server.name) + "\">" + html(shown) + "</a>";
}

// Returns finished markup with its four document texts already escaped; beyond_cell() adds it as
// it is.
std::string statistic_text(const Statistic& statistic) {
  return html(statistic.name) + " " + html(statistic.value) + " <span class=\"target\">(target " +
         html(statistic.compare) + " " + html(statistic.target) + ")</span>";
}

// The cell stays empty when no statistic is beyond its target. The server's own page lists all of
// them.
std::string beyond_cell(const Server& server) {
  std::string cell;
  for (const auto& statistic : server.statistics) {
    if (!statistic.beyond) continue;
    cell += "<span class=\"beyond\">" + statistic_text(statistic) + "</span>";
  }
  return cell;
}

// Why the monitor held the server's latest page ("alert_held"), as a line under its state;
// empty when it held none.
std::string held_note(const Server& server) {
  // The first item of that exact name whose first value is not empty decides. One without values,
  // or with an empty first value, is passed over and the search goes on; further values of the
  // chosen item are not shown.
  for (const Item& item : server.items) {
    if (item.name != "alert_held" || item.values.empty() || item.values.front().empty()) continue;
    return "<br><span class=\"muted held\">page held: " + html(item.values.front()) + "</span>";
  }
  return std::string();
}

// The table of servers, with each one's state since when and its last 24 hours from the
// history (left empty where `reader` is null: the history cannot be read).
std::string server_table(const View& view, const std::vector<const Server*>& rows,
                         HistoryReader* reader) {
  // The rows are pointers this function does not own; the servers they point to must stay alive
  // until the table is built.
  std::string out =
      "<table class=\"servers\"><thead><tr><th scope=\"col\">Server</th><th scope=\"col\">State"
      "</th><th scope=\"col\">Since</th><th scope=\"col\">Last check</th><th scope=\"col\">"
      "Response</th><th scope=\"col\">Last 24 h</th><th scope=\"col\">Beyond target</th>"
      "</tr></thead><tbody>";
  for (const Server* server : rows) {
    // Both start empty for each row, so a history that fails for one server does not disturb the
    // others. If state_since() succeeds and the sparkline then throws, the row still shows its
    // "Since".
    std::optional<LNDatetime> since;
    std::string spark;
    if (reader != nullptr) {
      try {
        since = state_since(*reader, server->note_id, server->status, view.now_ms);
        // The window starts 86400000 ms, which is 24 hours, before now and ends one millisecond
        // after it, so that now itself lies inside.
        spark = sparkline_svg(reader->hours(server->note_id, LNDatetime(view.now_ms - 86400000),
                                            LNDatetime(view.now_ms + 1)),
                              view.now_ms);
      } catch (unsigned long) {
        // Shown without its history.
      }
    }
    out += "<tr class=\"row-" + std::string(state_word(server->state)) + "\">";
    out += "<th scope=\"row\" data-label=\"Server\">" + server_link(*server) + "</th>";
    out += "<td data-label=\"State\">" + state_badge(server->state) + held_note(*server) + "</td>";
    out +=
        "<td data-label=\"Since\" class=\"since\">" +
        (since ? time_element(*since) + " <span class=\"muted\">(" + ago(view, *since) + ")</span>"
               : std::string("<span class=\"muted\">—</span>")) +
        "</td>";
    out += "<td data-label=\"Last check\">";
    // Without a recorded check the cell stays empty; dereferencing the missing time would be
    // undefined.
    if (server->last_check)
      out += time_element(*server->last_check) + " <span class=\"muted\">(" +
             ago(view, *server->last_check) + ")</span>";
    out += "</td><td data-label=\"Response\" class=\"number\">" + html(response_text(*server)) +
           "</td><td data-label=\"Last 24 h\" class=\"sparkline\">" + spark +
           "</td><td data-label=\"Beyond target\">" + beyond_cell(*server) + "</td></tr>";
  }
  out += "</tbody></table>";
  return out;
}

// Escapes both value and label, so callers pass plain text.
std::string option(const std::string& value, const std::string& label, bool selected) {
  return "<option value=\"" + html(value) + "\"" + (selected ? " selected" : "") + ">" +
         html(label) + "</option>";
}

// Submits by GET to the overview, so the choices travel in the address, where overview_page()
// parses them, and the answer shows them filled in again. The form has no page field: after a new
// choice, a page number from the old list is not carried over.
std::string filter_form(const ListQuery& query) {
  std::string out =
      "<form class=\"filters\" method=\"get\" action=\"/\">"
      "<label>Name <input type=\"search\" name=\"name\" maxlength=\"256\" value=\"" +
      html(query.name) + "\"></label><label>State <select name=\"state\">" +
      option("", "every state", query.state.empty()) +
      option("problem", "with a problem", query.state == "problem");
  // The values offered are the state words that count_tile() also puts in its links, so a click on
  // a tile shows its state selected here. "problem" above is no State, so it is compared as plain
  // text.
  for (State state : {State::kNotResponding, State::kBeyondTarget, State::kAnswering,
                      State::kNotWatched, State::kUnknown})
    out += option(state_word(state), state_label(state), query.state == state_word(state));
  out += "</select></label><label>Sort by <select name=\"sort\">";
  // The order of these pairs is the order of the menu.
  const std::pair<SortKey, const char*> sorts[] = {{SortKey::kState, "state, problems first"},
                                                   {SortKey::kName, "name"},
                                                   {SortKey::kResponse, "response time"},
                                                   {SortKey::kChecked, "last check"}};
  for (const auto& [key, label] : sorts) out += option(sort_word(key), label, query.sort == key);
  out += "</select></label><label>Order <select name=\"order\">" +
         option("asc", "ascending", !query.descending) +
         option("desc", "descending", query.descending) +
         "</select></label><button type=\"submit\">Show</button></form>";
  return out;
}

// Returns nothing for a list that fits on one page. Otherwise, page 3 of 5 gets links to 1 and 2,
// the text "page 3 of 5", then links to 4 and 5; the first page lacks the first two links and the
// last page the last two.
std::string page_links(const ListQuery& query, const Listing& listing) {
  if (listing.pages <= 1) return "";
  std::string out = "<nav class=\"pages\" aria-label=\"Pages\">";
  // The query string is escaped because the "&" between its parameters is special in an attribute.
  // The label is not, so pass just fixed texts.
  auto link = [&](std::size_t page, const std::string& label, const char* rel) {
    out += "<a href=\"/" + html(query_string(query, page)) + "\" rel=\"" + rel + "\">" + label +
           "</a>";
  };
  if (listing.page > 1) {
    link(1, "first", "first");
    link(listing.page - 1, "previous", "prev");
  }
  out += "<span>page " + std::to_string(listing.page) + " of " + std::to_string(listing.pages) +
         "</span>";
  if (listing.page < listing.pages) {
    link(listing.page + 1, "next", "next");
    link(listing.pages, "last", "last");
  }
  return out + "</nav>";
}

// Counts over the whole farm, whatever filter the page shows, and links to the list of that state.
std::string count_tile(const View& view, State state) {
  const std::size_t count = view.farm.count(state);
  return std::string("<a class=\"count state-") + state_word(state) +
         "\" href=\"/?state=" + state_word(state) + "\"><span class=\"number\">" +
         std::to_string(count) + "</span> <span class=\"label\">" + state_label(state) +
         "</span></a>";
}

// Both warnings can appear together, since a stopped monitor and an unreadable database are tested
// separately. The result is empty when neither applies, so pages add it without asking.
std::string warnings(const View& view) {
  std::string out;
  if (monitor_seems_stopped(view)) {
    // Depends on monitor_seems_stopped() being true only when a last check exists; keep that when
    // changing it, as the optional is not tested here.
    const auto& last = *view.farm.last_check;
    out += "<p class=\"warning\" role=\"alert\">The monitor seems stopped since " +
           time_element(last) + ": no server has been checked for " +
           span_text(view.now_ms - last.epoch_ms()) + ", more than two intervals of " +
           std::to_string(view.settings.interval_seconds) + " s.</p>";
  }
  // After a failed read the view still holds an earlier farm, so the warning gives the time of
  // that read.
  if (!view.error.empty()) {
    out += "<p class=\"warning\" role=\"alert\">The database cannot be read now (" +
           html(view.error) + "); this page shows it as read at " +
           time_element(view.farm.read_at) + ".</p>";
  }
  return out;
}

// A reader of the database's history for this request; null when it cannot be opened (the
// page is shown without the history).
std::unique_ptr<HistoryReader> open_history(const View& view) {
  if (view.settings.database_path.empty()) return nullptr;
  try {
    // The page function that asked owns the reader and passes a plain pointer on to the tables and
    // sections, which must not keep it after the response is built.
    return std::make_unique<HistoryReader>(view.settings.database_path);
  } catch (unsigned long) {
    return nullptr;
  }
}

// Finer than span_text(): from two hours on it gives two units, both rounded down. 7200000 ms
// gives "2 h 0 min", and 200000000 ms is 3333 minutes or 55 hours, which gives "2 days 7 h". Below
// a minute it gives seconds.
std::string duration_text(std::int64_t ms) {
  const std::int64_t minutes = ms / 60000;
  if (minutes < 1) return std::to_string(ms / 1000) + " s";
  if (minutes < 120) return std::to_string(minutes) + " min";
  const std::int64_t hours = minutes / 60;
  if (hours < 48) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  return std::to_string(hours / 24) + " days " + std::to_string(hours % 24) + " h";
}

// A status that maps to no known state is shown in quotes after the label, so the reader sees what
// was recorded. That text comes from the database and is escaped here; callers add the result as
// markup.
std::string status_label(const std::string& status) {
  return state_label(state_of_status(status)) + (state_of_status(status) == State::kUnknown
                                                     ? " (\"" + html(status) + "\")"
                                                     : std::string());
}

// The history part of a server's page: the span's links, the plot, the availability and the
// state changes.
// The pages of a server a page lists, the newest first.
constexpr std::int64_t kPagesShown = 50;

// Adds its parts to one string from top to bottom, and a failure returns what is finished plus a
// short note. Without a readable history the links to the other spans remain; if just the page
// records fail, the plot, the availability, the state changes and the held pages are kept.
std::string history_section(const View& view, const Server& server, const Span& span,
                            HistoryReader* reader) {
  std::string out = "<h3>History</h3><nav class=\"spans\" aria-label=\"Span\">";
  for (const Span& each : kSpans) {
    // Compares addresses, not contents: the span passed in must be an element of kSpans, as
    // server_page() makes sure. With a copy, no link would be marked as the current one.
    if (&each == &span)
      out += std::string("<span class=\"current\" aria-current=\"true\">") + each.label + "</span>";
    else
      out += "<a href=\"/servers/" + url_component(server.name) + "?span=" + each.word + "\">" +
             each.label + "</a>";
  }
  out += "</nav>";
  if (reader == nullptr) return out + "<p class=\"muted\">The history cannot be read now.</p>";
  ServerHistory history;
  try {
    // The step decides whether single checks or hourly values are read, and the code below asks
    // history.step which of the two it got.
    history = read_history(*reader, server.note_id, span, default_step(span, history_tiers()),
                           view.now_ms);
  } catch (unsigned long) {
    return out + "<p class=\"muted\">The history cannot be read now.</p>";
  }
  // The results are counted for the raw step and the hours for any other, so the number agrees
  // with the points plotted and with the noun in the caption.
  const std::size_t shown =
      history.step == Step::kRaw ? history.results.size() : history.hours.size();
  out += "<figure class=\"plot\" data-step=\"" + std::string(step_word(history.step)) +
         "\" data-count=\"" + std::to_string(shown) + "\">" + plot_svg(history) +
         "<figcaption>Response time over the last " + span.label + ": " +
         (history.step == Step::kRaw
              ? std::to_string(shown) + (shown == 1 ? " check" : " checks") +
                    " (a point at zero: not answered)"
              : std::to_string(shown) + (shown == 1 ? " hour" : " hours") +
                    ", the line the hourly mean, the band from least to greatest") +
         ".</figcaption></figure>";
  out +=
      "<table class=\"availability\"><thead><tr><th scope=\"col\">Over the last</th>"
      "<th scope=\"col\">Answered</th></tr></thead><tbody>";
  // The entries of availability belong to those of kSpans by index. All spans are listed whichever
  // one is plotted. A missing figure means that nothing was checked and is shown as "no checks",
  // which differs from zero percent.
  for (std::size_t s = 0; s < kSpans.size(); ++s) {
    out += std::string("<tr><th scope=\"row\" data-label=\"Over the last\">") + kSpans[s].label +
           "</th><td data-label=\"Answered\" class=\"number\">" +
           (history.availability[s] ? percent_text(*history.availability[s])
                                    : std::string("<span class=\"muted\">no checks</span>")) +
           "</td></tr>";
  }
  out += "</tbody></table><h3>State changes</h3>";
  if (history.spells.empty()) {
    out += "<p class=\"muted\">None recorded.</p>";
  } else {
    out +=
        "<table class=\"changes\"><thead><tr><th scope=\"col\">From</th><th scope=\"col\">"
        "State</th><th scope=\"col\">Lasted</th></tr></thead><tbody>";
    // Walked from the back, so that the last spell of the vector comes first in the table. An
    // ongoing spell has no final length yet and is marked "so far".
    for (auto spell = history.spells.rbegin(); spell != history.spells.rend(); ++spell) {
      out += "<tr><td data-label=\"From\">" + time_element(spell->from) +
             "</td><td data-label=\"State\">" + status_label(spell->status) +
             "</td><td data-label=\"Lasted\">" + duration_text(spell->lasted_ms) +
             (spell->ongoing ? " <span class=\"muted\">(so far)</span>" : "") + "</td></tr>";
    }
    out += "</tbody></table>";
  }
  out += "<h3>Pages held</h3>";
  if (history.holds.empty()) {
    out += "<p class=\"muted\">None in this span.</p>";
  } else {
    out +=
        "<table class=\"holds\"><thead><tr><th scope=\"col\">At</th><th scope=\"col\">"
        "Why</th></tr></thead><tbody>";
    // Walked from the back like the spells. The status of a hold carries the reason, and it is
    // escaped as text from the database.
    for (auto hold = history.holds.rbegin(); hold != history.holds.rend(); ++hold)
      out += "<tr><td data-label=\"At\">" + time_element(hold->at) +
             "</td><td data-label=\"Why\">page held: " + html(hold->status) + "</td></tr>";
    out += "</tbody></table>";
  }
  out += "<h3>Pages sent</h3>";
  std::vector<PageRecord> pages;
  // Looked up by the server's name, while the history above goes by note id. Documents that share
  // a name therefore show the same pages sent.
  try {
    pages = recent_pages(*reader, server.name, kPagesShown);
  } catch (unsigned long) {
    return out + "<p class=\"muted\">The pages cannot be read now.</p>";
  }
  if (pages.empty()) return out + "<p class=\"muted\">None recorded.</p>";
  out +=
      "<table class=\"pages\"><thead><tr><th scope=\"col\">Decided</th><th scope=\"col\">"
      "For</th><th scope=\"col\">Sent to</th><th scope=\"col\">Message</th>"
      "<th scope=\"col\">Id</th><th scope=\"col\">Run</th></tr></thead><tbody>";
  for (const PageRecord& page : pages) {
    // A page can name an agent, a command, both or neither: both are joined by "; ", and neither
    // leaves the cell empty. The names are escaped here, so the text goes into the row as markup.
    std::string to;
    if (!page.agent.empty()) to += "agent <code>" + html(page.agent) + "</code>";
    if (!page.command.empty())
      to += std::string(to.empty() ? "" : "; ") + "command <code>" + html(page.command) + "</code>";
    // A done_ms of 0 stands for a page that has not been run and shows as pending; any other value
    // is its time.
    out += "<tr><td data-label=\"Decided\">" + time_element(LNDatetime(page.decided_ms)) +
           "</td><td data-label=\"For\">" + (page.recovery ? "recovery" : "alert") +
           "</td><td data-label=\"Sent to\">" + to + "</td><td data-label=\"Message\">" +
           html(page.message) + "</td><td data-label=\"Id\"><code>" + html(page.id) +
           "</code></td><td data-label=\"Run\">" +
           (page.done_ms != 0 ? "done " + time_element(LNDatetime(page.done_ms))
                              : std::string("<strong>pending</strong>")) +
           "</td></tr>";
  }
  out += "</tbody></table>";
  return out;
}

// Takes the body as finished HTML and escapes nothing. The charset is named because the pages hold
// characters beyond ASCII, such as the dash for an unknown "Since".
Response html_response(int status, const std::string& body) {
  Response response;
  response.status = status;
  response.content_type = "text/html; charset=utf-8";
  response.body = body;
  return response;
}

}  // namespace

// The frame of every page. The body's data attributes tell the refresh script what to poll
// and how often; without the script the page is complete all the same.
std::string page_frame(const View& view, const std::string& title, const std::string& main) {
  // Made from the same view as the page, so that the tag describes the data shown. Just the entity
  // tag goes into the markup, not the summary itself.
  const std::string summary = summary_json(view);
  // The title is escaped here, so callers pass it as plain text; escaping it before would show the
  // entities. The main part is added as it is, so callers must have escaped each document text in
  // it.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\"><title>" +
      html(title) +
      "</title><link rel=\"stylesheet\" href=\"/assets/style.css\">"
      "<link rel=\"icon\" href=\"/assets/icon.svg\" type=\"image/svg+xml\">"
      "<script src=\"/assets/refresh.js\" defer></script></head>"
      "<body data-summary-etag=\"" +
      html(entity_tag(summary)) + "\" data-refresh-seconds=\"" +
      std::to_string(view.settings.interval_seconds) +
      "\"><header class=\"top\"><a class=\"brand\" href=\"/\">sentrel</a>"
      "<span class=\"database\">" +
      html(view.settings.database) + "</span></header><main>" + main +
      "</main><footer>Read from the database at " + time_element(view.farm.read_at) +
      ". The page refreshes itself every " + std::to_string(view.settings.interval_seconds) +
      " s while scripts run.</footer></body></html>\n";
  return out;
}

// Parses the request into a ListQuery, then builds the warnings, the counts, the problems on the
// unfiltered first page, and the list the query asks for. Problems and list use the same farm and
// the same history reader.
Response overview_page(const View& view, const Request& request) {
  ListQuery query;
  // An empty text means the query is valid. Otherwise it says what is wrong, and the page answers
  // 400 before any history is opened.
  const std::string wrong = parse_list_query(request.argument, &query);
  if (!wrong.empty()) {
    return html_response(400, page_frame(view, "sentrel: bad request",
                                         "<h1>Bad request</h1><p>" + html(wrong) +
                                             ".</p><p><a href=\"/\">All servers</a></p>"));
  }
  std::unique_ptr<HistoryReader> reader = open_history(view);
  std::string main = "<h1>Servers</h1>" + warnings(view);
  main += "<section class=\"counts\" aria-label=\"Servers by state\">";
  // These four tiles are shown even at zero, so their places stay fixed; unknown states get a tile
  // just when there are some.
  for (State state :
       {State::kAnswering, State::kBeyondTarget, State::kNotResponding, State::kNotWatched})
    main += count_tile(view, state);
  if (view.farm.count(State::kUnknown) > 0) main += count_tile(view, State::kUnknown);
  main += "</section><p class=\"cycle\">";
  if (view.farm.last_check) {
    main += "Last check: " + time_element(*view.farm.last_check) + " (" +
            ago(view, *view.farm.last_check) + ").";
  } else {
    main += "No check recorded yet.";
  }
  main += "</p>";

  // Sorting does not count: a list sorted by name still has the problems above it, while a filter
  // or page 2 drops them.
  const bool plain_overview = query.state.empty() && query.name.empty() && query.page == 1;
  if (plain_overview) {
    // A fresh query, so the visitor's sorting and page do not affect the problems, which come in
    // the default order.
    ListQuery problems;
    problems.state = "problem";
    const Listing listing = list_servers(view.farm, problems);
    main += "<section aria-labelledby=\"problems\"><h2 id=\"problems\">Problems</h2>";
    if (listing.matching == 0) {
      main +=
          "<p class=\"calm\">None: every watched server answers, and no statistic is beyond "
          "its target.</p>";
    } else {
      main += server_table(view, listing.rows, reader.get());
      // matching counts all servers found, rows just those on this page of the list. If 120 match
      // and 100 are in rows, the link to the full list appears; if all fit, it is left out.
      if (listing.matching > listing.rows.size())
        main += "<p><a href=\"/?state=problem\">All " + std::to_string(listing.matching) +
                " servers with a problem</a></p>";
    }
    main += "</section>";
  }

  const Listing listing = list_servers(view.farm, query);
  main += "<section aria-labelledby=\"all\"><h2 id=\"all\">" +
          std::string(plain_overview ? "All servers" : "Servers") + "</h2>" + filter_form(query);
  // The word "match" is left out on the plain overview, where nothing was filtered: "12 servers."
  // there, "12 servers match." otherwise.
  main += "<p class=\"matching\">" + std::to_string(listing.matching) +
          (listing.matching == 1 ? " server" : " servers") + (plain_overview ? "" : " match") +
          ".</p>";
  // With no match the count above says enough, and a table with nothing but headings is left out.
  if (!listing.rows.empty()) main += server_table(view, listing.rows, reader.get());
  main += page_links(query, listing);
  main += "</section>";
  return html_response(200, page_frame(view, "sentrel: " + view.settings.database, main));
}

// A name need not be unique, so one address can show several documents, each with its own section.
// The name is searched first: an unknown server gives 404 even when the span is wrong too.
Response server_page(const View& view, const std::string& name, const Request& request) {
  std::vector<const Server*> documents;
  // The pointers refer to the view's farm and are valid while the view is. An empty name finds the
  // documents without one, which is where server_link() leads for them.
  for (const auto& server : view.farm.servers)
    if (server.name == name) documents.push_back(&server);
  if (documents.empty()) return not_found_page(view);
  // Without a span in the request, the second entry of kSpans is used, so a change in the order of
  // that table also changes this default.
  const Span* span = &kSpans[1];
  // The argument function may be unset, so it is tested before the call. A missing parameter keeps
  // the default, whereas one that find_span() does not know is refused with 400.
  if (auto word = request.argument ? request.argument("span") : std::nullopt) {
    span = find_span(*word);
    if (span == nullptr)
      return html_response(400, page_frame(view, "sentrel: bad request",
                                           "<h1>Bad request</h1><p>The span is one of 1h, 24h, "
                                           "7d, 30d and 1y.</p>"));
  }
  // One reader serves all documents of this name. It may be null, which history_section() handles.
  std::unique_ptr<HistoryReader> reader = open_history(view);

  std::string main = "<p class=\"crumbs\"><a href=\"/\">All servers</a></p><h1>" +
                     html(name.empty() ? "(no name)" : name) + "</h1>" + warnings(view);
  if (documents.size() > 1)
    main += "<p class=\"warning\">" + std::to_string(documents.size()) +
            " server documents have this name; each is shown below.</p>";
  for (const Server* server : documents) {
    main += "<section class=\"document\">";
    // The note id tells documents of the same name apart; for a single document the heading is
    // left out.
    if (documents.size() > 1) main += "<h2>Document " + std::to_string(server->note_id) + "</h2>";
    main += "<p>" + state_badge(server->state) + held_note(*server) + "</p><dl class=\"facts\">";
    main += "<dt>Last check</dt><dd>" +
            (server->last_check
                 ? time_element(*server->last_check) + " (" + ago(view, *server->last_check) + ")"
                 : std::string("none recorded")) +
            "</dd>";
    main += "<dt>Last response</dt><dd>" +
            (server->response_ms ? html(response_text(*server)) : std::string("none")) + "</dd>";
    main += "<dt>Note id</dt><dd>" + std::to_string(server->note_id) + "</dd>";
    main += "<dt>Document modified</dt><dd>" + time_element(server->modified) + "</dd></dl>";
    main += history_section(view, *server, *span, reader.get());

    main += "<h3>Statistics</h3>";
    // Lists every statistic of the document, not just those beyond their target as the overview
    // does, and marks the latter by the row's class and a note in words.
    if (server->statistics.empty()) {
      main += "<p class=\"muted\">The document lists no statistic.</p>";
    } else {
      main +=
          "<table class=\"statistics\"><thead><tr><th scope=\"col\">Statistic</th>"
          "<th scope=\"col\">Target</th><th scope=\"col\">Last value</th></tr></thead><tbody>";
      for (const auto& statistic : server->statistics) {
        main += std::string("<tr") + (statistic.beyond ? " class=\"beyond-row\"" : "") + ">";
        main += "<th scope=\"row\" data-label=\"Statistic\">" + html(statistic.name) + "</th>";
        main += "<td data-label=\"Target\">" + html(statistic.compare) + " " +
                html(statistic.target) + "</td>";
        main += "<td data-label=\"Last value\" class=\"number\">" +
                (statistic.value.empty() ? std::string("<span class=\"muted\">none</span>")
                                         : html(statistic.value)) +
                (statistic.beyond ? " <span class=\"beyond\">beyond its target</span>" : "") +
                "</td></tr>";
      }
      main += "</tbody></table>";
    }

    main +=
        "<h3>Items</h3><table class=\"items\"><thead><tr><th scope=\"col\">Item</th>"
        "<th scope=\"col\">Kind</th><th scope=\"col\">Values</th></tr></thead><tbody>";
    // Shows the items as they were read, whether or not other parts of the page use them;
    // "alert_held" appears here as well as under the state.
    for (const auto& item : server->items) {
      main += "<tr><th scope=\"row\" data-label=\"Item\">" + html(item.name) +
              "</th><td data-label=\"Kind\">" + html(item.kind) + "</td><td data-label=\"Values\">";
      // Tells apart what would otherwise look alike: an item without values reads "no value", one
      // whose single value is an empty text reads "(empty)". Several values become a numbered
      // list, which keeps their order and marks empty ones in their places.
      if (item.values.empty()) {
        main += "<span class=\"muted\">no value</span>";
      } else if (item.values.size() == 1) {
        main +=
            item.values[0].empty() ? "<span class=\"muted\">(empty)</span>" : html(item.values[0]);
      } else {
        main += "<ol class=\"values\">";
        for (const auto& value : item.values)
          main += value.empty() ? "<li><span class=\"muted\">(empty)</span></li>"
                                : "<li>" + html(value) + "</li>";
        main += "</ol>";
      }
      main += "</td></tr>";
    }
    main += "</tbody></table></section>";
  }
  // The name goes in unescaped because page_frame() escapes the whole title.
  return html_response(200, page_frame(view, "sentrel: " + name, main));
}

// Uses the common frame, so this page too has the header, the time of the last read and the data
// for the refresh script. It repeats nothing of the address asked for.
Response not_found_page(const View& view) {
  return html_response(404, page_frame(view, "sentrel: not found",
                                       "<h1>Not found</h1><p>Nothing is here. <a href=\"/\">"
                                       "All servers</a></p>"));
}

}  // namespace web
