#!/usr/bin/env python3
"""Whole cycles of the real monitor over a generated farm of many servers, run by
`scripts/bench million [SERVERS]`.

  bench/scale_run.py BUILD_DIR [SERVERS]       (SERVERS: 1,000,000 by default)

Makes a data directory with
- a notes-sim farm of SERVERS servers "srv0000000"...: one generated group of answering
  servers with two statistics, and the down and silent ones listed by name ahead of it,
  spread evenly through the view's order as bench/farm.h spreads its silent servers;
- a monitoring database of SERVERS server documents, each with two statistics and their
  targets (the second beyond its target for a share), made by `sentrel-admin init` and
  `import` of JSON lines, timed with its peak resident size by /usr/bin/time -v;
- a notes.conf with parallel_checks, metrics_file when metrics are on, and one `*` line.
Then for each setting of metrics (on, then off) it runs the real `sentrel servers.db 1`
pinned by taskset to 4 CPUs of this process's mask (notes-sim on up to 4 others when at least
2 are left, else beside it), its standard input a pipe that stays empty, until CYCLES whole
cycles have ended; then a key byte on that pipe, and SIGTERM (the monitor takes a key only
in its pause), stop it. Each cycle is timed from its console banner ("Checking servers at")
to its last console line; the banner-to-banner period (the cycle, the metrics file's write
and the pause of 0.99 s) and the metrics file's own figure are kept too. The monitor's
resident size is sampled twice a second.

Prints a report and keeps it in BUILD_DIR/million-SERVERS.txt. The data directory is
removed at the end unless BENCH_DATA names one to keep (made once, reused while its
settings match).

Settings (environment): BENCH_CYCLES (10), BENCH_SLOTS (parallel_checks, 4096),
BENCH_METRICS ("on off"), BENCH_DOWN_PER_MILLE (10), BENCH_SILENT_PER_MILLE (1),
BENCH_ALERT_PER_MILLE (100: servers whose second statistic is beyond its target),
BENCH_RUN_LIMIT_S (1800; 0: none; a run still going after that many seconds is stopped and
its unfinished cycle reported as longer than the time it had run: it is a benchmark, bounded),
BENCH_DATA, BENCH_MONITOR_CPUS and BENCH_SIM_CPUS (CPU lists such as 8-11 and 12-14: the
monitor's and notes-sim's, instead of the last 4 of this process's mask and the 4 before them;
this script then runs on the rest of its mask). Run it niced and pinned where the machine is
shared, such as
`nice -n 10 taskset -c 11-14 scripts/bench million` (notes-sim then shares the monitor's 4
CPUs).
"""
import fcntl
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BANNER = b"Checking servers at"


def setting(name, default):
    return int(os.environ.get(name, default))


def spread(i, per_mille):
    """Whether server i is one of per_mille in 1,000, spread evenly (as bench/farm.h)."""
    return per_mille > 0 and (i * per_mille) // 1000 != ((i + 1) * per_mille) // 1000


def fail(message):
    print("scale_run: " + message, file=sys.stderr)
    sys.exit(1)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def proc_status(pid):
    """VmRSS and VmHWM of a process in KiB (None when it has gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])
    except (OSError, KeyError):
        return None


def cpu_seconds(pid, thread=None):
    """User and system CPU time of a process so far, its threads included (or of one of its
    threads: the main thread's id is the process's)."""
    try:
        path = f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat"
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


def run_queue_seconds(pid):
    """(seconds on a CPU, seconds runnable but waiting for one) of all the process's threads so
    far, from the scheduler's /proc/PID/task/*/schedstat; None when it has gone. The wait is
    what other work on the same CPUs takes from it."""
    on = waited = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                fields = f.read().split()
            on += int(fields[0])
            waited += int(fields[1])
    except (OSError, IndexError, ValueError):
        return None
    return on / 1e9, waited / 1e9


def mib(kib):
    return f"{kib / 1024:,.0f} MiB"


def triple(values, digits=2):
    """'min / median / max' of the values."""
    if not values:
        return "none"
    f = f"{{:,.{digits}f}}"
    return " / ".join(f.format(v) for v in (min(values), statistics.median(values), max(values)))


def cpu_setting(name):
    """The CPUs a setting names ("8-11", "12,13,14"), or None when it is not set."""
    text = os.environ.get(name, "").strip()
    if not text:
        return None
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        try:
            cpus.update(range(int(first), int(last or first) + 1))
        except ValueError:
            fail(f"{name}: '{text}' is not a CPU list such as 8-11 or 12,13,14")
    return sorted(cpus)


def cpus_for_run():
    """(monitor CPUs, notes-sim CPUs, what is left) from BENCH_MONITOR_CPUS and BENCH_SIM_CPUS,
    or else from this process's affinity mask."""
    monitor, sim = cpu_setting("BENCH_MONITOR_CPUS"), cpu_setting("BENCH_SIM_CPUS")
    if monitor or sim:
        if not (monitor and sim):
            fail("BENCH_MONITOR_CPUS and BENCH_SIM_CPUS go together")
        rest = [c for c in sorted(os.sched_getaffinity(0)) if c not in monitor and c not in sim]
        return monitor, sim, rest
    mask = sorted(os.sched_getaffinity(0))
    if len(mask) < 4:
        print(f"scale_run: only {len(mask)} CPUs in the mask; the monitor gets all of them",
              file=sys.stderr)
        return mask, mask, []
    monitor, rest = mask[-4:], mask[:-4]
    if len(rest) < 2:
        return monitor, monitor, rest
    return monitor, rest[-4:], rest[:-4]


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def make_data(data, servers, down, silent, alert):
    """The farm, the JSON lines of the documents, and the database; returns the import's
    (wall seconds, peak resident KiB, the /usr/bin/time lines)."""
    digits = len(str(max(servers - 1, 0)))
    names = [f"srv{i:0{digits}d}" for i in range(servers)]
    listed = []
    for i, name in enumerate(names):
        # Shifted by half a period each, so that neither lands on the last server.
        if spread((i + 500 // max(silent, 1)) % servers, silent):
            listed.append(f'"{name}": {{"state": "silent"}}')
        elif spread((i + 250 // max(down, 1)) % servers, down):
            listed.append(f'"{name}": {{"state": "down"}}')
    with open(os.path.join(data, "farm.json"), "w") as farm:
        farm.write('{"servers": {' + ", ".join(listed) + '},\n "generated": [{"prefix": "srv", '
                   f'"count": {servers}, "digits": {digits}, '
                   '"server": {"stats": {"Stat1": "42", "Stat2": "42"}}}]}\n')
    # Stat1 > 100 holds for every server (42); Stat2 < 10 holds, Stat2 < 100 does not.
    with open(os.path.join(data, "servers.jsonl"), "w") as lines:
        for i, name in enumerate(names):
            target = "100" if spread(i, alert) else "10"
            lines.write('{"items": {"server": {"kind": "text", "values": ["' + name + '"]}, '
                        '"status": {"kind": "text", "values": ["1"]}, '
                        '"stat_name": {"kind": "text", "values": ["Stat1", "Stat2"]}, '
                        '"stat_value": {"kind": "text", "values": ["100", "' + target + '"]}, '
                        '"stat_compare": {"kind": "text", "values": [">", "<"]}}}\n')
    return len(listed)


def import_documents(build, data):
    env = dict(os.environ, NOTES_DATA=data)
    subprocess.run([os.path.join(build, "sentrel-admin"), "init", "servers.db"], env=env,
                   cwd=data, check=True, stdout=subprocess.DEVNULL)
    timed = subprocess.run(["/usr/bin/time", "-v", os.path.join(build, "sentrel-admin"),
                            "import", "servers.db", "servers.jsonl"], env=env, cwd=data,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if timed.returncode != 0:
        fail("import failed:\n" + timed.stderr)
    wall = peak = None
    for line in timed.stderr.splitlines():
        line = line.strip()
        if line.startswith("Elapsed (wall clock) time"):
            clock = line.rsplit(" ", 1)[1].split(":")
            wall = sum(float(part) * 60 ** k for k, part in enumerate(reversed(clock)))
        elif line.startswith("Maximum resident set size (kbytes):"):
            peak = int(line.rsplit(" ", 1)[1])
    return wall, peak


def start_sim(build, data, cpus):
    out = open(os.path.join(data, "sim.out"), "wb")
    sim = subprocess.Popen(["taskset", "-c", cpu_list(cpus), os.path.join(build, "notes-sim"),
                            "--farm", "farm.json"], cwd=data, stdin=subprocess.DEVNULL,
                           stdout=out, stderr=open(os.path.join(data, "sim.err"), "wb"))
    for _ in range(600):
        with open(os.path.join(data, "sim.out"), "rb") as f:
            first = f.readline()
        if first.startswith(b"listening on ") and first.endswith(b"\n"):
            return sim, first.split()[-1].decode()
        if sim.poll() is not None:
            break
        time.sleep(0.05)
    sim.kill()
    fail("notes-sim did not start: " + open(os.path.join(data, "sim.err")).read())


def metrics_duration(path):
    """sentrel_cycle_duration_seconds from the metrics file (its first or last lines)."""
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
            f.seek(0, os.SEEK_END)
            f.seek(max(f.tell() - (1 << 16), 0))
            tail = f.read()
    except OSError:
        return None
    for line in (head + b"\n" + tail).splitlines():
        if line.startswith(b"sentrel_cycle_duration_seconds "):
            return float(line.split()[1])
    return None


class Console:
    """Reads the monitor's standard output: the time of each banner and of the last line
    before each banner, and counts of the lines that matter.

    It takes what the pipe holds every READ_PAUSE_S, a chunk at a time, instead of a line at
    a time: a reader asleep in read() is woken by every line the monitor writes, and at a
    million servers (3 million lines a cycle) those wake-ups cost the monitor's main thread
    about an eighth of its time (perf: the pipe's write and its wake-up). A line's time is
    that of the chunk it came in, within READ_PAUSE_S."""

    READ_PAUSE_S = 0.02
    PIPE_BYTES = 1 << 20  # room for READ_PAUSE_S of lines and far more

    def __init__(self, stream):
        self.stream = stream
        try:
            fcntl.fcntl(stream.fileno(), fcntl.F_SETPIPE_SZ, self.PIPE_BYTES)
        except OSError:
            pass  # the default size only makes the monitor wait for the reader sooner
        self.banners = []     # monotonic time of each banner
        self.last_line = []   # monotonic time of the last line before banner k + 1
        self.lines = []       # lines of each cycle
        self.not_responding = []
        self.alerts = []
        self.servers_now = 0  # server lines of the cycle going on
        self.ended = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        last = None
        lines = down = alerts = 0
        fd = self.stream.fileno()
        partial = b""
        while True:
            chunk = os.read(fd, self.PIPE_BYTES)
            if not chunk:
                break
            now = time.monotonic()
            *whole, partial = (partial + chunk).split(b"\n")
            for line in whole:
                if line.startswith(BANNER):
                    with self.lock:
                        if self.banners:
                            self.last_line.append(last)
                            self.lines.append(lines)
                            self.not_responding.append(down)
                            self.alerts.append(alerts)
                        self.banners.append(now)
                    lines = down = alerts = 0
                    self.servers_now = 0
                elif line[:1] not in (b" ", b""):
                    self.servers_now += 1
                if b"**" in line:
                    if b"not responding" in line:
                        down += 1
                    elif b"STATISTIC ALERT" in line:
                        alerts += 1
                lines += 1
                if line.strip():  # a blank line goes before each banner
                    last = now
            if len(chunk) < self.PIPE_BYTES // 2:
                time.sleep(self.READ_PAUSE_S)
        self.ended = True

    def cycles_done(self):
        with self.lock:
            return len(self.last_line)


def run_monitor(build, data, address, slots, metrics, cycles, limit_s, monitor_cpus, sim):
    """One run of the real sentrel until `cycles` cycles have ended; returns its figures."""
    conf = f"parallel_checks = {slots}\n"
    if metrics:
        conf += "metrics_file = cycle.prom\n"
    conf += f"[connections]\n* = {address}\n"
    with open(os.path.join(data, "notes.conf"), "w") as f:
        f.write(conf)
    prom = os.path.join(data, "cycle.prom")
    if os.path.exists(prom):
        os.remove(prom)
    keys = os.path.join(data, "keys")
    if not os.path.exists(keys):
        os.mkfifo(keys)
    # Held open for writing, so that the monitor's standard input never reaches its end.
    key_writer = os.open(keys, os.O_RDWR)
    key_reader = os.open(keys, os.O_RDONLY)
    sim_cpu_start = cpu_seconds(sim.pid)
    started = time.monotonic()
    monitor = subprocess.Popen(
        ["taskset", "-c", cpu_list(monitor_cpus), os.path.join(build, "sentrel"), "servers.db",
         "1"], cwd=data, env=dict(os.environ, NOTES_DATA=data), stdin=key_reader,
        stdout=subprocess.PIPE, stderr=open(os.path.join(data, "sentrel.err"), "wb"))
    os.close(key_reader)
    console = Console(monitor.stdout)
    samples = []          # (monotonic time, VmRSS KiB)
    hwm = 0
    metric_figures = []
    cpu_at_banner = []    # monitor's CPU seconds at each banner
    main_at_banner = []   # its main thread's
    sim_at_banner = []    # notes-sim's CPU seconds and VmRSS at each banner
    queue_at_banner = []  # the monitor's and notes-sim's run_queue_seconds at each banner
    seen_banners = 0
    unfinished = None
    while True:
        status = proc_status(monitor.pid)
        if status:
            samples.append((time.monotonic(), status[0]))
            hwm = max(hwm, status[1])
        with console.lock:
            banners = len(console.banners)
        while seen_banners < banners:
            seen_banners += 1
            cpu_at_banner.append(cpu_seconds(monitor.pid))
            main_at_banner.append(cpu_seconds(monitor.pid, monitor.pid))
            sim_at_banner.append((cpu_seconds(sim.pid), (proc_status(sim.pid) or (0, 0))[0]))
            queue_at_banner.append((run_queue_seconds(monitor.pid), run_queue_seconds(sim.pid)))
            if metrics and seen_banners > 1:
                metric_figures.append(metrics_duration(prom))
        if console.cycles_done() >= cycles:
            break
        if monitor.poll() is not None or console.ended:
            fail("sentrel ended early: " + open(os.path.join(data, "sentrel.err")).read())
        if limit_s and time.monotonic() - started > limit_s:
            with console.lock:
                if console.banners:
                    unfinished = (time.monotonic() - console.banners[-1], console.servers_now)
            break
        time.sleep(0.5)
    # The last cycle ends at the next one's banner: the monitor is checking again by then,
    # and takes a key only in its pause, so SIGTERM follows unless the key stopped it.
    os.write(key_writer, b"q")
    try:
        monitor.wait(timeout=2)
    except subprocess.TimeoutExpired:
        monitor.send_signal(signal.SIGTERM)
        try:
            monitor.wait(timeout=120)
        except subprocess.TimeoutExpired:
            monitor.kill()
            monitor.wait()
    console.thread.join(timeout=10)
    os.close(key_writer)
    n = console.cycles_done()
    times = [console.last_line[k] - console.banners[k] for k in range(n)]
    periods = [console.banners[k + 1] - console.banners[k] for k in range(n)]
    rss_at_banner = []
    for t in console.banners[1:n + 1]:
        before = [rss for when, rss in samples if when <= t]
        rss_at_banner.append(before[-1] if before else None)
    monitor_cpu = [cpu_at_banner[k + 1] - cpu_at_banner[k] for k in range(min(n, len(cpu_at_banner) - 1))]
    main_cpu = [main_at_banner[k + 1] - main_at_banner[k]
                for k in range(min(n, len(main_at_banner) - 1))]
    sim_cpu = [sim_at_banner[k + 1][0] - sim_at_banner[k][0] for k in range(min(n, len(sim_at_banner) - 1))]
    waits = {"monitor": [], "sim": []}
    for k in range(min(n, len(queue_at_banner) - 1)):
        for which, side in (("monitor", 0), ("sim", 1)):
            a, b = queue_at_banner[k][side], queue_at_banner[k + 1][side]
            if a and b:
                waits[which].append(b[1] - a[1])
    return {
        "metrics": metrics, "times": times, "periods": periods, "unfinished": unfinished,
        "metric_figures": [m for m in metric_figures[:n] if m is not None],
        "rss_peak": hwm, "rss_last": samples[-1][1] if samples else 0,
        "rss_at_banner": rss_at_banner, "monitor_cpu": monitor_cpu, "main_cpu": main_cpu,
        "sim_cpu": sim_cpu, "monitor_wait": waits["monitor"], "sim_wait": waits["sim"],
        "sim_rss": max((rss for _, rss in sim_at_banner), default=0),
        "sim_cpu_run": (cpu_seconds(sim.pid) or 0) - (sim_cpu_start or 0),
        "lines": console.lines[:n], "not_responding": console.not_responding[:n],
        "alerts": console.alerts[:n], "exit": monitor.returncode,
        "load": load_average(),
    }


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: bench/scale_run.py BUILD_DIR [SERVERS]")
    build = os.path.abspath(sys.argv[1])
    servers = int(sys.argv[2]) if len(sys.argv) == 3 else 1_000_000
    cycles = setting("BENCH_CYCLES", 10)
    slots = setting("BENCH_SLOTS", 4096)
    down = setting("BENCH_DOWN_PER_MILLE", 10)
    silent = setting("BENCH_SILENT_PER_MILLE", 1)
    alert = setting("BENCH_ALERT_PER_MILLE", 100)
    limit_s = setting("BENCH_RUN_LIMIT_S", 1800)
    modes = os.environ.get("BENCH_METRICS", "on off").split()
    if servers < 1 or cycles < 1 or any(m not in ("on", "off") for m in modes):
        fail("SERVERS and BENCH_CYCLES must be at least 1, BENCH_METRICS words on or off")
    for tool in ("sentrel", "sentrel-admin", "notes-sim"):
        if not os.access(os.path.join(build, tool), os.X_OK):
            fail(f"{build}/{tool} is not built")

    monitor_cpus, sim_cpus, rest = cpus_for_run()
    if rest:
        os.sched_setaffinity(0, rest)  # this reader stays off the CPUs it measures
    kept = os.environ.get("BENCH_DATA")
    data = os.path.abspath(kept) if kept else tempfile.mkdtemp(prefix=f"million-{servers}.",
                                                               dir=build)
    os.makedirs(data, exist_ok=True)
    report_lines = []

    def say(text=""):
        print(text, flush=True)
        report_lines.append(text)

    sim = None
    try:
        say(f"scale run: {servers:,} servers, {cycles} cycles, parallel_checks {slots}; "
            f"{down}‰ down, {silent}‰ silent, {alert}‰ with a statistic beyond its target")
        say(f"kernel {os.uname().release}, {os.cpu_count()} processors, load average "
            f"{load_average()}; sentrel on CPUs {cpu_list(monitor_cpus)}, notes-sim on "
            f"{cpu_list(sim_cpus)}")
        stamp = os.path.join(data, "made")
        made = f"{servers} {down} {silent} {alert}\n"
        if kept and os.path.exists(stamp) and open(stamp).read() == made:
            say(f"data directory {data} reused (import not timed)")
        else:
            started = time.monotonic()
            listed = make_data(data, servers, down, silent, alert)
            say(f"farm and JSON lines written in {time.monotonic() - started:.1f} s "
                f"({listed:,} servers listed as down or silent)")
            wall, peak = import_documents(build, data)
            say(f"import of {servers:,} documents: {wall:.1f} s, peak resident {mib(peak)} "
                f"(/usr/bin/time -v sentrel-admin import)")
            with open(stamp, "w") as f:
                f.write(made)
        sim, address = start_sim(build, data, sim_cpus)
        results = []
        for mode in modes:
            say()
            r = run_monitor(build, data, address, slots, mode == "on", cycles, limit_s,
                            monitor_cpus, sim)
            results.append(r)
            say(f"metrics {mode}: {len(r['times'])} cycles, load average at the end {r['load']}")
            if r["unfinished"] is not None:
                took, reached = r["unfinished"]
                say(f"  stopped by BENCH_RUN_LIMIT_S: cycle {len(r['times']) + 1} still running "
                    f"after {took:.1f} s, {reached:,} servers checked in it")
            say(f"  cycle s (banner to last line), min / median / max: {triple(r['times'])}")
            say(f"  banner to banner s (cycle + pause): {triple(r['periods'])}")
            if r["metric_figures"]:
                say(f"  sentrel_cycle_duration_seconds: {triple(r['metric_figures'])}")
            say("  each cycle s: " + " ".join(f"{t:.2f}" for t in r["times"]))
            say(f"  resident: peak {mib(r['rss_peak'])}, last {mib(r['rss_last'])}; at the end "
                "of each cycle (MiB): " +
                " ".join(f"{x / 1024:.0f}" if x else "?" for x in r["rss_at_banner"]))
            if r["monitor_cpu"]:
                say(f"  sentrel CPU s per cycle (all threads): {triple(r['monitor_cpu'], 1)}; "
                    f"notes-sim CPU s per cycle: {triple(r['sim_cpu'], 1)}; notes-sim "
                    f"resident {mib(r['sim_rss'])}")
            if r["monitor_wait"]:
                say(f"  runnable but waiting for a CPU, s per cycle (all threads): sentrel "
                    f"{triple(r['monitor_wait'], 1)}; notes-sim {triple(r['sim_wait'], 1)}")
            if r["main_cpu"] and r["periods"]:
                busy = [c / p for c, p in zip(r["main_cpu"], r["periods"]) if p > 0]
                say(f"  main thread CPU s per cycle: {triple(r['main_cpu'], 1)}, busy "
                    f"{statistics.median(busy) * 100:.0f}% of banner to banner (median)")
            if r["times"]:
                rss = [x for x in r["rss_at_banner"] if x]
                say(f"  goal at most 60 s a cycle: {'met' if max(r['times']) <= 60 else 'not met'}"
                    f" (max {max(r['times']):.1f} s); at most 1 GiB resident: "
                    f"{'met' if r['rss_peak'] <= 1024 * 1024 else 'not met'} (peak "
                    f"{mib(r['rss_peak'])})" + (f"; from cycle 2 to {len(rss)}: "
                    f"{(rss[-1] - rss[1]) / 1024:+.0f} MiB" if len(rss) > 2 else ""))
            if r["lines"]:
                say(f"  console per cycle: {r['lines'][0]:,} lines, {r['not_responding'][0]:,} "
                    f"not responding, {r['alerts'][0]:,} statistic alerts (first cycle)")
            if r["exit"] != 0:
                say(f"  sentrel exit status {r['exit']}")
        by_mode = {("on" if r["metrics"] else "off"): r for r in results}
        if "on" in by_mode and "off" in by_mode and by_mode["off"]["times"]:
            on, off = by_mode["on"]["times"], by_mode["off"]["times"]
            if on:
                say()
                say(f"metrics on / off, median cycle: {statistics.median(on):.2f} / "
                    f"{statistics.median(off):.2f} s = "
                    f"{statistics.median(on) / statistics.median(off):.2f}x (goal: at most 1.05x)")
                on_p, off_p = by_mode["on"]["periods"], by_mode["off"]["periods"]
                say(f"metrics on / off, median banner to banner (the metrics file's write "
                    f"included): {statistics.median(on_p):.2f} / {statistics.median(off_p):.2f} s = "
                    f"{statistics.median(on_p) / statistics.median(off_p):.2f}x")
        say(f"load average at the end {load_average()}")
    finally:
        if sim is not None:
            sim.send_signal(signal.SIGTERM)
            try:
                sim.wait(timeout=30)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
        if not kept:
            shutil.rmtree(data, ignore_errors=True)
    with open(os.path.join(build, f"million-{servers}.txt"), "w") as f:
        f.write("\n".join(report_lines) + "\n")


if __name__ == "__main__":
    main()
