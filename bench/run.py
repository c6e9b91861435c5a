#!/usr/bin/env python3
"""run.py: times tally against minimal reference walks and common peers.

  python3 bench/run.py                 # the full benchmark (a 1,000,000-file tree, /usr, ...)
  python3 bench/run.py --tiny          # a quick check that the benchmark still works
  python3 bench/run.py --files 100000 --only tree,chain --runs 5
  python3 bench/run.py --wine          # also the Windows build under Wine

It builds the reference walks (bench/reference_walk.c, one thread, and
bench/reference_walk_parallel.c, one thread per CPU) into build/bench/, makes
the trees with bench/make_tree.py under --root (reused while their parameters
match), checks that every program that measures what tally measures agrees
with it, then times each program with hyperfine (warm cache unless --cold;
what runs one thread is pinned to one CPU, what runs many is not) and
measures its CPU time and peak RSS with /usr/bin/time -v, in rounds that run
every program once each (which also pair tally's wall times with the others'
in the same round). Besides the warm trees it times a tree with the page
cache dropped before every run, a directory of 15 files, and the walks with
1, 2, 4 and 8 threads on as many CPUs. Last it counts tally's system calls
per entry with strace.
It prints a table and the goals, writes results.json and chart.png to
--results, and exits non-zero when a check fails. See bench/README.md.
"""

import argparse
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BUILD = os.path.join(REPO, "build", "bench")
DEFAULT_ROOT = "/tmp/tally_bench"

# Tools and the Debian packages that bring them.
PACKAGES = {
    "hyperfine": "hyperfine",
    "gdu": "gdu",
    "ncdu": "ncdu",
    "strace": "strace",
    "/usr/bin/time": "time",
    "gnuplot": "gnuplot-nox",
}

LINE = re.compile(r"^(-?\d+) files (-?[\d,]+) bytes used \((-?[\d,]+) bytes total\)$")

# System calls that the walk itself may make, and those of starting a
# dynamically linked program; anything else in tally's trace is flagged.
WALK_CALLS = {"openat", "open", "getdents64", "newfstatat", "fstatat64", "statx", "fstat", "lstat",
              "stat", "close", "statfs", "statvfs", "write"}
START_CALLS = {"execve", "brk", "mmap", "munmap", "mprotect", "arch_prctl", "set_tid_address",
               "set_robust_list", "rseq", "prlimit64", "getrandom", "access", "pread64", "read",
               "futex", "rt_sigaction", "rt_sigprocmask", "exit_group"}
STAT_CALLS = {"newfstatat", "fstatat64", "statx", "lstat", "stat"}
# Those of starting threads, waiting for them and asking how many may run,
# expected in the trace of a walk with threads; clock_gettime is the
# process's processor time, read every few milliseconds to tell whether more
# walkers pay (the monotonic clock needs no system call).
THREAD_CALLS = {"clone", "clone3", "futex", "sched_getaffinity", "sched_yield", "madvise", "set_robust_list",
                "rseq", "exit", "gettid", "getpid", "clock_gettime"}

# The thread counts of the sweep, each run on as many CPUs.
THREAD_COUNTS = (1, 2, 4, 8)


def log(message):
    print(message, flush=True)


def run(argv, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(argv, **kwargs)


def environment():
    env = dict(os.environ)
    env["LC_ALL"] = "C"  # the same digit grouping and messages for everyone
    env.pop("TALLY_THREADS", None)  # unset: tally picks its threads itself, as a user's run does
    return env


# --------------------------------------------------------------------------- tools


def have(tool):
    return os.access(tool, os.X_OK) if tool.startswith("/") else shutil.which(tool) is not None


def ensure_tools(install):
    missing = [tool for tool in PACKAGES if not have(tool)]
    if missing and install:
        if os.geteuid() != 0:
            log("note: not root, so not installing %s" % ", ".join(missing))
        else:
            packages = sorted({PACKAGES[tool] for tool in missing})
            log("installing %s" % " ".join(packages))
            # DEBCONF_NOWARNINGS: no notice that debconf, without apt-utils,
            # delays the packages' configuration.
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", DEBCONF_NOWARNINGS="yes")
            run(["apt-get", "update"], stdout=subprocess.DEVNULL, env=env)
            run(["apt-get", "install", "-y"] + packages, stdout=subprocess.DEVNULL, env=env)
    return {tool: have(tool) for tool in PACKAGES}


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = (out.stdout or out.stderr).strip().splitlines()
    return text[0].strip() if text else None


def build_tally(args):
    """Builds tally and times a copy of it, which a rebuild during the run
    cannot change."""
    if args.tally:
        built = os.path.abspath(args.tally)
    else:
        native = os.path.join(REPO, "build", "native")
        if not os.path.exists(os.path.join(native, "build.ninja")):
            run(["cmake", "--preset", "native"], cwd=REPO, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", "--preset", "native", "--target", "tally"], cwd=REPO, stdout=subprocess.DEVNULL)
        built = os.path.join(native, "tally")
    os.makedirs(BUILD, exist_ok=True)
    copy = os.path.join(BUILD, "tally")
    shutil.copy2(built, copy)
    return copy


def revision():
    head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src", "CMakeLists.txt", "cmake"],
                           capture_output=True, text=True)
    if head.returncode != 0:
        return None
    return head.stdout.strip() + ("+changes" if dirty.stdout.strip() else "")


def build_reference(name, compiler="cc", flags=()):
    """Builds bench/NAME.c into build/bench/NAME (NAME.exe by mingw)."""
    os.makedirs(BUILD, exist_ok=True)
    out = os.path.join(BUILD, name + (".exe" if "mingw" in compiler else ""))
    run([compiler, "-O2", "-Wall", "-Wextra"] + list(flags) + ["-o", out, os.path.join(HERE, name + ".c")])
    return out


# --------------------------------------------------------------------------- trees


def make_tree(root, name, layout, files, per_dir=20, depth=8, seed=1):
    dest = os.path.join(root, name)
    argv = [sys.executable, os.path.join(HERE, "make_tree.py"), dest, "--layout", layout,
            "--files", str(files), "--seed", str(seed), "--quiet"]
    if layout == "tree":
        argv += ["--per-dir", str(per_dir), "--depth", str(depth)]
    started = time.monotonic()
    run(argv)
    took = time.monotonic() - started
    if took > 2:
        log("  made %s in %.0f s" % (dest, took))
    with open(dest + ".params.json", encoding="utf-8") as f:
        return dest, json.load(f)["expect"]


SCENARIOS = ("tree", "usr", "flat", "chain", "cold", "small", "threads")


def scenarios_for(args):
    """The trees to time, each with the kind of comparison made on it:
    "peers" (every program, warm unless --cold), "cold" (the walks and gdu,
    the page cache dropped before every run), "small" (tally with and
    without threads where there is nothing to share) and "threads" (the
    walks on 1, 2, 4 and 8 CPUs)."""
    root = args.root
    os.makedirs(root, exist_ok=True)
    wanted = set(args.only.split(",")) if args.only else set(SCENARIOS)
    files = args.files or (200 if args.tiny else 1000000)
    if args.tiny:
        plan = [("tree", "peers", "tree", files), ("flat", "peers", "flat", 200), ("chain", "peers", "chain", 50),
                ("cold", "cold", "tree", args.files or 200), ("small", "small", "flat", args.small),
                ("threads", "threads", "tree", files)]
    else:
        plan = [("tree", "peers", "tree", files), ("usr", "peers", None, 0), ("flat", "peers", "flat", args.flat),
                ("chain", "peers", "chain", args.chain), ("cold", "cold", "tree", args.cold_files),
                ("small", "small", "flat", args.small), ("threads", "threads", "tree", files)]
    result = []
    for key, kind, layout, count in plan:
        if key not in wanted:
            continue
        scenario = {"name": key, "kind": kind, "cold": args.cold or kind == "cold"}
        if layout is None:
            result.append(dict(scenario, title="/usr", path="/usr", expect=None))
            continue
        if layout == "tree":
            name = "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth, args.seed)
            title = "tree, %s files" % format(count, ",")
        elif layout == "flat":
            name = "flat_%d_s%d" % (count, args.seed)
            title = "%s, %s files" % ("small directory" if kind == "small" else "flat", format(count, ","))
        else:
            name = "chain_%d_s%d" % (count, args.seed)
            title = "chain, %s deep" % format(count, ",")
        if kind == "cold":
            title += ", cold"
        elif kind == "threads":
            title += ", by threads"
        log("tree %s" % os.path.join(root, name))
        path, expect = make_tree(root, name, layout, count, args.per_dir, args.depth, args.seed)
        result.append(dict(scenario, title=title, path=path, expect=expect))
    return result


# --------------------------------------------------------------------------- programs


def program(name, argv, check=None, cpus=None, threads=None):
    """A program to time. `check`: how its figures are compared with tally's
    ("line", "find", "ncdu", "gdu", or None: not compared); `cpus`: the CPUs
    it is pinned to (None: all that this process may use); `threads`: the
    TALLY_THREADS it runs with (None: unset, tally's own choice)."""
    return {"name": name, "argv": argv, "check": check, "cpus": cpus,
            "env": {"TALLY_THREADS": str(threads)} if threads else {}}


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


def some_cpus(count, start):
    """`count` of the CPUs this process may use, from `start` on."""
    usable = usable_cpus()
    at = usable.index(start) if start in usable else 0
    return [usable[(at + i) % len(usable)] for i in range(count)]


def launch(program, env):
    """subprocess's keyword arguments that run `program` in its environment
    and on its CPUs. The pinning is done in the child before the exec, so no
    taskset runs inside what is timed."""
    kwargs = {"env": dict(env, **program["env"])}
    if program["cpus"]:
        cpus = set(program["cpus"])
        kwargs["preexec_fn"] = lambda: os.sched_setaffinity(0, cpus)
    return kwargs


def programs_for(scenario, binaries, tools, cpu):
    """What runs on a scenario: a program that runs one thread is pinned to
    one CPU (in the small directory nothing is, as tally with and without
    threads are compared there as a user runs them); a parallel one runs on
    every CPU, or, in the sweep, on as many CPUs as it has threads."""
    path = scenario["path"]
    tally, reference, parallel = binaries["tally"], binaries["reference"], binaries["parallel reference"]
    gdu = ["gdu", "-n", "-p", "-s", "-a", "--no-prefix", path]
    one = some_cpus(1, cpu)
    every = len(usable_cpus())
    kind = scenario["kind"]
    if kind == "threads":
        table = []
        for count in THREAD_COUNTS:
            if count > every:
                continue
            cpus = some_cpus(count, cpu)
            threads, cores = ("1 thread", "1 CPU") if count == 1 else ("%d threads" % count, "%d CPUs" % count)
            table += [program("tally (%s)" % threads, [tally, path], "line", cpus, count),
                      program("parallel reference (%s)" % threads, [parallel, path, str(count)], "line", cpus),
                      program("gdu (%s)" % cores, gdu, "gdu", cpus)]
    else:
        pin = None if kind == "small" else one
        table = [program("tally", [tally, path], "line"),
                 program("tally (1 thread)", [tally, path], "line", pin, 1),
                 program("reference", [reference, path], "line", pin),
                 program("parallel reference", [parallel, path, str(every)], "line")]
        if kind == "peers":
            table += [program("du -s", ["du", "-s", path], None, one),
                      program("ncdu", ["ncdu", "-0", "-o", "/dev/null", path], "ncdu", one),
                      program("find -printf", ["find", path, "-printf", "%s\\n"], "find", one),
                      program("gdu (1 CPU)", gdu, "gdu", one)]
        if kind in ("peers", "cold"):
            table.append(program("gdu", gdu, "gdu"))
    return [p for p in table if p["check"] not in ("ncdu", "gdu") or tools.get(p["check"])]


def parse_line(text):
    match = LINE.match(text.strip())
    if not match:
        return None
    return {"files": int(match.group(1)), "used": int(match.group(2).replace(",", "")),
            "total": int(match.group(3).replace(",", ""))}


def export_totals(text):
    """Files and their apparent sizes in an ncdu-style JSON export. Parsed on
    a thread with a big stack: a deep chain nests that deep in the export."""
    result = {}

    def work():
        data = json.loads(text)
        files = total = 0
        stack = [data[3]]
        while stack:
            for item in stack.pop()[1:]:
                if isinstance(item, list):
                    stack.append(item)
                else:
                    files += 1
                    total += item.get("asize", 0)
        result.update(files=files, total=total)

    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old_limit, 1000000))
    old_size = threading.stack_size(512 << 20)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old_size)
        sys.setrecursionlimit(old_limit)
    return result or None


def line_figures(program, env):
    """What a program that prints tally's line says, and the line itself."""
    out = run(program["argv"], capture_output=True, text=True, **launch(program, env))
    got = parse_line(out.stdout)
    if got is not None:
        got["line"] = out.stdout.strip()
    return got


def find_figures(path, unit, env):
    """Files, their total and used bytes, the directories, and the bytes of
    the files that are further names of a file counted already (hard links),
    as GNU find sees them."""
    out = run(["find", path, "-printf", "%y %D:%i %n %s\\n"], capture_output=True, text=True, env=env)
    sizes, directories, repeated, seen = [], 0, 0, set()
    for kind, inode, links, size in zip(*[iter(out.stdout.split())] * 4):
        if kind == "d":
            directories += 1
            continue
        sizes.append(int(size))
        if links != "1":
            if inode in seen:
                repeated += int(size)
            seen.add(inode)
    return {"files": len(sizes), "total": sum(sizes), "used": sum((s + unit - 1) // unit * unit for s in sizes),
            "directories": directories, "repeated_bytes": repeated}


def check_scenario(scenario, programs, env):
    """Compares every program's figures with those of the first program that
    prints tally's line, and those with the generator's."""
    path = scenario["path"]
    unit = os.statvfs(path).f_frsize or 4096
    deepest = len(path) + 2 * scenario["expect"]["max_depth"] if scenario["expect"] else 0
    results = []
    cache = {}

    def once(key, compute):
        if key not in cache:
            cache[key] = compute()
        return cache[key]

    def add(program, against, fields, got, want, required=True, note=""):
        ok = got is not None and want is not None and all(got.get(f) == want.get(f) for f in fields)
        results.append({"program": program, "against": against, "fields": fields, "ok": ok,
                        "required": required, "got": {f: got.get(f) for f in fields} if got else None,
                        "want": {f: want.get(f) for f in fields} if want else None, "note": note})

    printers = [p for p in programs if p["check"] == "line"]
    first = printers[0]["name"]
    basis = line_figures(printers[0], env)
    if basis is None:
        add(first, "its own output", ["files"], None, {"files": None})
        return results
    expect = scenario["expect"]
    if expect is not None:
        want = {"files": expect["files"], "total": expect["total_bytes"]}
        fields = ["files", "total"]
        if unit == 4096:
            want["used"] = expect["used_bytes_4096"]
            fields.append("used")
        add(first, "the generator", fields, basis, want)

    def find():
        return once("find", lambda: find_figures(path, unit, env))

    for p in programs:
        check, name = p["check"], p["name"]
        if check == "line" and name != first:
            add(name, first, ["line"], line_figures(p, env), basis)
        elif check == "find":
            add(name, first, ["files", "total", "used"], find(), basis)
        elif check == "ncdu":
            exported = once("ncdu", lambda: export_totals(
                run(["ncdu", "-0", "-o", "-", path], capture_output=True, text=True, env=env).stdout))
            add(name, first, ["files", "total"], exported, basis)
        elif check == "gdu":
            required, note = True, ""
            if deepest >= 4096:
                # gdu reads every directory by its full path.
                required, note = False, "paths here exceed PATH_MAX, which gdu does not get past"
            exported = once("gdu", lambda: export_totals(
                run(["gdu", "-n", "-o", "-", path], capture_output=True, text=True, env=env).stdout))
            add(name, first + " (gdu's export)", ["files", "total"], exported, basis, required, note)
            # What the timed command prints: the apparent size of the files, a
            # hard-linked one once, and 4096 bytes for every directory.
            out = run(p["argv"], capture_output=True, text=True, **launch(p, env)).stdout.split()
            got = {"apparent": int(out[0])} if out and out[0].isdigit() else None
            want = {"apparent": basis["total"] - find()["repeated_bytes"] + 4096 * find()["directories"]}
            add(name, first + ", hard links once, 4096 a directory (find)", ["apparent"], got, want, required, note)
    return results


# --------------------------------------------------------------------------- timing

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


# --------------------------------------------------------------------------- system calls


def strace_counts(argv, env, workdir):
    """strace -c -f: calls per system call name."""
    out = os.path.join(workdir, "strace-c.txt")
    run(["strace", "-c", "-f", "-o", out] + argv, env=env, stdout=subprocess.DEVNULL)
    counts = {}
    with open(out, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] != "total" and parts[3].isdigit():
                counts[parts[-1]] = int(parts[3])
    return counts


def fstat_calls(argv, env, workdir):
    """glibc's fstat() is newfstatat(fd, "", ..., AT_EMPTY_PATH): split those
    off the stats by name with a full trace."""
    out = os.path.join(workdir, "strace.txt")
    run(["strace", "-f", "-qq", "-e", "trace=newfstatat,fstat,statx", "-o", out] + argv, env=env,
        stdout=subprocess.DEVNULL)
    by_fd = 0
    with open(out, encoding="utf-8") as f:
        for line in f:
            if "AT_EMPTY_PATH" in line or re.search(r"\bfstat\(", line):
                by_fd += 1
    return by_fd


def start_up_readlinks(argv, env, workdir):
    """The readlink calls of /proc/self/exe before the program opens
    anything: the static C library's at start-up (it looks for its own
    file), not the program's. Any other readlink stays flagged."""
    out = os.path.join(workdir, "strace-readlink.txt")
    run(["strace", "-qq", "-e", "trace=readlink,readlinkat,open,openat", "-o", out] + argv, env=env,
        stdout=subprocess.DEVNULL)
    count = 0
    with open(out, encoding="utf-8") as f:
        for line in f:
            if line.startswith("open"):
                break
            count += line.startswith('readlink("/proc/self/exe",')
    return count


def syscall_profile(tally, path, expect, empty, env, workdir, threads=None):
    """tally's calls on `path` less those on an empty directory, per entry,
    with TALLY_THREADS=`threads` (None: unset). Only a walk that may start
    threads may make the calls of threads."""
    env = dict(env, TALLY_THREADS=str(threads)) if threads else env
    base = strace_counts([tally, empty], env, workdir)
    base_fstat = fstat_calls([tally, empty], env, workdir)
    full = strace_counts([tally, path], env, workdir)
    full_fstat = fstat_calls([tally, path], env, workdir)
    delta = {name: full.get(name, 0) - base.get(name, 0) for name in set(full) | set(base)}
    delta = {name: count for name, count in delta.items() if count}
    files = expect["files"]
    directories = expect["directories"] - 1  # the top one is in the baseline too
    by_fd = full_fstat - base_fstat
    named_stats = sum(delta.get(name, 0) for name in STAT_CALLS) - by_fd
    per_directory = sum(delta.get(name, 0) for name in ("openat", "open", "getdents64", "close", "fstat")) + by_fd
    allowed = WALK_CALLS | START_CALLS | (THREAD_CALLS if threads != 1 else set())
    start_up = start_up_readlinks([tally, empty], env, workdir)
    flagged = sorted(name for name in full
                     if name not in allowed and not (name == "readlink" and full[name] <= start_up))
    during_walk = sorted(name for name in delta if name in START_CALLS and name not in WALK_CALLS)
    per = {name: delta.get(name, 0) / directories for name in ("openat", "getdents64", "close")} \
        if directories else {}
    if directories:
        per["fstat"] = by_fd / directories
    return {
        "path": path, "threads": threads or "unset", "files": files, "directories_below_top": directories,
        "counts": full, "baseline_counts": base, "delta": delta,
        "fstat_by_descriptor": by_fd, "stats_by_name": named_stats,
        "stats_per_file": named_stats / files if files else None,
        "directory_calls_per_directory": per_directory / directories if directories else None,
        "other_calls": {name: count for name, count in delta.items()
                        if name not in STAT_CALLS | {"openat", "open", "getdents64", "close", "fstat"}},
        "per_directory": per,
        "flagged": flagged,
        # start-up calls that come back during the walk: the heap growing
        "start_up_calls_during_walk": {name: delta[name] for name in during_walk},
    }


# --------------------------------------------------------------------------- Wine


def wine(args, tools, env, workdir, checks):
    exe = os.path.join(REPO, "build", "win32", "tally.exe")
    if not os.path.exists(exe):
        log("wine: %s is missing; skipped (cmake --preset win32 && cmake --build --preset win32)" % exe)
        return None
    if not have("wine") or not have("i686-w64-mingw32-gcc"):
        log("wine: wine or i686-w64-mingw32-gcc is missing; skipped")
        return None
    reference = build_reference("reference_walk_win32", "i686-w64-mingw32-gcc", ["-static"])
    count = 200 if args.tiny else args.wine_files
    path, expect = make_tree(args.root, "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth, args.seed),
                             "tree", count, args.per_dir, args.depth, args.seed)
    empty = os.path.join(args.root, "empty")
    os.makedirs(empty, exist_ok=True)
    wine_run = os.path.join(REPO, "scripts", "wine-run")
    prefix = os.environ.get("TALLY_WINEPREFIX", os.path.join(REPO, "build", "wineprefix"))

    def windows_path(p):
        return "Z:" + p.replace("/", "\\")

    # Keep one wineserver up for the whole series so that every run pays the
    # same start-up; end it afterwards only if this run started it (and no
    # wineserver at all was running before). Wine's own background processes
    # outlive a client and keep its pipes open, so output goes through files.
    already = subprocess.run(["pgrep", "^wineserver"], capture_output=True).returncode == 0
    wine_env = dict(env, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win32")
    if not already:
        run(["wineserver", "-p"], env=wine_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
    result = {"path": path, "windows_path": windows_path(path), "files": expect["files"], "programs": {}}
    try:
        run([wine_run, "cmd", "/c", "exit"], env=wine_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)  # makes the prefix if needed and starts Wine's services
        lines = {}
        for name, binary in (("tally.exe", exe), ("reference_walk_win32.exe", reference)):
            output = os.path.join(workdir, "wine-output.txt")
            with open(output, "w+", encoding="utf-8", errors="replace") as f:
                run([wine_run, binary, windows_path(path)], stdin=subprocess.DEVNULL, stdout=f,
                    stderr=subprocess.DEVNULL, env=env)
                f.seek(0)
                lines[name] = f.read().strip()
        native = parse_line(run([args.tally_binary, path], capture_output=True, text=True, env=env).stdout)
        got = parse_line(lines["tally.exe"])
        ok = lines["tally.exe"] == lines["reference_walk_win32.exe"]
        checks.append({"scenario": "wine", "program": "reference_walk_win32.exe", "against": "tally.exe",
                       "fields": ["line"], "ok": ok, "required": True,
                       "got": {"line": lines["reference_walk_win32.exe"]}, "want": {"line": lines["tally.exe"]},
                       "note": ""})
        ok = got is not None and native is not None and got["files"] == native["files"] and \
            got["total"] == native["total"]
        checks.append({"scenario": "wine", "program": "tally.exe", "against": "tally", "fields": ["files", "total"],
                       "ok": ok, "required": True, "got": got, "want": native, "note": ""})
        result["lines"] = lines
        # Against a walk of one thread, on one CPU.
        one = some_cpus(1, args.cpu)
        programs = [program("tally.exe", [wine_run, exe, windows_path(path)], cpus=one, threads=1),
                    program("reference_walk_win32.exe", [wine_run, reference, windows_path(path)], cpus=one),
                    program("start-up (reference, empty dir)", [wine_run, reference, windows_path(empty)], cpus=one)]
        log("wine: timing on %s" % windows_path(path))
        timing = {"cold": False, "rounds": args.runs, "runs": args.runs, "warmup": args.warmup}
        result["programs"] = measure_all(programs, timing, tools, env, workdir, subprocess.DEVNULL)
        result["wall_vs_reference"] = ratio(result["programs"]["tally.exe"]["wall_median"],
                                            result["programs"]["reference_walk_win32.exe"]["wall_median"])
        result["wall_vs_reference_paired"] = paired_ratio(result["programs"], "tally.exe",
                                                          "reference_walk_win32.exe")
    finally:
        if not already:
            subprocess.run(["wineserver", "-k"], env=wine_env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return result


# --------------------------------------------------------------------------- report


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, spec):
    return format(value, spec) if value is not None else "-"


def print_table(scenarios):
    """Each scenario's programs, their times against the first one's."""
    for scenario in scenarios:
        programs = scenario["programs"]
        first = next(iter(programs.values()), {})
        width = max([14] + [len(name) for name in programs])
        log("")
        log("%s  (%s)" % (scenario["title"], scenario["path"]))
        log("%-*s %10s %7s %9s %7s %9s  %s" % (width, "program", "wall s", "x first", "CPU s", "x first",
                                               "RSS MiB", "check"))
        for name, p in programs.items():
            rss = p.get("rss_kib_median")
            log("%-*s %10s %7s %9s %7s %9s  %s" % (
                width, name, fmt(p.get("wall_median"), ".4f"),
                fmt(ratio(p.get("wall_median"), first.get("wall_median")), ".2f"),
                fmt(p.get("cpu_median"), ".3f"), fmt(ratio(p.get("cpu_median"), first.get("cpu_median")), ".2f"),
                fmt(rss / 1024 if rss else None, ".2f"), agreement(scenario, name, "ok", "differs", "FAIL")))


def agreement(scenario, name, yes, expected, no):
    checks = [c for c in scenario["checks"] if c["program"] == name]
    if not checks:
        return "-"
    if all(c["ok"] for c in checks):
        return yes
    return no if any(c["required"] and not c["ok"] for c in checks) else expected


# The goals: the scenario, what is measured, the key of its figure in
# "per_scenario", and the most it may be. Ratios of wall times are the
# medians of those in the same rounds, but on the small directory, where
# hyperfine's many runs are the finer measure.
GOALS = [
    ("tree", "tally / parallel reference, wall", "wall_vs_parallel_reference_paired", 1.25),
    ("tree", "tally / gdu, wall", "wall_vs_gdu_paired", 0.40),
    ("tree", "tally / parallel reference, CPU (user+sys)", "cpu_vs_parallel_reference", 1.30),
    ("cold", "tally / parallel reference, wall", "wall_vs_parallel_reference_paired", 1.30),
    ("small", "tally / tally (1 thread), wall", "wall_vs_one_thread", 1.15),
    ("tree", "tally's peak RSS, MiB", "rss_mib", 16),
    ("tree", "tally (1 thread) / reference, wall", "one_thread_vs_reference_paired", 1.05),
]


def scenario_figures(p):
    """The ratios the goals and the summary read, from one scenario's results."""
    def wall(name):
        return p.get(name, {}).get("wall_median")

    def cpu(name):
        # A CPU time that reads 0 is below what the clock resolves: no figure.
        return p.get(name, {}).get("cpu_median") or None

    hyperfine_ratio = ratio(wall("tally"), wall("tally (1 thread)")) if "wall_mean" in p.get("tally", {}) else None
    rss = p.get("tally", {}).get("rss_kib_max")
    return {
        "wall_vs_parallel_reference": ratio(wall("tally"), wall("parallel reference")),
        "wall_vs_parallel_reference_paired": paired_ratio(p, "tally", "parallel reference"),
        "wall_vs_gdu_paired": paired_ratio(p, "tally", "gdu"),
        "cpu_vs_parallel_reference": ratio(cpu("tally"), cpu("parallel reference")),
        "cpu_vs_gdu": ratio(cpu("tally"), cpu("gdu")),
        "wall_vs_one_thread": hyperfine_ratio or paired_ratio(p, "tally", "tally (1 thread)"),
        "one_thread_vs_reference": ratio(wall("tally (1 thread)"), wall("reference")),
        "one_thread_vs_reference_paired": paired_ratio(p, "tally (1 thread)", "reference"),
        "rss_kib": rss,
        "rss_mib": rss / 1024 if rss is not None else None,
    }


def sweep_figures(p):
    """Per thread count of the sweep: the walls and CPU times of tally, the
    parallel reference and gdu on as many CPUs, and tally's ratios to them."""
    rows = []
    for count in THREAD_COUNTS:
        threads = "1 thread" if count == 1 else "%d threads" % count
        names = ("tally (%s)" % threads, "parallel reference (%s)" % threads,
                 "gdu (%s)" % ("1 CPU" if count == 1 else "%d CPUs" % count))
        if names[0] not in p:
            continue
        row = {"threads": count}
        for key, name in zip(("tally", "reference", "gdu"), names):
            row[key + "_wall"] = p.get(name, {}).get("wall_median")
            row[key + "_cpu"] = p.get(name, {}).get("cpu_median")
        row["tally_rss_kib"] = p[names[0]].get("rss_kib_max")
        row["vs_reference_paired"] = paired_ratio(p, names[0], names[1])
        row["vs_gdu_paired"] = paired_ratio(p, names[0], names[2])
        rows.append(row)
    return rows


def goals(scenarios, syscalls, baseline_rss):
    result = {"per_scenario": {}, "rss_kib": {}, "targets": [], "sweep": None}
    titles = {}
    for scenario in scenarios:
        titles[scenario["name"]] = scenario["title"]
        if scenario["kind"] == "threads":
            result["sweep"] = sweep_figures(scenario["programs"])
            continue
        entry = scenario_figures(scenario["programs"])
        result["per_scenario"][scenario["name"]] = entry
        if entry["rss_kib"] is not None:
            result["rss_kib"][scenario["name"]] = entry["rss_kib"]
    for name, what, key, limit in GOALS:
        value = result["per_scenario"].get(name, {}).get(key)
        if name in titles:
            # None: the figure cannot be measured here (no gdu, a CPU time
            # that reads 0), which is neither met nor missed.
            result["targets"].append({"scenario": titles[name], "what": what, "value": value, "limit": limit,
                                      "met": value <= limit if value is not None else None})
    if baseline_rss is not None:
        result["rss_kib"]["empty directory"] = baseline_rss
    values = list(result["rss_kib"].values())
    result["rss_kib_max"] = max(values) if values else None
    result["rss_kib_spread"] = max(values) - min(values) if values else None
    result["syscalls"] = {name: {"threads": s["threads"], "stats_per_file": s["stats_per_file"],
                                 "directory_calls_per_directory": s["directory_calls_per_directory"],
                                 "per_directory": s["per_directory"],
                                 "flagged": s["flagged"],
                                 "start_up_calls_during_walk": s["start_up_calls_during_walk"]}
                          for name, s in syscalls.items()}
    return result


SUMMARY_COLUMNS = [
    ("wall / parallel ref. (hyperfine)", "wall_vs_parallel_reference"),
    ("wall / parallel ref. (same rounds)", "wall_vs_parallel_reference_paired"),
    ("wall / gdu (same rounds)", "wall_vs_gdu_paired"),
    ("CPU / parallel ref.", "cpu_vs_parallel_reference"),
    ("CPU / gdu", "cpu_vs_gdu"),
    ("wall / 1 thread", "wall_vs_one_thread"),
    ("1 thread / reference (same rounds)", "one_thread_vs_reference_paired"),
    ("peak RSS KiB", "rss_kib"),
]
SWEEP_COLUMNS = [
    ("threads", "threads", "d"), ("tally s", "tally_wall", ".3f"), ("parallel ref. s", "reference_wall", ".3f"),
    ("tally / ref. (same rounds)", "vs_reference_paired", ".3f"), ("gdu s", "gdu_wall", ".3f"),
    ("tally / gdu (same rounds)", "vs_gdu_paired", ".3f"), ("tally CPU s", "tally_cpu", ".2f"),
    ("ref. CPU s", "reference_cpu", ".2f"), ("gdu CPU s", "gdu_cpu", ".2f"), ("tally RSS KiB", "tally_rss_kib", "d"),
]


def summary_rows(g):
    """The summary, the sweep and the goals as (header, rows) tables."""
    tables = [(["tally"] + [title for title, _ in SUMMARY_COLUMNS],
               [[name] + [fmt(e[key], "d" if key == "rss_kib" else ".3f") for _, key in SUMMARY_COLUMNS]
                for name, e in g["per_scenario"].items()])]
    if g["sweep"]:
        tables.append(([title for title, _, _ in SWEEP_COLUMNS],
                       [[fmt(row[key], spec) for _, key, spec in SWEEP_COLUMNS] for row in g["sweep"]]))
    tables.append((["goal", "measured", "at most", "met"],
                   [["%s: %s" % (t["scenario"], t["what"]), fmt(t["value"], ".3f"), format(t["limit"], "g"),
                     "not measured here" if t["met"] is None else "yes" if t["met"] else "NO"]
                    for t in g["targets"]]))
    return tables


def syscall_sentence(s):
    return "%s stats by name per file; %s calls per directory (%s); flagged: %s" % (
        fmt(s["stats_per_file"], ".3f"),
        fmt(s["directory_calls_per_directory"], ".3f"),
        ", ".join("%s %.3f" % item for item in s["per_directory"].items()), ", ".join(s["flagged"]) or "none")


def print_goals(g, tiny):
    for header, rows in summary_rows(g):
        widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
        log("")
        for row in [header] + rows:
            log("  ".join(str(cell).rjust(w) if i else str(cell).ljust(w) for i, (cell, w) in
                          enumerate(zip(row, widths))))
    if tiny and g["targets"]:
        log("(tiny trees: these figures say nothing about the goals)")
    log("peak RSS: max %s KiB, spread %s KiB over %s" % (g["rss_kib_max"], g["rss_kib_spread"],
                                                        ", ".join(g["rss_kib"])))
    for name, s in g["syscalls"].items():
        log("syscalls on %s (TALLY_THREADS %s): %s%s" % (name, s["threads"], syscall_sentence(s),
                                  "; heap growth: " + ", ".join("%s %d" % item for item in
                                                               s["start_up_calls_during_walk"].items())
                                  if s["start_up_calls_during_walk"] else ""))


def markdown(document):
    """The tables of the README's results section."""
    out = []
    for scenario in document["scenarios"]:
        p = scenario["programs"]
        first_name = next(iter(p), "")
        first = p.get(first_name, {})
        out.append("**%s** (`%s`)\n" % (scenario["title"], scenario["path"]))
        out.append("| program | wall s | × %s | CPU s | × %s | peak RSS MiB | agrees |" % (first_name, first_name))
        out.append("| --- | ---: | ---: | ---: | ---: | ---: | --- |")
        for name, r in p.items():
            rss = r.get("rss_kib_median")
            wall = r.get("wall_median")
            out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                name, fmt(wall, ".3f" if wall is None or wall >= 0.1 else ".4f"),
                fmt(ratio(wall, first.get("wall_median")), ".2f"),
                fmt(r.get("cpu_median"), ".2f"), fmt(ratio(r.get("cpu_median"), first.get("cpu_median")), ".2f"),
                fmt(rss / 1024 if rss else None, ".2f"), agreement(scenario, name, "yes", "no (expected)", "NO")))
        out.append("")
    for header, rows in summary_rows(document["goals"]):
        out.append("| " + " | ".join(header) + " |")
        out.append("| --- |" + " ---: |" * (len(header) - 1))
        out += ["| " + " | ".join(row) + " |" for row in rows]
        out.append("")
    for name, s in document["syscalls"].items():
        out.append("System calls on the %s (`%s`, %d files, %d directories below the top; TALLY_THREADS %s): "
                   "%s." % (name.split(",")[0], s["path"], s["files"], s["directories_below_top"], s["threads"],
                            syscall_sentence(s)))
        out.append("")
    wine = document.get("wine")
    if wine:
        out.append("Wine (`%s`, %d files):\n" % (wine["windows_path"], wine["files"]))
        out.append("| program | wall s | CPU s | peak RSS MiB |")
        out.append("| --- | ---: | ---: | ---: |")
        for name, r in wine["programs"].items():
            rss = r.get("rss_kib_median")
            out.append("| %s | %s | %s | %s |" % (name, fmt(r.get("wall_median"), ".3f"), fmt(r.get("cpu_median"), ".2f"),
                                                 fmt(rss / 1024 if rss else None, ".2f")))
        out.append("")
        out.append("tally.exe / reference: %s (hyperfine), %s (same rounds)." % (
            fmt(wine.get("wall_vs_reference"), ".3f"), fmt(wine.get("wall_vs_reference_paired"), ".3f")))
    return "\n".join(out) + "\n"


def chart(scenarios, sweep, path, workdir, cold=False):
    """Up to four panels: wall time and CPU time relative to tally, and peak
    RSS, of every scenario but the sweep; then the sweep's wall times by
    thread count. A panel with nothing to show (CPU times below the clock's
    10 ms) is left out."""
    scenarios = [s for s in scenarios if s["kind"] != "threads"]
    names = []
    for scenario in scenarios:
        for name in scenario["programs"]:
            if name not in names:
                names.append(name)
    panels = [("wall_median", True, "wall time, relative to tally (median, %s; lower is faster)"),
              ("cpu_median", True, "CPU time (user+sys), relative to tally (median)"),
              ("rss_kib_median", False, "peak RSS, MiB (median; log scale)")]
    data = os.path.join(workdir, "chart.dat")
    commands = []
    count = 0
    with open(data, "w", encoding="utf-8") as f:
        for field, relative, title in panels:
            rows = []
            valid = False
            for scenario in scenarios:
                p = scenario["programs"]
                base = p.get("tally", {}).get(field)
                row = []
                for n in names:
                    value = p.get(n, {}).get(field)
                    if value is None or (relative and not base):
                        row.append("NaN")
                        continue
                    valid = True
                    row.append("%.4f" % (value / base) if relative else "%.3f" % (value / 1024))
                rows.append('"%s" %s' % (scenario["title"], " ".join(row)))
            if not valid:
                continue
            f.write("scenario " + " ".join('"%s"' % n for n in names) + "\n")
            f.write("\n".join(rows) + "\n\n\n")
            commands += ["set logscale y 2" if relative else "set logscale y 10",
                         "set yrange [*:*]" if relative else "set yrange [0.5:*]",
                         "set title '%s'" % title.replace("%s", "every cache cold" if cold else
                                                          "warm cache but where a tree says cold"),
                         "plot for [c=2:%d] '%s' index %d using c:xtic(1) title columnhead(c)" % (
                             len(names) + 1, data, count)]
            count += 1
        if sweep:
            f.write('threads "tally" "parallel reference" "gdu"\n')
            for row in sweep:
                walls = [row[key] for key in ("tally_wall", "reference_wall", "gdu_wall")]
                f.write("%d %s\n" % (row["threads"], " ".join("NaN" if w is None else "%.4f" % w for w in walls)))
            f.write("\n\n")
            commands += ["set logscale xy 2", "set xrange [0.9:9]", "set yrange [*:*]", "set xtics (1, 2, 4, 8)",
                         "set title 'wall time (s) by threads, each on as many CPUs (log scales)'",
                         "plot for [c=2:4] '%s' index %d using 1:c with linespoints title columnhead(c)" % (
                             data, count)]
            count += 1
    if not commands:
        return
    script = "\n".join([
        "set terminal pngcairo size 1400,%d font ',10'" % (400 * count),
        "set output '%s'" % path,
        "set style data histogram",
        "set style histogram clustered gap 1",
        "set style fill solid 0.85 border -1",
        "set key outside right top",
        "set grid ytics",
        "set multiplot layout %d,1" % count,
    ] + commands + ["unset multiplot"])
    out = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if out.returncode != 0:
        log("note: gnuplot failed: %s" % out.stderr.strip())


def machine_info(root):
    info = {"nproc": os.cpu_count(), "kernel": platform.release()}
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    out = subprocess.run(["df", "--output=fstype", root], capture_output=True, text=True)
    info["filesystem"] = out.stdout.split()[-1] if out.returncode == 0 else None
    with open("/proc/meminfo", encoding="utf-8") as f:
        info["memory_kib"] = int(f.readline().split()[1])
    info["load_average"] = list(os.getloadavg())  # a shared machine shows here
    return info


# --------------------------------------------------------------------------- main


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tiny", action="store_true",
                        help="small trees, one timed run, no installs, missing peers skipped")
    parser.add_argument("--files", type=int, default=None, help="files in the main tree (default 1,000,000)")
    parser.add_argument("--per-dir", type=int, default=20)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--flat", type=int, default=200000, help="files in the flat directory")
    parser.add_argument("--chain", type=int, default=5000, help="depth of the chain")
    parser.add_argument("--cold-files", type=int, default=200000, help="files in the cold-cache tree")
    parser.add_argument("--small", type=int, default=15, help="files in the small directory")
    parser.add_argument("--only", help="comma-separated scenarios: " + ",".join(SCENARIOS))
    parser.add_argument("--root", default=DEFAULT_ROOT, help="where the trees are made (default %(default)s)")
    parser.add_argument("--results", help="where results.json and chart.png go (default bench/results, "
                        "or build/bench/tiny with --tiny)")
    parser.add_argument("--runs", type=int, default=None, help="timed runs per program (default 7; 1 with --tiny)")
    parser.add_argument("--warmup", type=int, default=None, help="warm-up runs (default 2; 1 with --tiny)")
    parser.add_argument("--cpu", type=int, default=0, help="the CPU that pinned runs use (the first of those "
                        "of the sweep)")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before every run of every tree")
    parser.add_argument("--wine", action="store_true", help="also time build/win32/tally.exe under Wine")
    parser.add_argument("--wine-files", type=int, default=100000)
    parser.add_argument("--tally", help="the tally binary to time (default: build/native/tally, built first)")
    parser.add_argument("--no-syscalls", action="store_true")
    args = parser.parse_args(argv)
    if args.only and not set(args.only.split(",")) <= set(SCENARIOS):
        parser.error("--only takes some of " + ",".join(SCENARIOS))
    args.runs = args.runs or (1 if args.tiny else 7)
    args.warmup = args.warmup if args.warmup is not None else (1 if args.tiny else 2)
    args.root = os.path.abspath(args.root)
    results_dir = os.path.abspath(args.results or (os.path.join(BUILD, "tiny") if args.tiny
                                                   else os.path.join(HERE, "results")))
    if not args.tiny and args.runs < 5:
        log("note: fewer than 5 timed runs")

    started = time.monotonic()
    load_at_start = list(os.getloadavg())
    tools = ensure_tools(install=not args.tiny)
    if not tools["/usr/bin/time"]:
        log("error: /usr/bin/time is needed (package %s)" % PACKAGES["/usr/bin/time"])
        return 2
    cold_problem = cold_cache_problem()
    if cold_problem and args.cold:
        log("error: --cold cannot drop the page cache here: %s" % cold_problem)
        return 2
    if cold_problem and (args.only is None or "cold" in args.only.split(",")):
        log("note: the page cache cannot be dropped here (%s); no cold-cache tree" % cold_problem)
        args.only = ",".join(name for name in (args.only.split(",") if args.only else SCENARIOS) if name != "cold")
    env = environment()
    tally = build_tally(args)
    args.tally_binary = tally
    binaries = {"tally": tally, "reference": build_reference("reference_walk"),
                "parallel reference": build_reference("reference_walk_parallel", flags=["-pthread"])}
    os.makedirs(results_dir, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="tally-bench-", dir=BUILD)
    try:
        scenarios = scenarios_for(args)
        all_checks = []
        for scenario in scenarios:
            programs = programs_for(scenario, binaries, tools, args.cpu)
            log("checking %s" % scenario["title"])
            scenario["checks"] = check_scenario(scenario, programs, env)
            for c in scenario["checks"]:
                all_checks.append(dict(c, scenario=scenario["name"]))
            scenario["timing"] = timing_for(scenario, args)
            scenario["programs"] = measure_all(programs, scenario["timing"], tools, env, workdir)

        empty = os.path.join(args.root, "empty")
        os.makedirs(empty, exist_ok=True)
        warm = {"cold": False}
        baseline = max(resource_run(program("tally", [tally, empty]), warm, env, workdir)["rss_kib"]
                       for _ in range(args.runs))

        syscalls = {}
        if tools["strace"] and not args.no_syscalls:
            count = 200 if args.tiny else 10000
            profiled, profiled_expect = make_tree(args.root, "tree_%d_%d_%d_s%d" % (
                count, args.per_dir, args.depth, args.seed), "tree", count, args.per_dir, args.depth, args.seed)
            log("counting system calls")
            # The one-thread walk, entry by entry; then what threads add to it.
            syscalls["tree"] = syscall_profile(tally, profiled, profiled_expect, empty, env, workdir, threads=1)
            chain_count = 50 if args.tiny else args.chain
            chain, chain_expect = make_tree(args.root, "chain_%d_s%d" % (chain_count, args.seed), "chain",
                                            chain_count, seed=args.seed)
            syscalls["chain"] = syscall_profile(tally, chain, chain_expect, empty, env, workdir, threads=1)
            syscalls["tree, threads"] = syscall_profile(tally, profiled, profiled_expect, empty, env, workdir)
        elif not tools["strace"]:
            log("note: strace is missing; no system-call counts")

        wine_result = wine(args, tools, env, workdir, all_checks) if args.wine else None

        print_table(scenarios)
        if wine_result:
            log("")
            log("Wine  (%s)" % wine_result["windows_path"])
            for name, p in wine_result["programs"].items():
                log("%-32s wall %8.4f s  CPU %7.3f s  RSS %6.2f MiB" % (
                    name, p["wall_median"], p.get("cpu_median", float("nan")), p.get("rss_kib_median", 0) / 1024))
        g = goals(scenarios, syscalls, baseline)
        if args.tiny:
            # Runs of a few milliseconds time the machine's noise: on tiny
            # trees no goal is measured, met or missed.
            for target in g["targets"]:
                target["met"] = None
        print_goals(g, args.tiny)

        failed = [c for c in all_checks if c["required"] and not c["ok"]]
        noted = [c for c in all_checks if not c["required"] and not c["ok"]]
        log("")
        for c in noted:
            log("differs (expected): %s %s vs %s: %s against %s (%s)" % (c["scenario"], c["program"], c["against"],
                                                                       c["got"], c["want"], c["note"]))
        for c in failed:
            log("CHECK FAILED: %s %s vs %s: %s against %s" % (c["scenario"], c["program"], c["against"],
                                                             c["got"], c["want"]))
        log("%d checks passed, %d failed" % (sum(1 for c in all_checks if c["ok"] or not c["required"]),
                                              len(failed)))

        versions = {"hyperfine": tool_version(["hyperfine", "--version"]), "gdu": tool_version(["gdu", "--version"]),
                    "ncdu": tool_version(["ncdu", "-v"]), "du": tool_version(["du", "--version"]),
                    "find": tool_version(["find", "--version"]), "cc": tool_version(["cc", "--version"])}
        document = {
            "machine": dict(machine_info(args.root), load_average_at_start=load_at_start),
            "versions": versions,
            "options": {"tiny": args.tiny, "runs": args.runs, "warmup": args.warmup, "cold": args.cold,
                        "cold_cache": cold_problem or "dropped before every run of the cold tree",
                        "cpu": args.cpu, "usable_cpus": len(usable_cpus()), "root": args.root,
                        "tally": args.tally or "build/native/tally", "revision": revision()},
            "scenarios": scenarios,
            "tally_rss_kib_empty_directory": baseline,
            "syscalls": syscalls,
            "wine": wine_result,
            "goals": g,
            "checks": all_checks,
            "seconds": round(time.monotonic() - started, 1),
        }
        with open(os.path.join(results_dir, "results.json"), "w", encoding="utf-8") as f:
            json.dump(document, f, indent=1)
            f.write("\n")
        with open(os.path.join(results_dir, "results.md"), "w", encoding="utf-8") as f:
            f.write(markdown(document))
        if tools["gnuplot"]:
            chart(scenarios, g["sweep"], os.path.join(results_dir, "chart.png"), workdir, args.cold)
        log("wrote %s in %.0f s" % (results_dir, time.monotonic() - started))
        return 1 if failed else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
