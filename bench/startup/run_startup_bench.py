#!/usr/bin/env python3
"""Start-up benchmark: the shell against the bare platform, in one run on this machine.

Measures, for each, (a) the time from the launch (just before the process is created) to the
editor page being loaded (the page's first authenticated request, which it makes as soon as it
has loaded and read its token), (b) the part of it after the engine wrote "launch.json", and (c)
the resident memory of the process that hosts the web view, two seconds after the page loaded.
Each side starts once "cold" (a fresh cache folder, as on a machine's first start: no shader or
web cache yet) and once "warm" (its own cache folder, filled by an untimed start first); the four
starts take turns within every round, so that both sides see the same load. Prints min / median /
max over the rounds and the ratios of the medians shell / bare (targets: cold <= 1.05, warm <= 1.0).

With --with-gl-shell, a third side is the shell made to draw with GTK's GL renderer (GSK_RENDERER=gl).

Usage (under a display, e.g. xvfb-run):  run_startup_bench.py BUILD_DIR [RUNS] [--with-gl-shell]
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


def run_bare(build, bundle, work, cache):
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
    resources = os.path.join(bundle, "Contents/Resources")
    # Like the shell, the bare window starts the engine itself once it is shown.
    env = dict(os.environ, XDG_CACHE_HOME=cache, PYTHONHOME=os.path.join(resources, "python"))
    launched = time.time()
    bare = subprocess.Popen([os.path.join(build, "bench/startup/bare_webview"), runtime,
                             os.path.join(resources, "python/bin/python3.11"),
                             os.path.join(resources, "engine/scripts/launch.py"), "--desktop"],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        events = wait_for(lambda: (lambda e: e if "session" in e else None)(timing_events(timing)), 60)
        output, _ = bare.communicate(timeout=30)
        rss = int(next(line.split()[1] for line in output.splitlines() if line.startswith("rss_kb")))
        return events["session"] - launched, events["session"] - events["handshake"], rss
    finally:
        # The engine ends by itself once its parent has gone.
        stop(bare)


def run_shell(build, bundle, work, cache, renderer=None):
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
    env = dict(os.environ, PNK_APP_SUPPORT=support, XDG_RUNTIME_DIR=work, XDG_STATE_HOME=work,
               XDG_CACHE_HOME=cache)
    if renderer:
        env["GSK_RENDERER"] = renderer
    launched = time.time()
    shell = subprocess.Popen([os.path.join(bundle, "Contents/MacOS/zorvanti")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        events = wait_for(lambda: (lambda e: e if "session" in e else None)(timing_events(timing)), 60)
        time.sleep(2)
        return events["session"] - launched, events["session"] - events["handshake"], rss_kb(shell.pid)
    finally:
        stop(shell)


def spread(values):
    return [min(values), statistics.median(values), max(values)]


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--with-gl-shell"]
    build = os.path.abspath(arguments[0] if arguments else "build")
    runs = int(arguments[1]) if len(arguments) > 1 else 5
    bundle = os.path.join(build, "Zorvanti Local.app")
    runners = {"bare": run_bare, "shell": run_shell}
    if "--with-gl-shell" in sys.argv:
        # The shell made to draw with GTK's GL renderer whatever the driver, as it did before it chose.
        runners["shell-gl"] = lambda build, bundle, work, cache: run_shell(build, bundle, work, cache, "gl")
    caches = tempfile.mkdtemp(prefix="zv-bench-caches-")
    results = {(temperature, name): [] for temperature in ("cold", "warm") for name in runners}

    def start(name, cache):
        work = tempfile.mkdtemp(prefix=f"zv-bench-{name}-")
        try:
            return runners[name](build, bundle, work, cache)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    try:
        # Each side's warm cache is filled by a start of its own that is not counted.
        for name in runners:
            start(name, os.path.join(caches, "warm-" + name))
        for round_number in range(runs):
            for temperature in ("cold", "warm"):
                for name in runners:
                    if temperature == "cold":
                        cache = os.path.join(caches, f"cold-{name}-{round_number}")
                    else:
                        cache = os.path.join(caches, "warm-" + name)
                    sample = start(name, cache)
                    print(f"  round {round_number + 1} {temperature} {name}: loaded {sample[0]:.3f} s after "
                          f"launch, {sample[1]:.3f} s after the handshake", file=sys.stderr)
                    results[(temperature, name)].append(sample)
    finally:
        shutil.rmtree(caches, ignore_errors=True)

    summary = {}
    for (temperature, name), samples in results.items():
        summary.setdefault(temperature, {})[name] = {
            "launch_to_loaded_s": spread([s[0] for s in samples]),
            "handshake_to_loaded_s": spread([s[1] for s in samples]),
            "rss_mb": spread([s[2] / 1024 for s in samples]),
        }
    print(json.dumps(summary, indent=2))
    print(f"min / median / max over {runs} rounds; ratios of the medians")
    for temperature, sides in summary.items():
        for name, figures in sides.items():
            print(f"{temperature} {name:8}  launch to loaded "
                  + " / ".join(f"{v:.3f}" for v in figures["launch_to_loaded_s"])
                  + " s   handshake to loaded " + " / ".join(f"{v:.3f}" for v in figures["handshake_to_loaded_s"])
                  + " s   RSS " + " / ".join(f"{v:.1f}" for v in figures["rss_mb"]) + " MiB")
        shell, bare = sides["shell"], sides["bare"]
        target = 1.05 if temperature == "cold" else 1.0
        if "shell-gl" in sides:
            print(f"{temperature}: launch to loaded shell-gl / bare "
                  f"{sides['shell-gl']['launch_to_loaded_s'][1] / bare['launch_to_loaded_s'][1]:.3f}")
        print(f"{temperature}: launch to loaded shell / bare "
              f"{shell['launch_to_loaded_s'][1] / bare['launch_to_loaded_s'][1]:.3f} (target <= {target:.2f}); "
              f"handshake to loaded {shell['handshake_to_loaded_s'][1] / bare['handshake_to_loaded_s'][1]:.3f}; "
              f"RSS {shell['rss_mb'][1] / bare['rss_mb'][1]:.3f}")


if __name__ == "__main__":
    main()
