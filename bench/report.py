#!/usr/bin/env python3
"""Tables (and a plot) from the JSON reports of the benchmarks, for scripts/bench.

  report.py targets DIR       each target of docs/performance.md: figure, met or not
  report.py scale JSON SVG [PARALLEL_JSON]
                              cycle cost for 100 to 10,000 servers: a markdown table, and
                              a plot written to SVG (by hand: no plotting library needed);
                              with PARALLEL_JSON, the cycle with parallel_checks 256 beside it
  report.py main JSON SVG     the main thread of a cycle at parallel_checks 4096 for 1,000 to
                              100,000 servers beside the database-only floor: a markdown table
                              and a plot written to SVG
"""
import json
import math
import os
import statistics
import sys


def runs(path):
    """The iterations (not the aggregates) of a report, by run name."""
    if not os.path.exists(path):
        return {}
    by_name = {}
    for run in json.load(open(path))["benchmarks"]:
        if run.get("run_type", "iteration") != "iteration" or run.get("error_occurred"):
            continue
        by_name.setdefault(run["run_name"], []).append(run)
    return by_name


def spread(values, digits=0):
    """'x' for one value, 'median (min–max)' for several."""
    fmt = f"{{:,.{digits}f}}"
    if len(values) == 1:
        return fmt.format(values[0])
    return (fmt.format(statistics.median(values)) + " (" + fmt.format(min(values)) + "–" +
            fmt.format(max(values)) + ")")


def to_us(run):
    scale = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[run["time_unit"]]
    return run["real_time"] * scale


def find(by_name, prefix):
    return [run for name, group in by_name.items() if name.startswith(prefix) for run in group]


def targets(directory):
    report = lambda name: runs(os.path.join(directory, name + ".json"))
    rows = []

    def row(what, runs_, value, limit, better, digits=0, unit=""):
        if not runs_:
            rows.append((what, "not run", "—"))
            return
        values = [value(run) for run in runs_]
        figure = spread(values, digits) + unit
        if limit is None:
            rows.append((what, figure, "(figure only)"))
            return
        worst = max(values) if better == "lower" else min(values)
        typical = statistics.median(values)
        ok = lambda v: v <= limit if better == "lower" else v >= limit
        verdict = "met" if ok(worst) else ("met in the median" if ok(typical) else "NOT met")
        rows.append((what, figure, verdict))

    document = report("document_bench")
    row("document check, µs (≤ 50)", find(document, "BM_DocumentCheck"), to_us, 50, "lower", 1)
    row("view refresh of 10,000 documents, ms", find(document, "BM_RefreshView"),
        lambda r: to_us(r) / 1e3, None, None, 2)
    sim = report("notes_sim_bench")
    row("probe round trip, µs", find(sim, "BM_ProbeRoundTrip"), to_us, None, None)
    row("console round trip, µs", find(sim, "BM_ConsoleRoundTrip"), to_us, None, None)
    for threads in (1, 4, 8):
        row(f"notes-sim console requests/s, {threads} client(s)" +
            (" (≥ 20,000)" if threads == 8 else ""),
            find(sim, f"BM_ConsoleThroughput/min_time:2.000/real_time/threads:{threads}"),
            lambda r: r["items_per_second"], 20000 if threads == 8 else None, "higher")
    stats = report("statistics_bench")
    found = find(stats, "BM_StatisticsAgainstBareConsole")
    row("20 statistics: bare console, ms", found, lambda r: r["bare_ms"], None, None, 2)
    row("20 statistics: check / bare (≤ 1.10)", found, lambda r: r["ratio"], 1.10, "lower", 2)
    cycle = report("cycle_bench")
    found = find(cycle, "BM_CycleAgainstBareProbes/10000/")
    row("cycle of 10,000: bare probes, ms", found, lambda r: r["bare_ms"], None, None)
    row("cycle of 10,000: cycle, ms", found, lambda r: r["cycle_ms"], None, None)
    row("cycle of 10,000: cycle / bare (≤ 1.5)", found, lambda r: r["ratio"], 1.5, "lower", 2)
    row("cycle of 10,000 without the network, ms", find(cycle, "BM_DatabaseWorkOnly"),
        lambda r: to_us(r) / 1e3, None, None)
    row("resident growth, 10 to 1,000 cycles, KiB (≤ 1,024)",
        find(cycle, "BM_ResidentSizeOverCycles"), lambda r: r["growth_kib"], 1024, "lower")
    parallel = report("parallel_bench")
    found = find(parallel, "BM_ParallelAllUp")
    row("10,000 up, 1 statistic: floor (one at a time, no database), ms", found,
        lambda r: r["floor_ms"], None, None)
    row("10,000 up: cycle at 256 / floor (≤ 0.33)", found, lambda r: r["ratio"], 0.333, "lower", 2)
    row("10,000 up: cycle at 1 / floor", found, lambda r: r["one_ratio"], None, None, 2)
    row("10,000 up: CPU µs per server at 256 (at 1)", found,
        lambda r: r["cpu_us_per_server"], None, None)
    row("10,000 up: resident KiB at 256", found, lambda r: r["rss_kib"], None, None)
    row("10,000, 5% silent, 1,024 slots: cycle, ms (≤ 4,000)",
        find(parallel, "BM_ParallelWithSilent/10000/50/1024"), lambda r: to_us(r) / 1e3, 4000,
        "lower")
    row("1,000, 10% silent, 256 slots: cycle, ms (≤ 2,500)",
        find(parallel, "BM_ParallelWithSilent/1000/100/256"), lambda r: to_us(r) / 1e3, 2500,
        "lower")
    imported = report("import_bench")
    row("sentrel-admin import of 10,000 servers, ms (≤ 2,000)",
        find(imported, "BM_ImportIntoEmptyDatabase"), lambda r: to_us(r) / 1e3, 2000, "lower")
    row("the same file again, updating all 10,000, ms (≤ 2,000)",
        find(imported, "BM_ImportUpdatingEveryDocument"), lambda r: to_us(r) / 1e3, 2000, "lower")
    row("one sentrel-admin add into 10,000, ms", find(imported, "BM_AddOneServer"),
        lambda r: to_us(r) / 1e3, None, None, 1)

    print("| target | figure | |")
    print("|---|---|---|")
    for what, figure, verdict in rows:
        print(f"| {what} | {figure} | {verdict} |")


def scale(path, svg_path, parallel_path=None):
    by_size = {}
    for name, group in runs(path).items():
        if name.startswith("BM_CycleAgainstBareProbes/"):
            by_size[int(name.split("/")[1])] = group
    if not by_size:
        sys.exit("report.py: no BM_CycleAgainstBareProbes runs in " + path)
    parallel = {}
    for name, group in (runs(parallel_path) if parallel_path else {}).items():
        if name.startswith("BM_ParallelCycleScale/"):
            parallel[int(name.split("/")[1])] = group
    sizes = sorted(by_size)
    med = lambda n, key: statistics.median(run[key] for run in by_size[n])
    at_256 = lambda n: spread([to_us(r) / 1e3 for r in parallel[n]], 1) if n in parallel else "—"
    print("| servers | cycle ms | cycle ms, 256 at once | bare ms | ratio | µs per server |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n in sizes:
        group = by_size[n]
        print(f"| {n:,} | {spread([r['cycle_ms'] for r in group], 1)} | {at_256(n)} | "
              f"{spread([r['bare_ms'] for r in group], 1)} | "
              f"{spread([r['ratio'] for r in group], 2)} | "
              f"{spread([r['us_per_server'] for r in group])} |")
    parallel_line = [statistics.median(to_us(r) / 1e3 for r in parallel[n]) if n in parallel
                     else None for n in sizes]
    cycle = [med(n, "cycle_ms") for n in sizes]
    lines = [(cycle, "#c0392b", "cycle, one at a time (ratio above each point)"),
             ([med(n, "bare_ms") for n in sizes], "#2471a3", "bare probes")]
    if parallel:
        lines.append((parallel_line, "#1e8449", "cycle, parallel_checks 256"))
    notes = [(n, v, f"×{med(n, 'ratio'):.2f}", "#c0392b") for n, v in zip(sizes, cycle)]
    write_lines_svg(svg_path, "One check cycle against its bare probes (notes-sim, loopback)",
                    sizes, lines, notes)
    print(f"\nplot: {svg_path}")


def main_thread(path, svg_path):
    cycles, floors = {}, {}
    for name, group in runs(path).items():
        for prefix, into in (("BM_MainThreadCycle/", cycles), ("BM_DatabaseFloor/", floors)):
            if name.startswith(prefix):
                into[int(name[len(prefix):].split("/")[0])] = group
    if not cycles:
        sys.exit("report.py: no BM_MainThreadCycle runs in " + path)
    sizes = sorted(cycles)
    med = lambda groups, n, key: (statistics.median(run[key] for run in groups[n])
                                  if n in groups else None)
    cell = lambda groups, n, key, digits=0: (spread([r[key] for r in groups[n]], digits)
                                             if n in groups else "—")
    print("| servers | cycle ms | main-thread CPU µs per server (user) | main thread busy | "
          "floor ms | floor CPU µs per server | cycle ÷ floor |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in sizes:
        ratio = (f"{med(cycles, n, 'cycle_ms') / med(floors, n, 'cycle_ms'):.2f}"
                 if n in floors else "—")
        print(f"| {n:,} | {cell(cycles, n, 'cycle_ms')} | "
              f"{cell(cycles, n, 'main_cpu_us_per_server')} "
              f"({cell(cycles, n, 'main_user_us_per_server')}) | "
              f"{cell(cycles, n, 'main_busy', 2)} | {cell(floors, n, 'cycle_ms')} | "
              f"{cell(floors, n, 'main_cpu_us_per_server')} | {ratio} |")
    write_lines_svg(svg_path, "A cycle at parallel_checks 4096 against its database work", sizes,
                    [([med(cycles, n, "cycle_ms") for n in sizes], "#c0392b",
                      "cycle, parallel_checks 4096"),
                     ([med(floors, n, "cycle_ms") for n in sizes], "#2471a3",
                      "database work alone (floor)")])
    print(f"\nplot: {svg_path}")


def write_lines_svg(path, title, sizes, lines, notes=()):
    """A log-log plot of ms per cycle against the number of servers, one line each, and each
    note's text (n, ms, text, colour) just above its point."""
    width, height, left, right, top, bottom = 640, 420, 70, 20, 40, 50
    x_lo, x_hi = math.log10(min(sizes)) - 0.1, math.log10(max(sizes)) + 0.1
    y_values = [v for values, _, _ in lines for v in values if v]
    y_lo = math.floor(math.log10(min(y_values)))
    y_hi = max(math.ceil(math.log10(max(y_values))), y_lo + 1)
    x = lambda n: left + (math.log10(n) - x_lo) / (x_hi - x_lo) * (width - left - right)
    y = lambda v: top + (y_hi - math.log10(v)) / (y_hi - y_lo) * (height - top - bottom)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="20" text-anchor="middle" font-size="14">{title}</text>']
    for decade in range(y_lo, y_hi + 1):
        v = 10 ** decade
        out.append(f'<line x1="{left}" x2="{width - right}" y1="{y(v):.1f}" y2="{y(v):.1f}" '
                   'stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y(v) + 4:.1f}" text-anchor="end">{v:g}</text>')
    for n in sizes:
        out.append(f'<line x1="{x(n):.1f}" x2="{x(n):.1f}" y1="{top}" '
                   f'y2="{height - bottom}" stroke="#eee"/>')
        out.append(f'<text x="{x(n):.1f}" y="{height - bottom + 16}" '
                   f'text-anchor="middle">{n:,}</text>')
    out.append(f'<text x="{width / 2}" y="{height - 10}" text-anchor="middle">servers</text>')
    out.append(f'<text x="16" y="{height / 2}" text-anchor="middle" '
               f'transform="rotate(-90 16 {height / 2})">ms per cycle</text>')
    for i, (values, colour, label) in enumerate(lines):
        pairs = [(n, v) for n, v in zip(sizes, values) if v]
        points = " ".join(f"{x(n):.1f},{y(v):.1f}" for n, v in pairs)
        out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" '
                   'stroke-width="2"/>')
        for n, v in pairs:
            out.append(f'<circle cx="{x(n):.1f}" cy="{y(v):.1f}" r="3" fill="{colour}"/>')
        out.append(f'<rect x="{left + 10}" y="{top + 10 + i * 18}" width="12" height="12" '
                   f'fill="{colour}"/>')
        out.append(f'<text x="{left + 28}" y="{top + 20 + i * 18}">{label}</text>')
    for n, v, text, colour in notes:
        out.append(f'<text x="{x(n):.1f}" y="{y(v) - 8:.1f}" text-anchor="middle" '
                   f'fill="{colour}">{text}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "targets":
        targets(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "main":
        main_thread(sys.argv[2], sys.argv[3])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "scale":
        scale(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None)
    else:
        sys.exit(__doc__)
