#!/usr/bin/env python3
"""Command-line tests of the real tally program on real temporary trees.

Runs the POSIX build directly, or the Windows build under Wine (paths then
go in as Z:\\...), and checks the exact bytes on standard output, that
nothing reaches standard error, and the exit code. Expected figures are
computed here independently, from os.lstat, never from tally itself.
"""
import argparse
import errno
import fcntl
import os
import pty
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

ARGS = None


def group(n, sep=","):
    return f"{n:,}".replace(",", sep)


def report(count, used, total, sep=","):
    return f"{count} files {group(used, sep)} bytes used ({group(total, sep)} bytes total)"


def round_up(size, cluster):
    return size if size % cluster == 0 else size + cluster - size % cluster


def independent_tally(root, cluster):
    """Counts regular files below root with os.walk (the trees have no links)."""
    count = used = total = 0
    for directory, _, files in os.walk(root):
        for name in files:
            size = os.lstat(os.path.join(directory, name)).st_size
            count += 1
            total += size
            used += round_up(size, cluster)
    return count, used, total


def make_random_tree(root, seed, files=300):
    rng = random.Random(seed)
    dirs = [root]
    os.makedirs(root, exist_ok=True)
    for i in range(files):
        if rng.random() < 0.15:
            parent = rng.choice(dirs)
            name = rng.choice(["d", ".cache", "sub dir", "x.y"]) + str(i)
            path = os.path.join(parent, name)
            os.mkdir(path)
            dirs.append(path)
        parent = rng.choice(dirs)
        name = rng.choice(["f", ".hidden", "file with blanks", "noext"]) + str(i)
        size = rng.choice([0, 1, 511, 4095, 4096, 4097, rng.randrange(1 << 20)])
        with open(os.path.join(parent, name), "wb") as handle:
            handle.truncate(size)
    os.mkdir(os.path.join(root, "empty dir"))


def make_chain(root, depth, level, name=lambda i: f"c{i}"):
    """Makes `depth` directories one inside the other, root the first, each
    next one named name(i), c<i> unless told; every call is relative to the
    parent's descriptor, as the paths soon pass PATH_MAX. level(i) gives what
    else level i holds: names with a size (files) or a dict of the same form
    (a small subtree beside the chain). Returns the sizes of all the files
    made."""
    sizes = []

    def fill(fd, entries):
        for name, content in entries.items():
            if isinstance(content, dict):
                os.mkdir(name, dir_fd=fd)
                child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                try:
                    fill(child, content)
                finally:
                    os.close(child)
            else:
                handle = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.ftruncate(handle, content)
                os.close(handle)
                sizes.append(content)

    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(depth):
            if i < depth - 1:
                os.mkdir(name(i), dir_fd=fd)
            fill(fd, level(i))
            if i < depth - 1:
                child = os.open(name(i), os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = child
    finally:
        os.close(fd)
    return sizes


class TallyTestCase(unittest.TestCase):
    windows = False

    @classmethod
    def setUpClass(cls):
        cls.windows = ARGS.style == "windows"
        cls.sep = "\\" if cls.windows else "/"
        cls.eol = b"\r\n" if cls.windows else b"\n"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tally-cli-")
        # A cleanup, not tearDown: it also runs when a subclass's setUp skips.
        # rm copes with chains deeper than PATH_MAX and Python's recursion;
        # it stays on this volume in case a test's mount outlived it.
        self.addCleanup(subprocess.run, ["rm", "-rf", "--one-file-system", "--", self.tmp],
                        check=True)
        self.cluster = os.statvfs(self.tmp).f_frsize or os.statvfs(self.tmp).f_bsize

    # --- helpers ---------------------------------------------------------
    def native(self, path):
        """The argument form of a real path for the program under test."""
        if self.windows and path.startswith("/"):
            return "Z:" + path.replace("/", "\\")
        return path

    def run_tally(self, *args, cwd=None, env=None, stdout=subprocess.PIPE, timeout=300,
                  preexec_fn=None, pass_fds=(), stdin=None):
        command = [ARGS.program, *args]
        if self.windows:
            command = [ARGS.wine_run, *command]
        run_env = dict(os.environ)
        if env:
            run_env.update(env)
        result = subprocess.run(command, cwd=cwd or self.tmp, env=run_env, stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, timeout=timeout, preexec_fn=preexec_fn,
                                pass_fds=pass_fds)
        self.assertEqual(result.stderr, b"", "nothing may reach standard error")
        return result

    def assertReport(self, args, count, used, total, **kwargs):
        result = self.run_tally(*args, **kwargs)
        self.assertEqual(result.stdout, report(count, used, total).encode() + self.eol)
        self.assertEqual(result.returncode, 0)

    def write(self, relative, data=b""):
        path = os.path.join(self.tmp, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)
        return path


class SinglePathTest(TallyTestCase):
    def test_no_argument_lone_at_and_nothing_there_give_zeros(self):
        for args in ([], ["@"], [self.native(os.path.join(self.tmp, "missing"))], ["--help"]):
            with self.subTest(args=args):
                self.assertReport(args, 0, 0, 0)

    def test_single_files(self):
        one = self.write("one", b"x")
        empty = self.write("empty")
        self.assertReport([self.native(one)], 1, self.cluster, 1)
        self.assertReport([self.native(empty)], 1, 0, 0)
        self.assertReport([self.native(one) + self.sep], 0, 0, 0)  # a file is no directory

    def test_generated_tree_matches_an_independent_count(self):
        root = os.path.join(self.tmp, "tree")
        make_random_tree(root, seed=7)
        expected = independent_tally(root, self.cluster)
        self.assertGreater(expected[0], 250)
        self.assertReport([self.native(root)], *expected)
        self.assertReport([self.native(root) + self.sep], *expected)

    def test_both_builds_agree_on_a_tree_without_links(self):
        other = ARGS.compare_with
        if not self.windows or not other or not os.path.exists(other):
            self.skipTest("needs the Windows build and --compare-with the POSIX build")
        root = os.path.join(self.tmp, "shared")
        make_random_tree(root, seed=11)
        windows = self.run_tally(self.native(root))
        posix = subprocess.run([other, root], stdout=subprocess.PIPE, env={"LC_ALL": "C"})
        self.assertEqual(windows.stdout, posix.stdout.replace(b"\n", b"\r\n"))

    def test_relative_path_is_taken_against_the_current_directory(self):
        self.write("rel/a", b"abc")
        self.write("rel/b/c", b"defg")
        self.assertReport(["rel"], 2, 2 * self.cluster, 7, cwd=self.tmp)

    def test_sparse_files_of_4_gib_and_more_count_whole(self):
        big = os.path.join(self.tmp, "big", "huge.img")
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as handle:
            handle.truncate(5 * 1024**3 + 1)
        size = 5 * 1024**3 + 1
        self.assertReport([self.native(big)], 1, round_up(size, self.cluster), size)
        self.assertReport([self.native(os.path.dirname(big))], 1, round_up(size, self.cluster), size)

    def test_link_loops_are_walked_once(self):
        if not self.windows:
            self.skipTest("the POSIX build follows no link inside a tree")
        root = os.path.join(self.tmp, "loops")
        self.write("loops/a/f", b"12345")
        self.write("loops/b/g", b"1")
        os.symlink("..", os.path.join(root, "a", "up"))          # back to the top
        os.symlink(".", os.path.join(root, "b", "self"))         # to itself
        os.symlink(os.path.join(root, "b"), os.path.join(root, "a", "tob"))  # no loop
        # b is reached twice: directly and through a/tob, so g counts twice.
        self.assertReport([self.native(root)], 3, 3 * self.cluster, 7)
        # From a, up leads above the top; a itself is not walked again there.
        self.assertReport([self.native(os.path.join(root, "a"))], 3, 3 * self.cluster, 7)

    def test_quoted_argument_with_blanks(self):
        # Under Wine the argument reaches tally.exe quoted on its command line.
        path = self.write("with blanks/f", b"12")
        self.assertReport([self.native(os.path.dirname(path))], 1, self.cluster, 2)

    def test_write_failures_end_with_exit_code_1(self):
        target = self.write("f", b"1")
        with open("/dev/full", "wb") as full:
            result = self.run_tally(self.native(target), stdout=full)
        self.assertEqual(result.returncode, 1)

    @unittest.skipIf(os.name != "posix", "POSIX only")
    def test_reader_gone_is_a_failed_write_not_a_signal(self):
        if ARGS.style == "windows":
            self.skipTest("the pipe's reader is Wine's concern under Wine")
        target = self.write("f", b"1")
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = self.run_tally(target, stdout=write_end)
        os.close(write_end)
        self.assertEqual(result.returncode, 1)


class ThreadsTest(TallyTestCase):
    """The walk with several threads prints exactly the one-thread walk's line."""

    def wide_tree(self, name, seed):
        root = os.path.join(self.tmp, name)
        rng = random.Random(seed)
        for d in range(40):
            for e in range(rng.randrange(1, 6)):
                sub = os.path.join(root, f"d{d}", f"e{e}")
                os.makedirs(sub)
                for f in range(rng.randrange(0, 40)):
                    with open(os.path.join(sub, f"f{f}"), "wb") as handle:
                        handle.truncate(rng.choice([0, 1, 4095, 4097, rng.randrange(1 << 16)]))
        return root

    def line(self, args, threads, **kwargs):
        env = dict(kwargs.pop("env", {}))
        if threads is not None:
            env["TALLY_THREADS"] = threads
        result = self.run_tally(*args, env=env, **kwargs)
        return result.returncode, result.stdout

    def test_threads_setting(self):
        root = self.wide_tree("t", 3)
        expected = report(*independent_tally(root, self.cluster)).encode() + self.eol
        for threads in (None, "", "1", "2", "64", "99999999999999999999"):
            with self.subTest(TALLY_THREADS=threads):
                self.assertEqual(self.line([self.native(root)], threads), (0, expected))
        for threads in (" 2", "2 ", "\t2"):  # cmd's `set TALLY_THREADS=2 && tally` stores "2 "
            with self.subTest(TALLY_THREADS=threads):
                self.assertEqual(self.line([self.native(root)], threads), (0, expected))
        listed = self.write("list.txt", self.native(root).encode() + self.eol)
        # The value quoted, control characters escaped: one line, a blank shown.
        # A full-width digit is no digit; tally.exe shows it as the code page
        # does not hold it (1252 under LC_ALL=C.UTF-8).
        fullwidth = "\N{FULLWIDTH DIGIT THREE}"
        cases = [("0", '"0"'), ("-1", '"-1"'), ("abc", '"abc"'), ("4x", '"4x"'),
                 ("4 4", '"4 4"'), ("4\n", '"4\\n"'), ("4\r", '"4\\r"'),
                 (fullwidth, '"?"' if self.windows else f'"{fullwidth}"')]
        for threads, shown in cases:
            with self.subTest(TALLY_THREADS=threads):
                for args in ([self.native(root)], ["@" + self.native(listed)], ["@missing"]):
                    code, out = self.line(args, threads, env={"LC_ALL": "C.UTF-8"})
                    self.assertEqual(code, 1)
                    self.assertEqual(out, f"tally: invalid setting: TALLY_THREADS={shown} is "
                                          "not a number of threads (a whole number from 1)"
                                     .encode() + self.eol)

    def test_same_line_as_one_thread_on_generated_trees(self):
        trees = {"wide": self.wide_tree("wide", 5)}
        chain = os.path.join(self.tmp, "chain")
        sizes = make_chain(chain, 600, lambda i: {f"f{j}": i + j for j in range(i % 5)})
        trees["chain past the descriptor budget"] = chain
        mixed = os.path.join(self.tmp, "mixed")
        make_random_tree(mixed, seed=13, files=3000)
        if not self.windows:
            os.symlink("..", os.path.join(mixed, "up"))
            os.symlink("gone", os.path.join(mixed, "dangling"))
        trees["random, links"] = mixed
        for name, root in trees.items():
            one = self.line([self.native(root)], "1")
            self.assertEqual(one[0], 0)
            if name.startswith("chain"):
                self.assertEqual(one[1], report(len(sizes), sum(round_up(s, self.cluster)
                                                                for s in sizes),
                                                sum(sizes)).encode() + self.eol)
            for threads in ("2", "4", "16"):
                with self.subTest(tree=name, TALLY_THREADS=threads):
                    self.assertEqual(self.line([self.native(root)], threads), one)
            if not self.windows:
                with self.subTest(tree=name, limit="32 descriptors"):
                    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
                    self.assertEqual(self.line([root], "16", preexec_fn=limit), one)

    def posix_limits_only(self):
        if self.windows:
            self.skipTest("limits and mount namespaces of the POSIX port")
        if ARGS.sanitized or ARGS.valgrind:
            self.skipTest("the sanitizers and valgrind need /proc and far more address space "
                          "than the program")

    def test_without_proc_and_few_free_descriptors_threads_print_the_one_thread_line(self):
        # Without /proc the free descriptors are counted by asking after each
        # one: a limit of 200 with 148 passed on leaves 49, for a few walkers.
        self.posix_limits_only()
        root = os.path.join(self.tmp, "tree")
        make_random_tree(root, seed=24, files=6000)  # deep enough to fail before the count
        expected = report(*independent_tally(root, self.cluster)).encode() + b"\n"
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(148)]
        self.addCleanup(lambda: [os.close(fd) for fd in held])
        self.assertLess(max(held), 200)
        # A private mount namespace (unshare's default propagation is
        # private), so that /proc goes for the program alone.
        without_proc = ('umount -l /proc 2>/dev/null || mount -t tmpfs none /proc || exit 97; '
                        '[ -e /proc/self/fd ] && exit 97; exec "$@"')
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))
        probe = subprocess.run(["unshare", "-m", "sh", "-c", without_proc, "sh", "true"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace without /proc here: {probe.stdout.decode().strip()}")
        for threads in ("1", None, "16"):
            with self.subTest(TALLY_THREADS=threads):
                env = {k: v for k, v in os.environ.items() if k != "TALLY_THREADS"}
                if threads is not None:
                    env["TALLY_THREADS"] = threads
                result = subprocess.run(
                    ["unshare", "-m", "sh", "-c", without_proc, "sh", ARGS.program, root],
                    env=env, pass_fds=held, preexec_fn=limit, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=300)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (expected, b"", 0))

    def test_under_an_address_space_limit_threads_print_the_one_thread_line(self):
        # As `ulimit -v 102000` sets it: the walk's threads must not take the
        # memory that one thread counts the tree in.
        self.posix_limits_only()
        root = os.path.join(self.tmp, "tree")
        make_random_tree(root, seed=25, files=3000)
        expected = report(*independent_tally(root, self.cluster)).encode() + b"\n"
        limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (102000 * 1024, 102000 * 1024))
        for threads in ("1", None, "256"):
            with self.subTest(TALLY_THREADS=threads):
                self.assertEqual(self.line([root], threads, preexec_fn=limit), (0, expected))

    def test_tree_changed_while_many_threads_walk_it(self):
        import threading
        root = self.wide_tree("busy", 9)
        # Beside the tree, never in it: a sparse file larger than the whole tree.
        outside = self.write("outside/huge")
        os.truncate(outside, 1 << 40)
        stop = threading.Event()

        def churn():  # at most 50 directories made at once, so the tree stays its size
            rng = random.Random(1)
            made = []
            n = 0
            while not stop.is_set():
                n += 1
                d = os.path.join(root, f"d{rng.randrange(40)}")
                try:
                    if rng.randrange(2) == 0:
                        made.append(os.path.join(d, f"new{n}"))
                        os.makedirs(os.path.join(made[-1], "x"))
                        open(os.path.join(made[-1], "x", "f"), "wb").close()
                    else:
                        os.rename(d, d + f"-moved{n}")
                        os.rename(d + f"-moved{n}", d)
                    if len(made) > 50:
                        shutil.rmtree(made.pop(0), ignore_errors=True)
                except OSError:
                    pass

        worker = threading.Thread(target=churn)
        worker.start()
        try:
            for _ in range(10 if self.windows else 40):
                code, out = self.line([self.native(root)], "16", timeout=60)
                self.assertEqual(code, 0, out)
                total = int(out.split(b"(")[1].split(b" ")[0].replace(b",", b""))
                self.assertLess(total, 1 << 40, "nothing from outside the tree")
        finally:
            stop.set()
            worker.join()


class PosixOnlyTest(TallyTestCase):
    def setUp(self):
        super().setUp()
        if self.windows:
            self.skipTest("rules of the POSIX port")

    def test_links_inside_a_tree_count_as_files_of_their_own_size(self):
        outside = self.write("outside/o", b"o" * 100)
        cases = {  # name: the links of one tree, beside its file f and its directory sub
            "parent": {"l": ".."},
            "itself": {"l": "."},
            "the measured root": {"l": "{root}"},
            "into the tree": {"l": "sub"},
            "out of the tree": {"l": os.path.dirname(outside)},
            "each other": {"l": "m", "m": "l"},
            "a file": {"l": "f"},
            "a file outside": {"l": outside},
            "nothing": {"l": "/nonexistent"},
        }
        for name, links in cases.items():
            with self.subTest(name):
                root = os.path.join(self.tmp, name)
                self.write(os.path.join(name, "f"), b"x" * 10)
                self.write(os.path.join(name, "sub", "g"), b"y" * 3)
                targets = [target.format(root=root) for target in links.values()]
                for link, target in zip(links, targets):
                    os.symlink(target, os.path.join(root, link))
                link_bytes = sum(len(os.fsencode(target)) for target in targets)
                self.assertReport([root], 2 + len(links), (2 + len(links)) * self.cluster,
                                  13 + link_bytes)

    def test_named_links_are_followed(self):
        target = self.write("t/real", b"x" * 10)
        self.write("t/sub/g", b"y" * 3)
        os.symlink(target, os.path.join(self.tmp, "file-link"))
        os.symlink(os.path.dirname(target), os.path.join(self.tmp, "dir-link"))
        self.assertReport([os.path.join(self.tmp, "file-link")], 1, self.cluster, 10)
        self.assertReport([os.path.join(self.tmp, "dir-link")], 2, 2 * self.cluster, 13)
        self.assertReport([os.path.join(self.tmp, "dir-link", "")], 2, 2 * self.cluster, 13)
        with open(os.path.join(self.tmp, "list"), "w", encoding="utf-8") as listing:
            listing.write(os.path.join(self.tmp, "dir-link") + "\n")
        self.assertReport(["@" + os.path.join(self.tmp, "list")], 2, 2 * self.cluster, 13)

    def mount(self, *args):
        """Mounts as `mount ARGS...` (the last is the mount point) and
        unmounts when the test ends; skips the test where that is refused."""
        made = subprocess.run(["mount", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if made.returncode != 0:
            self.skipTest(f"mount {' '.join(args)}: {made.stdout.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", args[-1]], check=True)

    def test_kernel_file_systems_below_the_tree_add_nothing(self):
        root = os.path.join(self.tmp, "k")
        self.write("k/f", b"1")
        for kind in ("proc", "sysfs", "devpts"):
            with self.subTest(kind):
                point = os.path.join(root, kind)
                os.mkdir(point)
                self.mount("-t", kind, kind, point)
                self.assertReport([root], 1, self.cluster, 1, timeout=60)
                # Named directly, it is measured, and the walk ends: no link
                # in it is followed.
                line = self.run_tally(point, timeout=60).stdout
                self.assertRegex(line, rb"^[1-9][0-9]* files ")

    def test_kernel_files_mounted_below_the_tree_add_nothing(self):
        # A single file bound onto a plain file shows only in its device
        # (`ip netns add` makes such mounts of nsfs files). One of a kernel
        # file system adds nothing; one of tmpfs counts; named directly,
        # each is measured. The mount table is asked like any open: with no
        # descriptor free for it the levels above give theirs up, and on a
        # small stack it is read all the same.
        sysfs = next((path for path in ("/sys/kernel/btf/vmlinux", "/sys/power/state",
                                        "/sys/kernel/uevent_seqnum") if os.path.isfile(path)),
                     None)
        volume = os.path.join(self.tmp, "volume")
        os.mkdir(volume)
        self.mount("-t", "tmpfs", "tmpfs", volume)
        with open(os.path.join(volume, "data"), "wb") as handle:
            handle.write(b"d" * 5000)
        cases = {  # name: the file bound, whether it counts below the tree
            "a sysfs file": (sysfs, False),
            "a proc file": ("/proc/version", False),
            "an nsfs file": ("/proc/self/ns/net", False),
            "a tmpfs file": (os.path.join(volume, "data"), True),
        }
        for name, (source, counts) in cases.items():
            with self.subTest(name):
                if source is None:
                    self.skipTest("no sysfs file found to bind")
                root = os.path.join(self.tmp, name.replace(" ", "-"))
                self.write(os.path.join(root, "f"), b"1")
                point = os.path.join(root, "d", "bound")
                self.write(point)
                self.mount("--bind", source, point)
                size = os.stat(point).st_size
                bound = round_up(size, self.cluster) if counts else 0
                self.assertReport([root], 1 + counts, self.cluster + bound, 1 + size * counts)
                limits = {  # the standard descriptors, the top, d and the table
                    "one descriptor short of the table": (resource.RLIMIT_NOFILE, 5),
                    "the table's own": (resource.RLIMIT_NOFILE, 6),
                    "a 24 KiB stack": (resource.RLIMIT_STACK, 24 * 1024),
                }
                for limit, (kind, value) in limits.items():
                    if ARGS.sanitized and kind == resource.RLIMIT_STACK:
                        continue  # the sanitizers' own frames need more
                    with self.subTest(name, limit=limit):
                        self.assertReport(
                            [root], 1 + counts, self.cluster + bound, 1 + size * counts,
                            preexec_fn=lambda kind=kind, value=value: resource.setrlimit(
                                kind, (value, value)))
                unit = os.statvfs(point).f_frsize
                self.assertReport([point], 1, round_up(size, unit) if unit else size, size)

    def test_proc_and_sys_named_directly_end(self):
        for path in ("/proc", "/sys", "/sys/class"):
            with self.subTest(path):
                result = self.run_tally(path, timeout=60)
                self.assertRegex(result.stdout, rb"^[0-9]+ files ")
                self.assertEqual(result.returncode, 0)

    def test_another_volume_below_rounds_with_the_measured_paths_cluster(self):
        if self.cluster != 4096:
            self.skipTest(f"the scratch volume's cluster is {self.cluster}, not 4096")
        image = os.path.join(self.tmp, "small.img")
        with open(image, "wb") as handle:
            handle.truncate(4 * 1024 * 1024)
        made = subprocess.run(["mkfs.ext2", "-q", "-F", "-b", "1024", image],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if made.returncode != 0:
            self.skipTest(f"mkfs.ext2: {made.stdout.decode().strip()}")
        volume = os.path.join(self.tmp, "small")
        os.mkdir(volume)
        self.mount("-o", "loop", image, volume)
        for name, size in (("a", 1), ("b", 1025)):
            with open(os.path.join(volume, name), "wb") as handle:
                handle.write(b"v" * size)
        self.write("t/f", b"1")
        below = os.path.join(self.tmp, "t", "bound")
        os.mkdir(below)
        self.mount("--bind", volume, below)
        self.assertReport([os.path.join(self.tmp, "t")], 3, 3 * 4096, 1027)
        self.assertReport([below], 2, 1024 + 2048, 1026)

    def test_deep_chain_beyond_path_max(self):
        root = os.path.join(self.tmp, "chain")
        depth = 2501  # 2,500 directories below the top: far past PATH_MAX
        make_chain(root, depth, lambda i: {"leaf": 1} if i == depth - 1 else {})
        self.assertReport([root], 1, self.cluster, 1)

    def test_trees_deeper_than_the_descriptor_budget_count_in_full(self):
        # The walk holds a bounded number of directory descriptors: past it,
        # the shallowest levels give theirs up, keep the rest of their listing
        # and are opened again through ".." on the way back. Under low soft
        # limits, and with most descriptors taken before the program starts
        # (so that openat itself fails with EMFILE), every file still counts.
        def busy(i):  # files beside the chain, small subtrees and empty directories
            entries = {f"f{j}": (i * 7 + j * 131) % 5000 for j in range(i % 4)}
            if i % 3 == 0:
                entries[f"s{i}"] = {"a": i % 97, "sub": {"b": 4097, "empty": {}}}
            if i % 11 == 0:
                entries[f"e{i}"] = {}
            return entries

        def bare(i):  # a full top, then nothing: the way back climbs 1,499 levels at once
            return {f"t{j}": j + 1 for j in range(50)} if i == 0 else {"leaf": 3} if i == 1499 else {}

        chains = {
            "100 levels, a 1-byte file each": (100, lambda i: {"f": 1}),
            "700 busy levels": (700, busy),
            "1,500 bare levels": (1500, bare),
            "5,000 levels, a file each": (5000, lambda i: {"f": i % 3001}),
        }
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        limits = {  # name: the limit (soft and hard, as `ulimit -n` sets them) and how many
                    # descriptors are taken at start
            "the usual limit": (None, 0),
            "a limit of 32": (32, 0),
            "a limit of 64 with 44 taken": (64, 44),
        }
        for chain, (depth, level) in chains.items():
            root = os.path.join(self.tmp, chain)
            sizes = make_chain(root, depth, level)
            used = sum(round_up(size, self.cluster) for size in sizes)
            for name, (soft, taken) in limits.items():
                with self.subTest(chain=chain, limit=name):
                    held = [os.open(os.devnull, os.O_RDONLY) for _ in range(taken)]
                    try:
                        self.assertLess(max(held, default=0), soft or hard)
                        limit = None if soft is None else (
                            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, soft)))
                        self.assertReport([root], len(sizes), used, sum(sizes),
                                          preexec_fn=limit, pass_fds=held)
                    finally:
                        for fd in held:
                            os.close(fd)

    def test_too_few_descriptors_end_the_run_never_count_part_of_the_tree(self):
        # The soft limit is raised to the hard one at start-up. What is left
        # after the descriptors that the parent passed on or the response file
        # holds must take a listing and the one below it; if not, the run ends
        # with the error report, never with part of the tree as its count.
        root = os.path.join(self.tmp, "c300")
        sizes = make_chain(root, 300, lambda i: {"f": i + 1})
        counted = report(300, sum(round_up(size, self.cluster) for size in sizes), sum(sizes))
        failed = f"tally: I/O error {errno.EMFILE}: {os.strerror(errno.EMFILE)}"
        with open(os.path.join(self.tmp, "list"), "w", encoding="utf-8") as listing:
            listing.write(root + "\n")
        cases = {  # name: soft and hard limit, descriptors passed on, a response file, the line
            "one free, the hard limit higher": (4, 1024, 0, False, counted),
            "one free and no more to be had": (4, 4, 0, False, failed),
            "descriptors passed on leave one, the hard limit higher": (7, 1024, 3, False, counted),
            "descriptors passed on leave one": (7, 7, 3, False, failed),
            "descriptors passed on leave two": (8, 8, 3, False, counted),
            "a response file, the hard limit higher": (4, 1024, 0, True, counted),
            "a response file takes one of two": (5, 5, 0, True, failed),
        }
        for name, (soft, hard, passed_on, response_file, line) in cases.items():
            with self.subTest(name):
                if ARGS.valgrind:
                    self.skipTest("valgrind holds descriptors of its own below these limits")
                redirections = " ".join(f"{fd}</dev/null" for fd in range(3, 3 + passed_on))
                argument = "@" + os.path.join(self.tmp, "list") if response_file else root
                result = subprocess.run(
                    ["sh", "-c", f'exec "$@" {redirections}', "sh", ARGS.program, argument],
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.stdout, line.encode() + b"\n")
                self.assertEqual(result.returncode, 0 if line == counted else 1)

    def run_stopped(self, args, stop_at, while_stopped, preexec_fn=None):
        """Runs the program under strace, stops it right after it opens the
        directory named `stop_at`, runs while_stopped() and lets it go on;
        returns its standard output and exit code. The open is found by
        number in a first, identical run."""
        probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if shutil.which("strace") is None or probe.returncode != 0:
            self.skipTest("strace is missing or cannot trace here")
        # LeakSanitizer cannot run under a tracer (a sanitizer build).
        env = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=0")
        trace = ["strace", "-qq", "-e", "trace=openat"]
        command = [ARGS.program, *args]
        first = subprocess.run([*trace, *command], cwd=self.tmp, env=env, preexec_fn=preexec_fn,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               timeout=300)
        opens = [line for line in first.stderr.splitlines() if line.startswith("openat(")]
        when = next(i for i, line in enumerate(opens, 1) if f', "{stop_at}",' in line)
        run = subprocess.Popen([*trace, "-e", f"inject=openat:signal=SIGSTOP:when={when}",
                                *command], cwd=self.tmp, env=env, preexec_fn=preexec_fn,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for line in run.stderr:
                if line.startswith("--- stopped by SIGSTOP"):
                    break
            else:
                self.fail(f"never stopped at {stop_at}")
            with open(f"/proc/{run.pid}/task/{run.pid}/children") as children:
                program = int(children.read().split()[0])
            while_stopped()
            os.kill(program, signal.SIGCONT)
            stdout, _ = run.communicate(timeout=300)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        return stdout, run.returncode

    def test_a_directory_moved_during_the_walk_loses_nothing_that_stayed(self):
        # The levels above the chain have given their descriptors up when the
        # walk reaches its bottom; there b moves out of T. a and T never
        # moved: the way back finds them by name from T, and b and its chain
        # count through what the walk holds.
        if ARGS.valgrind:
            self.skipTest("valgrind holds descriptors of its own below this limit")
        sizes = {f"T/f{i}": i + 1 for i in range(100)}
        sizes.update({f"T/a/g{i}": 1000 + i for i in range(50)})
        chain = "T/a/b"
        for i in range(40):
            sizes[f"{chain}/h"] = 5000 + i
            chain += f"/c{i}"
        for relative, size in sizes.items():
            self.write(relative, b"x" * size)
        os.mkdir(os.path.join(self.tmp, "O"))
        moves = lambda: os.rename(os.path.join(self.tmp, "T", "a", "b"),
                                  os.path.join(self.tmp, "O", "b"))
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))
        stdout, code = self.run_stopped([os.path.join(self.tmp, "T")], "c38", moves, limit)
        used = sum(round_up(size, self.cluster) for size in sizes.values())
        self.assertEqual(stdout, report(190, used, sum(sizes.values())) + "\n")
        self.assertEqual(code, 0)

    def test_unreadable_directory_adds_nothing(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every directory")
        self.write("u/ok", b"1")
        self.write("u/closed/hidden", b"1")
        closed = os.path.join(self.tmp, "u", "closed")
        os.chmod(closed, 0)
        self.addCleanup(os.chmod, closed, 0o755)
        self.assertReport([os.path.join(self.tmp, "u")], 1, self.cluster, 1)

    def test_locale_digit_separator(self):
        path = self.write("big", b"x" * 1234567)
        used = round_up(1234567, self.cluster)
        result = self.run_tally(path, env={"LC_ALL": "C"})
        self.assertEqual(result.stdout, (report(1, used, 1234567) + "\n").encode())
        if shutil.which("localedef") is None:
            self.skipTest("localedef is not installed")
        # Private locales, so the test needs nothing installed system-wide.
        locales = os.path.join(self.tmp, "locales")
        os.mkdir(locales)
        for name, separator in (("de_DE", "."), ("fr_FR", ",")):  # fr: U+202F, not one byte
            made = subprocess.run(["localedef", "-i", name, "-f", "UTF-8",
                                   os.path.join(locales, name + ".UTF-8")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if made.returncode not in (0, 1):  # 1: made, with warnings
                self.skipTest(f"localedef cannot make {name}")
            result = self.run_tally(path, env={"LOCPATH": locales, "LC_ALL": name + ".UTF-8"})
            self.assertEqual(result.stdout,
                             (report(1, used, 1234567, separator) + "\n").encode(), name)


class CodePageTest(TallyTestCase):
    """Names that the ANSI code page cannot hold. Under Wine, LC_ALL=C.UTF-8
    gives code page 1252."""

    ENV = {"LC_ALL": "C.UTF-8"}
    FILES = (("日本語/a", 1), ("日本語/サブ/b", 2), ("日本語/サブ/深い/c", 4), ("café/d", 8),
             ("café/中文/e", 16), ("中文/f", 32), ("ファイル.txt", 64), ("plain/g", 128))

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("code pages are Windows'")
        self.root = os.path.join(self.tmp, "names")
        for relative, size in self.FILES:
            self.write(os.path.join("names", relative), b"x" * size)
        self.expected = independent_tally(self.root, self.cluster)
        self.assertEqual(self.expected[0], len(self.FILES))

    def test_every_file_counts_directly_and_through_a_response_file(self):
        self.assertReport([self.native(self.root)], *self.expected, env=self.ENV)
        listing = os.path.join(self.tmp, "list.txt")
        with open(listing, "wb") as handle:
            handle.write(self.native(self.root).encode() + b"\r\n")
        self.assertReport(["@" + self.native(listing)], *self.expected, env=self.ENV)
        other = ARGS.compare_with
        if other and os.path.exists(other):
            posix = subprocess.run([other, self.root], stdout=subprocess.PIPE, env={"LC_ALL": "C"})
            windows = self.run_tally(self.native(self.root), env=self.ENV)
            self.assertEqual(windows.stdout, posix.stdout.replace(b"\n", b"\r\n"))

    def test_a_name_the_code_page_holds_is_used_as_it_is(self):
        # "café" in code page 1252, é being 0xE9: that is the code page.
        line = self.native(os.path.join(self.root, "caf")).encode() + b"\xe9"
        listing = os.path.join(self.tmp, "list.txt")
        with open(listing, "wb") as handle:
            handle.write(line + b"\r\n" + line + b"\\" + "中文".encode() + b"\r\n")
        # The second line, the UTF-8 bytes of the name below it, names nothing.
        self.assertReport(["@" + self.native(listing)], 2, 2 * self.cluster, 8 + 16, env=self.ENV)


class NamesAndDepthTest(TallyTestCase):
    """Trees that a walk through plain paths in the ANSI code page gets wrong
    on Windows: names that the system's normalisation of a plain path, or
    the code page's best fit, takes for one another, and paths far past
    MAX_PATH. Each file has a size of its own (a power of two), so a file
    counted twice or lost shows in the total. Under Wine, LC_ALL=C.UTF-8
    gives code page 1252, in which ā becomes a, Ａｂ becomes Ab and ŀ is
    missing."""

    ENV = {"LC_ALL": "C.UTF-8"}

    def make_siblings(self, names):
        """Each of `names` a directory with a file and a subdirectory with
        another, directly below a new root; returns the root."""
        root = os.path.join(self.tmp, "siblings")
        for i, name in enumerate(names):
            self.write(os.path.join("siblings", name, "f"), b"x" * (1 << (2 * i)))
            self.write(os.path.join("siblings", name, "sub", "g"), b"y" * (1 << (2 * i + 1)))
        return root

    def assertCountsEveryFileOnce(self, root):
        expected = independent_tally(root, self.cluster)
        self.assertReport([self.native(root)], *expected, env=self.ENV)

    def test_siblings_that_differ_in_trailing_dots_and_blanks_count_once(self):
        root = self.make_siblings(["a.", "a", "b ", "b", "c.."])
        self.assertCountsEveryFileOnce(root)
        if self.windows:
            # Named, "a." is a as it always was; in extended-length form,
            # which the system takes as it is, it is a. itself.
            a, a_dot = (independent_tally(os.path.join(root, name), self.cluster)
                        for name in ("a", "a."))
            self.assertReport([self.native(os.path.join(root, "a."))], *a, env=self.ENV)
            self.assertReport(["\\\\?\\" + self.native(os.path.join(root, "a."))], *a_dot,
                              env=self.ENV)

    def test_look_alike_siblings_count_once(self):
        self.assertCountsEveryFileOnce(self.make_siblings(["ā", "a", "Ａｂ", "ŀx", "x.", "x"]))

    def test_chain_to_3000_byte_paths_counts_in_full(self):
        # 120 levels of 25 bytes, a file at each, and at the far end names
        # that the code page lacks, a directory among them.
        root = os.path.join(self.tmp, "deep")
        depth = 120
        end = {"日本語": {"サブ": {"深い": 1 << 20}}, "ファイル.txt": 1 << 21}
        sizes = make_chain(root, depth, lambda i: end if i == depth - 1 else {f"f{i}": i + 1},
                           name=lambda i: f"{i:03d}-" + "n" * 20)
        self.assertGreater(len(self.native(root)) + 25 * (depth - 1), 3000)
        used = sum(round_up(size, self.cluster) for size in sizes)
        self.assertReport([self.native(root)], len(sizes), used, sum(sizes), env=self.ENV)
        other = ARGS.compare_with
        if self.windows and other and os.path.exists(other):
            posix = subprocess.run([other, root], stdout=subprocess.PIPE, env={"LC_ALL": "C"})
            windows = self.run_tally(self.native(root), env=self.ENV)
            self.assertEqual(windows.stdout, posix.stdout.replace(b"\n", b"\r\n"))

    def test_named_paths_of_300_bytes_as_argument_response_file_and_its_lines(self):
        relative = os.path.join(*("d" * 50 + str(i) for i in range(6)))
        directory = os.path.join(self.tmp, relative)
        self.write(os.path.join(relative, "leaf"), b"l" * 10)
        self.write(os.path.join(relative, "sub", "g"), b"g" * 20)
        self.assertGreater(len(relative), 300)
        c = self.cluster
        self.assertReport([self.native(directory)], 2, 2 * c, 30)
        self.assertReport([self.native(os.path.join(directory, "leaf"))], 1, c, 10)
        self.assertReport([relative], 2, 2 * c, 30, cwd=self.tmp)
        # The response file's own name is as long.
        listing = self.write(relative + "-lists/list.txt")
        with open(listing, "wb") as handle:
            for path in (directory, os.path.join(directory, "leaf")):
                handle.write(self.native(path).encode() + (b"\r\n" if self.windows else b"\n"))
        self.assertReport(["@" + self.native(listing)], 3, 3 * c, 40)


class WindowsFolderTest(TallyTestCase):
    """The Windows folder as tally.exe measures it, against what the Wine
    prefix holds, counted here: in a 32-bit Windows, and in a 64-bit one
    (its prefix holds syswow64), where tally.exe runs under WOW64 and still
    sees System32 as System32, SysWOW64 as SysWOW64, and Sysnative as
    System32."""

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("the Windows folder is Windows'")
        prefix = subprocess.run([ARGS.wine_run, "--prefix"], stdout=subprocess.PIPE,
                                check=True).stdout.decode().strip()
        windows = os.path.join(prefix, "drive_c", "windows")  # C:\windows
        self.windows_path = windows
        cluster = os.statvfs(windows).f_frsize or os.statvfs(windows).f_bsize

        def held(*below):
            return independent_tally(os.path.join(windows, *below), cluster)

        self.windows_folder = held()
        self.system32 = held("system32")
        self.syswow64 = held("syswow64")  # zeros in a 32-bit Windows, which has none
        self.assertGreater(self.system32[0], 100)
        # Only 32-bit programs on 64-bit Windows have the Sysnative alias.
        wow64 = os.path.isdir(os.path.join(windows, "syswow64"))
        self.sysnative = self.system32 if wow64 else (0, 0, 0)
        self.drivers = held("system32", "drivers") if wow64 else (0, 0, 0)

    def test_each_folder_is_what_the_prefix_holds(self):
        cases = [
            ("C:\\windows\\system32", self.system32),
            ("C:\\Windows\\System32\\", self.system32),
            ("C:\\windows\\syswow64", self.syswow64),
            ("C:\\windows\\sysnative", self.sysnative),
            ("c:\\WINDOWS\\SysNative\\drivers", self.drivers),
            ("C:\\windows", self.windows_folder),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertReport([path], *expected)

    def test_sysnative_in_every_form_of_the_path_is_system32(self):
        # Under Wine the plain forms reach System32 even with the redirector
        # off; another drive letter for the prefix's folder (Z:, the Unix
        # root) reaches it through tally's own mapping alone, and the NT
        # form only once its walk takes it as written.
        below_z = "Z:" + self.windows_path.replace("/", "\\")
        forms = ["C:/Windows/Sysnative", "\\\\?\\C:\\windows\\sysnative", "//?/C:/windows/Sysnative",
                 "\\\\.\\C:\\windows\\Sysnative", "//./c:/windows/sysnative", "\\??\\C:\\windows\\Sysnative",
                 below_z + "\\Sysnative", below_z + "/sysnative/"]
        for path in forms:
            with self.subTest(path=path):
                self.assertReport([path], *self.sysnative)
        with self.subTest(path="\\??\\C:\\windows\\system32"):
            self.assertReport(["\\??\\C:\\windows\\system32"], *self.system32)
        listing = self.write("forms.txt", "\r\n".join(forms).encode() + b"\r\n")
        self.assertReport(["@" + self.native(listing)],
                          *[figure * len(forms) for figure in self.sysnative])

    def test_response_file_lines_name_each_folder_once(self):
        listing = self.write("list.txt", b"C:\\windows\\system32\r\nC:\\windows\\syswow64\r\n"
                                         b"C:\\Windows\\Sysnative\r\n")
        expected = [sum(figures) for figures in zip(self.system32, self.syswow64, self.sysnative)]
        self.assertReport(["@" + self.native(listing)], *expected)

    def test_walker_threads_see_system32_as_the_first_thread_does(self):
        # Each walker thread turns the redirector off for itself: one that
        # did not would count SysWOW64 in System32's place.
        for threads in ("4", "16"):
            with self.subTest(TALLY_THREADS=threads):
                self.assertReport(["C:\\windows"], *self.windows_folder,
                                  env={"TALLY_THREADS": threads})


class DeviceNameTest(TallyTestCase):
    """A name that Windows takes for a device (NUL, CON, COM1...) names no
    file: zeros, as a path that names nothing, where the search would have
    found a file of 0 bytes. A real file of such a name below a walked
    folder counts as any other."""

    DEVICES = ["NUL", "CON", "AUX", "PRN", "COM1", "COM9", "LPT1", "LPT9", "CONIN$", "CONOUT$",
               "nul", "Aux", "NUL:", "nul.", "C:\\NUL", "C:\\windows\\con", "aux.txt", "con.tar.gz",
               "CONIN$.txt", "\\\\.\\NUL"]

    def setUp(self):
        super().setUp()
        if not self.windows:
            self.skipTest("device names are Windows'")
        self.real = self.write("data/real.txt", b"r" * 10)

    def test_a_device_named_as_argument_measures_nothing(self):
        for name in self.DEVICES:
            with self.subTest(name=name):
                self.assertReport([name], 0, 0, 0, cwd=os.path.dirname(self.real))

    def test_a_device_on_a_response_file_line_measures_nothing(self):
        lines = [self.native(self.real)] + self.DEVICES
        listing = self.write("list.txt", "\r\n".join(lines).encode() + b"\r\n")
        self.assertReport(["@" + self.native(listing)], 1, self.cluster, 10)

    def test_files_named_as_devices_below_a_walked_folder_count(self):
        names = ["NUL", "con", "aux.txt", "COM1.log", "CONIN$", "lpt9.tar.gz"]
        for name in names:
            self.write(os.path.join("data", "dev", name), b"d" * 3)
        self.assertReport([self.native(os.path.join(self.tmp, "data"))], len(names) + 1,
                          (len(names) + 1) * self.cluster, 10 + 3 * len(names))

    def test_a_device_is_still_read_as_a_response_file(self):
        # @NUL reads an empty list; @CON reads the console (here none: the
        # standard input is no console), as it always did.
        self.assertReport(["@NUL"], 0, 0, 0)
        result = self.run_tally("@CON", stdin=subprocess.DEVNULL)
        self.assertNotEqual(result.stdout, b"ResponceFile is not found" + self.eol)


class ResponseFileTest(TallyTestCase):
    def setUp(self):
        super().setUp()
        self.a = self.write("data/a", b"a" * 10)
        self.b = self.write("data/sub/b", b"b" * 5000)
        self.data = os.path.dirname(self.a)

    def listing(self, content, name="list.txt"):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as handle:
            handle.write(content)
        return "@" + self.native(path)

    def line(self, path):
        return self.native(path).encode()

    def test_missing_or_directory_response_file(self):
        for name in (os.path.join(self.tmp, "nope.txt"), self.data):
            result = self.run_tally("@" + self.native(name))
            self.assertEqual(result.stdout, b"ResponceFile is not found" + self.eol)
            self.assertEqual(result.returncode, 1)

    def test_paths_listed_twice_count_twice(self):
        content = self.line(self.data) + b"\r\n" + self.line(self.a) + b"\r\n" + self.line(self.a)
        c = self.cluster
        self.assertReport([self.listing(content)], 4, round_up(5000, c) + 3 * c, 5030)

    def test_empty_files_and_empty_lines_give_zeros(self):
        for content in (b"", b"\r\n\r\n\r\n", b"\x1a" + self.line(self.a)):
            with self.subTest(content=content):
                self.assertReport([self.listing(content)], 0, 0, 0)

    def test_ctrl_z_ends_the_data(self):
        content = self.line(self.a) + b"\x1a\r\n" + self.line(self.b)
        self.assertReport([self.listing(content)], 1, self.cluster, 10)

    def test_lists_with_a_byte_order_mark(self):
        # As PowerShell's `>` and Out-File write them (UTF-16LE, CR LF) and
        # Notepad's "UTF-8 with BOM": the mark is no part of the first path.
        a, b, c = self.native(self.a), self.native(self.b), self.cluster
        both = (2, c + round_up(5000, c), 5010)
        cases = [
            (b"\xff\xfe" + f"{a}\r\n{b}\r\n".encode("utf-16-le"), both),
            (b"\xff\xfe" + f"{a}\n{b}".encode("utf-16-le") + b"\n", both),  # odd last byte
            (b"\xff\xfe" + f"{a}\r\n\x1a\r\n{b}".encode("utf-16-le"), (1, c, 10)),
            (b"\xef\xbb\xbf" + f"{a}\r\n{b}\r\n".encode(), both),
        ]
        for content, (count, used, total) in cases:
            with self.subTest(content=content):
                self.assertReport([self.listing(content)], count, used, total)

    def test_utf16_list_names_a_name_as_it_is(self):
        # Under Wine, LC_ALL=C.UTF-8 gives code page 1252, which lacks 日本語.
        env = {"LC_ALL": "C.UTF-8"}
        self.write("日本語/サブ/f", b"f" * 30)
        named = self.write("café/g", b"g" * 40)
        japan = self.native(os.path.join(self.tmp, "日本語"))
        c = self.cluster
        content = f"{japan}\r\n{self.native(named)}\r\n".encode("utf-16-le")
        self.assertReport([self.listing(b"\xff\xfe" + content)], 2, 2 * c, 70, env=env)
        if not self.windows:
            # A lone surrogate cannot be a POSIX name: that line names nothing,
            # not even the bytes that UTF-8 would give its code point.
            self.write(os.fsdecode(b"lone\xed\xa0\x80"), b"l" * 50)
            lone = f"{japan}\r\n{self.tmp}/lone\ud800\r\n".encode("utf-16-le", "surrogatepass")
            self.assertReport([self.listing(b"\xff\xfe" + lone)], 1, c, 30, env=env)

    def test_line_endings(self):
        # Alike on both builds: CR, LF and CR LF each end a line, the last
        # line needs no end, and Ctrl-Z ends the data.
        a, b, c = self.line(self.a), self.line(self.b), self.cluster
        both = (2, c + round_up(5000, c), 5010)
        cases = [
            (a + b"\n" + b + b"\n", both),
            (a + b"\r" + b + b"\r", both),
            (a + b"\r\n" + b + b"\r\n", both),
            (a + b"\r\n\n" + b + b"\n\r\r", both),  # mixed, empty lines between
            (a + b"\n" + b, both),
            (a + b"\n\x1a" + b + b"\n", (1, c, 10)),
        ]
        for content, (count, used, total) in cases:
            with self.subTest(content=content):
                self.assertReport([self.listing(content)], count, used, total)

    def test_long_line(self):
        # Thousands of bytes that name an existing file through "./" steps.
        padded = self.native(self.data + "/" + "./" * 1500 + "a").encode()
        self.assertReport([self.listing(padded)], 1, self.cluster, 10)

    def test_read_error_ends_with_the_error_report(self):
        if self.windows:
            self.skipTest("no file under Wine fails its reads on demand")
        result = self.run_tally("@/proc/self/mem")
        self.assertEqual(result.stdout, b"tally: I/O error 5: Input/output error\n")
        self.assertEqual(result.returncode, 1)

    def test_wildcard_name_fails_the_open_on_windows(self):
        if not self.windows:
            self.skipTest("wildcards are Windows search syntax")
        self.listing(self.line(self.a))
        result = self.run_tally("@" + self.native(os.path.join(self.tmp, "lis*.txt")))
        self.assertTrue(result.stdout.startswith(b"tally: I/O error 123: "), result.stdout)
        self.assertTrue(result.stdout.endswith(b"\r\n"))
        self.assertEqual(result.returncode, 1)


def read_terminal(master, received):
    """Starts a thread that adds to `received` every byte a pseudo-terminal's
    other side is sent, until no one holds that side any more."""
    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: no one holds the terminal any more
                return
            if not chunk:
                return
            received.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    return reader


STATUS = rb"\rtally: [\d,]+ files, [\d,]+ bytes so far, \d+ s \(line 2\)\x1b\[K"


@unittest.skipIf(os.name != "posix", "POSIX only")
class ProgressTest(TallyTestCase):
    """A run that lasts a second keeps a status line on a terminal's standard
    error, and writes nothing there otherwise. The response file is a FIFO
    that the test writes slowly, so the run lasts as long as the test wants
    on any file system: line 1 at once, line 2 after `pause` seconds, and the
    end of the list `hold` seconds later."""

    def setUp(self):
        super().setUp()
        if self.windows:
            self.skipTest("a FIFO for a response file and a pseudo-terminal are POSIX's")
        self.tree = os.path.join(self.tmp, "t")
        make_random_tree(self.tree, seed=7)
        count, used, total = independent_tally(self.tree, self.cluster)
        self.count = count
        self.report = report(2 * count, 2 * used, 2 * total).encode() + self.eol
        self.fifo = os.path.join(self.tmp, "list")
        os.mkfifo(self.fifo)

    def start(self, stderr, env):
        run_env = dict(os.environ)
        run_env.pop("TALLY_PROGRESS", None)
        run_env.update(env)
        return subprocess.Popen([ARGS.program, "@" + self.fifo], cwd=self.tmp, env=run_env,
                                stdout=subprocess.PIPE, stderr=stderr)

    def feed(self, pause, hold, then=None):
        with open(self.fifo, "wb") as writer:  # opens once tally does
            writer.write(self.tree.encode() + b"\n")
            writer.flush()
            time.sleep(pause)
            writer.write(self.tree.encode() + b"\n")
            writer.flush()
            time.sleep(hold)
            if then:
                then()

    def at_terminal(self, pause=1.3, hold=0.0, env=None, columns=80, ending=None):
        """Runs with standard error on a pseudo-terminal; returns the exit
        code, standard output and every byte the terminal received."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        process = self.start(slave, env or {})
        os.close(slave)
        received = bytearray()
        reader = read_terminal(master, received)
        try:
            self.feed(pause, hold, lambda: ending and process.send_signal(ending))
        except BrokenPipeError:
            pass  # interrupted before the list was all written
        out, _ = process.communicate(timeout=60)
        reader.join(timeout=60)
        os.close(master)
        return process.returncode, out, bytes(received)

    def test_status_line_at_a_terminal_then_the_report_line_as_ever(self):
        code, out, received = self.at_terminal(hold=1.0)
        self.assertEqual((code, out), (0, self.report))
        self.assertRegex(received, b"^(" + STATUS + b")+\r\x1b\\[K$")
        shown = re.findall(rb"tally: ([\d,]+) files, [\d,]+ bytes so far, (\d+) s", received)
        self.assertGreater(len(shown), 1, "redrawn while the list waits")
        for files, _ in shown:
            self.assertGreaterEqual(int(files.replace(b",", b"")), self.count,
                                    "line 1's sums are in the line")
        self.assertEqual(shown[0][1], b"1")
        self.assertGreaterEqual(int(shown[-1][1]), 2, "the time goes on")

    def test_no_status_line_before_a_second_or_when_turned_off(self):
        for what, pause, env in (("under a second", 0.0, {}),
                                 ("TALLY_PROGRESS=0", 1.3, {"TALLY_PROGRESS": "0"}),
                                 ("TALLY_PROGRESS=' 0 '", 1.3, {"TALLY_PROGRESS": " 0\t"})):
            with self.subTest(what):
                self.assertEqual(self.at_terminal(pause=pause, env=env), (0, self.report, b""))

    def test_cut_to_the_terminals_width(self):
        code, out, received = self.at_terminal(columns=30)
        self.assertEqual((code, out), (0, self.report))
        lines = re.findall(rb"\r([^\r\x1b]*)\x1b\[K", received)
        self.assertTrue(lines[0], received)
        for line in lines[:-1]:
            self.assertEqual(len(line), 29, line)
        self.assertEqual(lines[-1], b"", "erased at the end")

    def test_ctrl_c_a_kill_or_a_hang_up_leave_the_line_whole_on_a_line_of_its_own(self):
        for ending in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(ending.name):
                code, out, received = self.at_terminal(hold=0.5, ending=ending)
                self.assertEqual(code, -ending, "dies by the signal, as ever")
                self.assertEqual(out, b"")
                # The terminal turns the line end into CR LF.
                self.assertRegex(received, b"^(" + STATUS + b")+\r\n$")

    def test_quiet_in_the_background_and_drawn_again_when_brought_back(self):
        """tally in a process group of its own, on a terminal whose foreground
        job is the helper that started it, as a shell's `tally ... &`; then
        brought to the foreground, as by `fg`."""
        helper = (
            "import fcntl, os, subprocess, sys, termios\n"
            "terminal = os.open(sys.argv[1], os.O_RDWR)\n"
            "fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)\n"
            "run = subprocess.Popen(sys.argv[2:], stderr=terminal, preexec_fn=lambda: os.setpgid(0, 0))\n"
            "sys.stdin.readline()\n"
            "os.tcsetpgrp(terminal, run.pid)\n"
            "sys.exit(run.wait())\n")
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        env = dict(os.environ)
        env.pop("TALLY_PROGRESS", None)
        process = subprocess.Popen(
            [sys.executable, "-c", helper, os.ttyname(slave), ARGS.program, "@" + self.fifo],
            cwd=self.tmp, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            start_new_session=True, pass_fds=(slave,))  # the terminal stays open throughout
        os.close(slave)
        received = bytearray()
        reader = read_terminal(master, received)
        with open(self.fifo, "wb") as writer:
            writer.write(self.tree.encode() + b"\n")
            writer.flush()
            time.sleep(1.6)
            in_background = bytes(received)
            process.stdin.write(b"fg\n")
            process.stdin.flush()
            time.sleep(1.0)
            writer.write(self.tree.encode() + b"\n")
        out, _ = process.communicate(timeout=60)
        reader.join(timeout=60)
        os.close(master)
        self.assertEqual((process.returncode, out), (0, self.report))
        self.assertEqual(in_background, b"", "nothing drawn in the background")
        self.assertRegex(bytes(received),
                         rb"^(\rtally: [\d,]+ files, [\d,]+ bytes so far, \d+ s \(line [12]\)\x1b\[K)+"
                         rb"\r\x1b\[K$")

    def test_nothing_on_standard_error_that_is_a_pipe_or_a_file(self):
        with open(os.path.join(self.tmp, "errors"), "w+b") as errors:
            for what, stderr in (("pipe", subprocess.PIPE), ("file", errors)):
                with self.subTest(what):
                    process = self.start(stderr, {})
                    self.feed(1.3, 0.3)
                    out, err = process.communicate(timeout=60)
                    self.assertEqual((process.returncode, out), (0, self.report))
                    self.assertEqual(err, None if what == "file" else b"")
            errors.seek(0)
            self.assertEqual(errors.read(), b"")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--style", choices=["posix", "windows"], required=True)
    parser.add_argument("--wine-run", default="wine")
    parser.add_argument("--compare-with", help="the POSIX build, to compare the Windows build with")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program is built with the sanitizers")
    parser.add_argument("--valgrind", action="store_true",
                        help="the program runs under valgrind")
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    if os.path.exists(ARGS.wine_run):
        ARGS.wine_run = os.path.abspath(ARGS.wine_run)
    own_server = ARGS.style == "windows" and not os.environ.get("TALLY_WINE_READY")
    if own_server:
        # One wineserver for the whole suite instead of one per run.
        subprocess.run([ARGS.wine_run, "--keep-server"], check=False)
    try:
        program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    finally:
        if own_server:
            subprocess.run([ARGS.wine_run, "--stop-server"], check=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
