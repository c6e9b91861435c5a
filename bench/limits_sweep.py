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

  python3 bench/limits_sweep.py [--tally BINARY] [--tree DIR] [--repeat N] [--only descriptors,memory]

Not a timed test and not part of the regular tests: a sweep takes a few
minutes. The runs without /proc need unshare(1) and the right to mount
(root); without them that half is left out with a note.
"""
import argparse
import os
import resource
import subprocess
import sys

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
    parser.add_argument("--only", default="descriptors,memory")
    args = parser.parse_args()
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
    print(f"limits_sweep: {failures} failures in all")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
