#!/usr/bin/env python3
"""make_tree.py: makes a deterministic tree of sparse files to measure.

Layouts:
  tree   FILES files spread over about FILES/PER_DIR directories, nested up
         to DEPTH levels below DEST (the default)
  flat   FILES files directly in DEST
  wide   FANOUT subdirectories in DEST and in each of them down to the
         last level of FANOUT (a comma-separated list, one count a level:
         "1000" is one level of 1,000, "100,100" two levels), PER_DIR files
         in each directory of the last level; FILES is not used
  chain  FILES directories nested one in the other ("d/d/d/..."), each with
         one file; the full path soon exceeds PATH_MAX, so everything is made
         relative to the parent's descriptor

Every size comes from a seeded generator and is set with ftruncate, so the
files are sparse: a million of them take inodes and directory blocks only.
The parameters and the totals the tree must measure to are written, once the
tree is complete, to the marker DEST.params.json beside it; when that marker
already holds the same parameters nothing is done. A DEST left by an earlier,
different or unfinished run of this script is removed and made anew; a DEST
this script did not make is never touched.
"""

import argparse
import json
import os
import random
import resource
import sys

MARKER_SUFFIX = ".params.json"
FORMAT = 1  # bump when the layout for the same parameters changes
ROUNDING = 4096  # the "used" figure of the marker rounds each size to this


def marker_path(dest):
    return dest + MARKER_SUFFIX


def read_marker(dest):
    try:
        with open(marker_path(dest), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write_marker(dest, content):
    temporary = marker_path(dest) + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(content, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(temporary, marker_path(dest))


def random_size(rng):
    """About one file in ten is empty; the rest are log-uniform up to 1 MiB."""
    if rng.random() < 0.1:
        return 0
    return int(2.0 ** (rng.random() * 20.0))


def round_up(size):
    return (size + ROUNDING - 1) // ROUNDING * ROUNDING


def remove_tree(path):
    """Removes `path` and everything below it without any path growing long:
    it steps down with chdir and climbs back with "..", so a chain deeper
    than PATH_MAX (or than Python's recursion limit) goes too."""
    if not os.path.lexists(path):
        return
    if not os.path.isdir(path) or os.path.islink(path):
        os.unlink(path)
        return
    home = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.chdir(os.path.dirname(os.path.abspath(path)))

        def enter(name):
            os.chdir(name)
            subdirectories = []
            with os.scandir(".") as entries:
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        subdirectories.append(entry.name)
                    else:
                        os.unlink(entry.name)
            return subdirectories

        names = [os.path.basename(os.path.abspath(path))]
        pending = [enter(names[0])]
        while pending:
            if pending[-1]:
                name = pending[-1].pop()
                names.append(name)
                pending.append(enter(name))
            else:
                pending.pop()
                os.chdir("..")
                os.rmdir(names.pop())
    finally:
        os.fchdir(home)
        os.close(home)


def create_file(directory_fd, name, size):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644, dir_fd=directory_fd)
    try:
        if size:
            os.ftruncate(fd, size)
    finally:
        os.close(fd)


def open_directory(name, directory_fd=None):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=directory_fd)


def make_tree(dest, files, per_dir, depth, rng):
    """Directories are made first: each new one is put below a directory
    picked uniformly among those above the depth limit. Then every file
    picks its directory uniformly, so a directory holds about PER_DIR."""
    directory_count = max(1, round(files / per_dir))
    parents = [-1]
    depths = [0]
    names = [""]
    child_counts = [0]
    open_parents = [0] if depth > 0 else []
    for index in range(1, directory_count):
        if not open_parents:
            break
        parent = open_parents[rng.randrange(len(open_parents))]
        parents.append(parent)
        depths.append(depths[parent] + 1)
        names.append("d%d" % child_counts[parent])
        child_counts[parent] += 1
        child_counts.append(0)
        if depths[index] < depth:
            open_parents.append(index)
    directory_count = len(parents)

    file_counts = [0] * directory_count
    for _ in range(files):
        file_counts[rng.randrange(directory_count)] += 1

    relative = [""] * directory_count
    total = used = 0
    root_fd = open_directory(dest)
    try:
        for index in range(directory_count):
            if index:
                parent = parents[index]
                relative[index] = (relative[parent] + "/" if parent else "") + names[index]
                os.mkdir(relative[index], 0o755, dir_fd=root_fd)
            directory_fd = open_directory(relative[index], root_fd) if index else root_fd
            try:
                for number in range(file_counts[index]):
                    size = random_size(rng)
                    create_file(directory_fd, "f%d" % number, size)
                    total += size
                    used += round_up(size)
            finally:
                if index:
                    os.close(directory_fd)
    finally:
        os.close(root_fd)
    return {
        "files": files,
        "directories": directory_count,  # DEST included
        "max_depth": max(depths),
        "total_bytes": total,
        "used_bytes_4096": used,
    }


def fill_directory(fd, files, rng):
    """Files f0, f1, ... in the directory open as `fd`, sizes from `rng`;
    returns their total and their sizes rounded to 4,096 bytes."""
    total = used = 0
    for number in range(files):
        size = random_size(rng)
        create_file(fd, "f%d" % number, size)
        total += size
        used += round_up(size)
    return total, used


def make_flat(dest, files, rng):
    fd = open_directory(dest)
    try:
        total, used = fill_directory(fd, files, rng)
    finally:
        os.close(fd)
    return {"files": files, "directories": 1, "max_depth": 0, "total_bytes": total, "used_bytes_4096": used}


def make_wide(dest, fanout, per_dir, rng):
    """Directories named d0, d1, ... level by level, made in order, then the
    files of each leaf; every size from the same seeded generator."""
    leaves = [""]
    for count in fanout:
        leaves = [(parent + "/" if parent else "") + "d%d" % i for parent in leaves for i in range(count)]
    total = used = 0
    root_fd = open_directory(dest)
    try:
        made = set()
        for leaf in leaves:
            parts = leaf.split("/")
            for depth in range(1, len(parts) + 1):
                path = "/".join(parts[:depth])
                if path not in made:
                    os.mkdir(path, 0o755, dir_fd=root_fd)
                    made.add(path)
            directory_fd = open_directory(leaf, root_fd)
            try:
                leaf_total, leaf_used = fill_directory(directory_fd, per_dir, rng)
            finally:
                os.close(directory_fd)
            total += leaf_total
            used += leaf_used
    finally:
        os.close(root_fd)
    return {
        "files": len(leaves) * per_dir,
        "directories": len(made) + 1,  # DEST included
        "max_depth": len(fanout),
        "total_bytes": total,
        "used_bytes_4096": used,
    }


def make_chain(dest, levels, rng):
    total = used = 0
    fd = open_directory(dest)
    try:
        for _ in range(levels):
            os.mkdir("d", 0o755, dir_fd=fd)
            child = open_directory("d", fd)
            os.close(fd)
            fd = child
            size = random_size(rng)
            create_file(fd, "f", size)
            total += size
            used += round_up(size)
    finally:
        os.close(fd)
    return {
        "files": levels,
        "directories": levels + 1,
        "max_depth": levels,
        "total_bytes": total,
        "used_bytes_4096": used,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dest", help="directory to make (its parent must exist)")
    parser.add_argument("--layout", choices=("tree", "flat", "chain", "wide"), default="tree")
    parser.add_argument("--files", type=int, default=1000000,
                        help="files to make (for a chain: its depth, one file per level)")
    parser.add_argument("--per-dir", type=int, default=20,
                        help="files per directory, on average (tree), or in each leaf (wide)")
    parser.add_argument("--fanout", default="1000",
                        help="subdirectories at each level, separated by commas (wide)")
    parser.add_argument("--depth", type=int, default=8, help="deepest directory level below DEST (tree)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args(argv)
    if args.files < 0 or args.per_dir < 1 or args.depth < 0:
        parser.error("--files and --depth must not be negative, --per-dir must be positive")
    try:
        fanout = [int(n) for n in args.fanout.split(",")]
    except ValueError:
        fanout = []
    if not fanout or min(fanout) < 1:
        parser.error("--fanout takes positive counts separated by commas")

    dest = os.path.abspath(args.dest)
    params = {"format": FORMAT, "layout": args.layout, "files": args.files, "seed": args.seed}
    if args.layout == "tree":
        params.update(per_dir=args.per_dir, depth=args.depth)
    elif args.layout == "wide":
        params.update(per_dir=args.per_dir, fanout=fanout)
        del params["files"]

    marker = read_marker(dest)
    if marker is not None and marker.get("params") == params and marker.get("complete") and os.path.isdir(dest):
        if not args.quiet:
            print("make_tree: %s is up to date" % dest)
        return 0
    if os.path.lexists(dest):
        if marker is None:
            print("make_tree: %s exists and was not made by make_tree.py; not touching it" % dest,
                  file=sys.stderr)
            return 2
        remove_tree(dest)

    # A chain holds no descriptors open, but be generous anyway.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    write_marker(dest, {"params": params, "complete": False})
    os.mkdir(dest, 0o755)
    rng = random.Random(args.seed)
    if args.layout == "tree":
        expect = make_tree(dest, args.files, args.per_dir, args.depth, rng)
    elif args.layout == "flat":
        expect = make_flat(dest, args.files, rng)
    elif args.layout == "wide":
        expect = make_wide(dest, fanout, args.per_dir, rng)
    else:
        expect = make_chain(dest, args.files, rng)
    write_marker(dest, {"params": params, "complete": True, "expect": expect})
    if not args.quiet:
        print("make_tree: made %s: %d files in %d directories, %d bytes" %
              (dest, expect["files"], expect["directories"], expect["total_bytes"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
