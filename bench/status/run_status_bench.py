#!/usr/bin/env python3
"""Status screen benchmark: the shell against a bare GTK window, in one run on this machine.

Shows, under each of GTK's renderers ("gl" and "cairo"), (a) the shell's start-up status screen
(the development engine started without ever writing its handshake, so the screen stays up with
its seven waving bars), (b) the lean bare window of bare_status (the same background, glow and
bars, drawn by plain GTK the cheapest way: the glow drawn once, one widget redrawn by a tick
callback) and (c) the same bare window with the screen's other content as well (logo, title and
detail, "bare --stack"), one after the other, several rounds taking turns. For each it measures,
after a warm-up, the CPU time the process spends per second of animation (user + system, all
threads, from /proc/<pid>/stat), the CPU time the X server spends meanwhile (when it can be found
as a process named Xvfb or Xorg) and the frames the process paints per second (counted by a
preloaded frame counter). Prints min / median / max over the rounds and, per renderer, the ratio of
the medians shell / bare and, for telling the bars' cost from the static content's,
shell / bare --stack, both as CPU per second and as CPU per frame.

Usage (under a display, e.g. xvfb-run):
    run_status_bench.py BUILD_DIR [--rounds N] [--seconds S] [--warmup S] [--renderers gl,cairo]
                        [--bundle PATH]
--bundle measures another copy of the application bundle (by default BUILD_DIR's).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
        fields = handle.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / TICKS


def frames(path):
    try:
        with open(path, encoding="ascii") as handle:
            text = handle.read().strip()
        return int(text) if text else 0
    except FileNotFoundError:
        return 0


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(25)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def x_server_pid():
    """The process of the X server that DISPLAY names, when it runs on this machine."""
    display = os.environ.get("DISPLAY", "").split(".")[0]
    if not display.startswith(":"):
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                arguments = handle.read().split(b"\0")
        except OSError:
            continue
        if (arguments and os.path.basename(arguments[0]).decode(errors="replace") in ("Xvfb", "Xorg")
                and display.encode() in arguments[1:]):
            return int(entry)
    return None


X_SERVER = x_server_pid()


def wait_for_first_frame(process, count_file, timeout):
    """Waits until the process has painted a frame; fails when it ends or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while frames(count_file) == 0:
        if process.poll() is not None:
            raise RuntimeError(f"process ended with status {process.returncode} before painting")
        if time.monotonic() > deadline:
            raise TimeoutError(f"no frame painted in {timeout} s")
        time.sleep(0.05)


def measure(process, count_file, warmup, seconds):
    """CPU seconds per second of the process and of the X server, and frames per second of the
    process, after the warm-up."""
    wait_for_first_frame(process, count_file, 30)
    time.sleep(warmup)
    server = cpu_seconds(X_SERVER) if X_SERVER else 0
    started, cpu, painted = time.monotonic(), cpu_seconds(process.pid), frames(count_file)
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(process.pid) - cpu
    server = (cpu_seconds(X_SERVER) - server) if X_SERVER else 0
    painted = frames(count_file) - painted
    if process.poll() is not None:
        raise RuntimeError(f"process ended with status {process.returncode} while measured")
    return cpu / elapsed, painted / elapsed, server / elapsed


def run_bare(bare, work, env, warmup, seconds, logo=None):
    count_file = os.path.join(work, "frames")
    env = dict(env, ZV_FRAME_COUNT_FILE=count_file)
    stack = ["--stack", logo] if logo else []
    process = subprocess.Popen([bare, *stack, "1380", "900"], env=env, stdout=subprocess.DEVNULL)
    try:
        return measure(process, count_file, warmup, seconds)
    finally:
        stop(process)


def run_shell(bundle, work, env, warmup, seconds):
    support = os.path.join(work, "support")
    runtime = os.path.join(support, "runtime")
    os.makedirs(runtime, mode=0o700)
    # A stored consent choice: the consent question would wait for a person.
    diagnostics = os.path.join(work, "ZORVANTI Diagnostics")
    os.makedirs(diagnostics, mode=0o700)
    with open(os.path.join(diagnostics, "consent.json"), "w", encoding="utf-8") as handle:
        json.dump({"enabled": False}, handle)
    # The engine runs but never hands over, so the start-up screen stays.
    with open(os.path.join(runtime, "dev-switches.json"), "w", encoding="utf-8") as handle:
        json.dump({"PNK_DEV_NO_HANDSHAKE": 1}, handle)
    count_file = os.path.join(work, "frames")
    env = dict(env, ZV_FRAME_COUNT_FILE=count_file, PNK_APP_SUPPORT=support, XDG_RUNTIME_DIR=work,
               XDG_STATE_HOME=work, XDG_CONFIG_HOME=work)
    shell = subprocess.Popen([os.path.join(bundle, "Contents/MacOS/zorvanti")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(shell, count_file, warmup, seconds)
    finally:
        stop(shell)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--warmup", type=float, default=2)
    parser.add_argument("--renderers", default="gl,cairo")
    parser.add_argument("--bundle")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    counter = os.path.join(build, "bench/status/libzv_frame_counter.so")
    bare = os.path.join(build, "bench/status/bare_status")
    bundle = os.path.abspath(arguments.bundle or os.path.join(build, "Zorvanti Local.app"))
    logo = os.path.join(bundle, "Contents/Resources/engine/frontend/dist/zorvanti-logo.png")
    runners = {
        "bare": lambda work, env: run_bare(bare, work, env, arguments.warmup, arguments.seconds),
        "bare --stack": lambda work, env: run_bare(bare, work, env, arguments.warmup, arguments.seconds, logo),
        "shell": lambda work, env: run_shell(bundle, work, env, arguments.warmup, arguments.seconds),
    }

    summary = {}
    for renderer in arguments.renderers.split(","):
        env = dict(os.environ, GSK_RENDERER=renderer, LD_PRELOAD=counter)
        samples = {name: [] for name in runners}
        for _ in range(arguments.rounds):
            for name, runner in runners.items():
                work = tempfile.mkdtemp(prefix="zv-bench-")
                try:
                    cpu, fps, server = runner(work, env)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                print(f"  {renderer} {name}: {cpu * 100:.1f} % of a core, {fps:.1f} frames/s, "
                      f"X server {server * 100:.1f} %", file=sys.stderr)
                samples[name].append({"cpu_per_s": cpu, "fps": fps, "x_server_cpu_per_s": server,
                                      "cpu_ms_per_frame": cpu * 1000 / fps if fps else float("nan")})
        summary[renderer] = {
            name: {key: [min(v[key] for v in values), statistics.median(v[key] for v in values),
                         max(v[key] for v in values)] for key in values[0]}
            for name, values in samples.items()
        }
    print(json.dumps(summary, indent=2))
    print(f"min / median / max over {arguments.rounds} rounds; ratios of the medians")
    for renderer, result in summary.items():
        for name, figures in result.items():
            print(f"{renderer:5} {name:12}  CPU % of a core "
                  + " / ".join(f"{v * 100:.1f}" for v in figures["cpu_per_s"])
                  + "   frames/s " + " / ".join(f"{v:.1f}" for v in figures["fps"])
                  + "   CPU ms per frame " + " / ".join(f"{v:.2f}" for v in figures["cpu_ms_per_frame"])
                  + "   X server % " + " / ".join(f"{v * 100:.1f}" for v in figures["x_server_cpu_per_s"]))
        shell, bare, stack = result["shell"], result["bare"], result["bare --stack"]
        for key, what in (("cpu_per_s", "CPU per second"), ("cpu_ms_per_frame", "CPU per frame")):
            print(f"{renderer}: {what}: shell / bare {shell[key][1] / bare[key][1]:.2f}, "
                  f"shell / bare --stack {shell[key][1] / stack[key][1]:.2f}")


if __name__ == "__main__":
    main()
