"""main.py: the benchmark's command line and the order of its runs."""

import argparse
import json
import os
import shutil
import tempfile
import time

from .builds import build_reference, build_tally, revision
from .chart import chart
from .common import BUILD, DEFAULT_ROOT, HERE, environment, log
from .programs import check_scenario, program, programs_for, usable_cpus
from .report import goals, machine_info, markdown, print_goals, print_table
from .rounds import DROP_CACHES, cold_cache_problem, measure_all, resource_run, timing_for
from .syscalls import syscall_profile
from .tools import PACKAGES, ensure_tools, tool_version
from .trees import SCENARIOS, make_tree, scenarios_for
from .growth import GROWTH_CASES, run_growth
from .growth_report import growth_markdown, print_growth
from .waiting import WAITING_CASES, WAITING_THREADS, run_waiting
from .waiting_report import print_waiting, waiting_markdown, with_earlier_results
from .wine import wine


def main(argv=None, description=None):
    """Runs the benchmark; `description`: the first line of --help (run.py's own)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--tiny", action="store_true",
                        help="small trees, one timed run, no installs, missing peers skipped")
    parser.add_argument("--files", type=int, default=None, help="files in the main tree (default 1,000,000)")
    parser.add_argument("--per-dir", type=int, default=20)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--flat", type=int, default=200000, help="files in the flat directory")
    parser.add_argument("--chain", type=int, default=5000, help="depth of the chain")
    parser.add_argument("--cold-files", type=int, default=200000, help="files in the cold-cache tree")
    parser.add_argument("--small", type=int, default=15, help="files in the small directory")
    parser.add_argument("--only", help="comma-separated scenarios: " + ",".join(SCENARIOS))
    parser.add_argument("--root", default=DEFAULT_ROOT, help="where the trees are made (default %(default)s)")
    parser.add_argument("--results", help="where results.json and chart.png go (default bench/results, "
                        "or build/bench/tiny with --tiny)")
    parser.add_argument("--runs", type=int, default=None, help="timed runs per program (default 7; 1 with --tiny)")
    parser.add_argument("--warmup", type=int, default=None, help="warm-up runs (default 2; 1 with --tiny)")
    parser.add_argument("--cpu", type=int, default=0, help="the CPU that pinned runs use (the first of those "
                        "of the sweep)")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before every run of every tree")
    parser.add_argument("--with-cold", action="store_true",
                        help="with --tiny: its cold cases too, which drop the whole machine's page cache "
                        "(left out unless asked; the full benchmark always runs them)")
    parser.add_argument("--wine", action="store_true", help="also time build/win32/tally.exe under Wine")
    parser.add_argument("--wine-files", type=int, default=100000)
    parser.add_argument("--tally", help="the tally binary to time (default: build/native/tally, built first)")
    parser.add_argument("--growth-before", metavar="DIR",
                        help="with --group growth: also time the automatic walk of an earlier build in the same "
                        "rounds, DIR/tally (and DIR/tally.exe for the Wine cases)")
    parser.add_argument("--no-syscalls", action="store_true")
    parser.add_argument("--group", choices=("all", "waiting", "growth"), default="all",
                        help="waiting: only the walks that wait (cold caches, the waiting file system) and the "
                        "warm tree's threads, 3 rounds, results to build/bench/waiting; growth: only tally's "
                        "automatic walk against fixed TALLY_THREADS counts, 3 rounds, results to build/bench/growth "
                        "(its cold cases only with --with-cold)")
    parser.add_argument("--cases", help="comma-separated cases of the waiting group: " + ",".join(WAITING_CASES) +
                        "; of the growth group: " + ",".join(GROWTH_CASES))
    parser.add_argument("--waiting-files", type=int, default=20000,
                        help="files in each tree on the waiting file system (default %(default)s)")
    parser.add_argument("--slowfs-us", type=int, default=None,
                        help="microseconds the waiting file system waits in every metadata call (default 500; "
                        "100 with --tiny)")
    parser.add_argument("--slowfs-threads", type=int, default=1024,
                        help="the most requests the waiting file system serves at once (default %(default)s, "
                        "as a share with many requests in flight; 0: libfuse's own, 10)")
    parser.add_argument("--waiting-threads", default=",".join(map(str, WAITING_THREADS)),
                        help="the parallel reference's thread counts in the waiting group's sweep")
    parser.add_argument("--goals-only", action="store_true",
                        help="leave out the waiting group's runs that no goal reads (du, the flat directory's peers)")
    args = parser.parse_args(argv)
    if args.only and not set(args.only.split(",")) <= set(SCENARIOS):
        parser.error("--only takes some of " + ",".join(SCENARIOS))
    group_cases = GROWTH_CASES if args.group == "growth" else WAITING_CASES
    if args.cases and not set(args.cases.split(",")) <= set(group_cases):
        parser.error("--cases takes some of " + ",".join(group_cases))
    try:
        args.waiting_threads = tuple(int(n) for n in args.waiting_threads.split(","))
    except ValueError:
        parser.error("--waiting-threads takes numbers separated by commas")
    if not all(1 <= n <= 1024 for n in args.waiting_threads):
        parser.error("--waiting-threads takes counts from 1 to 1024")
    waiting_only = args.group == "waiting"
    growth_only = args.group == "growth"
    with_waiting = waiting_only or args.only is None or args.cases is not None
    args.waiting_runs = args.runs or (1 if args.tiny else 3 if waiting_only else 5)
    if args.slowfs_us is None:
        args.slowfs_us = 100 if args.tiny else 500
    args.growth_runs = args.runs or (1 if args.tiny else 3)
    args.runs = args.runs or (1 if args.tiny else 7)
    args.warmup = args.warmup if args.warmup is not None else (1 if args.tiny else 2)
    args.root = os.path.abspath(args.root)
    results_dir = os.path.abspath(args.results or (os.path.join(BUILD, "growth") if growth_only
                                                   else os.path.join(BUILD, "tiny") if args.tiny
                                                   else os.path.join(BUILD, "waiting") if waiting_only
                                                   else os.path.join(HERE, "results")))
    if not args.tiny and args.runs < 5:
        log("note: fewer than 5 timed runs")

    started = time.monotonic()
    load_at_start = list(os.getloadavg())
    tools = ensure_tools(install=not args.tiny)
    if not tools["/usr/bin/time"]:
        log("error: /usr/bin/time is needed (package %s)" % PACKAGES["/usr/bin/time"])
        return 2
    # Dropping the page cache slows every program on the machine until it
    # has read its files again: said before the first drop (the check that
    # it can be done is one), and left out of --tiny unless asked.
    if args.cold or args.with_cold or not (args.tiny or growth_only):
        log("note: the cold cases drop the whole machine's page cache (%s) before each of their runs"
            % DROP_CACHES)
        cold_problem = cold_cache_problem()
    else:
        cold_problem = "left out of --tiny and of the growth group unless --with-cold"
    if cold_problem and args.cold:
        log("error: --cold cannot drop the page cache here: %s" % cold_problem)
        return 2
    if cold_problem and not growth_only and (args.only is None or "cold" in args.only.split(",")):
        log("note: no cold-cache tree (the page cache is not dropped: %s)" % cold_problem)
        args.only = ",".join(name for name in (args.only.split(",") if args.only else SCENARIOS) if name != "cold")
    env = environment()
    tally = build_tally(args)
    args.tally_binary = tally
    binaries = {"tally": tally, "reference": build_reference("reference_walk"),
                "parallel reference": build_reference("reference_walk_parallel", flags=["-pthread"])}
    os.makedirs(results_dir, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="tally-bench-", dir=BUILD)
    try:
        if growth_only:
            return growth_group(args, binaries, env, workdir, cold_problem, results_dir)
        scenarios = [] if waiting_only else scenarios_for(args)
        all_checks = []
        for scenario in scenarios:
            programs = programs_for(scenario, binaries, tools, args.cpu)
            log("checking %s" % scenario["title"])
            scenario["checks"] = check_scenario(scenario, programs, env)
            for c in scenario["checks"]:
                all_checks.append(dict(c, scenario=scenario["name"]))
            scenario["timing"] = timing_for(scenario, args)
            scenario["programs"] = measure_all(programs, scenario["timing"], tools, env, workdir)

        empty = os.path.join(args.root, "empty")
        os.makedirs(empty, exist_ok=True)
        warm = {"cold": False}
        baseline = max(resource_run(program("tally", [tally, empty]), warm, env, workdir)["rss_kib"]
                       for _ in range(args.runs))

        waiting = run_waiting(args, binaries, tools, env, workdir, all_checks, cold_problem) if with_waiting else None

        syscalls = {}
        if waiting_only:
            pass
        elif tools["strace"] and not args.no_syscalls:
            count = 200 if args.tiny else 10000
            profiled, profiled_expect = make_tree(args.root, "tree_%d_%d_%d_s%d" % (
                count, args.per_dir, args.depth, args.seed), "tree", count, args.per_dir, args.depth, args.seed)
            log("counting system calls")
            # The one-thread walk, entry by entry; then what threads add to it.
            syscalls["tree"] = syscall_profile(tally, profiled, profiled_expect, empty, env, workdir, threads=1)
            chain_count = 50 if args.tiny else args.chain
            chain, chain_expect = make_tree(args.root, "chain_%d_s%d" % (chain_count, args.seed), "chain",
                                            chain_count, seed=args.seed)
            syscalls["chain"] = syscall_profile(tally, chain, chain_expect, empty, env, workdir, threads=1)
            syscalls["tree, threads"] = syscall_profile(tally, profiled, profiled_expect, empty, env, workdir)
        elif not tools["strace"]:
            log("note: strace is missing; no system-call counts")

        wine_result = wine(args, tools, env, workdir, all_checks) if args.wine and not waiting_only else None

        if not waiting_only:
            print_table(scenarios)
        if wine_result:
            log("")
            log("Wine  (%s)" % wine_result["windows_path"])
            for name, p in wine_result["programs"].items():
                log("%-32s wall %8.4f s  CPU %7.3f s  RSS %6.2f MiB" % (
                    name, p["wall_median"], p.get("cpu_median", float("nan")), p.get("rss_kib_median", 0) / 1024))
        g = goals(scenarios, syscalls, baseline)
        if args.tiny:
            # Runs of a few milliseconds time the machine's noise: on tiny
            # trees no goal is measured, met or missed.
            for target in g["targets"]:
                target["met"] = None
            for target in waiting.get("goals", []) if waiting else []:
                target["why"] = target["why"] or "tiny trees"
        if not waiting_only:
            print_goals(g, args.tiny)
        if waiting:
            print_waiting(waiting, args.tiny)

        failed = [c for c in all_checks if c["required"] and not c["ok"]]
        noted = [c for c in all_checks if not c["required"] and not c["ok"]]
        log("")
        for c in noted:
            log("differs (expected): %s %s vs %s: %s against %s (%s)" % (c["scenario"], c["program"], c["against"],
                                                                       c["got"], c["want"], c["note"]))
        for c in failed:
            log("CHECK FAILED: %s %s vs %s: %s against %s" % (c["scenario"], c["program"], c["against"],
                                                             c["got"], c["want"]))
        log("%d checks passed, %d failed" % (sum(1 for c in all_checks if c["ok"] or not c["required"]),
                                              len(failed)))

        versions = {"hyperfine": tool_version(["hyperfine", "--version"]), "gdu": tool_version(["gdu", "--version"]),
                    "ncdu": tool_version(["ncdu", "-v"]), "du": tool_version(["du", "--version"]),
                    "find": tool_version(["find", "--version"]), "cc": tool_version(["cc", "--version"])}
        document = {
            "machine": dict(machine_info(args.root), load_average_at_start=load_at_start),
            "versions": versions,
            "options": {"tiny": args.tiny, "runs": args.runs, "warmup": args.warmup, "cold": args.cold,
                        "cold_cache": cold_problem or "dropped before every run of the cold tree",
                        "cpu": args.cpu, "usable_cpus": len(usable_cpus()), "root": args.root,
                        "tally": args.tally or "build/native/tally", "revision": revision()},
            "scenarios": scenarios,
            "tally_rss_kib_empty_directory": baseline,
            "syscalls": syscalls,
            "wine": wine_result,
            "waiting": waiting,
            "goals": g,
            "checks": all_checks,
            "seconds": round(time.monotonic() - started, 1),
        }
        if waiting:
            waiting["run"] = {"tally": args.tally or "build/native/tally", "revision": revision(),
                              "seconds": document["seconds"], "load_average_at_start": load_at_start,
                              "load_average_at_end": list(os.getloadavg())}
        if waiting_only:
            document = with_earlier_results(document, results_dir)
        with open(os.path.join(results_dir, "results.json"), "w", encoding="utf-8") as f:
            json.dump(document, f, indent=1)
            f.write("\n")
        with open(os.path.join(results_dir, "results.md"), "w", encoding="utf-8") as f:
            f.write("\n".join(part for part in (markdown(document) if document["scenarios"] else "",
                                                 waiting_markdown(waiting) if waiting else "") if part))
        if tools["gnuplot"]:
            chart(document["scenarios"], document["goals"]["sweep"], os.path.join(results_dir, "chart.png"), workdir,
                  document["options"]["cold"], waiting)
        log("wrote %s in %.0f s" % (results_dir, time.monotonic() - started))
        return 1 if failed else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def growth_group(args, binaries, env, workdir, cold_problem, results_dir):
    """The growth group alone: its runs, tables and goals, results.json and results.md."""
    checks = []
    growth = run_growth(args, binaries, env, workdir, checks, cold_problem)
    print_growth(growth, args.tiny)
    failed = [c for c in checks if not c["ok"]]
    for c in failed:
        log("CHECK FAILED: %s %s vs %s: %s" % (c["scenario"], c["program"], c["against"], c["got"]))
    log("%d checks passed, %d failed" % (len(checks) - len(failed), len(failed)))
    document = {"machine": machine_info(args.root), "revision": revision(), "tally": args.tally or "build/native/tally",
                "growth": growth, "checks": checks}
    with open(os.path.join(results_dir, "results.json"), "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)
        f.write("\n")
    with open(os.path.join(results_dir, "results.md"), "w", encoding="utf-8") as f:
        f.write(growth_markdown(growth, args.tiny, document["revision"]))
    log("wrote %s" % results_dir)
    return 1 if failed else 0
