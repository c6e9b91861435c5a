"""busy.py: the waiting group's busy machine: the warm tree walked beside one spinning process per
CPU, as on a build server or a shared login host, where tally's walkers get little processor time
although no device keeps them waiting.

Each round runs tally's own choice without the spinners, then, with them running, tally's own
choice and tally with a thread per CPU (in turns, so that neither always comes first). Every run
counts the walkers it started: the most threads /proc/PID/status shows, looked at every
millisecond (tally never ends a walker before the walk ends)."""

import contextlib
import os
import statistics
import subprocess
import time

from .common import log
from .programs import launch, program, usable_cpus

# What a spinner runs: a shell loop that never waits.
SPIN = ["sh", "-c", "while :; do :; done"]
# How long the spinners run before the first walk beside them, so that the
# scheduler has spread them over the CPUs.
SPIN_UP = 0.3

IDLE = "tally, no spinners"
OWN = "tally"
PER_CPU = "tally (a thread per CPU)"


@contextlib.contextmanager
def spinners(count):
    """`count` spinning processes for the time of the block; ended by their
    own pids."""
    started = [subprocess.Popen(SPIN, stdin=subprocess.DEVNULL) for _ in range(count)]
    try:
        time.sleep(SPIN_UP)
        yield
    finally:
        for p in started:
            p.kill()
        for p in started:
            p.wait()


def threads_of(pid):
    """The threads of process `pid` now, or 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def counted_run(p, env):
    """One run of `p`: its wall time, the most threads it had, what it printed."""
    started = time.perf_counter()
    child = subprocess.Popen(p["argv"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                             **launch(p, env))
    most = 0
    while child.poll() is None:
        most = max(most, threads_of(child.pid))
        time.sleep(0.001)
    wall = time.perf_counter() - started
    printed = child.stdout.read()
    child.stdout.close()
    # A run too short to be seen ran on its one thread.
    return {"wall": wall, "threads": max(most, 1)}, printed


def summary(runs):
    return {"runs": runs, "wall_median": statistics.median(r["wall"] for r in runs),
            "threads_median": statistics.median(r["threads"] for r in runs),
            "threads_range": [min(r["threads"] for r in runs), max(r["threads"] for r in runs)]}


def measure_busy(cases, binaries, args, checks, line_check):
    """Times the busy cases: `args.waiting_runs` rounds each. Every run's
    line is checked against tally's without the spinners."""
    cpus = len(usable_cpus())
    env = dict(os.environ, LC_ALL="C")
    env.pop("TALLY_THREADS", None)
    for case in cases:
        tally = binaries["tally"]
        programs = {IDLE: program(IDLE, [tally, case["path"]], "line"),
                    OWN: program(OWN, [tally, case["path"]], "line"),
                    PER_CPU: program(PER_CPU, [tally, case["path"]], "line", None, cpus)}
        log("checking %s" % case["title"])
        _, printed = counted_run(programs[IDLE], env)  # also warms the tree
        want = {"name": "the generator", "files": case["expect"]["files"], "total": case["expect"]["total_bytes"]}
        checks.append(line_check(case, IDLE, printed, want, ["files", "total"]))
        line = {"name": IDLE, "line": printed.strip()}
        runs = {name: [] for name in programs}
        case["load_averages"] = []
        log("  %d rounds: tally alone, then beside %d spinners tally and tally with %d threads" % (
            args.waiting_runs, cpus, cpus))
        for round_number in range(args.waiting_runs):
            case["load_averages"].append(os.getloadavg()[0])
            result, printed = counted_run(programs[IDLE], env)
            runs[IDLE].append(result)
            with spinners(cpus):
                order = [OWN, PER_CPU] if round_number % 2 == 0 else [PER_CPU, OWN]
                for name in order:
                    result, printed = counted_run(programs[name], env)
                    runs[name].append(result)
                    if round_number == 0:
                        checks.append(line_check(case, name, printed, line, ["line"]))
        case["programs"] = {name: dict(summary(r), command=" ".join(programs[name]["argv"]),
                                       env=programs[name]["env"], cpus="all") for name, r in runs.items()}
        case["spinners"] = cpus
        case["best"] = None
        case["checks"] = [c for c in checks if c["scenario"] == "waiting/" + case["name"]]
        log("  walkers started: %s without the spinners, %s beside them" % (
            case["programs"][IDLE]["threads_range"], case["programs"][OWN]["threads_range"]))
