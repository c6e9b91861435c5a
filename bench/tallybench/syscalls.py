"""syscalls.py: tally's system calls per entry, counted with strace."""

import os
import re
import subprocess

from .common import run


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
# walkers pay, beside an open, read and close of /proc/thread-self/schedstat
# (the walker's wait for a processor; the monotonic clock needs no system
# call).
THREAD_CALLS = {"clone", "clone3", "futex", "sched_getaffinity", "sched_yield", "madvise", "set_robust_list",
                "rseq", "exit", "gettid", "getpid", "clock_gettime"}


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
