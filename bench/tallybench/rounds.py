"""rounds.py: timing: hyperfine's runs, and rounds of /usr/bin/time -v that run every program once
each, so that tally's wall times pair with the others' in the same round."""

import json
import os
import shlex
import statistics
import subprocess
import time

from .common import log, run
from .programs import launch


DROP_CACHES = "sync; echo 3 > /proc/sys/vm/drop_caches"


def cold_cache_problem():
    """Why the page cache cannot be dropped here, or None when it can."""
    if os.geteuid() != 0:
        return "not root"
    out = subprocess.run(["sh", "-c", DROP_CACHES], capture_output=True, text=True)
    if out.returncode != 0:
        return out.stderr.strip() or "dropping the page cache failed"
    return None


def timing_for(scenario, args):
    """How a scenario is timed. The cold tree and the sweep are timed by the
    rounds alone, whose runs are interleaved (a warm-up means nothing on a
    cold cache); the small directory, whose runs take milliseconds, by many
    hyperfine runs."""
    timing = {"cold": scenario["cold"], "rounds": args.runs, "runs": args.runs, "warmup": args.warmup}
    if scenario["kind"] in ("cold", "threads"):
        timing["runs"] = 0
    elif scenario["kind"] == "small" and not args.tiny:
        timing.update(runs=max(args.runs, 300), warmup=max(args.warmup, 30))
    return timing


def hyperfine(program, timing, env, workdir, stderr=None):
    out = os.path.join(workdir, "hyperfine.json")
    command = ["hyperfine", "-N", "--style", "none", "--warmup", str(timing["warmup"]), "--runs",
               str(timing["runs"]), "--export-json", out, "-n", program["name"]]
    if timing["cold"]:
        command += ["--prepare", "sh -c '%s'" % DROP_CACHES]
    # hyperfine passes its environment and its CPUs on to what it times.
    run(command + [shlex.join(program["argv"])], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=stderr, **launch(program, env))
    with open(out, encoding="utf-8") as f:
        data = json.load(f)["results"][0]
    return {"wall_median": data["median"], "wall_mean": data["mean"], "wall_stddev": data.get("stddev"),
            "wall_min": data["min"], "wall_max": data["max"], "wall_times": data["times"],
            "user_mean": data["user"], "system_mean": data["system"]}


TIME_FIELDS = {
    "User time (seconds)": "user",
    "System time (seconds)": "system",
    "Maximum resident set size (kbytes)": "rss_kib",
}


def resource_run(program, timing, env, workdir, stderr=None):
    """One run under /usr/bin/time -v: CPU seconds, peak RSS, and the wall
    time around it (which includes starting time, alike for all). time runs
    the program itself: the kernel keeps a process's peak RSS across exec,
    so a program in between (taskset) would report at least its own."""
    report = os.path.join(workdir, "time.txt")
    if timing["cold"]:
        run(["sh", "-c", DROP_CACHES])
    started = time.perf_counter()
    run(["/usr/bin/time", "-v", "-o", report] + program["argv"], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=stderr, **launch(program, env))
    wall = time.perf_counter() - started
    values = {}
    with open(report, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition(": ")
            if key in TIME_FIELDS:
                values[TIME_FIELDS[key]] = value
    user, system = float(values["user"]), float(values["system"])
    return {"cpu": user + system, "user": user, "system": system, "rss_kib": int(values["rss_kib"]),
            "wall": wall}


def resource_rounds(programs, timing, env, workdir, stderr=None):
    """`rounds` rounds in which every program runs once, each round starting
    one program further on, so that a slow spell of a shared machine falls
    on all of them alike and tally's runs can be paired with the others'."""
    runs = {p["name"]: [] for p in programs}
    for round_number in range(timing["rounds"]):
        for i in range(len(programs)):
            p = programs[(round_number + i) % len(programs)]
            runs[p["name"]].append(resource_run(p, timing, env, workdir, stderr))
    return {name: {"cpu_median": statistics.median(r["cpu"] for r in rs),
                   "user_median": statistics.median(r["user"] for r in rs),
                   "system_median": statistics.median(r["system"] for r in rs),
                   "rss_kib_median": statistics.median(r["rss_kib"] for r in rs),
                   "rss_kib_max": max(r["rss_kib"] for r in rs),
                   "round_wall_median": statistics.median(r["wall"] for r in rs),
                   "runs": rs} for name, rs in runs.items()}


def paired_ratio(results, a, b):
    """Median over the rounds of a's wall time over b's in the same round."""
    if a not in results or b not in results or "runs" not in results[a] or "runs" not in results[b]:
        return None
    ratios = [x["wall"] / y["wall"] for x, y in zip(results[a]["runs"], results[b]["runs"]) if y["wall"]]
    return statistics.median(ratios) if ratios else None


def measure_all(programs, timing, tools, env, workdir, stderr=None):
    results = {p["name"]: {"command": shlex.join(p["argv"]), "env": p["env"],
                           "cpus": ",".join(map(str, p["cpus"])) if p["cpus"] else "all"} for p in programs}
    if tools["hyperfine"] and timing["runs"]:
        for p in programs:
            log("  timing %s" % p["name"])
            results[p["name"]].update(hyperfine(p, timing, env, workdir, stderr))
    log("  CPU%s and memory: %d rounds of %d programs%s" % ("" if timing["runs"] else ", wall time",
                                                          timing["rounds"], len(programs),
                                                          ", cache dropped before each" if timing["cold"] else ""))
    for name, value in resource_rounds(programs, timing, env, workdir, stderr).items():
        results[name].update(value)
        results[name].setdefault("wall_median", value["round_wall_median"])
    return results
