#!/usr/bin/env python3
"""Start-up benchmark: the shell against the bare platform, in one run on this machine.

Measures, for each, (a) the time from the engine writing "launch.json" to the editor page
being loaded (the page's first authenticated request, which it makes as soon as it has
loaded and read its token), and (b) the resident memory of the process that hosts the web
view, two seconds after the page loaded.

Usage (under a display, e.g. xvfb-run):  run_startup_bench.py BUILD_DIR [RUNS]
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise TimeoutError("timed out")


def timing_events(path):
    try:
        with open(path, encoding="utf-8") as handle:
            events = [json.loads(line) for line in handle if line.strip()]
    except FileNotFoundError:
        return {}
    return {event["event"]: event["t"] for event in events}


def rss_kb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as handle:
        fields = dict(line.split(":", 1) for line in handle if ":" in line)
    print(f"  pid {pid}: VmRSS {fields['VmRSS'].strip()}, RssAnon {fields['RssAnon'].strip()}, "
          f"RssFile {fields['RssFile'].strip()}", file=sys.stderr)
    return int(fields["VmRSS"].split()[0])


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(25)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run_bare(build, bundle, work):
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    # A stored consent choice: the consent question would wait for a person.
    diagnostics = os.path.join(work, "ZORVANTI Diagnostics")
    os.makedirs(diagnostics, mode=0o700)
    with open(os.path.join(diagnostics, "consent.json"), "w") as handle:
        json.dump({"enabled": False}, handle)
    timing = os.path.join(work, "timing.jsonl")
    with open(os.path.join(runtime, "dev-switches.json"), "w") as handle:
        json.dump({"PNK_DEV_TIMING": timing}, handle)
    bare = subprocess.Popen([os.path.join(build, "bench/startup/bare_webview"), runtime],
                            stdout=subprocess.PIPE, text=True)
    resources = os.path.join(bundle, "Contents/Resources")
    env = dict(os.environ, PYTHONHOME=os.path.join(resources, "python"))
    engine = subprocess.Popen([os.path.join(resources, "python/bin/python3.11"),
                               os.path.join(resources, "engine/scripts/launch.py"),
                               "--desktop", "--parent-pid", str(bare.pid)],
                              cwd=runtime, env=env, stdout=subprocess.DEVNULL)
    try:
        events = wait_for(lambda: (lambda e: e if "session" in e else None)(timing_events(timing)), 60)
        output, _ = bare.communicate(timeout=30)
        rss = int(next(line.split()[1] for line in output.splitlines() if line.startswith("rss_kb")))
        return events["session"] - events["handshake"], rss
    finally:
        stop(bare)
        stop(engine)


def run_shell(build, bundle, work):
    support = os.path.join(work, "support")
    runtime = os.path.join(support, "runtime")
    os.makedirs(runtime, mode=0o700)
    # A stored consent choice: the consent question would wait for a person.
    diagnostics = os.path.join(work, "ZORVANTI Diagnostics")
    os.makedirs(diagnostics, mode=0o700)
    with open(os.path.join(diagnostics, "consent.json"), "w") as handle:
        json.dump({"enabled": False}, handle)
    timing = os.path.join(work, "timing.jsonl")
    with open(os.path.join(runtime, "dev-switches.json"), "w") as handle:
        json.dump({"PNK_DEV_TIMING": timing}, handle)
    env = dict(os.environ, PNK_APP_SUPPORT=support, XDG_RUNTIME_DIR=work, XDG_STATE_HOME=work)
    shell = subprocess.Popen([os.path.join(bundle, "Contents/MacOS/zorvanti")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        events = wait_for(lambda: (lambda e: e if "session" in e else None)(timing_events(timing)), 60)
        time.sleep(2)
        return events["session"] - events["handshake"], rss_kb(shell.pid)
    finally:
        stop(shell)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bundle = os.path.join(build, "Zorvanti Local.app")
    results = {"bare": [], "shell": []}
    for _ in range(runs):
        for name, runner in (("bare", run_bare), ("shell", run_shell)):
            work = tempfile.mkdtemp(prefix=f"zv-bench-{name}-")
            try:
                results[name].append(runner(build, bundle, work))
            finally:
                shutil.rmtree(work, ignore_errors=True)
    summary = {}
    for name, samples in results.items():
        summary[name] = {
            "load_s": statistics.median(s[0] for s in samples),
            "rss_mb": statistics.median(s[1] for s in samples) / 1024,
        }
    bare, shell = summary["bare"], summary["shell"]
    print(json.dumps(summary, indent=2))
    print(f"(a) handshake to editor loaded: shell {shell['load_s']:.3f} s, bare {bare['load_s']:.3f} s, "
          f"difference {shell['load_s'] - bare['load_s']:+.3f} s (target <= +0.250 s)")
    print(f"(b) resident memory: shell {shell['rss_mb']:.1f} MiB, bare {bare['rss_mb']:.1f} MiB, "
          f"ratio {shell['rss_mb'] / bare['rss_mb']:.3f} (target <= 1.050)")


if __name__ == "__main__":
    main()
