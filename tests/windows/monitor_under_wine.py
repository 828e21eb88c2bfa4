#!/usr/bin/env python3
"""The Windows monitor under Wine, end to end: sentrel.exe and sentrel-admin.exe against a
farm of the Linux notes-sim on loopback, with the console as the monitor's standard input (a
pseudo terminal, which Wine makes a console of) and its output in a file.

  monitor_under_wine.py WINDOWS-BUILD LINUX-BUILD

The Wine prefix is WINDOWS-BUILD/wine (made once before the tests). Prints one line per case
and "N passed, M failed" at the end; the exit status is 0 only when every case passed.
"""
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import unittest

WINDOWS_BUILD = LINUX_BUILD = None
WINE = shutil.which("wine") or "wine"


def wine_env(extra=None):
    env = dict(os.environ)
    # Wine reads the command line and the environment in the locale's character set.
    env.update({"WINEPREFIX": os.path.join(WINDOWS_BUILD, "wine"), "WINEARCH": "win64",
                "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8"})
    env.update(extra or {})
    return env


def windows_path(path):
    """A Linux path as a Windows program under Wine names it: drive Z: maps the file system."""
    return "Z:" + path.replace("/", "\\")


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class NotesSim:
    """notes-sim on 127.0.0.1, any free port: the Linux build's, or notes-sim.exe under Wine."""

    def __init__(self, directory, farm, windows=False):
        self.farm = os.path.join(directory, "farm.json")
        with open(self.farm, "w") as f:
            json.dump({"servers": farm}, f)
        self.output = open(os.path.join(directory, "notes-sim.out"), "w+")
        if windows:
            argv = [WINE, os.path.join(WINDOWS_BUILD, "notes-sim.exe"), "--listen",
                    "127.0.0.1:0", "--farm", windows_path(self.farm)]
            env = wine_env()
        else:
            argv = [os.path.join(LINUX_BUILD, "notes-sim"), "--listen", "127.0.0.1:0", "--farm",
                    self.farm]
            env = None
        self.windows = windows
        self.process = subprocess.Popen(argv, stdout=self.output, stderr=subprocess.STDOUT,
                                        env=env, start_new_session=windows)
        line = ""

        def listening():
            nonlocal line
            self.output.seek(0)
            line = self.output.readline()
            return line.startswith("listening on ")
        if not wait_for(listening, 60 if windows else 20):
            raise RuntimeError("notes-sim did not start: " + line)
        self.port = int(line.strip().rsplit(":", 1)[1])

    def stop(self):
        """Stops it as Ctrl+C would under Wine (SIGTERM on Linux); the exit status."""
        self.process.send_signal(signal.SIGINT if self.windows else signal.SIGTERM)
        try:
            return self.process.wait(timeout=20 if self.windows else 60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            return None
        finally:
            self.output.close()


class Monitor:
    """sentrel (sentrel.exe under Wine, or the Linux build's for a comparison) with a pseudo
    terminal as standard input and files for its output; stopped by a key or by SIGINT (what
    Ctrl+C at a terminal sends, and what Wine hands to the console's control handler)."""

    def __init__(self, directory, data, database, interval, windows=True):
        master, slave = pty.openpty()
        self.master = master
        self.out_path = os.path.join(directory, "monitor.out")
        self.err_path = os.path.join(directory, "monitor.err")
        out = open(self.out_path, "wb")
        err = open(self.err_path, "wb")
        if windows:
            argv = [WINE, os.path.join(WINDOWS_BUILD, "sentrel.exe"), database, str(interval)]
            env = wine_env({"NOTES_DATA": data})
        else:
            argv = [os.path.join(LINUX_BUILD, "sentrel"), database, str(interval)]
            env = dict(os.environ, NOTES_DATA=data)
        self.process = subprocess.Popen(argv, stdin=slave, stdout=out, stderr=err, cwd=directory,
                                        env=env, start_new_session=True)
        os.close(slave)
        out.close()
        err.close()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n")

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n")

    def wait_for_cycles(self, count, timeout=90):
        return wait_for(lambda: self.output().count("Checking servers at ") >= count, timeout)

    def press_key(self):
        os.write(self.master, b"q")

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def finish(self, timeout=60):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            return None
        finally:
            os.close(self.master)


def first_cycle(output):
    """The console lines of the first cycle, its milliseconds and date masked."""
    cycles = output.split("Checking servers at ")
    text = cycles[1] if len(cycles) > 1 else ""
    text = re.sub(r"^[^\n]*\n", "TIME\n", text, count=1)
    return re.sub(r"responded in \d+ms", "responded in Nms", text)


def masked_documents(text):
    """`show --json` with the times and response times masked, in view order."""
    documents = json.loads(text)
    for document in documents:
        document["modified"] = "TIME"
        for name, item in document["items"].items():
            if item["kind"] == "datetime":
                item["values"] = ["TIME" for _ in item["values"]]
            if name.endswith("response_ms"):
                item["values"] = ["MS" for _ in item["values"]]
    return documents


class WineCase(unittest.TestCase):
    maxDiff = None
    FARM = {
        "mail1": {"state": "up", "stats": {"Server.Users": "42", "Mem.Free": "512.7"}},
        "mail2": {"state": "up", "delay_ms": 20, "stats": {"Server.Users": "180"}},
        "hub": {"state": "down"},
        "quiet": {"state": "silent"},
    }

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sentrel-wine-")
        self.sim = NotesSim(self.dir, self.FARM)
        self.write_settings(self.dir)

    def tearDown(self):
        if self.sim:
            self.sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_settings(self, directory):
        with open(os.path.join(directory, "notes.conf"), "w") as f:
            f.write("probe_timeout_ms = 500\nconsole_timeout_ms = 2000\nagent_timeout_ms = 20000\n"
                    "\n[connections]\n* = 127.0.0.1:%d\n" % self.sim.port)

    def admin(self, data, *arguments, windows=True, check=True):
        if windows:
            argv = [WINE, os.path.join(WINDOWS_BUILD, "sentrel-admin.exe")] + list(arguments)
            env = wine_env({"NOTES_DATA": data})
        else:
            argv = [os.path.join(LINUX_BUILD, "sentrel-admin")] + list(arguments)
            env = dict(os.environ, NOTES_DATA=data)
        done = subprocess.run(argv, env=env, capture_output=True, timeout=120, cwd=self.dir)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        return done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    def make_database(self, data, name, windows=True, servers=None):
        self.admin(data, "init", name, windows=windows)
        for items in servers or [
                ["server=mail1", "status=1", "stat_name=Server.Users", "stat_value=100",
                 "stat_compare=>", "cmd_enabled=1"],
                ["server=mail2", "status=1", "stat_name=Server.Users", "stat_value=100",
                 "stat_compare=>", "cmd_enabled=1", "agent_enabled=1"],
                ["server=hub", "status=1", "cmd_enabled=1", "agent_enabled=1"],
                ["server=quiet", "status=1"]]:
            self.admin(data, "add", name, *items, windows=windows)

    def write_windows_command_files(self, directory):
        # Each command file hands its arguments (%*) to a program that writes down the command
        # line it was given.
        shutil.copy(os.path.join(WINDOWS_BUILD, "platform_test_child.exe"),
                    os.path.join(directory, "recorder.exe"))
        for kind in ("server", "statistic"):
            with open(os.path.join(directory, kind + "alert.cmd"), "w", newline="\r\n") as f:
                f.write('@"%%~dp0recorder.exe" raw "%%~dp0%s-" %%*\n' % kind)

    def recorded_alerts(self, directory, kind):
        lines = []
        for name in sorted(os.listdir(directory)):
            if name.startswith(kind + "-") and name.endswith(".args"):
                with open(os.path.join(directory, name), "rb") as f:
                    line = f.read().decode("utf-8")
                lines.append(line[line.index("-\" ") + 3:])
        return lines


class ConsoleDocumentsAndStops(WineCase):
    def test_a_cycle_gives_the_console_lines_and_documents_of_the_linux_build(self):
        linux = os.path.join(self.dir, "linux")
        windows = os.path.join(self.dir, "windows")
        for directory in (linux, windows):
            os.mkdir(directory)
            self.write_settings(directory)
        self.make_database(linux, "monitor.db", windows=False)
        self.make_database(windows_path(windows), "monitor.db")
        results = {}
        for name, directory, on_windows in (("linux", linux, False), ("windows", windows, True)):
            data = windows_path(directory) if on_windows else directory
            monitor = Monitor(directory, data, "monitor.db", 1, windows=on_windows)
            self.assertTrue(monitor.wait_for_cycles(2), monitor.output() + monitor.errors())
            monitor.press_key()
            self.assertEqual(monitor.finish(), 0)
            results[name] = (first_cycle(monitor.output()),
                             masked_documents(self.admin(data, "show", "monitor.db", "--json",
                                                         windows=on_windows)))
        self.assertIn("hub **not responding**", results["windows"][0])
        self.assertIn("** STATISTIC ALERT **", results["windows"][0])
        self.assertEqual(results["windows"][0], results["linux"][0])
        # Both ran on until the key: the status items agree, the cycles' count may not.
        self.assertEqual(results["windows"][1], results["linux"][1])

    def test_ctrl_c_stops_the_run_after_storing_the_document(self):
        self.make_database(windows_path(self.dir), "monitor.db")
        monitor = Monitor(self.dir, windows_path(self.dir), "monitor.db", 1)
        self.assertTrue(monitor.wait_for_cycles(1), monitor.errors())
        monitor.interrupt()
        self.assertEqual(monitor.finish(), 0)
        self.assertTrue(monitor.output().rstrip().endswith("program stopped"), monitor.output())
        shown = self.admin(windows_path(self.dir), "show", "monitor.db", "hub", "--json")
        self.assertEqual(json.loads(shown)["items"]["status"]["values"], ["99"])

    def test_a_key_at_the_console_stops_the_run(self):
        self.make_database(windows_path(self.dir), "monitor.db")
        monitor = Monitor(self.dir, windows_path(self.dir), "monitor.db", 30)
        self.assertTrue(monitor.wait_for_cycles(1), monitor.errors())
        started = time.monotonic()
        monitor.press_key()
        self.assertEqual(monitor.finish(), 0)
        self.assertLess(time.monotonic() - started, 20, "the wait must end at the key")
        self.assertTrue(monitor.output().rstrip().endswith("program stopped"))

    def test_notes_sim_exe_serves_the_farm_as_the_linux_notes_sim(self):
        self.make_database(windows_path(self.dir), "monitor.db")
        monitor = Monitor(self.dir, windows_path(self.dir), "monitor.db", 1)
        self.assertTrue(monitor.wait_for_cycles(1), monitor.errors())
        monitor.press_key()
        self.assertEqual(monitor.finish(), 0)
        linux = first_cycle(monitor.output())
        # The same farm, served by notes-sim.exe under Wine, checked from a fresh database.
        self.sim.stop()
        again = os.path.join(self.dir, "windows-sim")
        os.mkdir(again)
        self.sim = NotesSim(again, self.FARM, windows=True)
        self.write_settings(again)
        self.make_database(windows_path(again), "monitor.db")
        monitor = Monitor(again, windows_path(again), "monitor.db", 1)
        self.assertTrue(monitor.wait_for_cycles(1), monitor.errors())
        monitor.press_key()
        self.assertEqual(monitor.finish(), 0)
        self.assertEqual(first_cycle(monitor.output()), linux)
        self.assertIn("hub **not responding**", linux)
        self.assertIn("** STATISTIC ALERT **", linux)
        self.assertEqual(self.sim.stop(), 0, "notes-sim.exe stops on Ctrl+C")
        self.sim = None

    def test_a_windows_data_directory_with_a_blank_and_a_database_name_with_one(self):
        # C:\monitor data\ of the Wine prefix's drive C:, given with its trailing backslash.
        drive_c = os.path.join(WINDOWS_BUILD, "wine", "drive_c")
        directory = os.path.join(drive_c, "monitor data")
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        try:
            self.write_settings(directory)
            data = "C:\\monitor data\\"
            self.make_database(data, "my monitor.db", servers=[["server=mail1", "status=1"]])
            self.assertTrue(os.path.exists(os.path.join(directory, "my monitor.db")))
            monitor = Monitor(self.dir, data, "my monitor.db", 1)
            self.assertTrue(monitor.wait_for_cycles(2), monitor.output() + monitor.errors())
            monitor.press_key()
            self.assertEqual(monitor.finish(), 0)
            self.assertIn("mail1 responded in", monitor.output())
            exported = self.admin(data, "export", "C:\\monitor data\\my monitor.db")
            self.assertIn('"mail1"', exported)
            backup = "C:\\monitor data\\copy of monitor.db"
            self.admin(data, "backup", "my monitor.db", backup)
            self.assertTrue(os.path.exists(os.path.join(directory, "copy of monitor.db")))
        finally:
            shutil.rmtree(directory, ignore_errors=True)


class Alerts(WineCase):
    def test_command_files_and_agents_get_their_arguments_and_input(self):
        self.write_windows_command_files(self.dir)
        data = windows_path(self.dir)
        self.make_database(data, "monitor.db")
        agent = windows_path(os.path.join(self.dir, "recorder.exe"))
        self.admin(data, "agent", "monitor.db", "(Server Alert)", "--", agent, "record",
                   windows_path(os.path.join(self.dir, "server-agent.txt")))
        self.admin(data, "agent", "monitor.db", "(Statistic Alert)", "--", agent, "record",
                   windows_path(os.path.join(self.dir, "statistic-agent.txt")))
        monitor = Monitor(self.dir, data, "monitor.db", 1)
        self.assertTrue(monitor.wait_for_cycles(2), monitor.errors())
        monitor.press_key()
        self.assertEqual(monitor.finish(), 0)
        self.assertTrue(wait_for(lambda: self.recorded_alerts(self.dir, "server"), 30))
        server = self.recorded_alerts(self.dir, "server")[0]
        self.assertRegex(server, r'^"hub" "\d{1,2}:\d{1,2}:\d{1,2}"$')
        self.assertTrue(wait_for(lambda: self.recorded_alerts(self.dir, "statistic"), 30))
        statistic = self.recorded_alerts(self.dir, "statistic")[0]
        self.assertRegex(statistic,
                         r'^"mail2" "\d{1,2}:\d{1,2}:\d{1,2}" "Server.Users_is_180"$')
        for name, server_name in (("server-agent.txt", "hub"), ("statistic-agent.txt", "mail2")):
            with open(os.path.join(self.dir, name), "rb") as f:
                recorded = f.read().decode("utf-8")
            document = json.loads(recorded[recorded.index("{"):])
            self.assertEqual(document["items"]["server"]["values"], [server_name])
            self.assertIn("monitor.db", document["database"])

    def test_hostile_server_names_are_one_argument_and_run_nothing_else(self):
        self.write_windows_command_files(self.dir)
        data = windows_path(self.dir)
        names = ["mail1&echo ran>ran.txt", "hub|echo ran>ran.txt", "a^b<c>d", "x!PATH!y",
                 "back\\", "mail (1)", "caf\u00e9"]
        farm = {name: {"state": "down"} for name in names}
        with open(self.sim.farm, "w") as f:
            json.dump({"servers": farm}, f)
        refused = ['mail"1', "mail%PATH%"]
        self.make_database(data, "monitor.db", servers=[
            ["server=" + name, "status=1", "cmd_enabled=1"] for name in names + refused])
        monitor = Monitor(self.dir, data, "monitor.db", 1)
        self.assertTrue(monitor.wait_for_cycles(2), monitor.errors())
        monitor.press_key()
        self.assertEqual(monitor.finish(), 0)
        # The alert's command line is split at blanks, as on Linux: a name with a blank is
        # two arguments there too; but no character is ever syntax.
        expected = sorted(" ".join('"%s"' % word for word in name.split(" ")) for name in names)

        def received():
            return sorted({line.rsplit('" "', 1)[0] + '"'
                           for line in self.recorded_alerts(self.dir, "server")})

        # Every cycle alerts each name again, so a count of files can be reached before the
        # last name's command file has run: wait for the names themselves.
        wait_for(lambda: received() == expected, 30)
        self.assertEqual(received(), expected)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ran.txt")))
        for name in refused:
            self.assertIn("serveralert.cmd: argument 1 (\"%s\")" % name, monitor.errors())


def main():
    global WINDOWS_BUILD, LINUX_BUILD
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    WINDOWS_BUILD, LINUX_BUILD = (os.path.abspath(a) for a in sys.argv[1:])
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
