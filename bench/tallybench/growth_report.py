"""growth_report.py: the growth group's tables and goals, printed and as results.md."""

from .growth import AUTOMATIC, BEFORE, fixed_name
from .report import fmt
from .rounds import paired_ratio
from .waiting_report import log_table

NOT_MEASURED = "not measured here"


def walkers(result):
    low, high = result["threads_range"]
    return "%g (%d-%d)" % (result["threads_median"], low, high)


def against_name(case):
    return case["best"] if case["goal"]["against"] == "best" else fixed_name(case["goal"]["against"])


def growth_goals(g, tiny):
    """Every goal of every case: (case, what, measured, at most, why not
    measured or None)."""
    cases = {c["name"]: c for c in g["cases"]}
    goals = []
    for case in g["cases"]:
        goal = case["goal"]
        why = case["why"] or ("tiny trees" if tiny else None)
        measured = not case["why"]
        auto = case["programs"][AUTOMATIC] if measured else None
        other = against_name(case) if measured else None
        versus = "the best fixed count" if goal["against"] == "best" else fixed_name(goal["against"])
        goals.append((case["name"], "automatic / %s%s, wall (same rounds)" % (
            versus, " (%s)" % other if measured and goal["against"] == "best" else ""),
            paired_ratio(case["programs"], AUTOMATIC, other) if measured else None, goal["time"], why))
        if "walkers" in goal:
            count = int(other.split("=")[1]) if measured else None
            goals.append((case["name"], "walkers started (median) / the best count%s" % (
                " (%d)" % count if measured else ""), auto["threads_median"] / count if measured else None,
                goal["walkers"], why))
        if "walkers_vs" in goal:
            idle = cases.get(goal["walkers_vs"])
            idle_why = why or (None if idle and not idle["why"] else "no %s case in this run" % goal["walkers_vs"])
            value = None if idle_why else auto["threads_median"] / idle["programs"][AUTOMATIC]["threads_median"]
            goals.append((case["name"], "walkers started (median) / those of the %s case" % goal["walkers_vs"],
                          value, 1.0, idle_why))
        if "rss" in goal:
            goals.append((case["name"], "automatic / %s, peak RSS (the highest of the runs)" % versus,
                          auto["rss_kib_max"] / case["programs"][other]["rss_kib_max"] if measured else None,
                          goal["rss"], why))
    return goals


def growth_rows(g, tiny):
    """The cases' figures and the goals as (header, rows) tables."""
    figures = []
    for case in g["cases"]:
        if case["why"]:
            figures.append([case["name"], NOT_MEASURED] + [""] * 7)
            continue
        progs = case["programs"]
        other = against_name(case)
        best = progs[other]
        figures.append([case["name"], "%s: %.3f s, %s threads, %.1f MiB" % (
                            other, best["wall_median"], walkers(best), best["rss_kib_max"] / 1024),
                        fmt(progs[AUTOMATIC]["wall_median"], ".3f"), walkers(progs[AUTOMATIC]),
                        "%.1f" % (progs[AUTOMATIC]["rss_kib_max"] / 1024),
                        fmt(paired_ratio(progs, AUTOMATIC, other), ".3f")] + before_figures(progs, other) +
                       ["%.1f-%.1f" % (min(case["load_averages"]), max(case["load_averages"])),
                        ", ".join(str(n) for n in case["counts"])])
    counts = sorted({n for c in g["cases"] if not c["why"] for n in c["counts"]})
    before = [BEFORE] if g.get("before") else []
    sweep = [[c["name"], fmt(c["programs"][AUTOMATIC]["wall_median"], ".3f")] +
             [fmt(c["programs"].get(BEFORE, {}).get("wall_median"), ".3f") for _ in before] +
             [fmt(c["programs"].get(fixed_name(n), {}).get("wall_median"), ".3f") for n in counts]
             for c in g["cases"] if not c["why"]]
    goals = [["%s: %s" % (name, what), fmt(value, ".3f"), format(limit, "g"),
              NOT_MEASURED if why else ("yes" if value <= limit else "NO")]
             for name, what, value, limit, why in growth_goals(g, tiny)]
    return [(["case", "against: median, threads (range), peak RSS", "automatic s", "walkers (range)",
              "automatic RSS MiB", "automatic / against (same rounds)"] +
             (["before: s, walkers (range), RSS MiB, / against (same rounds)"] if before else []) +
             ["load avg.", "counts swept"], figures),
            (["median wall, s", AUTOMATIC] + before + [str(n) for n in counts], sweep),
            (["goal", "measured", "at most", "met"], goals)]


def before_figures(progs, other):
    """The earlier build's automatic run (--growth-before), as one cell, or
    no cell where it was not run."""
    if BEFORE not in progs:
        return []
    b = progs[BEFORE]
    return ["%.3f s, %s, %.1f MiB, %s" % (b["wall_median"], walkers(b), b["rss_kib_max"] / 1024,
                                          fmt(paired_ratio(progs, BEFORE, other), ".3f"))]


def print_growth(g, tiny):
    for header, rows in growth_rows(g, tiny):
        log_table(header, rows)
        print()
    for case in g["cases"]:
        if case["why"]:
            print("%s: %s (%s)" % (case["name"], NOT_MEASURED, case["why"]))


def growth_markdown(g, tiny, revision):
    out = ["**The automatic walk against fixed counts** (%d rounds; tally at revision %s; load average %.1f at "
           "the start, %.1f at the end, of %d CPUs; %.0f s)\n" % (
               g["rounds"], revision, g["load_average_at_start"][0], g["load_average_at_end"][0], g["cpus"],
               g["seconds"])]
    out += ["- %s: %s%s" % (c["name"], c["title"], " (%s: %s)" % (NOT_MEASURED, c["why"]) if c["why"] else "")
            for c in g["cases"]]
    out.append("")
    for header, rows in growth_rows(g, tiny):
        out.append("| " + " | ".join(header) + " |")
        out.append("| --- |" + " ---: |" * (len(header) - 1))
        out += ["| " + " | ".join(row) + " |" for row in rows]
        out.append("")
    return "\n".join(out) + "\n"
