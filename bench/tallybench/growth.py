"""growth.py: the growth group: tally's automatic walk against fixed TALLY_THREADS counts.

For each case the rounds run the automatic walk (TALLY_THREADS unset) and tally at each fixed
count of the case's sweep, every program once a round, each round starting one program further
on, so that a slow spell of a shared machine falls on all of them alike. The best fixed count is
the one with the lowest median; the goal reads the automatic run's same-round ratio to it, the
walkers it started (the most threads its process shows, looked at every millisecond: tally
never ends a walker before the walk does) and its peak RSS (the kernel's, from wait4, as
/usr/bin/time reports it)."""

import contextlib
import os
import statistics
import subprocess
import time

from .busy import spinners, threads_of
from .common import REPO, log, run
from .programs import launch, parse_line, program, some_cpus, usable_cpus
from .rounds import DROP_CACHES
from .slowfs import MountFailed, build_slowfs, fuse_problem, slow_mount
from .tools import have
from .trees import make_tree

GROWTH_CASES = ("warm", "busy", "one-cpu", "cold", "cold-2", "bushy", "bushy-busy", "wine32-tree", "wine32-list",
                "wine64-tree", "wine64-list")
ALL_COUNTS = (1, 2, 4, 8, 16, 32, 64, 128, 256)
AUTOMATIC = "automatic"
# The automatic walk of an earlier build (--growth-before), in the same rounds.
BEFORE = "automatic, before"
# Files of the tree whose paths make the response file of the Wine list cases.
WINE_LIST_LINES = 40000
# How often a run's threads are looked at, in seconds.
LOOK_EVERY = 0.001


def fixed_name(count):
    return "TALLY_THREADS=%d" % count


def growth_plan(args, cold_problem, fuse_why, wine_why):
    """The cases: what is walked, on which CPUs, beside what, the counts swept
    (cut to those that matter where a run at the others takes tens of
    seconds), the goal, and why a case is not measured here (None: it is)."""
    tiny = args.tiny
    cpus = len(usable_cpus())
    warm_files = 200 if tiny else (args.files or 1000000)
    cold_files = 200 if tiny else args.cold_files
    slow_files = 200 if tiny else args.waiting_files
    wine_files = 200 if tiny else args.wine_files
    list_lines = 100 if tiny else WINE_LIST_LINES
    two = some_cpus(2, args.cpu) if cpus >= 2 else None
    three = [3] if 3 in usable_cpus() else some_cpus(1, args.cpu)

    def counts(full):
        return (1, 2, 4) if tiny else full

    def case(name, title, files, sweep, goal, **extra):
        swept = counts(sweep) if goal["against"] == "best" else sweep
        c = {"name": name, "title": title, "files": files, "counts": swept, "goal": goal, "cpus": None,
             "cold": False, "spinners": False, "source": "tree", "wine": None, "why": None}
        c.update(extra)
        return c

    best = {"against": "best"}
    plan = [
        case("warm", "warm, %s files" % format(warm_files, ","), warm_files, ALL_COUNTS,
             dict(best, time=1.05, walkers=2.0)),
        case("busy", "warm, %s files, beside a spinner per CPU" % format(warm_files, ","), warm_files, (cpus,),
             {"against": cpus, "time": 1.1, "walkers_vs": "warm"}, spinners=True),
        case("one-cpu", "warm, %s files, on CPU %d alone" % (format(warm_files, ","), three[0]), warm_files, (1,),
             {"against": 1, "time": 1.05}, cpus=three),
        case("cold", "cold, %s files, all CPUs" % format(cold_files, ","), cold_files, (32, 64, 128, 256),
             dict(best, time=1.1), cold=True, why=cold_problem),
        case("cold-2", "cold, %s files, 2 CPUs" % format(cold_files, ","), cold_files, (2, 4, 8, 16, 64),
             dict(best, time=1.1), cold=True, cpus=two, why=cold_problem or (None if two else "fewer than 2 CPUs")),
        case("bushy", "waiting file system, %d us a call, %s files" % (args.slowfs_us, format(slow_files, ",")),
             slow_files, (16, 32, 64, 128, 256), dict(best, time=1.1), source="slowfs", why=fuse_why),
        case("bushy-busy", "waiting file system, %d us a call, %s files, beside a spinner per CPU" % (
            args.slowfs_us, format(slow_files, ",")), slow_files, (16, 32, 64, 128, 256), dict(best, time=1.2),
            source="slowfs", spinners=True, why=fuse_why),
    ]
    for arch, bits in (("win32", 32), ("win64", 64)):
        plan += [
            case("wine%d-tree" % bits, "tally.exe, %d-bit prefix, a tree of %s files" % (
                bits, format(wine_files, ",")), wine_files, ALL_COUNTS, dict(best, time=1.1, rss=2.0), wine=arch,
                why=wine_why),
            case("wine%d-list" % bits, "tally.exe, %d-bit prefix, a response file of %s file lines" % (
                bits, format(list_lines, ",")), wine_files, (2, 4, 8, 16, 32), dict(best, time=1.1, rss=2.0),
                wine=arch, source="list", lines=list_lines, why=wine_why),
        ]
    wanted = set(args.cases.split(",")) if args.cases else set(GROWTH_CASES)
    return [c for c in plan if c["name"] in wanted]


def family_threads(pid):
    """The threads of process `pid` and of the processes it started (time's
    child, and whatever Wine's loader starts), found through their main
    threads' children; 0 once it is gone."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid), encoding="utf-8") as f:
            children = [int(child) for child in f.read().split()]
    except (OSError, ValueError):
        children = []
    return threads_of(pid) + sum(family_threads(child) for child in children)


def watched_run(p, env, cold, output, workdir):
    """One run of `p` under /usr/bin/time: wall time, the most threads seen
    (less time's own), peak RSS (KiB, as time reports it: the kernel keeps a
    process's peak across exec, so it runs the program itself) and what it
    printed, through a file (Wine's background processes would hold a pipe
    open)."""
    report = os.path.join(workdir, "growth-time.txt")
    if cold:
        run(["sh", "-c", DROP_CACHES])
    with open(output, "w+", encoding="utf-8", errors="replace") as out:
        started = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report] + p["argv"], stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.DEVNULL, **launch(p, env))
        most = 0
        while child.poll() is None:
            most = max(most, family_threads(child.pid) - 1)
            time.sleep(LOOK_EVERY)
        wall = time.perf_counter() - started
        out.seek(0)
        printed = out.read().strip()
    with open(report, encoding="utf-8") as f:
        rss_kib = int(f.read().split()[-1])
    # A run too short to be seen ran on its one thread.
    return {"wall": wall, "threads": max(most, 1), "rss_kib": rss_kib, "exit": child.returncode}, printed


def summary(runs):
    return {"runs": runs, "wall_median": statistics.median(r["wall"] for r in runs),
            "threads_median": statistics.median(r["threads"] for r in runs),
            "threads_range": [min(r["threads"] for r in runs), max(r["threads"] for r in runs)],
            "rss_kib_max": max(r["rss_kib"] for r in runs)}


@contextlib.contextmanager
def case_target(case, args, workdir):
    """What the case's programs are given: a local tree, the tree through the
    waiting file system (mounted for the block), or a response file of the
    tree's file paths as Windows sees them."""
    if case["source"] == "tree" or case["source"] == "list":
        count = case["files"]
        path, expect = make_tree(args.root, "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth, args.seed),
                                 "tree", count, args.per_dir, args.depth, args.seed)
        if case["source"] == "tree":
            yield (windows_path(path) if case["wine"] else path), expect
            return
        listed = os.path.join(workdir, "growth-list-%s.txt" % case["name"])
        with open(listed, "w", encoding="utf-8", newline="\r\n") as f:
            f.write("".join(windows_path(p) + "\n" for p in file_paths(path, case["lines"])))
        yield "@" + windows_path(listed), None
        return
    count = case["files"]
    source, expect = make_tree(args.root, "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth, args.seed), "tree",
                               count, args.per_dir, args.depth, args.seed)
    # A mount point of this run's own, so that another run of the waiting
    # group at the same time keeps its mounts.
    mountpoint = os.path.join(args.root, "slowfs_growth_%d" % os.getpid())
    with slow_mount(args.slowfs_binary, source, mountpoint, args.slowfs_us, args.slowfs_threads or None,
                    workdir) as mounted:
        yield mounted, expect


def windows_path(p):
    return "Z:" + p.replace("/", "\\")


def file_paths(top, count):
    """The first `count` file paths of the tree at `top`, in a fixed order."""
    found = []
    for directory, subdirectories, names in os.walk(top):
        subdirectories.sort()
        found += [os.path.join(directory, n) for n in sorted(names)]
        if len(found) >= count:
            break
    return found[:count]


@contextlib.contextmanager
def wine_server(arch):
    """The prefix's wineserver kept up for the block, so that every run pays
    the same start-up; ended afterwards by scripts/wine-run."""
    wine_run = os.path.join(REPO, "scripts", "wine-run")
    env = dict(os.environ, TALLY_WINEARCH=arch)
    run([wine_run, "--keep-server"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        yield wine_run
    finally:
        subprocess.run([wine_run, "--stop-server"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def case_programs(case, tally, target, before=None):
    argv = tally + [target]
    progs = [program(AUTOMATIC, argv, "line", case["cpus"])]
    if before:
        progs.append(program(BEFORE, before + [target], "line", case["cpus"]))
    progs += [program(fixed_name(n), argv, "line", case["cpus"], n) for n in case["counts"]]
    return progs


def before_binary(args, case):
    """The earlier build's tally for the case (--growth-before), or None."""
    if not args.growth_before:
        return None
    binary = os.path.join(os.path.abspath(args.growth_before), "tally.exe" if case["wine"] else "tally")
    if not os.path.exists(binary):
        raise SystemExit("--growth-before: no %s" % binary)
    return binary


def measure_case(case, args, binaries, env, workdir, checks):
    """Checks the case's line, then times its programs in the rounds."""
    output = os.path.join(workdir, "growth-output.txt")
    with contextlib.ExitStack() as stack:
        target, expect = stack.enter_context(case_target(case, args, workdir))
        if case["wine"]:
            wine_run = stack.enter_context(wine_server(case["wine"]))
            env = dict(env, TALLY_WINEARCH=case["wine"])
            tally = [wine_run, binaries["tally.exe"]]
        else:
            tally = [binaries["tally"]]
        before = before_binary(args, case)
        if before:
            before = [wine_run, before] if case["wine"] else [before]
        progs = case_programs(case, tally, target, before)
        log("checking %s" % case["title"])
        first, printed = watched_run(progs[0], env, case["cold"], output, workdir)
        got = parse_line(printed)
        if expect and not case["wine"]:
            ok = got is not None and got["files"] == expect["files"] and got["total"] == expect["total_bytes"]
            checks.append(check(case, AUTOMATIC, "the generator", printed, ok))
        line = printed
        if case["spinners"]:
            stack.enter_context(spinners(len(usable_cpus())))
        runs = {p["name"]: [] for p in progs}
        log("  %d rounds of %s and %s%s%s" % (args.growth_runs, AUTOMATIC, ", ".join(p["name"] for p in progs[1:]),
                                            " beside a spinner per CPU" if case["spinners"] else "",
                                            ", cache dropped before each" if case["cold"] else ""))
        case["load_averages"] = []
        for round_number in range(args.growth_runs):
            case["load_averages"].append(os.getloadavg()[0])
            for i in range(len(progs)):
                p = progs[(round_number + i) % len(progs)]
                result, printed = watched_run(p, env, case["cold"], output, workdir)
                runs[p["name"]].append(result)
                if round_number == 0 or result["exit"] != 0:
                    checks.append(check(case, p["name"], AUTOMATIC, printed,
                                        printed == line and result["exit"] == 0 and got is not None))
    case["first_run"] = first
    case["programs"] = {name: dict(summary(r), env=p["env"], cpus=",".join(map(str, p["cpus"])) if p["cpus"] else
                                   "all", command=" ".join(p["argv"])) for (name, r), p in zip(runs.items(), progs)}
    fixed = [fixed_name(n) for n in case["counts"]]
    case["best"] = min(fixed, key=lambda n: case["programs"][n]["wall_median"])
    log("  %s: %.3f s, %s threads; best fixed: %s, %.3f s" % (
        AUTOMATIC, case["programs"][AUTOMATIC]["wall_median"], case["programs"][AUTOMATIC]["threads_range"],
        case["best"], case["programs"][case["best"]]["wall_median"]))


def check(case, name, against, printed, ok):
    return {"scenario": "growth/" + case["name"], "program": name, "against": against, "fields": ["line"], "ok": ok,
            "required": True, "got": {"line": printed}, "want": {"line": against}, "note": ""}


def wine_problem(binaries):
    exe = os.path.join(REPO, "build", "win32", "tally.exe")
    if not os.path.exists(exe):
        return "no build/win32/tally.exe (cmake --preset win32 && cmake --build --preset win32)"
    if not have("wine"):
        return "wine is missing"
    binaries["tally.exe"] = exe
    return None


def run_growth(args, binaries, env, workdir, checks, cold_problem):
    """The group: every case of the plan in turn."""
    plan_cases = [c for c in GROWTH_CASES if not args.cases or c in args.cases.split(",")]
    wants_fuse = any(c.startswith("bushy") for c in plan_cases)
    fuse_why = fuse_problem(install=not args.tiny) if wants_fuse else None
    if wants_fuse and not fuse_why:
        args.slowfs_binary = build_slowfs()
    wine_why = wine_problem(binaries) if any(c.startswith("wine") for c in plan_cases) else None
    cases = growth_plan(args, cold_problem, fuse_why, wine_why)
    load_at_start = list(os.getloadavg())
    started = time.monotonic()
    for case in cases:
        if case["why"]:
            log("growth: %s: not measured here (%s)" % (case["name"], case["why"]))
            continue
        try:
            measure_case(case, args, binaries, env, workdir, checks)
        except MountFailed as e:
            case["why"] = "the waiting file system did not mount: %s" % e
            log("growth: %s" % case["why"])
    return {"cases": cases, "rounds": args.growth_runs, "cpus": len(usable_cpus()), "before": args.growth_before,
            "load_average_at_start": load_at_start, "load_average_at_end": list(os.getloadavg()),
            "seconds": round(time.monotonic() - started, 1)}
