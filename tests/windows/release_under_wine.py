#!/usr/bin/env python3
"""The Windows release as an administrator meets it, under Wine, in a Wine prefix of its own
(made here, and ended with its wineserver at the end): the ZIP (cpack of WINDOWS-BUILD)
unpacked and its demo run, sentrel.exe run as a service from installing to a stopped and
removed service, and the 64-bit installer made from the ZIP installed and uninstalled
silently, leaving Program Files and the registry as they were.

  release_under_wine.py WINDOWS-BUILD LINUX-BUILD

The farm of the service cases is served by the Linux notes-sim. Prints one line per case and
"N passed, M failed"; the exit status is 0 only when every case passed.
"""
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

WINDOWS_BUILD = LINUX_BUILD = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = shutil.which("wine") or "wine"
WINESERVER = shutil.which("wineserver") or "wineserver"
PREFIX = WORK = ZIP = None
LOG_FILE_BYTES = 10 * 1024 * 1024


def wine_env(extra=None):
    env = dict(os.environ)
    # No menu entries on the Linux desktop for the installer's shortcuts, no Mono or Gecko.
    env.update({"WINEPREFIX": PREFIX, "WINEARCH": "win64", "WINEDEBUG": "-all",
                "LC_ALL": "C.UTF-8",
                "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=d;mshtml=d"})
    env.update(extra or {})
    return env


def drive_c(*parts):
    return os.path.join(PREFIX, "drive_c", *parts)


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def run(argv, extra_env=None, timeout=120, cwd=None):
    """Runs a program under Wine; (status, output). The output goes through a file, never a
    pipe: a Wine process that outlives the program (a service) would hold a pipe open."""
    with tempfile.TemporaryFile() as output:
        status = subprocess.run([WINE] + argv, stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT, env=wine_env(extra_env),
                                timeout=timeout, cwd=cwd or WORK).returncode
        output.seek(0)
        return status, output.read().decode("utf-8", "replace").replace("\r\n", "\n")


def service_state(name):
    """The state word of `sc query NAME` (RUNNING, STOPPED, ...), or None for no service."""
    status, output = run(["sc", "query", name])
    for line in output.splitlines():
        if "STATE" in line:
            return line.split()[-1]
    return None


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").replace("\r\n", "\n")


class NotesSim:
    """The Linux notes-sim on 127.0.0.1, any free port."""

    def __init__(self, directory, farm):
        path = os.path.join(directory, "farm.json")
        with open(path, "w") as f:
            json.dump({"servers": farm}, f)
        self.output = open(os.path.join(directory, "notes-sim.out"), "w+")
        self.process = subprocess.Popen(
            [os.path.join(LINUX_BUILD, "notes-sim"), "--listen", "127.0.0.1:0", "--farm", path],
            stdout=self.output, stderr=subprocess.STDOUT)
        line = ""

        def listening():
            nonlocal line
            self.output.seek(0)
            line = self.output.readline()
            return line.startswith("listening on ")
        if not wait_for(listening, 20):
            raise RuntimeError("notes-sim did not start: " + line)
        self.port = int(line.strip().rsplit(":", 1)[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        self.output.close()


class Release(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.unpacked = drive_c("sentrel release")
        with zipfile.ZipFile(ZIP) as archive:
            archive.extractall(cls.unpacked)
        top = os.path.splitext(os.path.basename(ZIP))[0]
        cls.programs = os.path.join(cls.unpacked, top)
        cls.windows_programs = "C:\\sentrel release\\" + top

    def setUp(self):
        self.sim = NotesSim(WORK, {"mail1": {"state": "up", "stats": {"Server.Users": "42"}},
                                   "hub": {"state": "down"}})
        self.data = drive_c("monitor data")
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "notes.conf"), "w") as f:
            f.write("probe_timeout_ms = 500\n\n[connections]\n* = 127.0.0.1:%d\n" % self.sim.port)

    def tearDown(self):
        self.sim.stop()
        shutil.rmtree(self.data, ignore_errors=True)

    def program(self, name):
        return self.windows_programs + "\\" + name

    def make_database(self):
        env = {"NOTES_DATA": "C:\\monitor data"}
        for arguments in (["init", "monitor.db"],
                          ["add", "monitor.db", "server=mail1", "status=1"],
                          ["add", "monitor.db", "server=hub", "status=1"]):
            status, output = run([self.program("sentrel-admin.exe")] + arguments, env)
            self.assertEqual(status, 0, output)

    def test_the_zip_holds_what_the_readme_says(self):
        names = sorted(os.path.relpath(os.path.join(folder, name), self.programs)
                       for folder, _, files in os.walk(self.programs) for name in files)
        self.assertEqual(names, ["README-windows.txt", "demo.cmd", "doc/notes-sim.txt",
                                 "doc/sentrel-admin.txt", "doc/sentrel.txt", "notes-sim.exe",
                                 "sentrel-admin.exe", "sentrel.exe"])
        readme = read(os.path.join(self.programs, "README-windows.txt"))
        for name in names:
            self.assertIn(name.replace("/", "\\"), readme)

    def test_the_demo_agent_writes_the_alert_documents_it_receives(self):
        demo_data = drive_c("demo data")
        shutil.rmtree(demo_data, ignore_errors=True)
        master, slave = pty.openpty()
        out = open(os.path.join(WORK, "demo.out"), "wb")
        demo = subprocess.Popen(
            [WINE, "cmd", "/c", self.program("demo.cmd"), "1"], stdin=slave, stdout=out,
            stderr=subprocess.STDOUT, cwd=WORK, start_new_session=True,
            env=wine_env({"SENTREL_DEMO_DATA": "C:\\demo data"}))
        os.close(slave)
        out.close()
        agent_log = os.path.join(demo_data, "agent-alerts.log")
        try:
            def documents():
                return os.path.exists(agent_log) and '"(Statistic Alert)"' in read(agent_log) \
                    and '"(Server Alert)"' in read(agent_log)
            self.assertTrue(wait_for(documents, 120), read(os.path.join(WORK, "demo.out")))
            os.write(master, b"q")
            self.assertEqual(demo.wait(timeout=60), 0)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait()
            os.close(master)
        text = read(agent_log)
        # Each document whole, as the agent got it: the first line of each is one JSON object.
        first = json.loads(next(line for line in text.splitlines() if line.startswith("{")))
        self.assertIn(first["items"]["server"]["values"][0], ("mail2", "hub", "mail1"))
        self.assertIn("server alert: ", read(os.path.join(demo_data, "alerts.log")))
        shutil.rmtree(demo_data, ignore_errors=True)

    def test_a_service_from_install_to_a_stopped_and_removed_service(self):
        self.make_database()
        env = {"NOTES_DATA": "C:\\monitor data"}
        sentrel = self.program("sentrel.exe")
        # What the administrator gets wrong, each refused with its reason.
        for arguments, reason in (
                (["--install-service", "sentrel-a", "missing.db", "5"], "no database"),
                (["--install-service", "sentrel-a", "monitor.db", "0"], "between 1 and 999"),
                (["--install-service", "a\\b", "monitor.db", "5"], "cannot name a service"),
                (["--install-service", "sentrel-a", "monitor.db"], "usage:"),
                (["--remove-service", "PlugPlay"], "was not installed by sentrel.exe"),
                (["--remove-service", "sentrel-none"], "no service named"),
                (["--run-service", "sentrel-a", "C:\\", "monitor.db", "5"],
                 "how the Service Control Manager starts")):
            status, output = run([sentrel] + arguments, env)
            self.assertEqual((status, reason in output), (1, True), output)
        self.assertEqual(service_state("PlugPlay"), "RUNNING")
        # A database named like a log keeps its name: the log is never the database.
        shutil.copy(os.path.join(self.data, "monitor.db"), os.path.join(self.data, "watch.log"))
        status, output = run([sentrel, "--install-service", "sentrel-b", "watch.log", "5"], env)
        self.assertEqual(status, 0, output)
        self.assertIn("logged to C:\\monitor data\\watch.log.log", output)
        status, output = run([sentrel, "--remove-service", "sentrel-b"])
        self.assertEqual(status, 0, output)

        # A log file at its limit: the service's first line moves it aside.
        log = os.path.join(self.data, "monitor.log")
        with open(log, "wb") as f:
            f.write(b"an earlier run\r\n" + b"x" * (LOG_FILE_BYTES - 16))
        status, output = run([sentrel, "--install-service", "sentrel-a", "monitor.db", "1"], env)
        self.assertEqual(status, 0, output)
        self.assertIn("C:\\monitor data\\monitor.log", output)
        try:
            self.assertEqual(service_state("sentrel-a"), "STOPPED")
            status, output = run([sentrel, "--install-service", "sentrel-a", "monitor.db", "1"],
                                 env)
            self.assertEqual((status, "exists already" in output), (1, True), output)
            # Started without NOTES_DATA and from elsewhere: the instance knows its directory.
            status, output = run(["sc", "start", "sentrel-a"], cwd="/")
            self.assertEqual(status, 0, output)
            self.assertTrue(wait_for(lambda: read(log).count("Checking servers at ") >= 2, 60),
                            read(log))
            self.assertEqual(service_state("sentrel-a"), "RUNNING")
            status, output = run(["sc", "stop", "sentrel-a"])
            self.assertEqual(status, 0, output)
            self.assertTrue(wait_for(lambda: service_state("sentrel-a") == "STOPPED", 60))
            text = read(log)
            self.assertIn("sentrel: service sentrel-a started: C:\\monitor data\\monitor.db "
                          "every 1 seconds, in C:\\monitor data\n", text)
            self.assertIn("hub **not responding**", text)
            self.assertTrue(text.endswith("sentrel: the Service Control Manager asked for a stop\n"
                                          "program stopped\n"
                                          "sentrel: service sentrel-a ended with status 0\n"),
                            text[-400:])
            with open(log, "rb") as f:
                self.assertNotIn(b"\n", f.read().replace(b"\r\n", b""), "CR LF lines")
            self.assertTrue(read(os.path.join(self.data, "monitor.old.log"))
                            .startswith("an earlier run\n"))
            status, output = run([self.program("sentrel-admin.exe"), "show", "monitor.db", "hub",
                                  "--json"], env)
            self.assertEqual(json.loads(output)["items"]["status"]["values"], ["99"])
        finally:
            status, output = run([sentrel, "--remove-service", "sentrel-a"])
        self.assertEqual(status, 0, output)
        self.assertIsNone(service_state("sentrel-a"))

    def test_the_installer_installs_upgrades_and_uninstalls_to_what_was_there(self):
        installer = os.path.join(WORK, os.path.basename(ZIP)[:-len(".zip")] + ".exe")
        done = subprocess.run(["cmake", "-DZIP=" + ZIP, "-DOUTPUT=" + installer, "-P",
                               os.path.join(SOURCE, "cmake", "windows-installer.cmake")],
                              capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.make_database()
        before = snapshot()
        status, output = run([installer, "/S", "/SERVICE=sentrel-i",
                              "/DATABASE=C:\\monitor data\\monitor.db", "/SECONDS=1"], timeout=300)
        self.assertEqual(status, 0, output)
        installed = drive_c("Program Files", "sentrel")
        try:
            for name in ("sentrel.exe", "sentrel-admin.exe", "notes-sim.exe", "demo.cmd",
                         "README-windows.txt", "doc/sentrel.txt", "uninstall.exe"):
                self.assertTrue(os.path.exists(os.path.join(installed, name)), name)
            log = os.path.join(self.data, "monitor.log")
            self.assertTrue(wait_for(lambda: os.path.exists(log) and
                                     "Checking servers at " in read(log), 60))
            self.assertEqual(service_state("sentrel-i"), "RUNNING")
            # The same installer again, as an upgrade: the service is kept, with its database.
            status, output = run([installer, "/S"], timeout=300)
            self.assertEqual(status, 0, output)
            self.assertTrue(wait_for(lambda: read(log).count("sentrel: service sentrel-i started: "
                                                             "C:\\monitor data\\monitor.db") == 2,
                                     60), read(log))
            self.assertEqual(service_state("sentrel-i"), "RUNNING")
            files, keys = snapshot()
            self.assertIn("drive_c/Program Files/sentrel/sentrel.exe", files)
            self.assertIn("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                          "Uninstall\\sentrel]", "\n".join(keys["HKEY_LOCAL_MACHINE\\Software"]))
        finally:
            status, output = run(["C:\\Program Files\\sentrel\\uninstall.exe", "/S"])
            # The uninstaller runs on as a copy of itself, so its end is its folder's.
            self.assertTrue(wait_for(lambda: not os.path.exists(installed), 120),
                            os.listdir(installed) if os.path.exists(installed) else "")
        self.assertEqual(status, 0, output)
        self.assertTrue(wait_for(lambda: service_state("sentrel-i") is None, 60))
        # Both runs, before the upgrade and before the uninstall, ended in the orderly stop.
        self.assertEqual(read(log).count("program stopped\nsentrel: service sentrel-i ended "
                                         "with status 0\n"), 2, read(log))
        self.assertEqual(snapshot(), before)


def snapshot():
    """What an install may change: the files below Program Files and the Start menu, and the
    registry's software and services (without Wine's own keys, which Wine updates itself)."""
    files = []
    for top in (drive_c("Program Files"), drive_c("ProgramData")):
        for folder, _, names in os.walk(top):
            files += [os.path.relpath(os.path.join(folder, n), PREFIX) for n in names]
    keys = {}
    for key in ("HKEY_LOCAL_MACHINE\\Software", "HKEY_CURRENT_USER\\Software",
                "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services"):
        path = os.path.join(WORK, "export.reg")
        status, output = run(["regedit", "/E", "C:\\export.reg", key])
        shutil.move(drive_c("export.reg"), path)
        with open(path, "rb") as f:
            text = f.read().decode("utf-16")
        keys[key] = [line for line in text.split("\r\n\r\n")
                     if not line.startswith("[HKEY_CURRENT_USER\\Software\\Wine")]
    return sorted(files), keys


def main():
    global WINDOWS_BUILD, LINUX_BUILD, PREFIX, WORK, ZIP
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    WINDOWS_BUILD, LINUX_BUILD = (os.path.abspath(a) for a in sys.argv[1:])
    WORK = tempfile.mkdtemp(prefix="sentrel-release-")
    PREFIX = os.path.join(WORK, "wine")
    server = None
    try:
        done = subprocess.run(["cpack", "--config", os.path.join(WINDOWS_BUILD,
                                                                 "CPackConfig.cmake"),
                               "-G", "ZIP", "-B", os.path.join(WORK, "package")],
                              capture_output=True, timeout=300)
        if done.returncode != 0:
            print(done.stdout.decode() + done.stderr.decode())
            return 1
        ZIP = next(os.path.join(WORK, "package", n) for n in os.listdir(os.path.join(WORK, "package"))
                   if n.endswith("-win64.zip"))
        subprocess.run(["wineboot", "-i"], env=wine_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=wine_env(), timeout=300)
        # Under Wine a service lives only while its wineserver does: one that stays up for the
        # cases, ended below; the first program starts Wine's own services on no pipe of ours.
        server = subprocess.Popen([WINESERVER, "-f", "-p"], env=wine_env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        run(["cmd", "/c", "exit"])
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Release)
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
        failed = len(result.failures) + len(result.errors)
        print("%d passed, %d failed" % (result.testsRun - failed, failed))
        return 0 if result.wasSuccessful() else 1
    finally:
        # This prefix's server and every Wine process of it: none of another prefix.
        subprocess.run([WINESERVER, "-k"], env=wine_env(), timeout=60)
        if server:
            server.wait(timeout=60)
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
