#!/usr/bin/env python3
"""run.py: times tally against minimal reference walks and common peers.

  python3 bench/run.py                 # the full benchmark (a 1,000,000-file tree, /usr, ...)
  python3 bench/run.py --tiny          # a quick check that the benchmark still works
  python3 bench/run.py --files 100000 --only tree,chain --runs 5
  python3 bench/run.py --wine          # also the Windows build under Wine
  python3 bench/run.py --group waiting --tally PATH   # only the walks that wait

It builds the reference walks (bench/reference_walk.c, one thread, and
bench/reference_walk_parallel.c, one thread per CPU) into build/bench/, makes
the trees with bench/make_tree.py under --root (reused while their parameters
match), checks that every program that measures what tally measures agrees
with it, then times each program with hyperfine (warm cache unless --cold;
what runs one thread is pinned to one CPU, what runs many is not) and
measures its CPU time and peak RSS with /usr/bin/time -v, in rounds that run
every program once each (which also pair tally's wall times with the others'
in the same round). Besides the warm trees it times a tree with the page
cache dropped before every run, a directory of 15 files, and the walks with
1, 2, 4 and 8 threads on as many CPUs. Then the waiting group: the walks
with a cold cache on every CPU and on two, and on a file system that waits
in every metadata call (bench/slowfs.c over FUSE), each against the parallel
walk at its best thread count, and the warm tree with 64 threads. Last it
counts tally's system calls per entry with strace.
It prints a table and the goals, writes results.json and chart.png to
--results, and exits non-zero when a check fails. See bench/README.md.

The benchmark itself is the package bench/tallybench, one module for each of
its parts (trees, builds, programs and peers, rounds, each group, report,
chart); this file is its entry point.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tallybench.main import main  # noqa: E402 (after the path that finds it)

if __name__ == "__main__":
    sys.exit(main(description=__doc__.split("\n\n")[0]))
