#!/usr/bin/env python3
"""Renderer benchmark: what each of GTK's renderers ("gl" and "cairo") costs for the shell's own
window on this machine's GL driver, for the two things the window shows.

(a) The status screen: the shell's start-up screen with its seven waving bars (the development
    engine never hands over, so the screen stays).
(b) The editor page in motion: page_motion, one web view of the main window's size showing a long
    page that scrolls by itself every frame while a row of elements animates.
For each, under each renderer, several rounds taking turns, it measures after a warm-up the CPU
time per second of the whole process tree (the process and the web view's processes; user +
system, from /proc), the X server's CPU time meanwhile (when it runs here as Xvfb or Xorg), and the
frames the window paints per second (counted by the preloaded frame counter). Prints min / median /
max over the rounds and, per scene, the ratio of the medians cairo / gl for CPU per frame.

Usage (under a display, e.g. xvfb-run):
    run_renderer_bench.py BUILD_DIR [--rounds N] [--seconds S] [--warmup S]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_status_bench as status  # noqa: E402


def descendants(pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as handle:
                parent = int(handle.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, waiting = [], [pid]
    while waiting:
        current = waiting.pop()
        found.append(current)
        waiting.extend(children.get(current, []))
    return found


def tree_cpu(pids):
    total = 0.0
    for pid in pids:
        try:
            total += status.cpu_seconds(pid)
        except (OSError, ValueError, IndexError):
            pass
    return total


def measure(process, count_file, warmup, seconds):
    status.wait_for_first_frame(process, count_file, 60)
    time.sleep(warmup)
    pids = descendants(process.pid)
    server = status.cpu_seconds(status.X_SERVER) if status.X_SERVER else 0
    started, cpu, painted = time.monotonic(), tree_cpu(pids), status.frames(count_file)
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    cpu = tree_cpu(pids) - cpu
    server = (status.cpu_seconds(status.X_SERVER) - server) if status.X_SERVER else 0
    painted = status.frames(count_file) - painted
    if process.poll() is not None:
        raise RuntimeError(f"process ended with status {process.returncode} while measured")
    return cpu / elapsed, painted / elapsed, server / elapsed


def run_page(build, work, env, warmup, seconds):
    count_file = os.path.join(work, "frames")
    env = dict(env, ZV_FRAME_COUNT_FILE=count_file, XDG_CACHE_HOME=work)
    process = subprocess.Popen([os.path.join(build, "bench/status/page_motion")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(process, count_file, warmup, seconds)
    finally:
        status.stop(process)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--warmup", type=float, default=2)
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    counter = os.path.join(build, "bench/status/libzv_frame_counter.so")
    bundle = os.path.join(build, "Zorvanti Local.app")
    scenes = {
        # Only the shell's own process draws; the engine below it does not count.
        "status screen": lambda build, work, env, warmup, seconds: status.run_shell(bundle, work, env, warmup,
                                                                                    seconds),
        "editor page": run_page,
    }
    renderers = ("gl", "cairo")
    samples = {(scene, renderer): [] for scene in scenes for renderer in renderers}
    for _ in range(arguments.rounds):
        for scene, runner in scenes.items():
            for renderer in renderers:
                env = dict(os.environ, GSK_RENDERER=renderer, LD_PRELOAD=counter)
                work = tempfile.mkdtemp(prefix="zv-bench-renderer-")
                try:
                    cpu, fps, server = runner(build, work, env, arguments.warmup, arguments.seconds)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                print(f"  {scene} {renderer}: {cpu * 100:.1f} % of a core, {fps:.1f} frames/s, "
                      f"X server {server * 100:.1f} %", file=sys.stderr)
                samples[(scene, renderer)].append((cpu, fps, server, cpu * 1000 / fps if fps else float("nan")))

    def spread(values):
        return " / ".join(f"{v:.2f}" for v in (min(values), statistics.median(values), max(values)))

    print(f"min / median / max over {arguments.rounds} rounds")
    for (scene, renderer), values in samples.items():
        print(f"{scene:13} {renderer:5}  CPU % of a core {spread([v[0] * 100 for v in values])}"
              f"   frames/s {spread([v[1] for v in values])}   CPU ms per frame {spread([v[3] for v in values])}"
              f"   X server % {spread([v[2] * 100 for v in values])}")
    for scene in scenes:
        gl = statistics.median(v[3] for v in samples[(scene, "gl")])
        cairo = statistics.median(v[3] for v in samples[(scene, "cairo")])
        gl_fps = statistics.median(v[1] for v in samples[(scene, "gl")])
        cairo_fps = statistics.median(v[1] for v in samples[(scene, "cairo")])
        print(f"{scene}: CPU per frame cairo / gl {cairo / gl:.2f}; frames/s cairo {cairo_fps:.1f}, gl {gl_fps:.1f}")


if __name__ == "__main__":
    main()
