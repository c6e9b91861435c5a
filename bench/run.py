#!/usr/bin/env python3
"""run.py: times tally against a minimal reference walk and common peers.

  python3 bench/run.py                 # the full benchmark (a 1,000,000-file tree, /usr, ...)
  python3 bench/run.py --tiny          # a quick check that the benchmark still works
  python3 bench/run.py --files 100000 --only tree,chain --runs 5
  python3 bench/run.py --wine          # also the Windows build under Wine

It builds the reference walk (bench/reference_walk.c) into build/bench/, makes
the trees with bench/make_tree.py under --root (reused while their parameters
match), checks that every program that measures what tally measures agrees
with it, then times each program with hyperfine (warm cache unless --cold,
pinned to one CPU with taskset) and measures its CPU time and peak RSS with
/usr/bin/time -v, in rounds that run every program once each (which also pair
tally's wall times with the reference walk's). Last it counts tally's system
calls per entry with strace.
It prints a table, writes results.json and chart.png to --results, and exits
non-zero when a check fails. See bench/README.md.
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
    "taskset": "util-linux",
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


def log(message):
    print(message, flush=True)


def run(argv, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(argv, **kwargs)


def environment():
    env = dict(os.environ)
    env["LC_ALL"] = "C"  # the same digit grouping and messages for everyone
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
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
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


def build_reference():
    os.makedirs(BUILD, exist_ok=True)
    out = os.path.join(BUILD, "reference_walk")
    run(["cc", "-O2", "-Wall", "-Wextra", "-o", out, os.path.join(HERE, "reference_walk.c")])
    return out


def build_reference_win32():
    os.makedirs(BUILD, exist_ok=True)
    out = os.path.join(BUILD, "reference_walk_win32.exe")
    run(["i686-w64-mingw32-gcc", "-O2", "-Wall", "-Wextra", "-static", "-o", out,
         os.path.join(HERE, "reference_walk_win32.c")])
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


def scenarios_for(args):
    root = args.root
    os.makedirs(root, exist_ok=True)
    wanted = set(args.only.split(",")) if args.only else None
    if args.tiny:
        plan = [("tree", "tree", args.files or 200), ("flat", "flat", 200), ("chain", "chain", 50)]
    else:
        plan = [("tree", "tree", args.files or 1000000), ("usr", None, 0),
                ("flat", "flat", args.flat), ("chain", "chain", args.chain)]
    result = []
    for key, layout, count in plan:
        if wanted is not None and key not in wanted:
            continue
        if layout is None:
            result.append({"name": "usr", "title": "/usr", "path": "/usr", "expect": None})
            continue
        if layout == "tree":
            name = "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth, args.seed)
            title = "tree, %s files" % format(count, ",")
        elif layout == "flat":
            name = "flat_%d_s%d" % (count, args.seed)
            title = "flat, %s files" % format(count, ",")
        else:
            name = "chain_%d_s%d" % (count, args.seed)
            title = "chain, %s deep" % format(count, ",")
        log("tree %s" % os.path.join(root, name))
        path, expect = make_tree(root, name, layout, count, args.per_dir, args.depth, args.seed)
        result.append({"name": key, "title": title, "path": path, "expect": expect})
    return result


# --------------------------------------------------------------------------- programs


def programs_for(path, tally, reference, tools, cpu):
    pin = ["taskset", "-c", str(cpu)]
    table = [
        ("tally", pin + [tally, path], "tally"),
        ("reference", pin + [reference, path], None),
        ("du -s", pin + ["du", "-s", path], "du"),
        ("ncdu", pin + ["ncdu", "-0", "-o", "/dev/null", path], "ncdu"),
        ("find -printf", pin + ["find", path, "-printf", "%s\\n"], "find"),
        ("gdu (1 CPU)", pin + ["gdu", "-n", "-s", path], "gdu"),
        ("gdu", ["gdu", "-n", "-s", path], "gdu"),
    ]
    return [(name, argv) for name, argv, tool in table if tool in (None, "tally", "du", "find") or tools.get(tool)]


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


def figures(name, path, tally, reference, unit, env):
    """What `name` says the tree holds: files, total (and used) bytes; None
    where the program measures something else."""
    if name in ("tally", "reference"):
        out = run([tally if name == "tally" else reference, path], capture_output=True, text=True, env=env)
        got = parse_line(out.stdout)
        if got is not None:
            got["line"] = out.stdout.strip()
        return got
    if name == "find -printf":
        out = run(["find", path, "!", "-type", "d", "-printf", "%s\\n"], capture_output=True, text=True, env=env)
        sizes = [int(x) for x in out.stdout.split()]
        return {"files": len(sizes), "total": sum(sizes),
                "used": sum((s + unit - 1) // unit * unit for s in sizes)}
    if name == "ncdu":
        out = run(["ncdu", "-0", "-o", "-", path], capture_output=True, text=True, env=env)
        return export_totals(out.stdout)
    if name == "gdu":
        out = run(["gdu", "-n", "-o", "-", path], capture_output=True, text=True, env=env)
        return export_totals(out.stdout)
    return None  # du -s counts allocated blocks, directories included


def check_scenario(scenario, names, tally, reference, env):
    """Compares every program's figures with tally's."""
    path = scenario["path"]
    unit = os.statvfs(path).f_frsize or 4096
    deepest = len(path) + 2 * scenario["expect"]["max_depth"] if scenario["expect"] else 0
    results = []
    seen = {}
    for name in names:
        base = name.split(" (")[0]
        if base in seen:
            continue
        seen[base] = figures(base, path, tally, reference, unit, env)
    basis = seen.get("tally")

    def add(program, against, fields, got, want, required=True, note=""):
        ok = got is not None and want is not None and all(got.get(f) == want.get(f) for f in fields)
        results.append({"program": program, "against": against, "fields": fields, "ok": ok,
                        "required": required, "got": {f: got.get(f) for f in fields} if got else None,
                        "want": {f: want.get(f) for f in fields} if want else None, "note": note})

    if seen.get("tally") is None:
        add("tally", "its own output", ["files"], None, {"files": None})
        return results
    expect = scenario["expect"]
    if expect is not None:
        want = {"files": expect["files"], "total": expect["total_bytes"]}
        fields = ["files", "total"]
        if unit == 4096:
            want["used"] = expect["used_bytes_4096"]
            fields.append("used")
        add("tally", "the generator", fields, seen["tally"], want)
    add("reference", "tally", ["line"], seen["reference"], seen["tally"])
    for name in ("find -printf", "ncdu", "gdu"):
        if name not in seen:
            continue
        fields = ["files", "total", "used"] if name == "find -printf" else ["files", "total"]
        note = ""
        required = True
        if name == "gdu" and deepest >= 4096:
            # gdu reads every directory by its full path.
            required, note = False, "paths here exceed PATH_MAX, which gdu does not get past"
        add(name, "tally", fields, seen[name], basis, required=required, note=note)
    return results


# --------------------------------------------------------------------------- timing

DROP_CACHES = "sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'"


def hyperfine(name, argv, args, env, workdir, stderr=None):
    out = os.path.join(workdir, "hyperfine.json")
    command = ["hyperfine", "-N", "--style", "none", "--warmup", str(args.warmup), "--runs", str(args.runs),
               "--export-json", out, "-n", name]
    if args.cold:
        command += ["--prepare", DROP_CACHES]
    run(command + [shlex.join(argv)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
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


def resource_run(argv, args, env, workdir, stderr=None):
    """One run under /usr/bin/time -v: CPU seconds, peak RSS, and the wall
    time around it (which includes starting time and taskset, alike for all)."""
    report = os.path.join(workdir, "time.txt")
    if args.cold:
        run(["sh", "-c", "sync; echo 3 > /proc/sys/vm/drop_caches"])
    # time goes inside taskset: the kernel keeps a process's peak RSS across
    # exec, so timing taskset would report at least taskset's own.
    timer = ["/usr/bin/time", "-v", "-o", report]
    pinned = 3 if argv[:1] == ["taskset"] else 0
    started = time.perf_counter()
    run(argv[:pinned] + timer + argv[pinned:], env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=stderr)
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


def resource_rounds(programs, args, env, workdir, stderr=None):
    """`runs` rounds in which every program runs once, each round starting
    one program further on, so that a slow spell of a shared machine falls
    on all of them alike and tally's runs can be paired with the reference's."""
    runs = {name: [] for name, _ in programs}
    for round_number in range(args.runs):
        for i in range(len(programs)):
            name, argv = programs[(round_number + i) % len(programs)]
            runs[name].append(resource_run(argv, args, env, workdir, stderr))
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


def measure_all(programs, args, tools, env, workdir, stderr=None):
    results = {name: {"command": shlex.join(argv)} for name, argv in programs}
    if tools["hyperfine"]:
        for name, argv in programs:
            log("  timing %s" % name)
            results[name].update(hyperfine(name, argv, args, env, workdir, stderr))
    log("  CPU and memory: %d rounds of %d programs" % (args.runs, len(programs)))
    for name, value in resource_rounds(programs, args, env, workdir, stderr).items():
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


def syscall_profile(tally, path, expect, empty, env, workdir):
    """tally's calls on `path` less those on an empty directory, per entry."""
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
    flagged = sorted(name for name in full if name not in WALK_CALLS | START_CALLS)
    during_walk = sorted(name for name in delta if name in START_CALLS and name not in WALK_CALLS)
    per = {name: delta.get(name, 0) / directories for name in ("openat", "getdents64", "close")} \
        if directories else {}
    if directories:
        per["fstat"] = by_fd / directories
    return {
        "path": path, "files": files, "directories_below_top": directories,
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
    reference = build_reference_win32()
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
        for name, program in (("tally.exe", exe), ("reference_walk_win32.exe", reference)):
            output = os.path.join(workdir, "wine-output.txt")
            with open(output, "w+", encoding="utf-8", errors="replace") as f:
                run([wine_run, program, windows_path(path)], stdin=subprocess.DEVNULL, stdout=f,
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
        pin = ["taskset", "-c", str(args.cpu)]
        programs = [("tally.exe", pin + [wine_run, exe, windows_path(path)]),
                    ("reference_walk_win32.exe", pin + [wine_run, reference, windows_path(path)]),
                    ("start-up (reference, empty dir)", pin + [wine_run, reference, windows_path(empty)])]
        log("wine: timing on %s" % windows_path(path))
        result["programs"] = measure_all(programs, args, tools, env, workdir, subprocess.DEVNULL)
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
    header = "%-14s %10s %7s %9s %7s %9s  %s" % ("program", "wall s", "x tally", "CPU s", "x tally",
                                                  "RSS MiB", "check")
    for scenario in scenarios:
        log("")
        log("%s  (%s)" % (scenario["title"], scenario["path"]))
        log(header)
        programs = scenario["programs"]
        tally = programs.get("tally", {})
        for name, p in programs.items():
            checks = [c for c in scenario["checks"] if c["program"] == name.split(" (")[0]]
            status = "-" if not checks else ("ok" if all(c["ok"] for c in checks) else
                                             ("differs" if not any(c["required"] and not c["ok"] for c in checks)
                                              else "FAIL"))
            rss = p.get("rss_kib_median")
            log("%-14s %10s %7s %9s %7s %9s  %s" % (
                name, fmt(p.get("wall_median"), ".4f"), fmt(ratio(p.get("wall_median"), tally.get("wall_median")), ".2f"),
                fmt(p.get("cpu_median"), ".3f"), fmt(ratio(p.get("cpu_median"), tally.get("cpu_median")), ".2f"),
                fmt(rss / 1024 if rss else None, ".2f"), status))


def goals(scenarios, syscalls, baseline_rss):
    result = {"per_scenario": {}, "rss_kib": {}}
    for scenario in scenarios:
        p = scenario["programs"]
        tally = p.get("tally", {})
        entry = {
            "wall_vs_reference": ratio(tally.get("wall_median"), p.get("reference", {}).get("wall_median")),
            "wall_vs_reference_paired": paired_ratio(p, "tally", "reference"),
            "cpu_vs_gdu": ratio(tally.get("cpu_median"), p.get("gdu", {}).get("cpu_median")),
            "cpu_vs_gdu_1cpu": ratio(tally.get("cpu_median"), p.get("gdu (1 CPU)", {}).get("cpu_median")),
            "rss_kib": tally.get("rss_kib_max"),
        }
        result["per_scenario"][scenario["name"]] = entry
        if entry["rss_kib"] is not None:
            result["rss_kib"][scenario["name"]] = entry["rss_kib"]
    if baseline_rss is not None:
        result["rss_kib"]["empty directory"] = baseline_rss
    values = list(result["rss_kib"].values())
    result["rss_kib_max"] = max(values) if values else None
    result["rss_kib_spread"] = max(values) - min(values) if values else None
    result["syscalls"] = {name: {"stats_per_file": s["stats_per_file"],
                                 "directory_calls_per_directory": s["directory_calls_per_directory"],
                                 "per_directory": s["per_directory"],
                                 "flagged": s["flagged"],
                                 "start_up_calls_during_walk": s["start_up_calls_during_walk"]}
                          for name, s in syscalls.items()}
    return result


def print_goals(g):
    log("")
    log("goals (tally)")
    log("%-10s %17s %17s %10s %18s %10s" % ("", "wall / reference", "same rounds", "CPU / gdu",
                                             "CPU / gdu (1 CPU)", "RSS KiB"))
    for name, e in g["per_scenario"].items():
        log("%-10s %17s %17s %10s %18s %10s" % (
            name, fmt(e["wall_vs_reference"], ".3f"), fmt(e["wall_vs_reference_paired"], ".3f"),
            fmt(e["cpu_vs_gdu"], ".3f"), fmt(e["cpu_vs_gdu_1cpu"], ".3f"), fmt(e["rss_kib"], "d")))
    log("peak RSS: max %s KiB, spread %s KiB over %s" % (g["rss_kib_max"], g["rss_kib_spread"],
                                                        ", ".join(g["rss_kib"])))
    for name, s in g["syscalls"].items():
        log("syscalls on %s: %s stats per file, %s calls per directory (%s), flagged: %s%s" % (
            name, fmt(s["stats_per_file"], ".3f"), fmt(s["directory_calls_per_directory"], ".3f"),
            ", ".join("%s %.3f" % item for item in s["per_directory"].items()),
            ", ".join(s["flagged"]) or "none",
            "; heap growth: " + ", ".join("%s %d" % item for item in s["start_up_calls_during_walk"].items())
            if s["start_up_calls_during_walk"] else ""))


def markdown(document):
    """The tables of the README's results section."""
    out = []
    for scenario in document["scenarios"]:
        p = scenario["programs"]
        tally = p.get("tally", {})
        out.append("**%s** (`%s`)\n" % (scenario["title"], scenario["path"]))
        out.append("| program | wall s | × tally | CPU s | × tally | peak RSS MiB | agrees |")
        out.append("| --- | ---: | ---: | ---: | ---: | ---: | --- |")
        for name, r in p.items():
            checks = [c for c in scenario["checks"] if c["program"] == name.split(" (")[0]]
            agrees = "—" if not checks else ("yes" if all(c["ok"] for c in checks) else "no (expected)"
                                             if not any(c["required"] and not c["ok"] for c in checks) else "NO")
            rss = r.get("rss_kib_median")
            out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                name, fmt(r.get("wall_median"), ".3f"), fmt(ratio(r.get("wall_median"), tally.get("wall_median")), ".2f"),
                fmt(r.get("cpu_median"), ".2f"), fmt(ratio(r.get("cpu_median"), tally.get("cpu_median")), ".2f"),
                fmt(rss / 1024 if rss else None, ".2f"), agrees))
        out.append("")
    g = document["goals"]
    out.append("| tally | wall / reference (hyperfine) | wall / reference (same rounds) | CPU / gdu | "
               "CPU / gdu (1 CPU) | peak RSS KiB |")
    out.append("| --- | ---: | ---: | ---: | ---: | ---: |")
    for name, e in g["per_scenario"].items():
        out.append("| %s | %s | %s | %s | %s | %s |" % (
            name, fmt(e["wall_vs_reference"], ".3f"), fmt(e["wall_vs_reference_paired"], ".3f"),
            fmt(e["cpu_vs_gdu"], ".3f"), fmt(e["cpu_vs_gdu_1cpu"], ".3f"), fmt(e["rss_kib"], "d")))
    out.append("")
    for name, s in document["syscalls"].items():
        out.append("System calls on the %s (`%s`, %d files, %d directories below the top): %s stats by name per "
                   "file; %s calls per directory (%s); flagged: %s." % (
                       "chain" if name == "chain" else "tree", s["path"], s["files"], s["directories_below_top"],
                       fmt(s["stats_per_file"], ".3f"), fmt(s["directory_calls_per_directory"], ".3f"),
                       ", ".join("%s %.3f" % item for item in s["per_directory"].items()),
                       ", ".join(s["flagged"]) or "none"))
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


def chart(scenarios, path, workdir, cold=False):
    """Up to three panels: wall time and CPU time relative to tally, and peak
    RSS. A panel with nothing to show (CPU times below the clock's 10 ms) is
    left out."""
    names = []
    for scenario in scenarios:
        for name in scenario["programs"]:
            if name not in names:
                names.append(name)
    panels = [("wall_median", True, "wall time, relative to tally (median, %s cache; lower is faster)"),
              ("cpu_median", True, "CPU time (user+sys), relative to tally (median)"),
              ("rss_kib_median", False, "peak RSS, MiB (median; log scale)")]
    data = os.path.join(workdir, "chart.dat")
    commands = []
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
                         "set title '%s'" % title.replace("%s", "cold" if cold else "warm"),
                         "plot for [c=2:%d] '%s' index %d using c:xtic(1) title columnhead(c)" % (
                             len(names) + 1, data, len(commands) // 4)]
    if not commands:
        return
    script = "\n".join([
        "set terminal pngcairo size 1400,%d font ',10'" % (400 * (len(commands) // 4)),
        "set output '%s'" % path,
        "set style data histogram",
        "set style histogram clustered gap 1",
        "set style fill solid 0.85 border -1",
        "set key outside right top",
        "set grid ytics",
        "set multiplot layout %d,1" % (len(commands) // 4),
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
    parser.add_argument("--only", help="comma-separated scenarios: tree,usr,flat,chain")
    parser.add_argument("--root", default=DEFAULT_ROOT, help="where the trees are made (default %(default)s)")
    parser.add_argument("--results", help="where results.json and chart.png go (default bench/results, "
                        "or build/bench/tiny with --tiny)")
    parser.add_argument("--runs", type=int, default=None, help="timed runs per program (default 7; 1 with --tiny)")
    parser.add_argument("--warmup", type=int, default=None, help="warm-up runs (default 2; 1 with --tiny)")
    parser.add_argument("--cpu", type=int, default=0, help="the CPU that pinned runs use")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before every run")
    parser.add_argument("--wine", action="store_true", help="also time build/win32/tally.exe under Wine")
    parser.add_argument("--wine-files", type=int, default=100000)
    parser.add_argument("--tally", help="the tally binary to time (default: build/native/tally, built first)")
    parser.add_argument("--no-syscalls", action="store_true")
    args = parser.parse_args(argv)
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
    for required in ("taskset", "/usr/bin/time"):
        if not tools[required]:
            log("error: %s is needed (package %s)" % (required, PACKAGES[required]))
            return 2
    env = environment()
    tally = build_tally(args)
    args.tally_binary = tally
    reference = build_reference()
    os.makedirs(results_dir, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="tally-bench-", dir=BUILD)
    try:
        scenarios = scenarios_for(args)
        all_checks = []
        for scenario in scenarios:
            programs = programs_for(scenario["path"], tally, reference, tools, args.cpu)
            log("checking %s" % scenario["title"])
            scenario["checks"] = check_scenario(scenario, [n for n, _ in programs], tally, reference, env)
            for c in scenario["checks"]:
                all_checks.append(dict(c, scenario=scenario["name"]))
            scenario["programs"] = measure_all(programs, args, tools, env, workdir)

        empty = os.path.join(args.root, "empty")
        os.makedirs(empty, exist_ok=True)
        baseline = max(resource_run([tally, empty], args, env, workdir)["rss_kib"] for _ in range(args.runs))

        syscalls = {}
        if tools["strace"] and not args.no_syscalls:
            count = 200 if args.tiny else 10000
            small, small_expect = make_tree(args.root, "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth,
                                                                             args.seed),
                                            "tree", count, args.per_dir, args.depth, args.seed)
            log("counting system calls")
            syscalls["tree"] = syscall_profile(tally, small, small_expect, empty, env, workdir)
            chain_count = 50 if args.tiny else args.chain
            chain, chain_expect = make_tree(args.root, "chain_%d_s%d" % (chain_count, args.seed), "chain",
                                            chain_count, seed=args.seed)
            syscalls["chain"] = syscall_profile(tally, chain, chain_expect, empty, env, workdir)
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
        print_goals(g)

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
                        "cpu": args.cpu, "root": args.root, "tally": args.tally or "build/native/tally",
                        "revision": revision()},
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
            chart(scenarios, os.path.join(results_dir, "chart.png"), workdir, args.cold)
        log("wrote %s in %.0f s" % (results_dir, time.monotonic() - started))
        return 1 if failed else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
