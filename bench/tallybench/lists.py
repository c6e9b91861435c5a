"""lists.py: response files in the waiting group: every file of a tree of about 1,000 directories
listed on the waiting file system, and its directories listed, against GNU du's --files0-from,
tally's walk of the same tree and tally's walk of a bushy tree of as many files; and a list of a
million local lines, its time, peak memory and volume queries."""

import os
import statistics
import subprocess

from .common import log, run
from .programs import program
from .rounds import paired_ratio, resource_rounds
from .slowfs import slow_mount
from .syscalls import strace_counts
from .trees import make_tree

# "lists": the waiting file system; "lines": the local list.
LIST_CASES = ("lists", "lines")
LOCAL_LINES = 1000000
# What a million local lines took on the revision before lines were measured several at once
# (one thread, a statfs a line), on the machine of the table in bench/README.md.
LOCAL_LINES_BEFORE_S = 2.8


def tree_of_directories(args, files):
    """A tree of `files` files in about files / 20 directories, all of them children of its
    top (depth 1): the top's walk is the walk of the listed directories' parent."""
    name = "tree_%d_%d_1_s%d" % (files, 20, args.seed)
    return make_tree(args.root, name, "tree", files, 20, 1, args.seed)


def write_lists(source, shown_as, workdir):
    """The file paths (LF and NUL separated) and the directory paths below the top of
    `source`, as seen at `shown_as`. Returns the three list files and the directory count."""
    files, directories = [], []
    for directory, subdirectories, names in os.walk(source):
        seen = shown_as + directory[len(source):]
        files += [os.path.join(seen, n) for n in sorted(names)]
        if directory != source:
            directories.append(seen)
    paths = {kind: os.path.join(workdir, "list-%s" % kind) for kind in ("files", "files0", "dirs")}
    with open(paths["files"], "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(p + "\n" for p in files))
    with open(paths["files0"], "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(p + "\0" for p in files))
    with open(paths["dirs"], "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(p + "\n" for p in directories))
    return paths, len(files), len(directories)


def printed_by(argv, env, threads=None):
    run_env = dict(env, **({"TALLY_THREADS": str(threads)} if threads else {}))
    return run(argv, capture_output=True, text=True, env=run_env).stdout.strip()


def check(case, name, got, want):
    return {"scenario": "waiting/" + case, "program": name, "against": want[0], "fields": ["line"],
            "ok": got == want[1], "required": True, "got": {"line": got}, "want": {"line": want[1]}, "note": ""}


def goal(case, what, value, limit, why=None):
    return {"case": case, "title": case, "what": what, "value": value, "limit": limit,
            "met": why is None and value is not None and value <= limit, "why": why}


def measure_slow_lists(args, binaries, slowfs, env, workdir, checks):
    """The lists on the waiting file system: tally's walk of the tree, tally with the list of
    its files and with the list of its directories, and tally's walk of the bushy tree of the
    waiting group's bushy case, in the same rounds; du once. A line of the list of files costs
    a lookup per component of its path where a walk pays one per entry, so that list is timed
    against the walk of the bushy tree, whose shape the list's does not make slow."""
    tally = binaries["tally"]
    files = 200 if args.tiny else args.waiting_files
    source, expect = tree_of_directories(args, files)
    bushy, _ = make_tree(args.root, "tree_%d_%d_%d_s%d" % (files, args.per_dir, args.depth, args.seed), "tree",
                         files, args.per_dir, args.depth, args.seed)
    mountpoint = os.path.join(args.root, "slowfs_" + os.path.basename(source))
    bushy_mountpoint = os.path.join(args.root, "slowfs_lists_" + os.path.basename(bushy))
    result = {"title": "waiting file system, %d us a call: %s files in %s directories below one" % (
        args.slowfs_us, format(expect["files"], ","), format(expect["directories"] - 1, ","))}
    with slow_mount(slowfs, source, mountpoint, args.slowfs_us, args.slowfs_threads, workdir) as path, \
            slow_mount(slowfs, bushy, bushy_mountpoint, args.slowfs_us, args.slowfs_threads, workdir) as bushy_path:
        lists, file_count, directory_count = write_lists(source, path, workdir)
        log("checking the lists on the waiting file system (%d files, %d directories)" % (file_count,
                                                                                            directory_count))
        tree_line = printed_by([tally, path], env)
        checks.append(check("lists", "tally @files", printed_by([tally, "@" + lists["files"]], env),
                            ("tally on the tree", tree_line)))
        dirs_alone = printed_by([tally, "@" + lists["dirs"]], env, threads=1)
        checks.append(check("lists", "tally @dirs", printed_by([tally, "@" + lists["dirs"]], env),
                            ("tally @dirs, one line at a time", dirs_alone)))
        rounds = [program("tally on the tree", [tally, path], "line"),
                  program("tally @files", [tally, "@" + lists["files"]], "line"),
                  program("tally @dirs", [tally, "@" + lists["dirs"]], "line"),
                  program("tally on a bushy tree", [tally, bushy_path], "line")]
        log("  %d rounds of %d programs" % (args.waiting_runs, len(rounds)))
        results = resource_rounds(rounds, {"cold": False, "rounds": args.waiting_runs}, env, workdir)
        for r in results.values():
            r["wall_median"] = statistics.median(x["wall"] for x in r["runs"])
        log("  once: du -cb --files0-from on the list of files")
        du = ["du", "-cb", "--files0-from=" + lists["files0"]]
        started = os.times().elapsed
        run(du, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=False)
        results["du -cb --files0-from"] = {"wall_median": os.times().elapsed - started, "sampled_once": True}
    result["programs"] = results
    tree_wall = results["tally on the tree"]["wall_median"]
    goals = [goal("lists", "tally @%d file paths / tally on a bushy tree of as many files, wall (same rounds)"
                  % file_count, paired_ratio(results, "tally @files", "tally on a bushy tree"), 3),
             goal("lists", "tally @%d file paths / du -cb --files0-from (once), wall" % file_count,
                  results["tally @files"]["wall_median"] / results["du -cb --files0-from"]["wall_median"], 0.1),
             goal("lists", "tally @%d directories / tally on their parent, wall (same rounds)" % directory_count,
                  paired_ratio(results, "tally @dirs", "tally on the tree"), 1.25)]
    result["tree_wall"] = tree_wall
    return result, goals


def measure_local_lines(args, binaries, env, workdir, checks):
    """A list of a million local lines, warm (the files of the lists' tree, each listed
    several times): tally as a user runs it and one line at a time, in the same rounds; and
    the volume queries of a list with TALLY_THREADS unset."""
    tally = binaries["tally"]
    lines = 2000 if args.tiny else LOCAL_LINES
    source, _ = tree_of_directories(args, 200 if args.tiny else args.waiting_files)
    lists, file_count, _ = write_lists(source, source, workdir)
    with open(lists["files"], encoding="utf-8") as f:
        files = f.read().splitlines(keepends=True)
    local = os.path.join(workdir, "list-local")
    with open(local, "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(files * (lines // len(files))) + "".join(files[:lines % len(files)]))
    log("checking a list of %s local lines" % format(lines, ","))
    checks.append(check("lines", "tally @local", printed_by([tally, "@" + local], env),
                        ("tally @local, one line at a time", printed_by([tally, "@" + local], env, threads=1))))
    rounds = [program("tally @local", [tally, "@" + local], "line"),
              program("tally @local (1 thread)", [tally, "@" + local], "line", None, 1)]
    log("  %d rounds of %d programs" % (args.waiting_runs, len(rounds)))
    results = resource_rounds(rounds, {"cold": False, "rounds": args.waiting_runs}, env, workdir)
    for r in results.values():
        r["wall_median"] = statistics.median(x["wall"] for x in r["runs"])
    queries = None
    if subprocess.run(["sh", "-c", "command -v strace"], stdout=subprocess.DEVNULL).returncode == 0:
        counts = strace_counts([tally, "@" + lists["files"]], env, workdir)
        queries = counts.get("statfs", 0) + counts.get("statvfs", 0)
    result = {"title": "local, warm: %s lines (%s files, each listed %d times)" % (
        format(lines, ","), format(file_count, ","), lines // max(file_count, 1)), "programs": results,
        "volume_queries": queries, "volume_query_lines": file_count}
    tally_run = results["tally @local"]
    goals = [goal("lines", "tally @%s local lines, wall s (before: %.1f s, one line at a time)" % (
                  format(lines, ","), LOCAL_LINES_BEFORE_S), tally_run["wall_median"], LOCAL_LINES_BEFORE_S,
                  "tiny list" if args.tiny else None),
             goal("lines", "tally @%s local lines, peak RSS MiB" % format(lines, ","),
                  tally_run["rss_kib_max"] / 1024, 2.0, "tiny list" if args.tiny else None),
             goal("lines", "statfs calls for %s local lines on one file system (strace -c, TALLY_THREADS unset)"
                  % format(file_count, ","), queries, 1, None if queries is not None else "no strace")]
    return result, goals


def run_lists(args, binaries, slowfs, fuse_why, env, workdir, checks):
    """The lists' part of the waiting group's document, and its goals."""
    wanted = set(args.cases.split(",")) if args.cases else set(LIST_CASES)
    part, goals = {}, []
    if "lists" in wanted:
        if fuse_why:
            part["lists"] = {"why": fuse_why}
            goals.append(goal("lists", "lists on the waiting file system", None, 0, fuse_why))
        else:
            part["lists"], more = measure_slow_lists(args, binaries, slowfs, env, workdir, checks)
            goals += more
    if "lines" in wanted:
        part["lines"], more = measure_local_lines(args, binaries, env, workdir, checks)
        goals += more
    return part, goals


def lists_rows(part):
    """The lists' table: each program's median wall time, CPU and peak RSS."""
    rows = []
    for name in LIST_CASES:
        case = part.get(name)
        if not case or "programs" not in case:
            continue
        for program_name, r in case["programs"].items():
            rows.append([name, program_name, "%.3f" % r["wall_median"],
                         "%.2f" % r["cpu_median"] if "cpu_median" in r else "-",
                         "%.2f" % (r["rss_kib_max"] / 1024) if "rss_kib_max" in r else "-",
                         "once" if r.get("sampled_once") else "rounds"])
    return ["list", "program", "wall s", "CPU s", "peak RSS MiB", "timed"], rows

