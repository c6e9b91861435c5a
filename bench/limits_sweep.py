#!/usr/bin/env python3
"""limits_sweep.py: the walk's threads under few free descriptors and little address space.

Threads are an optimisation: wherever one thread counts a tree, the default
run and a run of 256 threads must print the same line. This sweeps the two
limits that threads use up first and counts the points where they do not:

  descriptors  2 to 200 free under a limit of 4,096 (the rest passed on by
               the parent, open), with /proc and in a private mount
               namespace without it (where the system does not list them)
  memory       address-space limits (RLIMIT_AS, `ulimit -v`) from 16 MiB to
               2 GiB, in steps of a fourth root of 2

At each point TALLY_THREADS=1 runs first; where it fails the point is left
out (the limit is too low for any walk), otherwise the default run and
TALLY_THREADS=256 must print its line. It prints the failure counts and the
failed points, and exits 1 when there is any failure.

  python3 bench/limits_sweep.py [--tally BINARY] [--tree DIR] [--repeat N]
                                [--only descriptors,memory,lowered]
                                [--shapes bushy,chain,flat,repointed]

  lowered      the descriptor limit lowered while the walk runs (prlimit
               --pid, at a third of the setting's own walk time), to 2 to 200,
               at TALLY_THREADS=1, 4, 16, 64 and automatic, on a bushy tree, a
               chain, a flat directory and a re-pointed link made under
               /tmp/limits-sweep-* and seen through the waiting file system
               (bench/slowfs.c over FUSE), so that the walk is slow enough to
               be caught part-way; the trees are removed afterwards. The
               re-pointed link is the measured path `cur -> a`, made `cur ->
               b` (the same names, other sizes) 10 ms after the limit is
               lowered, as a deployment switches `current`: every setting
               must print a's line, as one thread does

Not a timed test and not part of the regular tests: a sweep takes a few
minutes. The runs without /proc need unshare(1) and the right to mount
(root); without them that half is left out with a note.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT = 4096  # the descriptor limit, soft and hard, of every descriptor point
MIB = 1024 * 1024
ADDRESS_LIMITS_MIB = sorted({round(16 * 2 ** (step / 4)) for step in range(29)})  # 16 .. 2048

# Takes all but FREE descriptors below the limit (open, as a parent would
# pass them on), then runs the program; without /proc first unmounts it in
# the private mount namespace that unshare(1) gives (propagation private).
HOLD = ('ulimit -n {limit} || exit 97; for ((fd = 3; fd < {taken} + 3; fd++)); do '
        'eval "exec $fd</dev/null" || exit 97; done; exec "$@"')
WITHOUT_PROC = 'umount -l /proc 2>/dev/null || mount -t tmpfs none /proc || exit 97; '


def run(command, threads, preexec_fn=None):
    env = {k: v for k, v in os.environ.items() if k != "TALLY_THREADS"}
    if threads is not None:
        env["TALLY_THREADS"] = threads
    result = subprocess.run(command, env=env, preexec_fn=preexec_fn, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=600)
    return result.returncode, result.stdout.decode(errors="replace").strip()


def sweep(name, points, command_of, repeat):
    """Runs every point; returns (points counted by one thread, failures by setting)."""
    counted = 0
    failures = {"default": [], "256": []}
    for point in points:
        command, preexec_fn = command_of(point)
        one = run(command, "1", preexec_fn)
        if one[0] == 97:
            raise RuntimeError(f"{name}: the limit could not be set up at {point}")
        if one[0] != 0:
            continue
        counted += 1
        for setting, threads in (("default", None), ("256", "256")):
            for _ in range(repeat):
                got = run(command, threads, preexec_fn)
                if got != one:
                    failures[setting].append((point, got[1][:100]))
    return counted, failures


def spans(points, failed):
    """The failed points as runs of neighbours in `points`: "2..41, 45"."""
    marked = [point in failed for point in points]
    runs = []
    for i, point in enumerate(points):
        if marked[i] and (i == 0 or not marked[i - 1]):
            first = point
        if marked[i] and (i + 1 == len(points) or not marked[i + 1]):
            runs.append(f"{first}" if first == point else f"{first}..{point}")
    return ", ".join(runs)


def report(name, unit, points, counted, failures, repeat):
    print(f"{name}: {len(points)} points ({points[0]}..{points[-1]} {unit}), "
          f"{counted} counted by one thread, {repeat} run(s) of each setting at each")
    for setting, failed in failures.items():
        where = spans(points, {point for point, _ in failed})
        print(f"  {setting:>7}: {len(failed)} failures{' at ' + where if failed else ''}")
        for message in sorted({message for _, message in failed}):
            print(f"           {message}")
    return sum(len(failed) for failed in failures.values())


LOWERED_LIMITS = [*range(2, 21), 24, 28, 32, 40, 48, 64, 80, 96, 128, 160, 200]
LOWERED_THREADS = ["1", "4", "16", "64", None]  # None: automatic
SLOWFS_US = 100


def make_lowered_trees(base):
    """The three shapes, small enough that the whole sweep takes minutes."""
    trees = {}
    bushy = os.path.join(base, "bushy")

    def grow(path, depth):
        os.mkdir(path)
        for i in range(3):
            with open(os.path.join(path, f"f{i}"), "wb") as f:
                f.truncate(100 * depth + i)
        if depth < 4:
            for i in range(6):
                grow(os.path.join(path, f"d{i}"), depth + 1)

    grow(bushy, 0)
    trees["bushy"] = bushy
    chain = os.path.join(base, "chain")
    os.mkdir(chain)
    fd = os.open(chain, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(300):
        for j in range(1 + i % 3):
            leaf = os.open(f"f{j}", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.ftruncate(leaf, i + j)
            os.close(leaf)
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)
    trees["chain"] = chain
    flat = os.path.join(base, "flat")
    os.mkdir(flat)
    for i in range(3000):
        with open(os.path.join(flat, f"f{i}"), "wb") as f:
            f.truncate(i)
    trees["flat"] = flat
    # 56 directories, each with one of 37 files: what gives threads
    # subdirectories to hand over and levels to give back (a flat directory
    # needs no descriptor but its own, so its walkers never give back, and
    # with one level fewer the threads caught the old fault in no run).
    repointed = os.path.join(base, "repointed")
    for tree, size in (("a", 1000), ("b", 1)):
        for d in range(56):
            directory = os.path.join(repointed, tree, f"d{d}", "e")
            os.makedirs(directory)
            for i in range(37):
                with open(os.path.join(directory, f"f{i}"), "wb") as f:
                    f.truncate(size)
    trees["repointed"] = repointed
    return trees


REPOINT_AFTER = 0.01  # seconds after the limit is lowered


def point_link(folder, target):
    """Points `folder`/cur at `target` in one rename, as a deployment does."""
    link = os.path.join(folder, "cur")
    os.symlink(target, link + ".new")
    os.replace(link + ".new", link)


def build_slowfs(out):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True,
                           text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(ROOT, "bench", "slowfs.c"), *flags],
                   check=True)


def mount_slow(slowfs, source, mountpoint):
    os.makedirs(mountpoint)
    server = subprocess.Popen([slowfs, source, mountpoint, "-f", "-o",
                               "attr_timeout=0,entry_timeout=0,negative_timeout=0"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=dict(os.environ,
                                                                  SLOWFS_US=str(SLOWFS_US)))
    deadline = time.monotonic() + 10
    while not os.path.ismount(mountpoint):
        if server.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"slowfs did not mount {mountpoint}")
        time.sleep(0.05)
    return server


def unmount_slow(server, mountpoint):
    if subprocess.run(["fusermount3", "-u", mountpoint]).returncode != 0:
        subprocess.run(["fusermount3", "-u", "-z", mountpoint])
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    os.rmdir(mountpoint)


def run_lowered(program, root, threads, limit, after, then=None):
    """Runs the program on `root` and lowers its descriptor limit to `limit`
    `after` seconds in, then calls `then` (if any) REPOINT_AFTER later;
    returns (exit code, output, whether it was lowered while the walk ran)."""
    env = {k: v for k, v in os.environ.items() if k != "TALLY_THREADS"}
    if threads is not None:
        env["TALLY_THREADS"] = threads
    child = subprocess.Popen([program, root], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    time.sleep(after)
    lowered = subprocess.run(["prlimit", "--pid", str(child.pid), f"--nofile={limit}:{limit}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if then is not None:
        time.sleep(REPOINT_AFTER)
        then()
    out, _ = child.communicate(timeout=600)
    return child.returncode, out.decode(errors="replace").strip(), lowered and child.returncode >= 0


def lowered_sweep(program, repeat, shapes):
    """Returns the number of failures where one thread counted."""
    base = tempfile.mkdtemp(prefix="limits-sweep-", dir="/tmp")
    failures = 0
    try:
        slowfs = os.path.join(base, "slowfs")
        build_slowfs(slowfs)
        os.mkdir(os.path.join(base, "trees"))
        trees = make_lowered_trees(os.path.join(base, "trees"))
        for shape, source in trees.items():
            if shape not in shapes:
                continue
            mountpoint = os.path.join(base, "mnt-" + shape)
            server = mount_slow(slowfs, source, mountpoint)
            measured, then = mountpoint, None
            if shape == "repointed":
                point_link(source, "a")
                measured = os.path.join(mountpoint, "cur")

                def then():
                    point_link(source, "b")
            try:
                expected = run([program, os.path.join(source, "a") if then else source], "1")
                timed = {}
                for threads in LOWERED_THREADS:
                    start = time.monotonic()
                    got = run([program, measured], threads)
                    timed[threads] = time.monotonic() - start
                    if got != expected:
                        raise RuntimeError(f"{shape}: {threads} threads print {got[1]}")
                counted = {threads: 0 for threads in LOWERED_THREADS}
                failed = {threads: [] for threads in LOWERED_THREADS}
                late = 0
                for limit in LOWERED_LIMITS:
                    for _ in range(repeat):
                        if then:
                            point_link(source, "a")
                        one = run_lowered(program, measured, "1", limit, timed["1"] / 3, then)
                        one_counts = one[:2] == expected
                        for threads in LOWERED_THREADS:
                            if then:
                                point_link(source, "a")
                            got = one if threads == "1" else run_lowered(
                                program, measured, threads, limit, timed[threads] / 3, then)
                            late += 0 if got[2] else 1
                            if got[:2] == expected:
                                counted[threads] += 1
                            elif one_counts:
                                failed[threads].append((limit, got[1][:80]))
                print(f"lowered, {shape}: {len(LOWERED_LIMITS)} limits "
                      f"({LOWERED_LIMITS[0]}..{LOWERED_LIMITS[-1]}) x {repeat}, walk times "
                      + ", ".join(f"{t or 'auto'} {timed[t]:.2f} s" for t in LOWERED_THREADS)
                      + (f"; {late} runs ended before the limit was lowered" if late else ""))
                for threads in LOWERED_THREADS:
                    where = spans(LOWERED_LIMITS, {limit for limit, _ in failed[threads]})
                    print(f"  {threads or 'auto':>7}: counted {counted[threads]}, "
                          f"{len(failed[threads])} failures where one thread counted"
                          + (f" at {where}" if where else ""))
                    for message in sorted({message for _, message in failed[threads]}):
                        print(f"           {message}")
                    failures += len(failed[threads])
            finally:
                unmount_slow(server, mountpoint)
    finally:
        shutil.rmtree(base)
    return failures


def namespace_works():
    probe = subprocess.run(["unshare", "-m", "bash", "-c", WITHOUT_PROC +
                            '[ -e /proc/self/fd ] && exit 97; exit 0'],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return probe.returncode == 0, probe.stdout.decode().strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tally", help="the program (default: build/native/tally, built first)")
    parser.add_argument("--tree", default="/usr/share", help="the tree to count (/usr/share)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of the default and the 256-thread setting at each point")
    parser.add_argument("--only", default="descriptors,memory,lowered")
    parser.add_argument("--shapes", default="bushy,chain,flat,repointed",
                        help="the trees of the lowered limits")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # a long sweep shows each result as it comes
    program = args.tally
    if program is None:
        subprocess.run(["cmake", "--build", "--preset", "native"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        program = os.path.join(ROOT, "build", "native", "tally")
    program = os.path.abspath(program)
    only = args.only.split(",")
    # The sweep's own limit must let it pass the descriptors on.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < LIMIT:
        sys.exit(f"limits_sweep: the hard descriptor limit {hard} is below {LIMIT}")
    print(f"limits_sweep: {program} on {args.tree}")
    failures = 0
    if "descriptors" in only:
        free = list(range(2, 201))
        settings = [("with /proc", [])]
        works, why = namespace_works()
        if works:
            settings.append(("without /proc", ["unshare", "-m"]))
        else:
            print(f"descriptors without /proc: left out, no mount namespace here: {why}")
        for name, prefix in settings:
            script = (WITHOUT_PROC if prefix else "") + HOLD

            def command_of(n, prefix=prefix, script=script):
                body = script.format(limit=LIMIT, taken=LIMIT - 3 - n)
                return [*prefix, "bash", "-c", body, "bash", program, args.tree], None

            counted, failed = sweep(name, free, command_of, args.repeat)
            failures += report(f"descriptors free, {name}", "free", free, counted, failed,
                               args.repeat)
    if "memory" in only:
        def command_of(mib):
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (mib * MIB, mib * MIB))
            return [program, args.tree], limit

        counted, failed = sweep("memory", ADDRESS_LIMITS_MIB, command_of, args.repeat)
        failures += report("address-space limit", "MiB", ADDRESS_LIMITS_MIB, counted, failed,
                           args.repeat)
    if "lowered" in only:
        failures += lowered_sweep(program, args.repeat, args.shapes.split(","))
    print(f"limits_sweep: {failures} failures in all")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
