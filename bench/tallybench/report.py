"""report.py: the table, the goals and results.md of the scenarios, and the machine they ran on."""

import os
import platform
import subprocess

from .common import log
from .programs import THREAD_COUNTS
from .rounds import paired_ratio


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, spec):
    return format(value, spec) if value is not None else "-"


def print_table(scenarios):
    """Each scenario's programs, their times against the first one's."""
    for scenario in scenarios:
        programs = scenario["programs"]
        first = next(iter(programs.values()), {})
        width = max([14] + [len(name) for name in programs])
        log("")
        log("%s  (%s)" % (scenario["title"], scenario["path"]))
        log("%-*s %10s %7s %9s %7s %9s  %s" % (width, "program", "wall s", "x first", "CPU s", "x first",
                                               "RSS MiB", "check"))
        for name, p in programs.items():
            rss = p.get("rss_kib_median")
            log("%-*s %10s %7s %9s %7s %9s  %s" % (
                width, name, fmt(p.get("wall_median"), ".4f"),
                fmt(ratio(p.get("wall_median"), first.get("wall_median")), ".2f"),
                fmt(p.get("cpu_median"), ".3f"), fmt(ratio(p.get("cpu_median"), first.get("cpu_median")), ".2f"),
                fmt(rss / 1024 if rss else None, ".2f"), agreement(scenario, name, "ok", "differs", "FAIL")))


def agreement(scenario, name, yes, expected, no):
    checks = [c for c in scenario["checks"] if c["program"] == name]
    if not checks:
        return "-"
    if all(c["ok"] for c in checks):
        return yes
    return no if any(c["required"] and not c["ok"] for c in checks) else expected


# The goals: the scenario, what is measured, the key of its figure in
# "per_scenario", and the most it may be. Ratios of wall times are the
# medians of those in the same rounds, but on the small directory, where
# hyperfine's many runs are the finer measure.
GOALS = [
    ("tree", "tally / parallel reference, wall", "wall_vs_parallel_reference_paired", 1.25),
    ("tree", "tally / gdu, wall", "wall_vs_gdu_paired", 0.40),
    ("tree", "tally / parallel reference, CPU (user+sys)", "cpu_vs_parallel_reference", 1.30),
    ("cold", "tally / parallel reference, wall", "wall_vs_parallel_reference_paired", 1.30),
    ("small", "tally / tally (1 thread), wall", "wall_vs_one_thread", 1.15),
    ("tree", "tally's peak RSS, MiB", "rss_mib", 16),
    ("tree", "tally (1 thread) / reference, wall", "one_thread_vs_reference_paired", 1.05),
]


def scenario_figures(p):
    """The ratios the goals and the summary read, from one scenario's results."""
    def wall(name):
        return p.get(name, {}).get("wall_median")

    def cpu(name):
        # A CPU time that reads 0 is below what the clock resolves: no figure.
        return p.get(name, {}).get("cpu_median") or None

    hyperfine_ratio = ratio(wall("tally"), wall("tally (1 thread)")) if "wall_mean" in p.get("tally", {}) else None
    rss = p.get("tally", {}).get("rss_kib_max")
    return {
        "wall_vs_parallel_reference": ratio(wall("tally"), wall("parallel reference")),
        "wall_vs_parallel_reference_paired": paired_ratio(p, "tally", "parallel reference"),
        "wall_vs_gdu_paired": paired_ratio(p, "tally", "gdu"),
        "cpu_vs_parallel_reference": ratio(cpu("tally"), cpu("parallel reference")),
        "cpu_vs_gdu": ratio(cpu("tally"), cpu("gdu")),
        "wall_vs_one_thread": hyperfine_ratio or paired_ratio(p, "tally", "tally (1 thread)"),
        "one_thread_vs_reference": ratio(wall("tally (1 thread)"), wall("reference")),
        "one_thread_vs_reference_paired": paired_ratio(p, "tally (1 thread)", "reference"),
        "rss_kib": rss,
        "rss_mib": rss / 1024 if rss is not None else None,
    }


def sweep_figures(p):
    """Per thread count of the sweep: the walls and CPU times of tally, the
    parallel reference and gdu on as many CPUs, and tally's ratios to them."""
    rows = []
    for count in THREAD_COUNTS:
        threads = "1 thread" if count == 1 else "%d threads" % count
        names = ("tally (%s)" % threads, "parallel reference (%s)" % threads,
                 "gdu (%s)" % ("1 CPU" if count == 1 else "%d CPUs" % count))
        if names[0] not in p:
            continue
        row = {"threads": count}
        for key, name in zip(("tally", "reference", "gdu"), names):
            row[key + "_wall"] = p.get(name, {}).get("wall_median")
            row[key + "_cpu"] = p.get(name, {}).get("cpu_median")
        row["tally_rss_kib"] = p[names[0]].get("rss_kib_max")
        row["vs_reference_paired"] = paired_ratio(p, names[0], names[1])
        row["vs_gdu_paired"] = paired_ratio(p, names[0], names[2])
        rows.append(row)
    return rows


def goals(scenarios, syscalls, baseline_rss):
    result = {"per_scenario": {}, "rss_kib": {}, "targets": [], "sweep": None}
    titles = {}
    for scenario in scenarios:
        titles[scenario["name"]] = scenario["title"]
        if scenario["kind"] == "threads":
            result["sweep"] = sweep_figures(scenario["programs"])
            continue
        entry = scenario_figures(scenario["programs"])
        result["per_scenario"][scenario["name"]] = entry
        if entry["rss_kib"] is not None:
            result["rss_kib"][scenario["name"]] = entry["rss_kib"]
    for name, what, key, limit in GOALS:
        value = result["per_scenario"].get(name, {}).get(key)
        if name in titles:
            # None: the figure cannot be measured here (no gdu, a CPU time
            # that reads 0), which is neither met nor missed.
            result["targets"].append({"scenario": titles[name], "what": what, "value": value, "limit": limit,
                                      "met": value <= limit if value is not None else None})
    if baseline_rss is not None:
        result["rss_kib"]["empty directory"] = baseline_rss
    values = list(result["rss_kib"].values())
    result["rss_kib_max"] = max(values) if values else None
    result["rss_kib_spread"] = max(values) - min(values) if values else None
    result["syscalls"] = {name: {"threads": s["threads"], "stats_per_file": s["stats_per_file"],
                                 "directory_calls_per_directory": s["directory_calls_per_directory"],
                                 "per_directory": s["per_directory"],
                                 "flagged": s["flagged"],
                                 "start_up_calls_during_walk": s["start_up_calls_during_walk"]}
                          for name, s in syscalls.items()}
    return result


SUMMARY_COLUMNS = [
    ("wall / parallel ref. (hyperfine)", "wall_vs_parallel_reference"),
    ("wall / parallel ref. (same rounds)", "wall_vs_parallel_reference_paired"),
    ("wall / gdu (same rounds)", "wall_vs_gdu_paired"),
    ("CPU / parallel ref.", "cpu_vs_parallel_reference"),
    ("CPU / gdu", "cpu_vs_gdu"),
    ("wall / 1 thread", "wall_vs_one_thread"),
    ("1 thread / reference (same rounds)", "one_thread_vs_reference_paired"),
    ("peak RSS KiB", "rss_kib"),
]
SWEEP_COLUMNS = [
    ("threads", "threads", "d"), ("tally s", "tally_wall", ".3f"), ("parallel ref. s", "reference_wall", ".3f"),
    ("tally / ref. (same rounds)", "vs_reference_paired", ".3f"), ("gdu s", "gdu_wall", ".3f"),
    ("tally / gdu (same rounds)", "vs_gdu_paired", ".3f"), ("tally CPU s", "tally_cpu", ".2f"),
    ("ref. CPU s", "reference_cpu", ".2f"), ("gdu CPU s", "gdu_cpu", ".2f"), ("tally RSS KiB", "tally_rss_kib", "d"),
]


def summary_rows(g):
    """The summary, the sweep and the goals as (header, rows) tables."""
    tables = [(["tally"] + [title for title, _ in SUMMARY_COLUMNS],
               [[name] + [fmt(e[key], "d" if key == "rss_kib" else ".3f") for _, key in SUMMARY_COLUMNS]
                for name, e in g["per_scenario"].items()])]
    if g["sweep"]:
        tables.append(([title for title, _, _ in SWEEP_COLUMNS],
                       [[fmt(row[key], spec) for _, key, spec in SWEEP_COLUMNS] for row in g["sweep"]]))
    tables.append((["goal", "measured", "at most", "met"],
                   [["%s: %s" % (t["scenario"], t["what"]), fmt(t["value"], ".3f"), format(t["limit"], "g"),
                     "not measured here" if t["met"] is None else "yes" if t["met"] else "NO"]
                    for t in g["targets"]]))
    return tables


def syscall_sentence(s):
    return "%s stats by name per file; %s calls per directory (%s); flagged: %s" % (
        fmt(s["stats_per_file"], ".3f"),
        fmt(s["directory_calls_per_directory"], ".3f"),
        ", ".join("%s %.3f" % item for item in s["per_directory"].items()), ", ".join(s["flagged"]) or "none")


def print_goals(g, tiny):
    for header, rows in summary_rows(g):
        widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
        log("")
        for row in [header] + rows:
            log("  ".join(str(cell).rjust(w) if i else str(cell).ljust(w) for i, (cell, w) in
                          enumerate(zip(row, widths))))
    if tiny and g["targets"]:
        log("(tiny trees: these figures say nothing about the goals)")
    log("peak RSS: max %s KiB, spread %s KiB over %s" % (g["rss_kib_max"], g["rss_kib_spread"],
                                                        ", ".join(g["rss_kib"])))
    for name, s in g["syscalls"].items():
        log("syscalls on %s (TALLY_THREADS %s): %s%s" % (name, s["threads"], syscall_sentence(s),
                                  "; heap growth: " + ", ".join("%s %d" % item for item in
                                                               s["start_up_calls_during_walk"].items())
                                  if s["start_up_calls_during_walk"] else ""))


def markdown(document):
    """The tables of the README's results section."""
    out = []
    for scenario in document["scenarios"]:
        p = scenario["programs"]
        first_name = next(iter(p), "")
        first = p.get(first_name, {})
        out.append("**%s** (`%s`)\n" % (scenario["title"], scenario["path"]))
        out.append("| program | wall s | × %s | CPU s | × %s | peak RSS MiB | agrees |" % (first_name, first_name))
        out.append("| --- | ---: | ---: | ---: | ---: | ---: | --- |")
        for name, r in p.items():
            rss = r.get("rss_kib_median")
            wall = r.get("wall_median")
            out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                name, fmt(wall, ".3f" if wall is None or wall >= 0.1 else ".4f"),
                fmt(ratio(wall, first.get("wall_median")), ".2f"),
                fmt(r.get("cpu_median"), ".2f"), fmt(ratio(r.get("cpu_median"), first.get("cpu_median")), ".2f"),
                fmt(rss / 1024 if rss else None, ".2f"), agreement(scenario, name, "yes", "no (expected)", "NO")))
        out.append("")
    for header, rows in summary_rows(document["goals"]):
        out.append("| " + " | ".join(header) + " |")
        out.append("| --- |" + " ---: |" * (len(header) - 1))
        out += ["| " + " | ".join(row) + " |" for row in rows]
        out.append("")
    for name, s in document["syscalls"].items():
        out.append("System calls on the %s (`%s`, %d files, %d directories below the top; TALLY_THREADS %s): "
                   "%s." % (name.split(",")[0], s["path"], s["files"], s["directories_below_top"], s["threads"],
                            syscall_sentence(s)))
        out.append("")
    wine = document.get("wine")
    if wine:
        out.append("Wine (`%s`, %d files):\n" % (wine["windows_path"], wine["files"]))
        out.append("| program | wall s | CPU s | peak RSS MiB |")
        out.append("| --- | ---: | ---: | ---: |")
        for name, r in wine["programs"].items():
            rss = r.get("rss_kib_median")
            out.append("| %s | %s | %s | %s |" % (name, fmt(r.get("wall_median"), ".3f"), fmt(r.get("cpu_median"), ".2f"),
                                                 fmt(rss / 1024 if rss else None, ".2f")))
        out.append("")
        out.append("tally.exe / reference: %s (hyperfine), %s (same rounds)." % (
            fmt(wine.get("wall_vs_reference"), ".3f"), fmt(wine.get("wall_vs_reference_paired"), ".3f")))
    return "\n".join(out) + "\n"


def machine_info(root):
    info = {"nproc": os.cpu_count(), "kernel": platform.release()}
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    out = subprocess.run(["df", "--output=fstype", root], capture_output=True, text=True)
    info["filesystem"] = out.stdout.split()[-1] if out.returncode == 0 else None
    with open("/proc/meminfo", encoding="utf-8") as f:
        info["memory_kib"] = int(f.readline().split()[1])
    info["load_average"] = list(os.getloadavg())  # a shared machine shows here
    return info
