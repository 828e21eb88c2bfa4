/*
 * Reads one server's history for a span and draws it as SVG text. read_history gathers the checks
 * or hours, the state spells, the holds and the availability; plot_svg draws from that result
 * alone, while sparkline_svg takes its hours directly. The spans come from kSpans, whose order
 * also gives the index into the availability array. Times are milliseconds, and the helpers above
 * the public functions fix how coordinates, numbers and UTC labels are written.
 */
#include "history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "escape.h"

namespace web {
namespace {

constexpr std::int64_t kHourMs = 3600000;

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// The least of 1, 2 or 5 times a power of ten that is at least `value`.
double nice_ceiling(double value) {
  // Zero, negative values and NaN end here, before the logarithm. The result is never 0, so
  // plot_svg can divide by it. For 30 the power is 10 and the steps give 10, 20, 50, so the answer
  // is 50.
  if (!(value > 0)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 5.0, 10.0})
    if (step * power >= value) return step * power;
  return 10 * power;
}

std::string utc_text(std::int64_t ms, bool with_date, bool with_time) {
  std::string iso = LNDatetime(ms).to_iso();  // 2026-12-21T07:30:00.123Z
  // Anything shorter lacks the fields cut out below. From the sample above, the date part is
  // "12-21" and the time part "07:30".
  if (iso.size() < 16) return iso;
  std::string text;
  if (with_date) text += iso.substr(5, 5);
  if (with_date && with_time) text += " ";
  if (with_time) text += iso.substr(11, 5);
  return text;
}

}  // namespace

const Span* find_span(std::string_view word) {
  for (const Span& span : kSpans)
    if (word == span.word) return &span;
  return nullptr;
}

const char* step_word(Step step) { return step == Step::kRaw ? "raw" : "hour"; }

bool parse_step(std::string_view word, Step* step) {
  if (word == "raw") {
    *step = Step::kRaw;
  } else if (word == "hour") {
    *step = Step::kHour;
  } else {
    return false;
  }
  return true;
}

// With a raw tier of 48 hours, for example, "24h" is shown raw and "7d" by the hour; a span
// exactly as long as the tier is still raw.
Step default_step(const Span& span, const HistoryTiers& tiers) {
  return span.ms <= std::int64_t{tiers.raw_hours} * kHourMs ? Step::kRaw : Step::kHour;
}

std::string percent_text(double share) {
  char text[32];
  const double percent = share * 100;
  // Never rounded up to 100 %: a single miss in a year must still show.
  if (percent < 100 && percent > 99.99)
    std::snprintf(text, sizeof text, "%.3f %%", std::floor(percent * 1000) / 1000);
  else
    std::snprintf(text, sizeof text, "%.2f %%", std::floor(percent * 100) / 100);
  return text;
}

ServerHistory read_history(HistoryReader& reader, std::int64_t note_id, const Span& span, Step step,
                           std::int64_t now_ms) {
  ServerHistory history;
  // The window is shifted by one millisecond so that now lies before its end: with now at 1000 and
  // a span of 600 it runs from 401 to 1001.
  history.to_ms = now_ms + 1;
  history.from_ms = history.to_ms - span.ms;
  history.step = step;
  const LNDatetime from(history.from_ms), to(history.to_ms);
  if (step == Step::kRaw)
    history.results = reader.results(note_id, from, to);
  else
    history.hours = reader.hours(note_id, from, to);

  // The state changes: each lasts until the next one, the last until now.
  std::vector<HistoryEvent> events = reader.events(note_id, from, to);
  // With events at 100 and 400 and now at 1000, the spells last 300 and 600, the second ongoing. A
  // spell counts from its own event, even one earlier than the window, so it can last longer than
  // the span.
  for (std::size_t i = 0; i < events.size(); ++i) {
    StateSpell spell{events[i].at, events[i].status, 0, i + 1 == events.size()};
    const std::int64_t end = spell.ongoing ? now_ms : events[i + 1].at.epoch_ms();
    // An event dated after now, or after its successor, would give a negative time; it counts as
    // 0.
    spell.lasted_ms = std::max<std::int64_t>(0, end - events[i].at.epoch_ms());
    history.spells.push_back(std::move(spell));
  }

  history.holds = reader.holds(note_id, from, to);

  // Availability: the hour figures of the longest span, each shorter one a part of them; the
  // shortest from its raw results, being shorter than an hour.
  const Span& longest = kSpans.back();
  // One read serves all the longer spans, which is why the longest must stand last in kSpans.
  std::vector<HistoryHour> year = reader.hours(note_id, LNDatetime(history.to_ms - longest.ms), to);
  for (std::size_t s = 0; s < kSpans.size(); ++s) {
    const std::int64_t start = history.to_ms - kSpans[s].ms;
    // Only "1h" is this short. Hour figures are too coarse for it, so it counts checks instead of
    // time: 57 answered of 60 gives 0.95.
    if (kSpans[s].ms < 2 * kHourMs) {
      // The results already read are reused when the page shows this very span in raw steps.
      std::vector<HistoryCheck> results = step == Step::kRaw && span.ms == kSpans[s].ms
                                              ? history.results
                                              : reader.results(note_id, LNDatetime(start), to);
      // With no checks the share stays unset, which is different from 0.
      if (results.empty()) continue;
      std::size_t up = 0;
      for (const auto& result : results) up += result.response_ms ? 1 : 0;
      history.availability[s] = static_cast<double>(up) / static_cast<double>(results.size());
      continue;
    }
    std::int64_t covered = 0, up = 0;
    for (const auto& hour : year) {
      // An hour that began before the span is left out whole: with now at 10:30, the 24 hour
      // figure starts with yesterday's 11:00 hour.
      if (hour.start.epoch_ms() < start) continue;
      covered += hour.covered_ms;
      up += hour.up_ms;
    }
    // Only covered time counts, so gaps in the checks do not lower the share: 90 minutes up of 120
    // covered gives 0.75. Nothing covered leaves it unset and avoids a division by zero.
    if (covered > 0)
      history.availability[s] = static_cast<double>(up) / static_cast<double>(covered);
  }
  return history;
}

std::optional<LNDatetime> state_since(HistoryReader& reader, std::int64_t note_id,
                                      const std::string& status, std::int64_t now_ms) {
  // The window is empty, starting and ending just after now, and the last event returned is taken
  // as the state in force.
  const LNDatetime after(now_ms + 1);
  std::vector<HistoryEvent> latest = reader.events(note_id, after, after);
  // The caller's status may come from another moment than the history; when the two differ, no
  // time is given rather than a wrong one.
  if (latest.empty() || latest.back().status != status) return std::nullopt;
  return latest.back().at;
}

std::string sparkline_svg(const std::vector<HistoryHour>& hours, std::int64_t now_ms) {
  constexpr double kWidth = 96, kHeight = 24;
  double greatest = 0;
  for (const auto& hour : hours)
    if (hour.answered > 0) greatest = std::max(greatest, hour.mean_ms);
  std::string points;
  std::size_t count = 0;
  for (const auto& hour : hours) {
    // An hour without an answer has no mean; the line runs straight across the gap.
    if (hour.answered == 0) continue;
    const double age = static_cast<double>(now_ms - hour.start.epoch_ms()) / kHourMs;
    // Each hour is 4 units wide. With now at 10:30 the 10:00 hour has age 0.5 and x 94; hours
    // older than a day are held at the left edge.
    const double x = std::clamp(kWidth - age * kWidth / 24.0, 0.0, kWidth);
    // The greatest mean lies at y 2 and zero at y 22, leaving a margin of 2 for the stroke. When
    // every mean is 0 the division is skipped.
    const double y = kHeight - 2 - (greatest > 0 ? hour.mean_ms / greatest : 0) * (kHeight - 4);
    if (!points.empty()) points += ' ';
    points.append(fixed(x)).append(",").append(fixed(y));
    ++count;
  }
  if (count == 0) return "";
  std::string out =
      "<svg class=\"spark\" viewBox=\"0 0 96 24\" width=\"96\" height=\"24\" "
      "role=\"img\" aria-label=\"hourly mean response over 24 hours, at most " +
      html(number_text(std::round(greatest))) + " ms\">";
  // A polyline of one point draws nothing, so a single hour becomes a dot, its coordinates split
  // at the comma.
  if (count == 1) {
    const auto comma = points.find(',');
    out += "<circle cx=\"" + points.substr(0, comma) + "\" cy=\"" + points.substr(comma + 1) +
           "\" r=\"1.5\"/>";
  } else {
    out += "<polyline points=\"" + points + "\"/>";
  }
  return out + "</svg>";
}

std::string plot_svg(const ServerHistory& history) {
  constexpr double kWidth = 720, kHeight = 240;
  constexpr double kLeft = 64, kRight = 12, kTop = 12, kBottom = 36;
  // The plot area is 644 by 192 units: x runs from 64 to 708, y from 12 to 204.
  const double plot_width = kWidth - kLeft - kRight;
  const double plot_height = kHeight - kTop - kBottom;
  const double span = static_cast<double>(history.to_ms - history.from_ms);

  double greatest = 0;
  // Results or hours are filled according to the step, so one of these loops normally has nothing
  // to do.
  for (const auto& result : history.results)
    if (result.response_ms) greatest = std::max(greatest, static_cast<double>(*result.response_ms));
  for (const auto& hour : history.hours)
    if (hour.answered > 0) greatest = std::max(greatest, hour.greatest_ms);
  const double top = nice_ceiling(greatest);
  auto x_of = [&](std::int64_t ms) {
    return kLeft + static_cast<double>(ms - history.from_ms) / span * plot_width;
  };
  // SVG counts y downwards, so 0 lies at 204 and the top value at 12. With a greatest value of 30
  // the top is 50, and 30 is drawn at 88.8.
  auto y_of = [&](double value) { return kTop + plot_height - value / top * plot_height; };

  std::string out =
      "<svg class=\"plot\" viewBox=\"0 0 720 240\" role=\"img\" aria-label=\"response time in "
      "milliseconds over the span\">";
  // The axes, the grid and their labels.
  out += "<g class=\"axes\">";
  for (int i = 0; i <= 4; ++i) {
    const double value = top * i / 4;
    const std::string y = fixed(y_of(value));
    out += "<line class=\"grid\" x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kLeft + plot_width) +
           "\" y1=\"" + y + "\" y2=\"" + y + "\"/>";
    out += "<text class=\"tick\" x=\"" + fixed(kLeft - 6) + "\" y=\"" + y +
           "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + number_text(value) +
           " ms</text>";
  }
  // Up to 24 hours the labels show the time alone, up to 8 days date and time, beyond that the
  // date alone.
  const bool with_date = span > 86400000.0 + 1;
  for (int i = 0; i <= 4; ++i) {
    const std::int64_t at = history.from_ms + static_cast<std::int64_t>(span * i / 4);
    const std::string x = fixed(x_of(at));
    out += "<line class=\"grid\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + fixed(kTop) +
           "\" y2=\"" + fixed(kTop + plot_height) + "\"/>";
    // The outer labels are anchored at their inner ends so that they do not run out of the
    // drawing.
    out += "<text class=\"tick\" x=\"" + x + "\" y=\"" + fixed(kTop + plot_height + 16) +
           "\" text-anchor=\"" +
           (i == 0   ? "start"
            : i == 4 ? "end"
                     : "middle") +
           "\">" + utc_text(at, with_date, !with_date || span <= 8 * 86400000.0) + "</text>";
  }
  out += "<line class=\"axis\" x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kLeft) + "\" y1=\"" +
         fixed(kTop) + "\" y2=\"" + fixed(kTop + plot_height) + "\"/>";
  out += "<line class=\"axis\" x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kLeft + plot_width) +
         "\" y1=\"" + fixed(kTop + plot_height) + "\" y2=\"" + fixed(kTop + plot_height) + "\"/>";
  out += "<text class=\"unit\" x=\"" + fixed(kLeft + plot_width) + "\" y=\"" + fixed(kHeight - 4) +
         "\" text-anchor=\"end\">time (UTC)</text></g>";

  if (history.step == Step::kRaw) {
    out += "<g class=\"points\">";
    for (const auto& result : history.results) {
      const bool up = result.response_ms.has_value();
      // A check not answered has no response time; 0 places it on the time axis.
      const double value = up ? static_cast<double>(*result.response_ms) : 0;
      out += std::string("<circle class=\"point ") + (up ? "up" : "down") + "\" cx=\"" +
             fixed(x_of(result.at.epoch_ms())) + "\" cy=\"" + fixed(y_of(value)) +
             "\" r=\"2.5\"><title>" + html(utc_text(result.at.epoch_ms(), true, true)) +
             " UTC: " + (up ? number_text(value) + " ms" : std::string("not answered")) +
             "</title></circle>";
    }
    out += "</g>";
  } else {
    std::string mean, band_top, band_bottom;
    for (const auto& hour : history.hours) {
      if (hour.answered == 0) continue;
      // A mean stands for its whole hour, so it is drawn at the middle of it.
      const std::string x = fixed(x_of(hour.start.epoch_ms() + kHourMs / 2));
      if (!mean.empty()) mean += ' ';
      mean.append(x).append(",").append(fixed(y_of(hour.mean_ms)));
      if (!band_top.empty()) band_top += ' ';
      band_top.append(x).append(",").append(fixed(y_of(hour.greatest_ms)));
      // The lower edge is built backwards by putting each point in front. The upper edge goes left
      // to right and this one returns right to left, so the polygon closes without crossing
      // itself.
      band_bottom =
          x + "," + fixed(y_of(hour.least_ms)) + (band_bottom.empty() ? "" : " ") + band_bottom;
    }
    if (!mean.empty()) {
      out += "<polygon class=\"band\" points=\"" + band_top + " " + band_bottom + "\"/>";
      out += "<polyline class=\"mean\" points=\"" + mean + "\"/>";
    }
    // Hours with checks not answered, marked on the time axis.
    out += "<g class=\"misses\">";
    for (const auto& hour : history.hours) {
      // One miss is enough: 59 answered of 60 marks the hour.
      if (hour.answered == hour.checks) continue;
      // The mark is as wide as its hour, about 3.8 units over 7 days. Over a year that would be
      // 0.07, so the width is at least 1 to stay visible.
      out += "<rect class=\"miss\" x=\"" + fixed(x_of(hour.start.epoch_ms())) + "\" y=\"" +
             fixed(kTop + plot_height - 4) + "\" width=\"" +
             fixed(std::max(1.0, kHourMs / span * plot_width)) + "\" height=\"4\"/>";
    }
    out += "</g>";
  }
  return out + "</svg>";
}

}  // namespace web
