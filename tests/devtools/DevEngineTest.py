"""Tests of the development engine and maintenance scripts in the bundle.

Every test runs the scripts as real processes with the bundle's interpreter
and PYTHONHOME, in temporary folders, against a real loopback server.
"""

import http.client
import json
import os
import plistlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

BUNDLE = os.environ.get("ZV_BUNDLE_DIR", "")
RESOURCES = os.path.join(BUNDLE, "Contents", "Resources")
PYTHON = os.path.join(RESOURCES, "python", "bin", "python3.11")
SCRIPTS = os.path.join(RESOURCES, "engine", "scripts")
LAUNCH = os.path.join(SCRIPTS, "launch.py")


def engine_environment(extra=None):
    """The inherited environment filtered and completed as the shell does."""
    environment = {
        key: value for key, value in os.environ.items()
        if not key.startswith(("PYTHON", "PNK_", "DYLD_"))
    }
    environment.update({
        "PATH": os.path.join(RESOURCES, "bin")
        + ":/usr/bin:/bin:/usr/sbin:/sbin",
        "PYTHONHOME": os.path.join(RESOURCES, "python"),
        "PYTHONNOUSERSITE": "1",
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONUNBUFFERED": "1",
    })
    environment.update(extra or {})
    return environment


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def read_json(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return None


def process_running(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
            text = handle.read()
    except OSError:
        return False
    return not text[text.rfind(")") + 2:].startswith(("Z", "X"))


class EngineCase(unittest.TestCase):
    """Starts engines in a fresh working folder and cleans them up."""

    def setUp(self):
        self.assertTrue(os.path.isfile(LAUNCH), "bundle not assembled")
        self.folder = tempfile.TemporaryDirectory(prefix="zv-engine-")
        self.runtime = self.folder.name
        self.log_path = os.path.join(self.runtime, "engine.log")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=10)
        self.folder.cleanup()

    def start_engine(self, extra_env=None, switches=None, parent_pid=None,
                     pass_fds=()):
        if switches is not None:
            with open(os.path.join(self.runtime, "dev-switches.json"), "w",
                      encoding="utf-8") as handle:
                json.dump(switches, handle)
        log = open(self.log_path, "ab")
        self.addCleanup(log.close)
        process = subprocess.Popen(
            [PYTHON, LAUNCH, "--desktop", "--parent-pid",
             str(parent_pid if parent_pid is not None else os.getpid())],
            cwd=self.runtime, env=engine_environment(extra_env),
            stdout=log, stderr=subprocess.STDOUT, pass_fds=pass_fds)
        self.processes.append(process)
        return process

    def handshake(self, timeout=10.0):
        path = os.path.join(self.runtime, "launch.json")
        return wait_until(lambda: read_json(path), timeout)

    def engine_log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def get(port, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


class DevEngineTest(EngineCase):

    def testHandshakeNamesOwnPidListeningPortAndToken(self):
        engine = self.start_engine()
        info = self.handshake()
        self.assertIsNotNone(info)
        self.assertEqual(set(info), {"pid", "port", "token"})
        self.assertEqual(info["pid"], engine.pid)
        self.assertIsInstance(info["port"], int)
        self.assertIsInstance(info["token"], str)
        self.assertGreaterEqual(len(info["token"]), 32)
        mode = os.stat(os.path.join(self.runtime, "launch.json")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        socket.create_connection(("127.0.0.1", info["port"]), 2).close()
        leftovers = [name for name in os.listdir(self.runtime)
                     if name.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def testEachEngineGetsAFreshToken(self):
        tokens = []
        for _ in range(2):
            engine = self.start_engine()
            info = wait_until(lambda: (read_json(os.path.join(
                self.runtime, "launch.json")) or {}).get("pid") == engine.pid
                and read_json(os.path.join(self.runtime, "launch.json")))
            self.assertTrue(info)
            tokens.append(info["token"])
            engine.send_signal(signal.SIGTERM)
            self.assertEqual(engine.wait(timeout=5), 0)
        self.assertNotEqual(tokens[0], tokens[1])

    def testServesEditorPageAndGuardsTokenEndpoints(self):
        self.start_engine()
        info = self.handshake()
        port, token = info["port"], info["token"]
        status, headers, body = get(
            port, "/?launch=6F9619FF-8B86-D011-B42D-00CF4FC964FF")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertIn(b'id="event-log"', body)
        self.assertIn(b'<script src="report.js" defer></script>', body)
        self.assertIn(b'id="report-result"', body)
        for name, marker in (("/app.js", b"pennakorPrepareToQuit"),
                             ("/policy.js", b"getUserMedia"),
                             ("/report.js", b"pennakor-report-result"),
                             ("/style.css", b"rgb(16, 17, 19)"),
                             ("/zorvanti-logo.png", b"\x89PNG")):
            with self.subTest(resource=name):
                status, _, body = get(port, name)
                self.assertEqual(status, 200)
                self.assertIn(marker, body)
        for path in ("/../scripts/launch.py", "/%2e%2e/launch.py",
                     "/missing.html"):
            with self.subTest(path=path):
                self.assertEqual(get(port, path)[0], 404)

        self.assertEqual(get(port, "/api/session")[0], 403)
        self.assertEqual(get(port, "/api/session",
                             {"X-Pennakor-Token": "wrong"})[0], 403)
        self.assertEqual(get(port, "/api/session",
                             {"X-Pennakor-Token": token})[0], 200)
        self.assertEqual(get(port, "/export/sample.txt")[0], 403)
        status, headers, body = get(port, "/export/sample.txt?token=" + token)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Disposition"].startswith(
            "attachment"))
        self.assertIn(b"Zorvanti sample export", body)

        self.assertIn("serving http://127.0.0.1:%d/" % port, self.engine_log())
        self.assertNotIn(token, self.engine_log())

    def testEditorPageOffersEveryHandlerAndListensForEveryEvent(self):
        self.start_engine()
        port = self.handshake()["port"]
        status, _, page = get(port, "/")
        self.assertEqual(status, 200)
        page = page.decode()
        scripts = re.findall(r'<script src="([^"]+)"', page)
        self.assertIn("app.js", scripts)
        code = ""
        for name in scripts:
            status, _, body = get(port, "/" + name)
            self.assertEqual(status, 200, name)
            code += body.decode()
        # Buttons name their handler in data-handler; the session handler
        # and reveal are called from the script.
        offered = set(re.findall(r'data-handler="([A-Za-z]+)"', page))
        called = set(re.findall(r'(?:handler|post)\("([A-Za-z]+)"', code))
        for name in ("pennakorSession", "pennakorDiagnostics",
                     "pennakorBuilds", "pennakorUpdates", "pennakorReveal",
                     "pennakorPaths"):
            with self.subTest(handler=name):
                self.assertIn(name, offered | called)
        for event in ("pennakor-file-drop", "pennakor-batch-drop",
                      "pennakor-path-selection", "pennakor-export-saved",
                      "pennakor-report-result", "pennakor-update-state",
                      "pennakor-wake"):
            with self.subTest(event=event):
                self.assertIn('"%s"' % event, code)
        self.assertIn("window.addEventListener(name, onPageEvent)", code)
        self.assertRegex(code, r"window\.pennakorBatchMode = ")
        self.assertRegex(code, r"window\.pennakorPrepareToQuit = async")
        for control in ('id="batch-mode"', 'id="processing"',
                        'id="saving-fails"', 'id="event-log"',
                        'data-kind="files"', 'data-kind="folder"',
                        'data-action="history"', 'data-action="status"',
                        'data-action="check"', 'id="report-window"',
                        'id="report-preview"', 'id="report-send"',
                        'data-action="connection_failed"', 'id="reveal"',
                        'id="export-link"'):
            with self.subTest(control=control):
                self.assertIn(control, page)

    def testSigtermEndsEngineWithStatusZero(self):
        engine = self.start_engine()
        self.assertIsNotNone(self.handshake())
        started = time.monotonic()
        engine.send_signal(signal.SIGTERM)
        self.assertEqual(engine.wait(timeout=5), 0)
        self.assertLess(time.monotonic() - started, 2.0)
        # The handshake holds the session token: it goes with the engine.
        self.assertFalse(os.path.exists(
            os.path.join(self.runtime, "launch.json")))

    def testEveryCleanEndRemovesTheHandshake(self):
        launch = os.path.join(self.runtime, "launch.json")
        parent = subprocess.Popen(["sleep", "60"])
        self.addCleanup(parent.wait)
        self.addCleanup(parent.kill)
        cases = (
            ("SIGTERM", {}, lambda engine: engine.send_signal(
                signal.SIGTERM), 0),
            ("SIGTERM twice", {}, lambda engine: (
                engine.send_signal(signal.SIGTERM),
                engine.send_signal(signal.SIGTERM)), 0),
            ("asked to exit", {"PNK_DEV_EXIT_AFTER": "1.5:3"},
             lambda engine: None, 3),
            ("parent gone", {}, lambda engine: parent.kill(), 0),
        )
        for name, switches, end, status in cases:
            with self.subTest(end=name):
                engine = self.start_engine(
                    switches=switches,
                    parent_pid=parent.pid if name == "parent gone" else None)
                info = wait_until(lambda: (read_json(launch) or {}).get(
                    "pid") == engine.pid)
                self.assertTrue(info, "no handshake of this engine")
                end(engine)
                self.assertEqual(engine.wait(timeout=10), status)
                self.assertFalse(os.path.exists(launch))
                self.assertEqual([n for n in os.listdir(self.runtime)
                                  if n.endswith(".tmp")], [])

    def testEndLeavesAHandshakeThatIsNotItsOwn(self):
        launch = os.path.join(self.runtime, "launch.json")
        engine = self.start_engine()
        self.assertIsNotNone(self.handshake())
        # A newer engine has since written its own handshake here.
        newer = {"pid": engine.pid + 1, "port": 1, "token": "n" * 43}
        with open(launch + ".new", "w", encoding="utf-8") as handle:
            json.dump(newer, handle)
        os.replace(launch + ".new", launch)
        engine.send_signal(signal.SIGTERM)
        self.assertEqual(engine.wait(timeout=5), 0)
        self.assertEqual(read_json(launch), newer)

    def testSwitchesWorkFromEnvironmentAndSwitchFile(self):
        for source in ("env", "file"):
            for name, value in (("PNK_DEV_NO_HANDSHAKE", "1"),
                                ("PNK_DEV_STALE_PID", "1")):
                with self.subTest(source=source, switch=name):
                    launch = os.path.join(self.runtime, "launch.json")
                    if os.path.exists(launch):
                        os.unlink(launch)
                    if source == "env":
                        engine = self.start_engine(extra_env={name: value},
                                                   switches={})
                    else:
                        engine = self.start_engine(switches={name: value})
                    info = self.handshake(timeout=2.0)
                    self.assertIsNone(engine.poll())
                    if name == "PNK_DEV_NO_HANDSHAKE":
                        self.assertIsNone(info)
                    else:
                        self.assertIsNotNone(info)
                        self.assertNotEqual(info["pid"], engine.pid)
                        socket.create_connection(
                            ("127.0.0.1", info["port"]), 2).close()
                    engine.send_signal(signal.SIGTERM)
                    self.assertEqual(engine.wait(timeout=5), 0)

    def testExitAfterEndsWithTheGivenStatus(self):
        for value, status in (("0.5:7", 7), ("0.2:0", 0), ("1:42", 42)):
            with self.subTest(value=value):
                started = time.monotonic()
                engine = self.start_engine(
                    switches={"PNK_DEV_EXIT_AFTER": value})
                self.assertEqual(engine.wait(timeout=10), status)
                delay = float(value.split(":")[0])
                self.assertGreaterEqual(time.monotonic() - started, delay)

    def testIgnoredSigtermLeavesOnlySigkill(self):
        engine = self.start_engine(
            switches={"PNK_DEV_IGNORE_SIGTERM": 1})
        self.assertIsNotNone(self.handshake())
        engine.send_signal(signal.SIGTERM)
        time.sleep(1.0)
        self.assertIsNone(engine.poll())
        engine.send_signal(signal.SIGKILL)
        self.assertEqual(engine.wait(timeout=5), -signal.SIGKILL)

    def testHandshakeDelayPostponesLaunchJson(self):
        engine = self.start_engine(
            switches={"PNK_DEV_HANDSHAKE_DELAY": "1.5"})
        launch = os.path.join(self.runtime, "launch.json")
        started = time.monotonic()
        info = self.handshake()
        self.assertIsNotNone(info)
        self.assertEqual(info["pid"], engine.pid)
        self.assertGreaterEqual(time.monotonic() - started, 1.2)
        self.assertTrue(os.path.exists(launch))

    def testRecordHoldsArgvCwdEnvironmentAndOpenDescriptors(self):
        record = os.path.join(self.runtime, "record.json")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        engine = self.start_engine(
            extra_env={"ZV_TEST_MARKER": "marker-value"},
            switches={"PNK_DEV_RECORD": record}, pass_fds=(write_end,))
        data = wait_until(lambda: read_json(record))
        self.assertIsNotNone(data)
        self.assertEqual(data["argv"], [LAUNCH, "--desktop", "--parent-pid",
                                        str(os.getpid())])
        self.assertEqual(os.path.realpath(data["cwd"]),
                         os.path.realpath(self.runtime))
        self.assertEqual(data["env"]["ZV_TEST_MARKER"], "marker-value")
        self.assertEqual(data["env"]["PYTHONHOME"],
                         os.path.join(RESOURCES, "python"))
        self.assertFalse(any(key.startswith("PNK_") for key in data["env"]))
        self.assertEqual(data["open_fds"], sorted([0, 1, 2, write_end]))
        mode = os.stat(record).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        engine.send_signal(signal.SIGTERM)
        self.assertEqual(engine.wait(timeout=5), 0)

    def testEngineExitsWhenItsParentIsGone(self):
        for reaped in (True, False):
            with self.subTest(parent_reaped=reaped):
                parent = subprocess.Popen(["sleep", "60"])
                engine = self.start_engine(parent_pid=parent.pid,
                                           switches={})
                self.assertIsNotNone(self.handshake())
                time.sleep(1.2)
                self.assertIsNone(engine.poll())
                parent.kill()
                if reaped:
                    parent.wait()
                self.assertEqual(engine.wait(timeout=5), 0)
                parent.wait()
                self.assertIn("parent process gone", self.engine_log())


def make_bundle(folder, name, version, build):
    contents = os.path.join(folder, name, "Contents")
    os.makedirs(contents)
    with open(os.path.join(contents, "Info.plist"), "wb") as handle:
        plistlib.dump({"CFBundleShortVersionString": version,
                       "CFBundleVersion": build}, handle)
    return os.path.join(folder, name)


def give_executable(bundle, started_mark):
    """Gives bundle an executable "zorvanti" that writes its own path to
    started_mark when it runs."""
    executable = os.path.join(bundle, "Contents", "MacOS", "zorvanti")
    os.makedirs(os.path.dirname(executable), exist_ok=True)
    with open(executable, "w", encoding="utf-8") as handle:
        handle.write("#!/bin/sh\necho \"$0\" > '%s'\n" % started_mark)
    os.chmod(executable, 0o755)
    info_path = os.path.join(bundle, "Contents", "Info.plist")
    with open(info_path, "rb") as handle:
        info = plistlib.load(handle)
    info["CFBundleExecutable"] = "zorvanti"
    with open(info_path, "wb") as handle:
        plistlib.dump(info, handle)


def run_script(name, *arguments, extra_env=None):
    environment = engine_environment(extra_env)
    return subprocess.run([PYTHON, os.path.join(SCRIPTS, name), *arguments],
                          env=environment, capture_output=True, text=True,
                          timeout=30)


class MaintenanceScriptsTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="zv-scripts-")
        self.root = self.folder.name
        self.support = os.path.join(self.root, "support")
        self.applications = os.path.join(self.root, "Applications")
        os.makedirs(os.path.join(self.support, "runtime"))
        os.makedirs(self.applications)
        # A home on the same file system, so that the trash is the home's.
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.app = make_bundle(self.applications, "Zorvanti Local.app",
                               "1.5.0", "57")

    def tearDown(self):
        self.folder.cleanup()

    def list_builds(self):
        result = run_script("build_history.py", "list",
                            "--current", self.app, "--support", self.support,
                            "--applications", self.applications)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout), result.stderr

    def testBuildHistoryListsSavedBuildsAsStringObjects(self):
        # The listing saves the running build first: a restore starts the
        # install script from that copy.
        entries, _ = self.list_builds()
        running = {"id": "1.5.0-57", "version": "1.5.0", "build": "57",
                   "app_name": "Zorvanti Local.app"}
        self.assertEqual(entries, [running])
        builds = os.path.join(self.support, "builds")
        self.assertTrue(os.path.isfile(os.path.join(
            builds, "1.5.0-57", "Zorvanti Local.app", "Contents",
            "Info.plist")))

        make_bundle(os.path.join(builds, "1.4.0-50"), "ZORVANTI™.app",
                    "1.4.0", "50")
        os.utime(os.path.join(builds, "1.4.0-50"), (1000, 1000))
        os.makedirs(os.path.join(builds, "empty"))
        entries, _ = self.list_builds()
        self.assertEqual(entries, [
            running,
            {"id": "1.4.0-50", "version": "1.4.0", "build": "50",
             "app_name": "ZORVANTI™.app"},
        ])

        # A running build that cannot be saved fails the listing.
        result = run_script("build_history.py", "list", "--current",
                            os.path.join(self.root, "Notes.app"),
                            "--support", self.support)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Could not save the running build", result.stderr)

    def testRestoreCommandRestoresAChosenBuildFromATerminal(self):
        builds = os.path.join(self.support, "builds")
        saved = os.path.join(builds, "1.4.0-50", "Zorvanti Local.app")
        # A saved build with the bundle's interpreter and scripts, whose
        # executable records that it was started.
        shutil.copytree(BUNDLE, saved, symlinks=True)
        info_path = os.path.join(saved, "Contents", "Info.plist")
        with open(info_path, "rb") as handle:
            info = plistlib.load(handle)
        info.update({"CFBundleShortVersionString": "1.4.0",
                     "CFBundleVersion": "50"})
        with open(info_path, "wb") as handle:
            plistlib.dump(info, handle)
        os.unlink(os.path.join(saved, "Contents", "MacOS", "zorvanti"))
        started_mark = os.path.join(self.root, "relaunched")
        give_executable(saved, started_mark)
        self.list_builds()

        command = os.path.join(builds, "Restore a build.command")
        self.assertTrue(os.access(command, os.X_OK))
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("PYTHON")}
        refused = subprocess.run([command], input="9.9.9-1\n",
                                 env=environment, capture_output=True,
                                 text=True, timeout=30)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("1.4.0-50", refused.stdout)
        self.assertIn("no saved build", refused.stderr)

        result = subprocess.run([command], input="1.4.0-50\n",
                                env=environment, capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("replaced", result.stdout)
        with open(os.path.join(self.app, "Contents", "Info.plist"),
                  "rb") as handle:
            self.assertEqual(plistlib.load(handle)["CFBundleVersion"], "50")
        self.assertTrue(wait_until(lambda: os.path.exists(started_mark)))

    def testSaveCopiesTheBundleUnderItsBuildIdOnce(self):
        with open(os.path.join(self.app, "Contents", "payload"), "w",
                  encoding="utf-8") as handle:
            handle.write("first")
        os.symlink("payload", os.path.join(self.app, "Contents", "link"))
        result = run_script("build_history.py", "save", "--current",
                            self.app, "--support", self.support)
        self.assertEqual(result.returncode, 0, result.stderr)
        saved = os.path.join(self.support, "builds", "1.5.0-57",
                             "Zorvanti Local.app")
        self.assertEqual(result.stdout.strip(), saved)
        with open(os.path.join(saved, "Contents", "payload"),
                  encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "first")
        self.assertEqual(os.readlink(os.path.join(saved, "Contents", "link")),
                         "payload")
        entries, _ = self.list_builds()
        self.assertEqual(entries, [{"id": "1.5.0-57", "version": "1.5.0",
                                    "build": "57",
                                    "app_name": "Zorvanti Local.app"}])

        # A second save of the same build keeps the first copy.
        with open(os.path.join(self.app, "Contents", "payload"), "w",
                  encoding="utf-8") as handle:
            handle.write("second")
        result = run_script("build_history.py", "save", "--current",
                            self.app, "--support", self.support)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(saved, "Contents", "payload"),
                  encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "first")

        not_a_bundle = os.path.join(self.root, "Notes.app")
        os.makedirs(not_a_bundle)
        result = run_script("build_history.py", "save", "--current",
                            not_a_bundle, "--support", self.support)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not an application bundle", result.stderr)

    def testInstallWaitsThenReplacesTheBundleAndRelaunchesIt(self):
        saved = make_bundle(os.path.join(self.support, "builds", "1.4.0-50"),
                            "Zorvanti Local.app", "1.4.0", "50")
        # The saved build's "executable" records that it was started.
        started_mark = os.path.join(self.root, "relaunched")
        give_executable(saved, started_mark)
        info_path = os.path.join(saved, "Contents", "Info.plist")
        with open(os.path.join(self.app, "Contents", "stale"), "w",
                  encoding="utf-8") as handle:
            handle.write("from 1.5.0")

        for relaunch in (False, True):
            with self.subTest(relaunch=relaunch):
                waited = subprocess.Popen(["sleep", "1"])
                started = time.monotonic()
                result = run_script(
                    "install_macos.py", "--app", saved,
                    "--applications", self.applications,
                    "--support", self.support,
                    "--wait-pid", str(waited.pid),
                    *(["--relaunch"] if relaunch else []))
                waited.wait()
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertGreaterEqual(time.monotonic() - started, 0.8)
                with open(os.path.join(self.app, "Contents", "Info.plist"),
                          "rb") as handle:
                    installed = plistlib.load(handle)
                self.assertEqual(installed["CFBundleShortVersionString"],
                                 "1.4.0")
                self.assertFalse(os.path.exists(
                    os.path.join(self.app, "Contents", "stale")))
                self.assertTrue(os.path.isfile(info_path))
                self.assertEqual(
                    sorted(os.listdir(self.applications)),
                    ["Zorvanti Local.app"])
                self.assertIn("replaced", result.stdout)
                if relaunch:
                    self.assertTrue(wait_until(
                        lambda: os.path.exists(started_mark)))
                    with open(started_mark, encoding="utf-8") as handle:
                        self.assertEqual(handle.read().strip(), os.path.join(
                            self.app, "Contents", "MacOS", "zorvanti"))
                else:
                    self.assertFalse(os.path.exists(started_mark))

    def testInstallRefusesWhatIsNotASavedBundleAndRelaunchesTheApp(self):
        builds = os.path.join(self.support, "builds")
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        not_a_bundle = os.path.join(builds, "1.4.0-50", "Zorvanti Local.app")
        os.makedirs(not_a_bundle)
        elsewhere = make_bundle(os.path.join(outside, "1.3.0-40"),
                                "Zorvanti Local.app", "1.3.0", "40")
        make_bundle(self.root, "Zorvanti Local.app", "1.2.0", "30")
        os.makedirs(os.path.join(builds, "1.3.0-40"))
        os.symlink(elsewhere,
                   os.path.join(builds, "1.3.0-40", "Zorvanti Local.app"))
        os.symlink(os.path.join(outside, "1.3.0-40"),
                   os.path.join(builds, "1.3.1-41"))
        cases = (
            ("outside the builds",
             os.path.join(self.root, "Zorvanti Local.app")),
            ("not a bundle", not_a_bundle),
            ("vanished",
             os.path.join(builds, "1.1.0-20", "Zorvanti Local.app")),
            ("bundle is a link",
             os.path.join(builds, "1.3.0-40", "Zorvanti Local.app")),
            ("build folder is a link",
             os.path.join(builds, "1.3.1-41", "Zorvanti Local.app")),
        )
        started_mark = os.path.join(self.root, "relaunched")
        give_executable(self.app, started_mark)
        for name, app in cases:
            for relaunch in (False, True):
                with self.subTest(case=name, relaunch=relaunch):
                    result = run_script(
                        "install_macos.py", "--app", app,
                        "--applications", self.applications,
                        "--support", self.support,
                        *(["--relaunch"] if relaunch else []))
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("refusing", result.stdout)
                    with open(os.path.join(self.app, "Contents", "Info.plist"),
                              "rb") as handle:
                        kept = plistlib.load(handle)
                    self.assertEqual(kept["CFBundleShortVersionString"],
                                     "1.5.0")
                    # Asked to relaunch, the script starts the unchanged app.
                    if relaunch:
                        self.assertIn("relaunched the unchanged", result.stdout)
                        self.assertTrue(wait_until(
                            lambda: os.path.exists(started_mark)))
                        os.unlink(started_mark)
                    else:
                        self.assertFalse(os.path.exists(started_mark))

    def testBuildHistoryNeitherListsNorSavesThroughLinks(self):
        builds = os.path.join(self.support, "builds")
        outside = os.path.join(self.root, "outside")
        elsewhere = make_bundle(os.path.join(outside, "1.3.0-40"),
                                "Zorvanti Local.app", "1.3.0", "40")
        os.makedirs(os.path.join(builds, "1.3.0-40"))
        os.symlink(elsewhere,
                   os.path.join(builds, "1.3.0-40", "Zorvanti Local.app"))
        os.symlink(os.path.join(outside, "1.3.0-40"),
                   os.path.join(builds, "1.3.1-41"))
        os.symlink(os.path.join(outside, "1.3.0-40"),
                   os.path.join(builds, "1.5.0-57"))
        # The running build's own folder is a link: it is not saved there,
        # and the listing fails; the links are not listed either way.
        for command in ("save", "list"):
            result = run_script("build_history.py", command, "--current",
                                self.app, "--support", self.support)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("symbolic link", result.stderr)
        os.unlink(os.path.join(builds, "1.5.0-57"))
        entries, _ = self.list_builds()
        self.assertEqual([entry["id"] for entry in entries], ["1.5.0-57"])
        self.assertEqual(os.listdir(os.path.join(outside, "1.3.0-40")),
                         ["Zorvanti Local.app"])

    def testUninstallRemovesWhatTheChoiceNames(self):
        cases = (("keep", True, True), ("models", False, True),
                 ("all", False, False))
        for choice, models_kept, support_kept in cases:
            with self.subTest(choice=choice):
                os.makedirs(os.path.join(self.support, "models"),
                            exist_ok=True)
                os.makedirs(os.path.join(self.support, "data"), exist_ok=True)
                if not os.path.isdir(self.app):
                    make_bundle(self.applications, "Zorvanti Local.app",
                                "1.5.0", "57")
                diagnostics = os.path.join(self.root, "diagnostics")
                os.makedirs(diagnostics, exist_ok=True)
                marker = os.path.join(diagnostics, "uninstall.json")
                with open(marker, "w", encoding="utf-8") as handle:
                    handle.write('{"pending": true}')
                trash = os.path.join(self.root, "xdg", choice)
                first = subprocess.Popen(["sleep", "0.2"])
                second = subprocess.Popen(["sleep", "0.6"])
                started = time.monotonic()
                result = run_script(
                    "uninstall.py", "--support", self.support,
                    "--choice", choice, "--app", self.app,
                    "--wait-pid", str(first.pid),
                    "--wait-pid", str(second.pid),
                    extra_env={"XDG_DATA_HOME": trash,
                               "HOME": self.home,
                               "PNK_DIAGNOSTICS_DIR": diagnostics})
                first.wait()
                second.wait()
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertGreaterEqual(time.monotonic() - started, 0.5)
                self.assertFalse(os.path.exists(self.app))
                trashed = os.path.join(trash, "Trash", "files",
                                       "Zorvanti Local.app")
                self.assertTrue(os.path.isfile(os.path.join(
                    trashed, "Contents", "Info.plist")))
                with open(os.path.join(trash, "Trash", "info",
                                       "Zorvanti Local.app.trashinfo"),
                          encoding="utf-8") as handle:
                    self.assertIn("Path=" + self.app.replace(" ", "%20"),
                                  handle.read())
                self.assertEqual(os.path.isdir(
                    os.path.join(self.support, "models")), models_kept)
                self.assertEqual(os.path.isdir(self.support), support_kept)
                self.assertFalse(os.path.exists(marker))
                if not support_kept:
                    os.makedirs(os.path.join(self.support, "runtime"))

    def testUninstallAllDeletesEveryFolderTheAppCreates(self):
        with open(os.path.join(RESOURCES, "app-folders.json"),
                  encoding="utf-8") as handle:
            listed = json.load(handle)["folders"]
        self.assertGreaterEqual(len(listed), 4)
        resources = os.path.join(self.app, "Contents", "Resources")
        os.makedirs(resources)
        shutil.copy(os.path.join(RESOURCES, "app-folders.json"), resources)
        info_path = os.path.join(self.app, "Contents", "Info.plist")
        with open(info_path, "rb") as handle:
            info = plistlib.load(handle)
        info["CFBundleIdentifier"] = "com.example.zorvanti"
        with open(info_path, "wb") as handle:
            plistlib.dump(info, handle)
        xdg = {key: os.path.join(self.home, key.lower()) for key in (
            "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
            "XDG_CONFIG_HOME")}
        diagnostics = os.path.join(self.root, "ZORVANTI Diagnostics")
        created = [
            os.path.join(xdg["XDG_CACHE_HOME"], "zorvanti", "WebKitCache"),
            os.path.join(xdg["XDG_DATA_HOME"], "zorvanti", "storage"),
            os.path.join(xdg["XDG_STATE_HOME"], "zorvanti"),
            os.path.join(xdg["XDG_CONFIG_HOME"], "com.example.zorvanti"),
            os.path.join(self.applications, ".Zorvanti Local.app.update",
                         "new"),
            diagnostics,
        ]
        # A folder of the same name that is a link is left, and so is what
        # it points at; other folders in the same places stay.
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        os.makedirs(os.path.join(self.home, "link-home"))
        os.symlink(outside, os.path.join(self.home, "link-home", "zorvanti"))
        kept = [os.path.join(xdg["XDG_CACHE_HOME"], "other-app"),
                os.path.join(self.home, ".cache", "zorvanti"), outside]
        for folder in created + kept:
            os.makedirs(folder, exist_ok=True)
        os.makedirs(os.path.join(self.support, "data"), exist_ok=True)
        result = run_script(
            "uninstall.py", "--support", self.support, "--choice", "all",
            "--app", self.app,
            extra_env={**xdg, "HOME": self.home,
                       "XDG_STATE_HOME": os.path.join(self.home, "link-home"),
                       "PNK_DIAGNOSTICS_DIR": diagnostics})
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertFalse(os.path.exists(self.support))
        self.assertFalse(os.path.exists(self.app))
        for folder in created:
            if "xdg_state_home" in folder:
                continue
            self.assertFalse(os.path.exists(folder), folder)
        self.assertTrue(os.path.islink(
            os.path.join(self.home, "link-home", "zorvanti")))
        for folder in kept:
            self.assertTrue(os.path.isdir(folder), folder)

    def testUninstallRefusesPathsThatAreNotTheAppOrSupportFolder(self):
        home_like = os.path.join(self.root, "documents")
        os.makedirs(home_like)
        not_a_bundle = os.path.join(self.root, "Notes.app")
        os.makedirs(not_a_bundle)
        cases = (
            ("all", home_like, self.app),
            ("models", "/", self.app),
            ("keep", self.support, not_a_bundle),
            ("keep", self.support, "relative/Zorvanti Local.app"),
        )
        for choice, support, app in cases:
            with self.subTest(choice=choice, support=support, app=app):
                result = run_script(
                    "uninstall.py", "--support", support, "--choice", choice,
                    "--app", app, extra_env={
                        "XDG_DATA_HOME": os.path.join(self.root, "xdg")})
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("refusing", result.stdout)
        self.assertTrue(os.path.isdir(self.app))
        self.assertTrue(os.path.isdir(home_like))
        self.assertTrue(os.path.isdir(not_a_bundle))


if __name__ == "__main__":
    unittest.main()
