#!/usr/bin/env python3
"""Report-queue start-up benchmark: the application started with an empty diagnostics folder
against the same start with a queue of waiting reports, in one run on this machine.

For each consent state ("on": the queued engine failures are held back by the recovery grace and
stay; "off": they are all deleted at start) and each queue size (none and REPORTS), starts the real
application and measures from the launch (just before the process is created) to (a) the engine's
creation (the start time of its process, to the kernel's clock tick: what the application's own
start-up decides), (b) the engine running (the development engine's first timing line, written as
soon as its interpreter has started), (c) the first frame the application paints (counted by the
status benchmark's preloaded frame counter) and (d) the handshake. The four cases take turns within
every round, so that all of them see the same load. Prints min / median / max over the rounds and,
per consent state, the ratios of the medians queue / empty (target for the engine's start <= 1.2).

Usage (under a display, e.g. xvfb-run):
    run_queue_bench.py BUILD_DIR [--rounds N] [--reports N]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "status"))
from run_status_bench import frames, stop  # noqa: E402

FIGURES = ("engine created", "engine running", "first frame", "handshake")

# A queued engine failure as the application itself composes it.
REPORT = {
    "schema": 1, "event": "engine_failed", "code": 1, "severity": "critical", "outcome": "unrecovered",
    "reason": "engine_exit", "error_type": "", "version": "1.5.0", "build": "150", "macos": "6.1.0",
    "chip": "Mac CPU", "memory_gb": 16, "free_disk_gb": 100, "install_location": "other",
    "frames": [{"file": "launch.py", "line": 100 + i} for i in range(12)],
    "breadcrumbs": [{"event": "engine_failed", "code": i, "time": 1800000000 + i} for i in range(12)],
    "models": [{"id": name, "installed": True} for name in ("asr", "translation", "music", "flow")],
}


def timing_events(path):
    try:
        with open(path, encoding="utf-8") as handle:
            events = [json.loads(line) for line in handle if line.strip()]
    except (FileNotFoundError, ValueError):
        return {}
    return {event["event"]: event["t"] for event in events}


def engine_created(runtime):
    """When the engine process was created, in seconds since boot (to the kernel's clock tick)."""
    with open(os.path.join(runtime, "launch.json"), encoding="utf-8") as handle:
        pid = json.load(handle)["pid"]
    with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
        ticks = int(handle.read().rsplit(")", 1)[1].split()[19])
    return ticks / os.sysconf("SC_CLK_TCK")


def queue_reports(pending, count):
    os.makedirs(pending, mode=0o700)
    created = int(time.time())
    for _ in range(count):
        report_id = str(uuid.uuid4()).upper()
        with open(os.path.join(pending, report_id + ".json"), "w", encoding="utf-8") as handle:
            json.dump(dict(REPORT, id=report_id, created=created), handle)


def run_shell(build, work, consent, reports):
    bundle = os.path.join(build, "Zorvanti Local.app")
    support = os.path.join(work, "support")
    runtime = os.path.join(support, "runtime")
    os.makedirs(runtime, mode=0o700)
    diagnostics = os.path.join(work, "ZORVANTI Diagnostics")
    os.makedirs(diagnostics, mode=0o700)
    with open(os.path.join(diagnostics, "consent.json"), "w", encoding="utf-8") as handle:
        json.dump({"enabled": consent}, handle)
    queue_reports(os.path.join(diagnostics, "pending"), reports)
    timing = os.path.join(work, "timing.jsonl")
    with open(os.path.join(runtime, "dev-switches.json"), "w", encoding="utf-8") as handle:
        json.dump({"PNK_DEV_TIMING": timing}, handle)
    count_file = os.path.join(work, "frames")
    env = dict(os.environ, PNK_APP_SUPPORT=support, XDG_RUNTIME_DIR=work, XDG_STATE_HOME=work,
               XDG_CONFIG_HOME=work, ZV_FRAME_COUNT_FILE=count_file,
               LD_PRELOAD=os.path.join(build, "bench/status/libzv_frame_counter.so"))
    launched = time.time()
    launched_since_boot = time.clock_gettime(time.CLOCK_BOOTTIME)
    shell = subprocess.Popen([os.path.join(bundle, "Contents/MacOS/zorvanti")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        first_frame = None
        events = {}
        deadline = time.monotonic() + 60
        while "handshake" not in events or first_frame is None:
            if first_frame is None and frames(count_file) > 0:
                first_frame = time.time()
            events = timing_events(timing)
            if shell.poll() is not None:
                raise RuntimeError(f"the application ended with status {shell.returncode}")
            if time.monotonic() > deadline:
                raise TimeoutError("no handshake or no frame within 60 s")
            time.sleep(0.002)
        left = len(os.listdir(os.path.join(diagnostics, "pending")))
        if left != (reports if consent else 0):
            raise RuntimeError(f"{left} reports queued after the start, consent {consent}")
        return (engine_created(runtime) - launched_since_boot, events["start"] - launched, first_frame - launched,
                events["handshake"] - launched)
    finally:
        stop(shell)


def spread(values):
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reports", type=int, default=1000)
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    cases = [(consent, reports) for consent in (True, False) for reports in (0, arguments.reports)]
    samples = {case: [] for case in cases}
    for round_number in range(arguments.rounds):
        for case in cases:
            work = tempfile.mkdtemp(prefix="zv-bench-queue-")
            try:
                sample = run_shell(build, work, *case)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            print(f"  round {round_number + 1}: consent {'on' if case[0] else 'off'}, {case[1]} reports: "
                  + ", ".join(f"{name} {value:.3f} s" for name, value in zip(FIGURES, sample)), file=sys.stderr)
            samples[case].append(sample)

    print("seconds after launch, min / median / max over", arguments.rounds, "rounds")
    print(f"{'consent':8} {'reports':>7}  " + "  ".join(f"{name:>21}" for name in FIGURES))
    for (consent, reports), values in samples.items():
        print(f"{'on' if consent else 'off':8} {reports:7}  " + "  ".join(
            f"{spread([v[i] for v in values]):>21}" for i in range(len(FIGURES))))
    for consent in (True, False):
        ratios = []
        for i, name in enumerate(FIGURES):
            empty = statistics.median(v[i] for v in samples[(consent, 0)])
            full = statistics.median(v[i] for v in samples[(consent, arguments.reports)])
            ratios.append(f"{name} {full / empty:.2f}")
        print(f"consent {'on' if consent else 'off'}: {arguments.reports} reports / empty, ratio of the medians: "
              + ", ".join(ratios) + " (target for the engine's start <= 1.20)")


if __name__ == "__main__":
    main()
