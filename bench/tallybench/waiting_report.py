"""waiting_report.py: the waiting group's tables, goals and results.md."""

import json
import os

from .busy import IDLE, OWN, PER_CPU
from .common import log
from .lists import lists_rows
from .programs import usable_cpus
from .report import fmt, print_table
from .rounds import paired_ratio
from .waiting import NOT_MEASURED


def sweep_walls(case):
    return {row["threads"]: row["wall"] for row in case.get("sweep", [])}


def waiting_rows(w):
    """The group's summary, its sweep and its goals as (header, rows) tables."""
    def wall(case, name):
        return case.get("programs", {}).get(name, {}).get("wall_median") if name else None

    summary = []
    for case in w["cases"]:
        if case["why"]:
            summary.append([case["name"], NOT_MEASURED] + [""] * 6)
            continue
        best = case.get("best")
        tally = case["programs"]["tally"]
        summary.append([case["name"], fmt(wall(case, "tally"), ".3f"),
                        "%s (%s)" % (fmt(wall(case, best), ".3f"), best.split("(")[1].rstrip(")")) if best else "-",
                        fmt(paired_ratio(case["programs"], "tally", best) if best else None, ".3f"),
                        fmt(wall(case, "gdu"), ".3f"),
                        fmt(paired_ratio(case["programs"], "tally", "gdu"), ".3f"),
                        fmt(wall(case, "du -s"), ".3f"), fmt(tally.get("cpu_median"), ".2f")])
    tables = [(["case", "tally s", "best parallel ref. s (threads)", "tally / best (same rounds)", "gdu s",
                "tally / gdu (same rounds)", "du s (once)", "tally CPU s"], summary)]
    busy = [c for c in w["cases"] if c.get("spinners") and not c["why"]]
    if busy:
        def threads(case, name):
            low, high = case["programs"][name]["threads_range"]
            return "%g (%d-%d)" % (case["programs"][name]["threads_median"], low, high)

        tables.append((["busy machine", "spinners", "load avg.", "tally s", "tally (a thread per CPU) s",
                        "tally / a thread per CPU (same rounds)", "walkers: tally (range)", "no spinners: tally s",
                        "walkers: no spinners (range)"],
                       [[c["name"], str(c["spinners"]), "%.1f-%.1f" % (min(c["load_averages"]), max(c["load_averages"])),
                         fmt(wall(c, OWN), ".3f"), fmt(wall(c, PER_CPU), ".3f"),
                         fmt(paired_ratio(c["programs"], OWN, PER_CPU), ".3f"), threads(c, OWN), fmt(wall(c, IDLE), ".3f"),
                         threads(c, IDLE)] for c in busy]))
    swept = [c for c in w["cases"] if c.get("sweep")]
    if swept:
        counts = sorted({row["threads"] for c in swept for row in c["sweep"]})
        tables.append((["sweep: one run, s"] + [str(n) for n in counts],
                       [[c["name"]] + [fmt(sweep_walls(c).get(n), ".3f") for n in counts] for c in swept]))
    if any("programs" in case for case in w.get("lists", {}).values()):
        tables.append(lists_rows(w["lists"]))
    tables.append((["goal", "measured", "at most", "met"],
                   [["%s: %s" % (t["case"], t["what"]), fmt(t["value"], ".3f"), format(t["limit"], "g"),
                     NOT_MEASURED if t["why"] else ("yes" if t["met"] else "NO")] for t in w["goals"]]))
    return tables


def log_table(header, rows):
    """Columns as wide as their widest cell, the first flush left."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    for row in [header] + rows:
        log("  ".join(str(cell).rjust(width) if i else str(cell).ljust(width)
                      for i, (cell, width) in enumerate(zip(row, widths))))


def print_waiting(w, tiny):
    measured = [c for c in w["cases"] if not c["why"]]
    print_table(measured)
    log("")
    log("waiting group (%d rounds; the waiting file system waits %d us a call, serves at most %s at once)" % (
        w["rounds"], w["slowfs_us"], w["slowfs_threads"]))
    for header, rows in waiting_rows(w):
        log("")
        log_table(header, rows)
    for case in w["cases"]:
        if case["why"]:
            log("%s: %s (%s)" % (case["name"], NOT_MEASURED, case["why"]))
    if tiny:
        log("(tiny trees: these figures say nothing about the goals)")


def waiting_markdown(w):
    out = ["**Walks that wait** (%d rounds; the waiting file system waits %d us in every metadata call and "
           "serves at most %s requests at once)\n" % (w["rounds"], w["slowfs_us"],
                                                      w.get("slowfs_threads", "libfuse's default"))]
    measured = w.get("run")
    if measured:
        out.append("tally: `%s` at revision %s; load average %s at the start, %s at the end (of %d CPUs)\n" % (
            measured["tally"], measured["revision"], fmt(measured["load_average_at_start"][0], ".1f"),
            fmt(measured["load_average_at_end"][0], ".1f"), len(usable_cpus())))
    for case in w["cases"]:
        out.append("- %s: %s" % (case["name"], case["title"] + (" (%s: %s)" % (NOT_MEASURED, case["why"])
                                                                 if case["why"] else "")))
    for name, case in w.get("lists", {}).items():
        out.append("- %s: %s" % (name, case.get("title") or "%s: %s" % (NOT_MEASURED, case["why"])))
    out.append("")
    for header, rows in waiting_rows(w):
        out.append("| " + " | ".join(header) + " |")
        out.append("| --- |" + " ---: |" * (len(header) - 1))
        out += ["| " + " | ".join(row) + " |" for row in rows]
        out.append("")
    return "\n".join(out) + "\n"


def with_earlier_results(document, results_dir):
    """A run of the waiting group alone, put in place of the group in the
    results of an earlier full run in `results_dir` (when there are any), so
    that its tables and chart keep the other cases' figures beside it."""
    try:
        with open(os.path.join(results_dir, "results.json"), encoding="utf-8") as f:
            earlier = json.load(f)
    except (OSError, ValueError):
        return document
    if not earlier.get("scenarios"):
        return document
    log("the waiting group's figures replace those in %s; the other cases' are kept" % results_dir)
    earlier["waiting"] = document["waiting"]
    earlier["checks"] = [c for c in earlier.get("checks", []) if not c["scenario"].startswith("waiting/")] + \
        [c for c in document["checks"] if c["scenario"].startswith("waiting/")]
    return earlier
