#!/usr/bin/python3
"""The status page's first paint in headless Chromium, at 10,000 servers.

A farm of SERVERS generated servers (some down, some silent, some with a statistic beyond its
target) is imported, checked by a few cycles of the real sentrel (so the overview's rows have
their history), then served by the real sentrel-web; headless Chromium loads the overview
LOADS times, each a fresh navigation with the cache off, and the browser's own timings are
reported: the server's first byte, the first contentful paint and the load's end.

    bench/first_paint.py BUILD [SERVERS] [LOADS]

Goal: a first paint within 1 s at 10,000 servers. Needs chromium, chromium-driver and
python3-selenium (scripts/setup installs them).
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale_run  # noqa: E402  the farm and its documents, as the scale benchmark makes them

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402


def wait_for_line(path, prefix, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(path, "rb") as f:
            for line in f:
                if line.startswith(prefix.encode()) and line.endswith(b"\n"):
                    return line[len(prefix):].strip().decode()
        time.sleep(0.05)
    raise SystemExit("no line '%s...' in %s" % (prefix, path))


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-sync",
                 "--disable-background-networking", "--disable-component-update",
                 "--window-size=1280,900", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def triple(values):
    values = sorted(values)
    return "%.0f / %.0f / %.0f ms" % (values[0], statistics.median(values), values[-1])


def main():
    build = os.path.abspath(sys.argv[1])
    servers = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    loads = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    data = tempfile.mkdtemp(prefix="sentrel-first-paint-")
    profile = tempfile.mkdtemp(prefix="sentrel-first-paint-chromium-")
    env = dict(os.environ, NOTES_DATA=data)
    processes = []

    def start(argv, name):
        process = subprocess.Popen(argv, cwd=data, env=env, stdin=subprocess.DEVNULL,
                                   stdout=open(os.path.join(data, name + ".out"), "wb"),
                                   stderr=open(os.path.join(data, name + ".err"), "wb"),
                                   start_new_session=True)
        processes.append(process)
        return process

    try:
        scale_run.make_data(data, servers, down=10, silent=5, alert=20)
        scale_run.import_documents(build, data)
        start([os.path.join(build, "notes-sim"), "--listen", "127.0.0.1:0", "--farm",
               "farm.json"], "sim")
        address = wait_for_line(os.path.join(data, "sim.out"), "listening on ")
        with open(os.path.join(data, "notes.conf"), "w") as out:
            out.write("probe_timeout_ms = 500\nconsole_timeout_ms = 500\n"
                      "parallel_checks = 64\n[connections]\n* = %s\n" % address)
        # Three cycles of the real monitor, so that the rows have a history to draw.
        monitor = start([os.path.join(build, "sentrel"), "servers.db", "1"], "monitor")
        end = time.monotonic() + 600
        while time.monotonic() < end:
            with open(os.path.join(data, "monitor.out"), "rb") as f:
                if f.read().count(b"Checking servers at") >= 4:
                    break
            if monitor.poll() is not None:
                raise SystemExit("sentrel ended: " + open(os.path.join(data, "monitor.err")).read())
            time.sleep(0.2)
        monitor.send_signal(signal.SIGTERM)
        monitor.wait(60)
        start([os.path.join(build, "sentrel-web"), "servers.db", "--listen", "127.0.0.1:0"],
              "web")
        url = wait_for_line(os.path.join(data, "web.out"), "listening on ")
        chrome = browser(profile)
        try:
            chrome.execute_cdp_cmd("Network.enable", {})
            chrome.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
            chrome.get(url)  # the browser's own start, not counted
            first_byte, paint, loaded = [], [], []
            for _ in range(loads):
                chrome.get("about:blank")
                chrome.get(url)
                # The paint entries come once the browser has painted: waited for, buffered.
                timing = chrome.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "const n = performance.getEntriesByType('navigation')[0];"
                    "const rows = document.querySelectorAll('tbody tr').length;"
                    "new PerformanceObserver((list, observer) => {"
                    "  for (const e of list.getEntries()) if (e.name === 'first-contentful-paint')"
                    "    { observer.disconnect();"
                    "      done([n.responseStart, e.startTime, n.loadEventEnd, rows]); }"
                    "}).observe({type: 'paint', buffered: true});"
                    "setTimeout(() => done([n.responseStart, -1, n.loadEventEnd, rows]), 10000);")
                if timing[1] < 0:
                    raise SystemExit("the browser reported no first contentful paint")
                first_byte.append(timing[0])
                paint.append(timing[1])
                loaded.append(timing[2])
            rows = timing[3]
        finally:
            chrome.quit()
        cpus = os.cpu_count()
        print("first paint of the overview, %d servers (%d rows on its first page), %d loads, "
              "%d CPUs, load average %.1f:" % (servers, rows, loads, cpus, os.getloadavg()[0]))
        print("  first byte (min / median / max):           " + triple(first_byte))
        print("  first contentful paint (min / median / max): " + triple(paint))
        print("  load event end (min / median / max):       " + triple(loaded))
        print("  goal: first paint within 1000 ms: %s" % ("met" if max(paint) <= 1000 else
                                                         "not met"))
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
