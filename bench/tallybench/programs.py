"""programs.py: tally, the reference walks and the peers as each scenario runs them, and the check
that every program that measures what tally measures agrees with it."""

import json
import os
import re
import sys
import threading

from .common import run


LINE = re.compile(r"^(-?\d+) files (-?[\d,]+) bytes used \((-?[\d,]+) bytes total\)$")


# The thread counts of the sweep, each run on as many CPUs.
THREAD_COUNTS = (1, 2, 4, 8)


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
