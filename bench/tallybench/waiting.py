"""waiting.py: the waiting group: walks that wait instead of computing, each timed against the
parallel reference at its best thread count."""

import contextlib
import math
import os
import shlex
import statistics
import subprocess
import time

from .busy import IDLE, OWN, PER_CPU, measure_busy
from .common import log, run
from .lists import run_lists
from .programs import launch, parse_line, program, some_cpus, usable_cpus
from .rounds import DROP_CACHES, resource_rounds
from .slowfs import MountFailed, build_slowfs, fuse_problem, slow_mount
from .trees import make_tree


#
# Walks that wait instead of computing: the tree with a cold page cache on
# every CPU and on two, and a file system that waits in every metadata call
# (bench/slowfs.c, a FUSE passthrough with the kernel's caches off, as NFS,
# SMB and sshfs shares behave) over a bushy tree, over one directory and over
# directories of many subdirectories (the wide cases: home directories, one
# folder per project or per date, as file servers hold them); and,
# as the other side of the same question, the warm tree with tally's threads
# at its own choice and at 64. Each case is timed against the parallel
# reference at its best thread count: one run at each count of a sweep finds
# it, then the rounds time it and its neighbours in the sweep, and the best
# of those in the rounds is the one paired with tally. Last the busy machine
# (busy.py): the warm trees beside one spinning process per CPU, where the
# walkers wait for a processor and no device, against tally with a thread per
# CPU.

WAITING_CASES = ("warm", "cold", "cold-2", "bushy", "flat", "wide-1k", "wide-10k", "wide-100x100", "lists", "lines",
                 "busy", "busy-200k")
# The wide cases: the subdirectories at each level and the files in each of the last, for the
# default 20,000 files of --waiting-files (each scales with it): 1,000 subdirectories of one
# directory, 20 files each; 10,000 of 2 files; two levels of 100, 2 files in each of the 10,000.
WIDE_CASES = {"wide-1k": ((1000,), 20), "wide-10k": ((10000,), 2), "wide-100x100": ((100, 100), 2)}
WAITING_THREADS = (1, 2, 4, 8, 16, 32, 64, 128, 256)
TINY_WAITING_THREADS = (1, 2, 4)


NOT_MEASURED = "not measured here"


# The goals: the case, what is compared, the two (case, program) whose
# same-round ratio is read ("best": the case's best parallel reference), and
# the most it may be.
WAITING_GOALS = [
    ("cold", "tally / best parallel reference, wall", ("cold", "tally"), ("cold", "best"), 1.15),
    ("cold-2", "tally / best parallel reference, wall", ("cold-2", "tally"), ("cold-2", "best"), 1.2),
    ("bushy", "tally / best parallel reference, wall", ("bushy", "tally"), ("bushy", "best"), 1.25),
    ("bushy", "tally / gdu, wall", ("bushy", "tally"), ("bushy", "gdu"), 0.5),
    ("flat", "tally on the flat directory / tally on the bushy tree, wall", ("flat", "tally"),
     ("bushy", "tally"), 1.5),
    ("wide-1k", "tally / best parallel reference, wall", ("wide-1k", "tally"), ("wide-1k", "best"), 1.25),
    ("wide-1k", "tally on the wide directory / tally on the bushy tree of as many files, wall", ("wide-1k", "tally"),
     ("bushy", "tally"), 1.1),
    ("wide-10k", "tally / best parallel reference, wall", ("wide-10k", "tally"), ("wide-10k", "best"), 1.25),
    ("wide-100x100", "tally / best parallel reference, wall", ("wide-100x100", "tally"), ("wide-100x100", "best"),
     1.25),
    ("warm", "tally / best parallel reference, wall", ("warm", "tally"), ("warm", "best"), 1.05),
    ("warm", "tally (64 threads) / tally, wall", ("warm", "tally (64 threads)"), ("warm", "tally"), 1.1),
] + [goal for case in ("busy", "busy-200k") for goal in (
    (case, "walkers started beside a spinner per CPU / without them (medians)", (case, OWN), (case, IDLE), 1.0,
     "threads"),
    (case, "tally / tally (a thread per CPU), wall, beside a spinner per CPU", (case, OWN), (case, PER_CPU), 1.1))]


def waiting_plan(args, cold_problem, fuse_why):
    """The cases of the group: name, title, tree, CPUs, whether the cache is
    dropped, and why a case is not measured here (None: it is). Cases timed
    in the same rounds share a "unit"."""
    tiny = args.tiny
    two = some_cpus(2, args.cpu) if len(usable_cpus()) >= 2 else None
    slow_files = 200 if tiny else args.waiting_files
    cold_files = 200 if tiny else args.cold_files
    warm_files = 200 if tiny else (args.files or 1000000)
    busy_files = 200 if tiny else 200000
    slow = "waiting file system, %d us a call" % args.slowfs_us
    plan = [
        {"name": "warm", "unit": "warm", "title": "warm, %s files" % format(warm_files, ","), "layout": "tree",
         "files": warm_files, "cpus": None, "cold": False, "why": None},
        {"name": "cold", "unit": "cold", "title": "cold, %s files, all CPUs" % format(cold_files, ","),
         "layout": "tree", "files": cold_files, "cpus": None, "cold": True, "why": cold_problem},
        {"name": "cold-2", "unit": "cold-2", "title": "cold, %s files, 2 CPUs" % format(cold_files, ","),
         "layout": "tree", "files": cold_files, "cpus": two, "cold": True,
         "why": cold_problem or (None if two else "fewer than 2 CPUs")},
        {"name": "bushy", "unit": "slow", "title": "%s, %s files in about %s directories" % (
            slow, format(slow_files, ","), format(slow_files // args.per_dir, ",")), "layout": "tree",
         "files": slow_files, "cpus": None, "cold": False, "why": fuse_why},
        {"name": "flat", "unit": "slow", "title": "%s, %s files in one directory" % (slow, format(slow_files, ",")),
         "layout": "flat", "files": slow_files, "cpus": None, "cold": False, "why": fuse_why},
    ] + [wide_case(name, slow, slow_files, fuse_why) for name in WIDE_CASES] + [
        {"name": "busy", "unit": "busy", "title": "warm, %s files, beside a spinner per CPU" % format(warm_files, ","),
         "layout": "tree", "files": warm_files, "cpus": None, "cold": False, "why": None},
        {"name": "busy-200k", "unit": "busy", "title": "warm, %s files, beside a spinner per CPU" % format(
            busy_files, ","), "layout": "tree", "files": busy_files, "cpus": None, "cold": False, "why": None},
    ]
    wanted = set(args.cases.split(",")) if args.cases else set(WAITING_CASES)
    return [case for case in plan if case["name"] in wanted]


def wide_case(name, slow, files, fuse_why):
    """A wide case of the plan, its shape scaled to `files` files."""
    fanout, per_dir = WIDE_CASES[name]
    scale = (files / (per_dir * math.prod(fanout))) ** (1.0 / len(fanout))
    fanout = [max(1, round(n * scale)) for n in fanout]
    shape = " x ".join(format(n, ",") for n in fanout)
    return {"name": name, "unit": "slow", "title": "%s, %s subdirectories, %d files in each of the last" % (
        slow, shape, per_dir), "layout": "wide", "fanout": fanout, "per_dir": per_dir,
        "files": math.prod(fanout) * per_dir, "cpus": None, "cold": False, "why": fuse_why, "names": True}


def tree_name(args, layout, files, case=None):
    if layout == "tree":
        return "tree_%d_%d_%d_s%d" % (files, args.per_dir, args.depth, args.seed)
    if layout == "wide":
        return "wide_%s_%d_s%d" % ("x".join(map(str, case["fanout"])), case["per_dir"], args.seed)
    return "flat_%d_s%d" % (files, args.seed)


def timed_once(program, cold, env):
    """One run: its wall time and what it printed."""
    if cold:
        run(["sh", "-c", DROP_CACHES])
    started = time.perf_counter()
    out = run(program["argv"], capture_output=True, text=True, **launch(program, env))
    return time.perf_counter() - started, out.stdout


def line_check(case, name, printed, want, fields):
    got = parse_line(printed)
    if got is not None:
        got["line"] = printed.strip()
    ok = got is not None and all(got.get(f) == want.get(f) for f in fields)
    return {"scenario": "waiting/" + case["name"], "program": name, "against": want.get("name", "tally"),
            "fields": fields,
            "ok": ok, "required": True, "got": {f: got.get(f) for f in fields} if got else None,
            "want": {f: want.get(f) for f in fields}, "note": ""}


def reference_name(count, names=False):
    return "parallel reference (%s%d thread%s)" % ("names, " if names else "", count, "" if count == 1 else "s")


def reference_program(case, parallel, count):
    """The parallel reference at `count` threads on `case`: on the wide cases it hands
    subdirectories over as names (--names), as the walk that opens them on the thread that
    lists their parent waits there for one open after another and is no floor."""
    names = case.get("names", False)
    argv = [parallel] + (["--names"] if names else []) + [case["path"], str(count)]
    return program(reference_name(count, names), argv, "line", case["cpus"])


def sweep_case(case, parallel, counts, env, checks):
    """One run of the parallel reference at each thread count, from the most
    down; it stops once a count takes over twice the best one's time (fewer
    threads only wait longer). Returns the walls by count and the counts the
    rounds time: the best and its neighbours in the sweep."""
    walls = {}
    best = None
    for count in sorted(counts, reverse=True):
        p = reference_program(case, parallel, count)
        wall, printed = timed_once(p, case["cold"], env)
        checks.append(line_check(case, p["name"], printed, case["line"], ["line"]))
        walls[count] = wall
        if best is None or wall < walls[best]:
            best = count
        elif wall > 2 * walls[best]:
            break
    measured = sorted(walls)
    at = measured.index(best)
    return walls, measured[max(0, at - 1):at + 2]


def case_programs(case, binaries, tools, args, candidates):
    """What the rounds time on a case, and what runs once beside them (peers
    that take tens of seconds on the waiting file system, and whose figures
    no goal reads)."""
    path, cpus = case["path"], case["cpus"]
    gdu = program("gdu", ["gdu", "-n", "-p", "-s", "-a", "--no-prefix", path], "gdu", cpus)
    rounds = [program("tally", [binaries["tally"], path], "line", cpus)]
    if case["name"] == "warm":
        rounds.append(program("tally (64 threads)", [binaries["tally"], path], "line", cpus, 64))
    once = []
    if case["name"] == "flat":
        once.append(program(reference_name(len(usable_cpus())), [binaries["parallel reference"], path], "line"))
    else:
        rounds += [reference_program(case, binaries["parallel reference"], count) for count in candidates]
    if tools["gdu"]:
        (once if case["name"] == "flat" else rounds).append(gdu)
    if case["name"] == "bushy":
        once.append(program("du -s", ["du", "-s", path], None, cpus))
    if args.goals_only:
        once = []
    return rounds, once


def gdu_check(case, printed):
    """What the timed gdu command prints: the files' apparent size and 4096
    bytes for every directory (the generator makes no hard links)."""
    words = printed.split()
    got = {"apparent": int(words[0])} if words and words[0].isdigit() else None
    want = {"apparent": case["expect"]["total_bytes"] + 4096 * case["expect"]["directories"]}
    return {"scenario": "waiting/" + case["name"], "program": "gdu", "against": "the generator, 4096 a directory",
            "fields": ["apparent"], "ok": got == want, "required": True, "got": got, "want": want, "note": ""}


def measure_unit(cases, binaries, tools, args, env, workdir, checks):
    """Checks and times the cases of one unit: tally's line against the
    generator's totals, the sweep, then the rounds, every program of every
    case once in each round (so that tally on the flat directory pairs with
    tally on the bushy tree), then the programs that run once."""
    counts = TINY_WAITING_THREADS if args.tiny else args.waiting_threads
    entries = []
    for case in cases:
        log("checking %s" % case["title"])
        tally = program("tally", [binaries["tally"], case["path"]], "line", case["cpus"])
        _, printed = timed_once(tally, case["cold"], env)  # also warms the warm tree
        want = {"name": "the generator", "files": case["expect"]["files"], "total": case["expect"]["total_bytes"]}
        fields = ["files", "total"]
        if (os.statvfs(case["path"]).f_frsize or 4096) == 4096:
            want["used"] = case["expect"]["used_bytes_4096"]
            fields.append("used")
        checks.append(line_check(case, "tally", printed, want, fields))
        case["line"] = {"name": "tally", "line": printed.strip()}
        if case["name"] == "flat":
            walls, candidates = {}, []
        else:
            log("  sweep of the parallel reference: %s threads" % ", ".join(map(str, sorted(counts, reverse=True))))
            walls, candidates = sweep_case(case, binaries["parallel reference"], counts, env, checks)
        case["sweep"] = [{"threads": count, "wall": walls[count]} for count in sorted(walls)]
        case["rounds_programs"], case["once_programs"] = case_programs(case, binaries, tools, args, candidates)
        entries += [(case, p) for p in case["rounds_programs"]]
        for p in case["rounds_programs"]:
            if p["name"] == "tally" or p["check"] not in ("line", "gdu"):
                continue
            if p["name"].startswith("parallel reference") and int(p["argv"][-1]) in walls:
                continue  # checked in the sweep
            _, printed = timed_once(p, case["cold"], env)
            checks.append(gdu_check(case, printed) if p["check"] == "gdu" else
                          line_check(case, p["name"], printed, case["line"], ["line"]))
    timing = {"cold": cases[0]["cold"], "rounds": args.waiting_runs}
    combined = [dict(p, name="%s/%s" % (case["name"], p["name"])) for case, p in entries]
    log("  %d rounds of %d programs%s" % (timing["rounds"], len(combined),
                                        ", cache dropped before each" if timing["cold"] else ""))
    measured = resource_rounds(combined, timing, env, workdir)
    for case in cases:
        results = {}
        for p in case["rounds_programs"]:
            r = measured["%s/%s" % (case["name"], p["name"])]
            r.update(wall_median=statistics.median(x["wall"] for x in r["runs"]), command=shlex.join(p["argv"]),
                     env=p["env"], cpus=",".join(map(str, p["cpus"])) if p["cpus"] else "all")
            results[p["name"]] = r
        for p in case["once_programs"]:
            log("  once: %s on the %s case" % (p["name"], case["name"]))
            wall, printed = timed_once(p, case["cold"], env)
            if p["check"]:
                checks.append(gdu_check(case, printed) if p["check"] == "gdu" else
                              line_check(case, p["name"], printed, case["line"], ["line"]))
            results[p["name"]] = {"wall_median": wall, "sampled_once": True, "command": shlex.join(p["argv"]),
                                  "env": p["env"], "cpus": ",".join(map(str, p["cpus"])) if p["cpus"] else "all"}
        references = [n for n in results if n.startswith("parallel reference") and "sampled_once" not in results[n]]
        case["best"] = min(references, key=lambda n: results[n]["wall_median"]) if references else None
        case["programs"] = results
        case["checks"] = [c for c in checks if c["scenario"] == "waiting/" + case["name"]]


def run_waiting(args, binaries, tools, env, workdir, checks, cold_problem):
    """The group: makes the trees, mounts the waiting file system, times
    every case. Returns the document's "waiting" part."""
    fuse_why = None
    wanted = set(args.cases.split(",")) if args.cases else set(WAITING_CASES)
    slowfs = None
    if wanted & ({"bushy", "flat", "lists"} | set(WIDE_CASES)):
        fuse_why = fuse_problem(install=not args.tiny)
        slowfs = None
        if fuse_why is None:
            try:
                slowfs = build_slowfs()
            except subprocess.CalledProcessError:
                fuse_why = "bench/slowfs.c does not build"
    plan = waiting_plan(args, cold_problem, fuse_why)
    for case in plan:
        if case["why"] is None:
            name = tree_name(args, case["layout"], case["files"], case)
            log("tree %s" % os.path.join(args.root, name))
            case["source"], case["expect"] = make_tree(args.root, name, case["layout"], case["files"],
                                                       case.get("per_dir", args.per_dir), args.depth, args.seed,
                                                       case.get("fanout"))
            case["path"] = case["source"]
    units = []
    for case in plan:
        if case["why"] is None and case["unit"] not in units:
            units.append(case["unit"])
    for unit in units:
        cases = [c for c in plan if c["unit"] == unit and c["why"] is None]
        if unit == "busy":
            measure_busy(cases, binaries, args, checks, line_check)
            continue
        if unit != "slow":
            measure_unit(cases, binaries, tools, args, env, workdir, checks)
            continue
        with contextlib.ExitStack() as mounts:
            try:
                for case in cases:
                    mountpoint = os.path.join(args.root, "slowfs_" + os.path.basename(case["source"]))
                    case["path"] = mounts.enter_context(slow_mount(slowfs, case["source"], mountpoint,
                                                                   args.slowfs_us, args.slowfs_threads, workdir))
            except MountFailed as failure:
                log("note: the waiting file system does not mount here: %s" % failure)
                for case in cases:
                    case["why"] = "slowfs does not mount: %s" % str(failure).splitlines()[-1]
                continue
            measure_unit(cases, binaries, tools, args, env, workdir, checks)
    for case in plan:
        for key in ("rounds_programs", "once_programs", "line"):
            case.pop(key, None)
    lists, list_goals = run_lists(args, binaries, slowfs, fuse_why, env, workdir, checks)
    return {"cases": plan, "goals": waiting_goals(plan) + list_goals, "lists": lists, "rounds": args.waiting_runs, "slowfs_us": args.slowfs_us,
            "slowfs_threads": args.slowfs_threads or "libfuse's default (10 in libfuse 3.14)",
            "threads": list(TINY_WAITING_THREADS if args.tiny else args.waiting_threads)}


def waiting_goals(plan):
    cases = {c["name"]: c for c in plan}
    targets = []
    for name, what, a, b, limit, *measure in WAITING_GOALS:
        if name not in cases:
            continue
        why = next((cases[c]["why"] for c, _ in (a, b) if c in cases and cases[c]["why"]), None)
        value = None
        if why is None and a[0] in cases and b[0] in cases:
            first, second = cases[a[0]], cases[b[0]]
            a_name = first.get("best") if a[1] == "best" else a[1]
            b_name = second.get("best") if b[1] == "best" else b[1]
            x, y = first["programs"].get(a_name, {}), second["programs"].get(b_name, {})
            if measure == ["threads"]:
                if x.get("threads_median") and y.get("threads_median"):
                    value = x["threads_median"] / y["threads_median"]
            elif "runs" in x and "runs" in y:
                ratios = [p["wall"] / q["wall"] for p, q in zip(x["runs"], y["runs"]) if q["wall"]]
                value = statistics.median(ratios) if ratios else None
            what = what.replace("best parallel reference", b_name or "best parallel reference")
        elif why is None:
            why = "its other case was not run"
        targets.append({"case": name, "title": cases[name]["title"], "what": what, "value": value, "limit": limit,
                        "met": value is not None and value <= limit, "why": why})
    return targets
