#!/usr/bin/env python3
"""An independent count of a path by tally's POSIX rules, to check tally
against: python3 bench/rules_count.py PATH prints the line tally must print
(LC_ALL=C), walked here with lstat and nothing of tally's code.

The rules: a named path is resolved (a link to a directory is walked);
inside the tree no symbolic link is followed, each counts as a file of its
own size; a directory or file on another device than its parent whose file
system /proc/self/mountinfo names as one of the kernel's views adds nothing; a
directory that is open above (a bind-mount cycle) is not walked again;
every file is rounded up to the cluster size of the named path's volume;
what cannot be read adds nothing.
"""
import os
import stat
import sys

KERNEL_FILE_SYSTEMS = {
    "proc", "sysfs", "cgroup", "cgroup2", "debugfs", "tracefs", "securityfs", "pstore",
    "bpf", "binfmt_misc", "devpts", "selinuxfs", "configfs", "fusectl", "efivarfs", "mqueue",
    "nsfs",
}


def file_system_types():
    """major:minor of each mounted device -> its file system type."""
    types = {}
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as handle:
        for line in handle:
            fields = line.split()
            separator = fields.index("-")
            types[fields[2]] = fields[separator + 1]
    return types


def round_up(size, cluster):
    return size if size % cluster == 0 else size + cluster - size % cluster


def cluster_of(path):
    try:
        info = os.statvfs(path)
    except OSError:
        return 4096
    return info.f_frsize or info.f_bsize or 4096


def count(path):
    """(files, used, total) of path by the rules above."""
    cluster = cluster_of(path)
    try:
        top = os.stat(path)
    except OSError:
        return 0, 0, 0
    if not stat.S_ISDIR(top.st_mode):
        return 1, round_up(top.st_size, cluster), top.st_size
    types = file_system_types()
    files = used = total = 0
    open_levels = set()
    # Each level: its descriptor, its identity and its remaining names. The
    # walk is relative to each level's descriptor, so no PATH_MAX stops it
    # (it holds one descriptor per level).
    stack = []

    def enter(name, parent_fd, identity):
        try:
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent_fd)
        except OSError:
            return
        try:
            names = os.listdir(fd)
        except OSError:
            os.close(fd)
            return
        stack.append((fd, identity, iter(names)))
        open_levels.add(identity)

    try:
        top_fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        stack.append((top_fd, (top.st_dev, top.st_ino), iter(os.listdir(top_fd))))
        open_levels.add((top.st_dev, top.st_ino))
    except OSError:
        return 0, 0, 0
    while stack:
        fd, identity, names = stack[-1]
        name = next(names, None)
        if name is None:
            stack.pop()
            os.close(fd)
            open_levels.discard(identity)
            continue
        try:
            info = os.lstat(name, dir_fd=fd)
        except OSError:
            continue
        device = f"{os.major(info.st_dev)}:{os.minor(info.st_dev)}"
        if info.st_dev != identity[0] and types.get(device) in KERNEL_FILE_SYSTEMS:
            continue
        if not stat.S_ISDIR(info.st_mode):
            files += 1
            total += info.st_size
            used += round_up(info.st_size, cluster)
            continue
        key = (info.st_dev, info.st_ino)
        if key in open_levels:
            continue
        enter(name, fd, key)
    return files, used, total


def main():
    files, used, total = count(sys.argv[1] if len(sys.argv) > 1 else "")
    print(f"{files} files {used:,} bytes used ({total:,} bytes total)")


if __name__ == "__main__":
    main()
