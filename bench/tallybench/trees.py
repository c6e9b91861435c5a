"""trees.py: the trees the benchmark walks, made by bench/make_tree.py, and the scenarios timed on them."""

import json
import os
import sys
import time

from .common import HERE, log, run


def make_tree(root, name, layout, files, per_dir=20, depth=8, seed=1, fanout=None):
    """`fanout`: for the "wide" layout, the subdirectories at each level."""
    dest = os.path.join(root, name)
    argv = [sys.executable, os.path.join(HERE, "make_tree.py"), dest, "--layout", layout,
            "--files", str(files), "--seed", str(seed), "--quiet"]
    if layout == "tree":
        argv += ["--per-dir", str(per_dir), "--depth", str(depth)]
    elif layout == "wide":
        argv += ["--per-dir", str(per_dir), "--fanout", ",".join(map(str, fanout))]
    started = time.monotonic()
    run(argv)
    took = time.monotonic() - started
    if took > 2:
        log("  made %s in %.0f s" % (dest, took))
    with open(dest + ".params.json", encoding="utf-8") as f:
        return dest, json.load(f)["expect"]


SCENARIOS = ("tree", "usr", "flat", "chain", "cold", "small", "threads")


def scenarios_for(args):
    """The trees to time, each with the kind of comparison made on it:
    "peers" (every program, warm unless --cold), "cold" (the walks and gdu,
    the page cache dropped before every run), "small" (tally with and
    without threads where there is nothing to share) and "threads" (the
    walks on 1, 2, 4 and 8 CPUs)."""
    root = args.root
    os.makedirs(root, exist_ok=True)
    wanted = set(args.only.split(",")) if args.only else set(SCENARIOS)
    files = args.files or (200 if args.tiny else 1000000)
    if args.tiny:
        plan = [("tree", "peers", "tree", files), ("flat", "peers", "flat", 200), ("chain", "peers", "chain", 50),
                ("cold", "cold", "tree", args.files or 200), ("small", "small", "flat", args.small),
                ("threads", "threads", "tree", files)]
    else:
        plan = [("tree", "peers", "tree", files), ("usr", "peers", None, 0), ("flat", "peers", "flat", args.flat),
                ("chain", "peers", "chain", args.chain), ("cold", "cold", "tree", args.cold_files),
                ("small", "small", "flat", args.small), ("threads", "threads", "tree", files)]
    result = []
    for key, kind, layout, count in plan:
        if key not in wanted:
            continue
        scenario = {"name": key, "kind": kind, "cold": args.cold or kind == "cold"}
        if layout is None:
            result.append(dict(scenario, title="/usr", path="/usr", expect=None))
            continue
        if layout == "tree":
            name = "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth, args.seed)
            title = "tree, %s files" % format(count, ",")
        elif layout == "flat":
            name = "flat_%d_s%d" % (count, args.seed)
            title = "%s, %s files" % ("small directory" if kind == "small" else "flat", format(count, ","))
        else:
            name = "chain_%d_s%d" % (count, args.seed)
            title = "chain, %s deep" % format(count, ",")
        if kind == "cold":
            title += ", cold"
        elif kind == "threads":
            title += ", by threads"
        log("tree %s" % os.path.join(root, name))
        path, expect = make_tree(root, name, layout, count, args.per_dir, args.depth, args.seed)
        result.append(dict(scenario, title=title, path=path, expect=expect))
    return result
