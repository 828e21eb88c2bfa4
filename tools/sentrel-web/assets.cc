/*
 * Holds the style sheet, the refresh script and the icon as constant texts and finds them by path.
 * The script takes its starting tag and its interval from two attributes of the body element, and
 * does nothing when either is missing or the interval is not above zero. Each poll is scheduled
 * only after the one before has ended, well or badly, so polls never overlap and a failed one does
 * not stop the next. The script compares ETag headers and never reads the summary itself, so it
 * depends on that answer carrying a tag.
 */
#include "assets.h"

namespace web {
namespace {

// Colours are named once as custom properties, and the dark block replaces their values only; a
// new colour needs a value in both places. The state-* classes must match the class names in the
// markup. They tint the background of a label, but a count tile carries them too, so the
// .count.state-* rules set the card colour again, winning by their two classes. Up to 40rem (640
// pixels at a 16-pixel root) table rows become cards: the header is clipped from view, and each
// cell prints its data-label attribute instead, so cells without one lose their caption.
constexpr std::string_view kStyle = R"css(:root {
  color-scheme: light dark;
  --bg: #f7f8fa; --fg: #1d2430; --muted: #5d6878; --card: #ffffff; --line: #dde2ea;
  --link: #0b5cad; --ok: #1f7a3a; --ok-bg: #e4f4e8; --warn: #8a5a00; --warn-bg: #fdf1d6;
  --bad: #a4262c; --bad-bg: #fbe3e4; --off: #5d6878; --off-bg: #eceff3;
  --alert-bg: #fff4ce; --alert-line: #d8a700;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #14171c; --fg: #e3e7ee; --muted: #9aa5b5; --card: #1d2229; --line: #323a45;
    --link: #7fb8ff; --ok: #7fd69a; --ok-bg: #1b3324; --warn: #f3c969; --warn-bg: #3a2f14;
    --bad: #ff8f94; --bad-bg: #43201f; --off: #aab4c2; --off-bg: #2a3038;
    --alert-bg: #3b3110; --alert-line: #b08a10;
  }
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body {
  margin: 0; background: var(--bg); color: var(--fg);
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
}
a { color: var(--link); }
header.top {
  display: flex; gap: 1rem; align-items: baseline; padding: .75rem 1rem;
  background: var(--card); border-bottom: 1px solid var(--line);
}
.brand { font-weight: 700; font-size: 1.15rem; text-decoration: none; color: var(--fg); }
.database { color: var(--muted); overflow-wrap: anywhere; }
main { max-width: 75rem; margin: 0 auto; padding: 1rem; }
footer { max-width: 75rem; margin: 0 auto; padding: 1rem; color: var(--muted); font-size: .875rem; }
h1 { font-size: 1.5rem; margin: .5rem 0 1rem; overflow-wrap: anywhere; }
h2 { font-size: 1.2rem; margin: 2rem 0 .75rem; }
h3 { font-size: 1.05rem; margin: 1.5rem 0 .5rem; }
.muted, .note, .target { color: var(--muted); }
.note { font-size: .875rem; }
.warning {
  background: var(--alert-bg); border: 1px solid var(--alert-line); border-radius: 6px;
  padding: .75rem 1rem; font-weight: 600;
}
.counts { display: grid; grid-template-columns: repeat(auto-fit, minmax(10rem, 1fr)); gap: .75rem; }
.count {
  display: block; padding: .75rem 1rem; border-radius: 8px; text-decoration: none;
  background: var(--card); border: 1px solid var(--line); color: var(--fg);
}
.count .number { display: block; font-size: 2rem; font-weight: 700; line-height: 1.1; }
.count.state-answering .number { color: var(--ok); }
.count.state-beyond_target .number { color: var(--warn); }
.count.state-not_responding .number { color: var(--bad); }
.count.state-not_watched .number, .count.state-unknown .number { color: var(--off); }
.cycle { color: var(--muted); }
.state {
  display: inline-block; padding: 0 .5rem; border-radius: 999px; font-size: .875rem;
  white-space: nowrap; border: 1px solid transparent;
}
.state-answering { background: var(--ok-bg); color: var(--ok); }
.state-beyond_target { background: var(--warn-bg); color: var(--warn); }
.state-not_responding { background: var(--bad-bg); color: var(--bad); }
.state-not_watched, .state-unknown { background: var(--off-bg); color: var(--off); }
.count.state-answering, .count.state-beyond_target, .count.state-not_responding,
.count.state-not_watched, .count.state-unknown { background: var(--card); }
table { width: 100%; border-collapse: collapse; background: var(--card); border: 1px solid var(--line); }
th, td { text-align: left; padding: .45rem .6rem; border-bottom: 1px solid var(--line); vertical-align: top; }
thead th { font-size: .875rem; color: var(--muted); font-weight: 600; }
tbody th { font-weight: 600; overflow-wrap: anywhere; }
td.number { font-variant-numeric: tabular-nums; white-space: nowrap; }
.beyond { display: block; color: var(--warn); }
td .beyond { display: inline; }
.servers .beyond { display: block; }
.beyond-row th { color: var(--warn); }
ol.values { margin: 0; padding-left: 1.5rem; overflow-wrap: anywhere; }
.filters { display: flex; flex-wrap: wrap; gap: .5rem 1rem; align-items: end; margin-bottom: .75rem; }
.filters label { display: flex; flex-direction: column; font-size: .875rem; color: var(--muted); }
input, select, button {
  font: inherit; color: var(--fg); background: var(--card); border: 1px solid var(--line);
  border-radius: 6px; padding: .3rem .5rem; min-height: 2.25rem;
}
button { background: var(--link); color: var(--card); border-color: var(--link); cursor: pointer; }
.pages { display: flex; flex-wrap: wrap; gap: 1rem; margin: .75rem 0; align-items: center; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .25rem 1rem; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; }
.calm { color: var(--ok); }
svg.spark { display: block; }
svg.spark polyline { fill: none; stroke: var(--link); stroke-width: 1.5; }
svg.spark circle { fill: var(--link); }
.spans { display: flex; flex-wrap: wrap; gap: .25rem 1rem; margin-bottom: .5rem; }
.spans .current { font-weight: 700; }
figure.plot { margin: 0 0 1rem; background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: .5rem; }
figure.plot figcaption { color: var(--muted); font-size: .875rem; }
svg.plot { display: block; width: 100%; height: auto; }
svg.plot .grid { stroke: var(--line); stroke-width: 1; }
svg.plot .axis { stroke: var(--muted); stroke-width: 1; }
svg.plot text { fill: var(--muted); font-size: 11px; }
svg.plot .point.up { fill: var(--link); }
svg.plot .point.down { fill: var(--bad); }
svg.plot .mean { fill: none; stroke: var(--link); stroke-width: 1.5; }
svg.plot .band { fill: var(--link); fill-opacity: .15; stroke: none; }
svg.plot .miss { fill: var(--bad); }
table.availability, table.changes { max-width: 32rem; }
@media (max-width: 40rem) {
  main { padding: .75rem; }
  table, thead, tbody, tr, th, td { display: block; }
  table { border: 0; background: none; }
  thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
  tr { background: var(--card); border: 1px solid var(--line); border-radius: 8px; margin-bottom: .6rem; padding: .4rem .6rem; }
  th, td { border: 0; padding: .15rem 0; }
  td::before, tbody th::before {
    content: attr(data-label); display: inline-block; min-width: 7.5rem;
    color: var(--muted); font-weight: 400; font-size: .875rem;
  }
  tbody th::before { display: none; }
  td:empty { display: none; }
  dl.facts { grid-template-columns: 1fr; }
  dl.facts dd { margin-bottom: .4rem; }
}
)css";

// Polls the summary once an interval and reloads the page when it changed since the page
// was made, unless a field of the page is being edited.
constexpr std::string_view kRefresh = R"js("use strict";
(function () {
  var body = document.body;
  var shown = body.getAttribute("data-summary-etag");
  var seconds = parseInt(body.getAttribute("data-refresh-seconds"), 10);
  if (!shown || !(seconds > 0) || !window.fetch) return;
  function poll() {
    fetch("/api/v1/summary", { cache: "no-cache", credentials: "same-origin" })
      .then(function (response) {
        var tag = response.headers.get("ETag");
        var editing = document.activeElement && /^(INPUT|SELECT)$/.test(document.activeElement.tagName);
        if (response.ok && tag && tag !== shown && !editing) window.location.reload();
      })
      .catch(function () {})
      .then(function () { window.setTimeout(poll, seconds * 1000); });
  }
  window.setTimeout(poll, seconds * 1000);
})();
)js";

// An image loaded from its own address does not see the page's custom properties, so the green is
// written out here; it equals the light value of --ok and must be changed by hand along with it.
// The xmlns attribute is required, because the SVG is served as a document of its own, and the
// viewBox without a width or height lets it scale to whatever size is asked for.
constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="7" fill="#1f7a3a"/><path d="M4 8.5l2.5 2.5L12 5.5" stroke="#fff" stroke-width="2" fill="none"/></svg>
)svg";

// A new asset needs an entry here to be found. The bodies are views of string literals, which live
// as long as the program, so nothing is copied or freed. The two text types name UTF-8 as their
// charset, while the SVG, being XML, is UTF-8 by default.
constexpr Asset kAssets[] = {
    {"/assets/style.css", "text/css; charset=utf-8", kStyle},
    {"/assets/refresh.js", "text/javascript; charset=utf-8", kRefresh},
    {"/assets/icon.svg", "image/svg+xml", kIcon},
};

}  // namespace

// Paths are compared byte for byte, so "/assets/Style.css" or a path with its query still attached
// finds nothing; the caller must pass the bare path. The pointer leads into the constant table: it
// stays valid for the whole run and must not be deleted.
const Asset* find_asset(std::string_view path) {
  // The loop must go by reference: with a copy, the returned address would be that of a local
  // variable that is gone after the return.
  for (const auto& asset : kAssets)
    if (asset.path == path) return &asset;
  // Null is the ordinary answer for an unknown path, so callers must test it before reading the
  // body.
  return nullptr;
}

}  // namespace web
