// A server's history as the pages and the API show it: read for a span through a
// HistoryReader of the request's own (notes_history.h), and drawn as inline SVG (no script,
// no style attribute: the Content-Security-Policy forbids inline ones; the classes are
// styled by the site's style sheet).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/notes_history.h"

namespace web {

// The spans a page offers: 1 h, 24 h, 7 d, 30 d, 1 y.
struct Span {
  const char* word;  // "1h", "24h", "7d", "30d", "1y"
  const char* label;
  std::int64_t ms;
};
constexpr std::array<Span, 5> kSpans = {{{"1h", "1 hour", 3600000LL},
                                         {"24h", "24 hours", 86400000LL},
                                         {"7d", "7 days", 7 * 86400000LL},
                                         {"30d", "30 days", 30 * 86400000LL},
                                         {"1y", "1 year", 365 * 86400000LL}}};
// The span of a word; nullptr for any other text.
const Span* find_span(std::string_view word);

// How a span is shown: each raw result, or hourly rollups.
enum class Step { kRaw, kHour };
const char* step_word(Step step);
bool parse_step(std::string_view word, Step* step);
// Raw for a span within the raw tier, else by the hour.
Step default_step(const Span& span, const HistoryTiers& tiers);

// A change of state with how long it lasted (until the next, or until now: `ongoing`).
struct StateSpell {
  LNDatetime from;
  std::string status;
  std::int64_t lasted_ms = 0;
  bool ongoing = false;
};

// The share of time a server answered over each span of kSpans; nullopt when nothing covers
// it.
using Availability = std::array<std::optional<double>, kSpans.size()>;

struct ServerHistory {
  std::int64_t from_ms = 0, to_ms = 0;
  Step step = Step::kRaw;
  std::vector<HistoryCheck> results;  // step kRaw
  std::vector<HistoryHour> hours;     // step kHour
  std::vector<StateSpell> spells;     // in the span, oldest first
  std::vector<HistoryEvent> holds;    // pages held back in the span, oldest first
  Availability availability;
};

// Reads the history of one server for the span ending at `now_ms`. Throws the reader's codes.
ServerHistory read_history(HistoryReader& reader, std::int64_t note_id, const Span& span, Step step,
                           std::int64_t now_ms);
// When the server's latest event began, if it is the state `status`.
std::optional<LNDatetime> state_since(HistoryReader& reader, std::int64_t note_id,
                                      const std::string& status, std::int64_t now_ms);

// The hourly mean response times of the last 24 hours as a small inline SVG; empty when
// there is none.
std::string sparkline_svg(const std::vector<HistoryHour>& hours, std::int64_t now_ms);
// The response-time plot of a history: axes with units (ms, UTC times), one circle a raw
// result (class "point up" or "point down": a check not answered sits on the time axis), or
// the hourly means as a line with the least-to-greatest band.
std::string plot_svg(const ServerHistory& history);

// "99.5 %" style text of a share.
std::string percent_text(double share);

}  // namespace web
