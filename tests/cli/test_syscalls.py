#!/usr/bin/env python3
"""What the real tally program does to the file system: nothing but read.

POSIX build: runs it under strace over a small tree and over a response
file and checks every traced call: each open is read-only and, below the
measured paths, opens only directories and the response file (never a
counted file); nothing is created, removed, renamed, truncated or changed;
the only write is the one report line to standard output. Skips itself when
strace is missing or cannot trace here.

Windows build (with --wine-program): runs it under Wine over a tree and a
response file and checks that the tree's names, kinds, sizes, link targets
and modification times are the same afterwards (access times may change).

  python3 tests/cli/test_syscalls.py --program build/native/tally \\
      [--wine-program build/win32/tally.exe --wine-run scripts/wine-run]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# Calls that change the file system, whatever they are given.
CHANGING_CALLS = {
    "creat", "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat",
    "renameat2", "link", "linkat", "symlink", "symlinkat", "mknod", "mknodat", "truncate",
    "ftruncate", "fallocate", "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown",
    "fchownat", "utime", "utimes", "utimensat", "futimesat", "setxattr", "lsetxattr",
    "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "mount", "umount2", "swapon",
    "acct", "chroot", "copy_file_range", "splice", "tee", "vmsplice", "sync_file_range",
}
# Calls that put bytes anywhere.
WRITING_CALLS = {
    "write", "writev", "pwrite64", "pwritev", "pwritev2", "sendfile", "sendto", "sendmsg",
    "sendmmsg",
}
OPENING_CALLS = {"open", "openat", "openat2", "open_by_handle_at"}
# Where the loader, the C library and the sanitizer runtimes read from.
SYSTEM_PREFIXES = ("/etc/", "/lib", "/usr/", "/proc/", "/sys/", "/dev/")

LINE = re.compile(r"^(?:\d+ +)?(?P<call>\w+)\((?P<args>.*)\) += (?P<result>-?\d+|\?)"
                  r"(?:<(?P<path>[^>]*)>)?")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A call that another thread's interrupts is logged in two parts:
# "PID name(args <unfinished ...>" and later "PID <... name resumed>rest".
UNFINISHED = re.compile(r"^(?P<pid>\d+) +(?P<head>.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(?P<pid>\d+) +<\.\.\. \w+ resumed>(?P<tail>.*)$")


def joined_calls(lines):
    """The log's lines with every interrupted call joined into one."""
    pending = {}
    for line in lines:
        line = line.rstrip("\n")
        unfinished = UNFINISHED.match(line)
        if unfinished:
            pending[unfinished["pid"]] = unfinished["pid"] + " " + unfinished["head"]
            continue
        resumed = RESUMED.match(line)
        if resumed and resumed["pid"] in pending:
            yield pending.pop(resumed["pid"]) + resumed["tail"]
            continue
        yield line


def strace_usable():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1").decode(
        "utf-8", "surrogateescape")


def make_tree(root):
    """A few files at three depths, an empty directory, a link loop, a link
    to a file and a dangling link; returns the regular files' paths."""
    files = {
        "a.txt": b"alpha\n",
        "sub/b.bin": bytes(5000),
        "sub/deeper/c": b"c" * 70000,
        "sub/deeper/.hidden": b"h",
        "with blanks/d e": b"",
    }
    for relative, data in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
    os.mkdir(os.path.join(root, "empty"))
    os.symlink("..", os.path.join(root, "sub", "deeper", "up"))
    os.symlink("a.txt", os.path.join(root, "alias"))
    os.symlink("gone", os.path.join(root, "dangling"))
    return [os.path.join(root, relative) for relative in files]


class TraceTest(unittest.TestCase):
    def setUp(self):
        if not strace_usable():
            self.skipTest("strace is missing or cannot trace here")
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="tally-syscalls-"))
        self.tree = os.path.join(self.tmp, "tree")
        self.counted = set(make_tree(self.tree))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def trace(self, argument, allowed_files=(), threads=None):
        """Runs the program under strace (with TALLY_THREADS=threads when
        given); returns the report line and checks every traced call."""
        log = os.path.join(self.tmp, "strace.log")
        env = dict(os.environ)
        if threads is not None:
            env["TALLY_THREADS"] = str(threads)
        # LeakSanitizer cannot run under a tracer (a sanitizer build).
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        result = subprocess.run(
            ["strace", "-f", "-qq", "-y", "-s", "512", "-e", "trace=%file,%desc,%network",
             "-o", log, "--", ARGS.program, argument],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(log, encoding="latin-1") as handle:
            calls = [LINE.match(line) for line in joined_calls(handle)]
        calls = [call for call in calls if call]
        self.assertTrue(any(call["call"] == "execve" for call in calls), "nothing traced")
        self.calls = calls

        writes = []
        opened_below = []
        # A pipe the process made for itself (ASan probes memory through one)
        # reaches no file and no other process.
        own_pipes = set()
        for call in calls:
            name, args = call["call"], call["args"]
            self.assertNotIn(name, CHANGING_CALLS, f"changes the file system: {call.string}")
            if name in ("pipe", "pipe2"):
                own_pipes.update(re.findall(r"<pipe:\[(\d+)\]>", args))
            if name in WRITING_CALLS:
                target = re.match(r"\d+<pipe:\[(\d+)\]>", args)
                if target and target.group(1) in own_pipes:
                    continue
                writes.append(call)
            if name in OPENING_CALLS:
                self.check_open(call, allowed_files, opened_below)
        self.assertEqual(len(writes), 1, [w.string for w in writes])
        write = writes[0]
        self.assertEqual(write["call"], "write")
        self.assertTrue(write["args"].startswith("1<") or write["args"].startswith("1,"),
                        write.string)
        written = unescape(STRING.search(write["args"]).group(1)).encode("latin-1")
        self.assertEqual(written, result.stdout)
        self.assertEqual(int(write["result"]), len(result.stdout))
        self.assertTrue(re.fullmatch(rb"\d+ files [\d,]+ bytes used \([\d,]+ bytes total\)\n",
                                     result.stdout), result.stdout)
        return result.stdout.decode(), opened_below

    def check_open(self, call, allowed_files, opened_below):
        args = call["args"]
        flags = set(re.findall(r"\bO_[A-Z]+\b", STRING.sub("", args)))
        if call["call"] == "openat2":
            flags |= set(re.findall(r"\bO_[A-Z]+\b", args))
        for bad in ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND", "O_TMPFILE"):
            self.assertNotIn(bad, flags, f"not read-only: {call.string}")
        if call["result"] in ("?",) or int(call["result"]) < 0:
            return
        path = call["path"]
        self.assertIsNotNone(path, f"no path decoded for {call.string}")
        if path in allowed_files:
            return
        if path == self.tree or path.startswith(self.tree + os.sep):
            self.assertNotIn(path, self.counted, f"opens a counted file: {call.string}")
            self.assertTrue(os.path.isdir(path), f"opens what is not a directory: {call.string}")
            self.assertIn("O_DIRECTORY", flags, call.string)
            opened_below.append(path)
            return
        self.assertTrue(path.startswith(SYSTEM_PREFIXES), f"opens {path}: {call.string}")

    def test_tree_is_only_listed(self):
        line, opened = self.trace(self.tree)
        # The five files, and the three links at their own size.
        self.assertTrue(line.startswith("8 files "), line)
        # Every directory is listed once; no link is followed.
        self.assertEqual(set(opened), {self.tree, *(os.path.join(self.tree, d) for d in (
            "sub", "sub/deeper", "empty", "with blanks"))})
        # No mount point is crossed, so no file system is asked for its type,
        # and the mount table is never read.
        self.assertEqual(self.count_calls("fstatfs"), 0)
        self.assertEqual(self.mount_table_reads(), 0)

    def test_file_system_type_is_asked_once_per_mount_point_crossed(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        point = os.path.join(self.tree, "sub", "kernel")
        os.mkdir(point)
        mounted = subprocess.run(["mount", "-t", "proc", "proc", point],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if mounted.returncode != 0:
            self.skipTest("mount -t proc is refused here")
        try:
            line, opened = self.trace(self.tree)
        finally:
            subprocess.run(["umount", point], check=True)
        self.assertTrue(line.startswith("8 files "), line)  # nothing of proc
        self.assertIn(point, opened)
        self.assertEqual(self.count_calls("fstatfs"), 1)

    def test_mount_table_is_read_once_per_device_of_a_file_mount(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        # Two files of one proc and one of sysfs bound onto plain files: two
        # devices, two reads of the mount table, and none of the three counts.
        bound = []
        try:
            for source, name in (("/proc/version", "v"), ("/proc/cpuinfo", "sub/c"),
                                 ("/sys/kernel/uevent_seqnum", "sub/deeper/s")):
                point = os.path.join(self.tree, name)
                open(point, "wb").close()
                mounted = subprocess.run(["mount", "--bind", source, point],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if mounted.returncode != 0:
                    self.skipTest(f"mount --bind {source} is refused here")
                bound.append(point)
            # Once per device of each walker's stack: on a slow trace the
            # walk may start threads by time, so one thread walks here.
            line, _ = self.trace(self.tree, threads=1)
        finally:
            for point in reversed(bound):
                subprocess.run(["umount", point], check=True)
        self.assertTrue(line.startswith("8 files "), line)
        self.assertEqual(self.mount_table_reads(), 2)

    def count_calls(self, name):
        return sum(1 for call in self.calls if call["call"] == name)

    def mount_table_reads(self):
        """Opens of the mount table for the walk's kernel-file check. A walk
        that starts its threads (a slow trace starts them by time) reads it
        once more to find the CPU quota's cgroup, beside an open of
        /proc/self/cgroup: that read is not the check's."""
        opens = [call for call in self.calls if call["call"] in OPENING_CALLS]

        def beside_cgroup_list(i):
            return any("/proc/self/cgroup" in opens[j].string
                       for j in (i - 1, i + 1) if 0 <= j < len(opens))

        return sum(1 for i, call in enumerate(opens)
                   if "/mountinfo" in call.string and not beside_cgroup_list(i))

    def test_response_file_is_the_only_file_opened(self):
        listing = os.path.join(self.tmp, "list.txt")
        with open(listing, "w", encoding="utf-8") as handle:
            handle.write("\n".join([self.tree, os.path.join(self.tree, "a.txt"),
                                    os.path.join(self.tmp, "missing"),
                                    os.path.join(self.tree, "sub", "b.bin")]) + "\n")
        for threads in (1, None):
            line, _ = self.trace("@" + listing, allowed_files={listing}, threads=threads)
            self.assertTrue(line.startswith("10 files "), line)  # the tree's 8, a.txt, b.bin
            # One file system: its cluster size is asked once, not once a line.
            self.assertEqual(self.count_calls("statfs"), 1, threads)

    def test_single_file_is_not_opened(self):
        line, opened = self.trace(os.path.join(self.tree, "sub", "deeper", "c"))
        self.assertEqual(line.split(" ")[0], "1")
        self.assertEqual(opened, [])


def snapshot(root):
    """Names, kinds, sizes, link targets and modification times below root."""
    state = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            target = os.readlink(path) if os.path.islink(path) else None
            size = info.st_size if not os.path.isdir(path) or target else None
            state[os.path.relpath(path, root)] = (info.st_mode & 0o170000, size, target,
                                                  info.st_mtime_ns)
    info = os.lstat(root)
    state["."] = (info.st_mode & 0o170000, None, None, info.st_mtime_ns)
    return state


class WineUnchangedTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.wine_program:
            self.skipTest("no --wine-program given")
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="tally-wine-unchanged-"))
        self.tree = os.path.join(self.tmp, "tree")
        make_tree(self.tree)
        self.listing = os.path.join(self.tmp, "list.txt")
        with open(self.listing, "wb") as handle:
            handle.write(b"\r\n".join(self.windows(p).encode() for p in (
                self.tree, os.path.join(self.tree, "a.txt"))) + b"\r\n")
        # Times well in the past, so that any touch would show.
        for directory, subdirectories, files in os.walk(self.tmp, topdown=False):
            for name in subdirectories + files + [""]:
                os.utime(os.path.join(directory, name), (1_000_000_000, 1_000_000_000),
                         follow_symlinks=False)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    @staticmethod
    def windows(path):
        return "Z:" + path.replace("/", "\\")

    def test_tree_and_response_file_are_left_as_they_were(self):
        before = snapshot(self.tmp)
        for argument in (self.windows(self.tree), "@" + self.windows(self.listing),
                         self.windows(os.path.join(self.tree, "sub", "b.bin"))):
            with self.subTest(argument=argument):
                result = subprocess.run([ARGS.wine_run, ARGS.wine_program, argument],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=300)
                self.assertEqual(result.returncode, 0, result)
                self.assertRegex(result.stdout,
                                 rb"^\d+ files [\d,]+ bytes used \([\d,]+ bytes total\)\r\n$")
                self.assertEqual(snapshot(self.tmp), before)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the POSIX build of tally")
    parser.add_argument("--wine-program", help="the Windows build, run under Wine")
    parser.add_argument("--wine-run", default="wine", help="how to run it (scripts/wine-run)")
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    if ARGS.wine_program:
        ARGS.wine_program = os.path.abspath(ARGS.wine_program)
        if os.path.exists(ARGS.wine_run):
            ARGS.wine_run = os.path.abspath(ARGS.wine_run)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
