#!/usr/bin/python3
"""sentrel-web in a real browser: Debian's Chromium, headless, driven by Selenium.

A notes-sim farm with servers that answer, that do not, with a statistic beyond its target,
and one not watched (plus hostile names) is checked by one cycle of the real sentrel; then the
page of the real sentrel-web is loaded and compared with the database.

    browser_test.py --build BUILD [--update-images DIR]

Screenshots go to BUILD/web-screenshots/; --update-images also copies them to DIR (the
ones the README shows live in docs/images/). Exit status 77 (skipped) when Chromium,
chromedriver or Selenium is missing.
"""
import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                            StaleElementReferenceException,
                                            WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

HOSTILE = [
    '<script>window.__pwned="script"</script>',
    '"><img src=x onerror="window.__pwned=\'img\'">',
    "' onmouseover='window.__pwned=1' x='",
]

ARGS = None


def wait_for(predicate, timeout=30.0, what="a condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Farm:
    """A data directory with a monitoring database, a notes-sim and sentrel-web."""

    def __init__(self, build):
        self.build = build
        self.data = tempfile.mkdtemp(prefix="sentrel-web-browser-")
        self.env = dict(os.environ, NOTES_DATA=self.data)
        self.processes = []

    def tool(self, name):
        return os.path.join(self.build, name)

    def admin(self, *arguments):
        return subprocess.run([self.tool("sentrel-admin"), *arguments], env=self.env,
                              check=True, capture_output=True, text=True).stdout

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def first_line(self, process, prefix):
        line = process.stdout.readline().decode()
        if not line.startswith(prefix):
            raise AssertionError("expected '%s...', got %r; %s" % (prefix, line, process.stderr.read()))
        return line[len(prefix):].strip()

    def set_up(self):
        farm = {"servers": {
            "mail1": {"state": "up", "stats": {"Server.Users": "120"}},
            "mail2": {"state": "up", "stats": {"Server.Users": "5"}},
            "hub": {"state": "down"},
            "relay": {"state": "up"},
        }}
        for name in HOSTILE:
            farm["servers"][name] = {"state": "up"}
        with open(os.path.join(self.data, "farm.json"), "w") as out:
            json.dump(farm, out)
        sim = self.start([self.tool("notes-sim"), "--listen", "127.0.0.1:0", "--farm",
                          os.path.join(self.data, "farm.json")])
        address = self.first_line(sim, "listening on ")
        with open(os.path.join(self.data, "notes.conf"), "w") as out:
            out.write("probe_timeout_ms = 1000\n[connections]\n* = %s\n" % address)
        self.admin("init", "monitor.db")
        quiet = ["agent_enabled=0", "cmd_enabled=0"]
        watched = ["stat_name=Server.Users", "stat_value=100", "stat_compare=>"]
        self.admin("add", "monitor.db", "server=mail1", "status=1", *watched, *quiet)
        self.admin("add", "monitor.db", "server=mail2", "status=1", *watched, *quiet)
        self.admin("add", "monitor.db", "server=hub", "status=1", *quiet)
        self.admin("add", "monitor.db", "server=relay", "status=0", *quiet)
        for name in HOSTILE:
            self.admin("add", "monitor.db", "server=" + name, "status=1", *quiet)
        # A few cycles of the real monitor, a second apart: every watched server checked and
        # its results in the history, then stopped.
        monitor = self.start([self.tool("sentrel"), "monitor.db", "1"])
        wait_for(lambda: all("server_check_dt" in d["items"] for d in self.documents()
                             if d["items"]["status"]["values"] != ["0"]),
                 what="the monitor's first cycle")
        wait_for(lambda: self.results_stored_since(0) >= 3 * 6, timeout=60,
                 what="three cycles in the history")
        monitor.send_signal(signal.SIGTERM)
        monitor.wait(30)
        web = self.start([self.tool("sentrel-web"), "monitor.db", "--listen", "127.0.0.1:0"])
        self.url = self.first_line(web, "listening on ")

    def results_stored_since(self, since_ms, note_id=None):
        """The results the history holds from since_ms on (of one server, or of all): those not
        rolled up yet, and the checks of the hours rolled up whose raw results are kept."""
        database = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "monitor.db"),
                                   uri=True)
        try:
            where = "" if note_id is None else " AND note_id = %d" % note_id
            recent = database.execute("SELECT count(*) FROM history_recent WHERE at_ms >= ?" +
                                      where, (since_ms,)).fetchone()[0]
            rolled = database.execute(
                "SELECT COALESCE(sum(checks), 0) FROM history_hourly h WHERE hour >= ? AND "
                "EXISTS (SELECT 1 FROM history_raw r WHERE r.note_id = h.note_id AND "
                "r.hour = h.hour)" + where, (since_ms // 3600000,)).fetchone()[0]
            return recent + rolled
        finally:
            database.close()

    def documents(self):
        return json.loads(self.admin("show", "monitor.db", "--json"))

    def tear_down(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.data, ignore_errors=True)


def new_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.farm = Farm(ARGS.build)
        cls.profile = tempfile.mkdtemp(prefix="sentrel-web-chromium-")
        try:
            cls.farm.set_up()
            cls.browser = new_browser(cls.profile)
        except BaseException:
            cls.farm.tear_down()
            shutil.rmtree(cls.profile, ignore_errors=True)
            raise
        cls.shots = os.path.join(ARGS.build, "web-screenshots")
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.farm.tear_down()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})
        self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.browser.get_log("browser")  # forget what came before

    def open(self, path="/"):
        self.browser.get(self.farm.url.rstrip("/") + path)
        wait_for(lambda: self.browser.execute_script("return document.readyState") == "complete",
                 what="the page to load")

    # Read in one script, so that a page reloading meanwhile gives all of one page or of the
    # next, never elements of one that the next has replaced.
    COUNTS_SCRIPT = """
        const counts = {};
        for (const tile of document.querySelectorAll(".counts .count")) {
          const state = [...tile.classList].find(c => c.startsWith("state-"));
          const number = tile.querySelector(".number");
          if (state && number) counts[state.slice("state-".length)] = number.textContent;
        }
        return counts;"""

    def counts_shown(self):
        shown = self.browser.execute_script(self.COUNTS_SCRIPT) or {}
        return {state: int(text.strip()) for state, text in shown.items()}

    def console_problems(self):
        return [entry for entry in self.browser.get_log("browser")
                if entry["level"] in ("SEVERE", "WARNING")]

    def test_counts_equal_the_database(self):
        words = {"1": "answering", "66": "beyond_target", "99": "not_responding",
                 "0": "not_watched"}
        expected = {word: 0 for word in words.values()}
        for document in self.farm.documents():
            expected[words[document["items"]["status"]["values"][0]]] += 1
        self.assertEqual(expected, {"answering": 1 + len(HOSTILE), "beyond_target": 1,
                                    "not_responding": 1, "not_watched": 1})
        self.open("/")
        self.assertEqual(self.counts_shown(), expected)
        # The problems come first: the server beyond its target and the one not responding.
        problems = self.browser.find_elements(
            By.CSS_SELECTOR, "section[aria-labelledby=problems] tbody th a")
        self.assertEqual(sorted(a.text for a in problems), ["hub", "mail1"])
        # Without scripts the page is whole all the same.
        self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        self.open("/?state=not_responding")
        rows = self.browser.find_elements(By.CSS_SELECTOR, "section[aria-labelledby=all] tbody tr")
        self.assertEqual([r.find_element(By.CSS_SELECTOR, "th").text for r in rows], ["hub"])
        self.assertEqual(self.counts_shown(), expected)
        self.assertEqual(self.console_problems(), [])

    def test_hostile_names_show_as_text_and_run_nothing(self):
        self.open("/?sort=name")
        links = [a.text for a in self.browser.find_elements(
            By.CSS_SELECTOR, "section[aria-labelledby=all] tbody th a")]
        for name in HOSTILE:
            self.assertIn(name, links)
        for name in HOSTILE:
            link = [a for a in self.browser.find_elements(
                By.CSS_SELECTOR, "section[aria-labelledby=all] tbody th a") if a.text == name][0]
            link.click()
            wait_for(lambda: self.browser.find_element(By.TAG_NAME, "h1").text == name,
                     what="the page of " + name)
            self.browser.back()
            wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".counts"),
                     what="the overview again")
        self.assertIsNone(self.browser.execute_script("return window.__pwned"))
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert.text
        self.assertEqual(self.console_problems(), [])

    def test_a_servers_plot_has_one_point_per_stored_result(self):
        with urllib.request.urlopen(self.farm.url.rstrip("/") + "/api/v1/servers/mail1") as answer:
            note_id = json.load(answer)["documents"][0]["note_id"]
        stored = self.farm.results_stored_since(0, note_id)
        self.assertGreaterEqual(stored, 3)
        self.open("/servers/mail1?span=1h")
        points = self.browser.find_elements(By.CSS_SELECTOR, "figure.plot svg circle.point")
        self.assertEqual(len(points), stored)
        # mail1 answers: every point is an answered check, above the time axis.
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "circle.point.down")), 0)
        self.assertTrue(self.browser.find_elements(By.CSS_SELECTOR, "svg.plot text.tick"))
        # hub answers nothing: its points sit on the axis, and its state change is listed.
        self.open("/servers/hub?span=24h")
        down = self.browser.find_elements(By.CSS_SELECTOR, "figure.plot svg circle.point.down")
        self.assertGreaterEqual(len(down), 3)
        changes = self.browser.find_elements(By.CSS_SELECTOR, "table.changes tbody tr")
        self.assertEqual(len(changes), 1)
        self.assertIn("not responding", changes[0].text)
        # The overview draws a sparkline for the servers that answered.
        self.open("/?sort=name")
        self.assertTrue(self.browser.find_elements(By.CSS_SELECTOR, "td.sparkline svg.spark"))
        self.assertEqual(self.console_problems(), [])

    def test_dark_scheme_applies_when_asked_for(self):
        self.open("/")
        background = "return getComputedStyle(document.body).backgroundColor"
        light = self.browser.execute_script(background)
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = self.browser.execute_script(background)
        self.assertEqual(light, "rgb(247, 248, 250)")
        self.assertEqual(dark, "rgb(20, 23, 28)")
        self.assertEqual(self.console_problems(), [])

    def test_the_script_reloads_the_page_when_the_summary_changes(self):
        web = self.farm.start([self.farm.tool("sentrel-web"), "monitor.db", "--listen",
                               "127.0.0.1:0", "--interval", "1"])
        url = self.farm.first_line(web, "listening on ")
        try:
            self.browser.get(url)
            before = self.counts_shown()
            self.browser.execute_script("window.__made = 'before'")
            self.farm.admin("set", "monitor.db", "mail2", "status=0")
            def changed():
                try:  # the page may be reloading meanwhile
                    return self.counts_shown().get("not_watched") == before["not_watched"] + 1
                except (StaleElementReferenceException, NoSuchElementException,
                        WebDriverException, ValueError):
                    return False
            wait_for(changed, what="the page to show the change by itself")
            self.assertIsNone(self.browser.execute_script("return window.__made"))
        finally:
            self.farm.admin("set", "monitor.db", "mail2", "status=1")
            web.terminate()
            web.wait(10)
        self.assertEqual(self.console_problems(), [])

    def test_screenshots_and_narrow_screens(self):
        shots = []
        for width, height, mobile in [(1280, 900, False), (390, 844, True), (360, 740, True)]:
            self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
            for scheme in ["light", "dark"]:
                self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                for page, path in [("overview", "/"), ("server", "/servers/mail1")]:
                    self.open(path)
                    overflow = self.browser.execute_script(
                        "return document.documentElement.scrollWidth - window.innerWidth")
                    self.assertLessEqual(overflow, 0, "%s at %d px scrolls sideways" % (page, width))
                    if width == 360:
                        continue
                    name = "%s-%d-%s.png" % (page, width, scheme)
                    self.assertTrue(self.browser.save_screenshot(os.path.join(self.shots, name)))
                    shots.append(name)
        if ARGS.update_images:
            os.makedirs(ARGS.update_images, exist_ok=True)
            for name in shots:
                shutil.copy(os.path.join(self.shots, name), os.path.join(ARGS.update_images, name))
        self.assertEqual(self.console_problems(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--update-images")
    ARGS, rest = parser.parse_known_args()
    if webdriver is None or not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
        print("skipped: needs chromium, chromium-driver and python3-selenium (scripts/setup)")
        return 77
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
