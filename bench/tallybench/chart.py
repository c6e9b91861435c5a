"""chart.py: chart.png, drawn with gnuplot: the scenarios, the thread sweep and the waiting group."""

import os
import subprocess

from .busy import IDLE, OWN, PER_CPU
from .common import log
from .waiting_report import sweep_walls


def chart(scenarios, sweep, path, workdir, cold=False, waiting=None):
    """Up to four panels: wall time and CPU time relative to tally, and peak
    RSS, of every scenario but the sweep; then the sweep's wall times by
    thread count; then the waiting group's three. A panel with nothing to show
    (CPU times below the clock's 10 ms) is left out."""
    scenarios = [s for s in scenarios if s["kind"] != "threads"]
    names = []
    for scenario in scenarios:
        for name in scenario["programs"]:
            if name not in names:
                names.append(name)
    panels = [("wall_median", True, "wall time, relative to tally (median, %s; lower is faster)"),
              ("cpu_median", True, "CPU time (user+sys), relative to tally (median)"),
              ("rss_kib_median", False, "peak RSS, MiB (median; log scale)")]
    data = os.path.join(workdir, "chart.dat")
    commands = []
    count = 0
    with open(data, "w", encoding="utf-8") as f:
        for field, relative, title in panels:
            rows = []
            valid = False
            for scenario in scenarios:
                p = scenario["programs"]
                base = p.get("tally", {}).get(field)
                row = []
                for n in names:
                    value = p.get(n, {}).get(field)
                    if value is None or (relative and not base):
                        row.append("NaN")
                        continue
                    valid = True
                    row.append("%.4f" % (value / base) if relative else "%.3f" % (value / 1024))
                rows.append('"%s" %s' % (scenario["title"], " ".join(row)))
            if not valid:
                continue
            f.write("scenario " + " ".join('"%s"' % n for n in names) + "\n")
            f.write("\n".join(rows) + "\n\n\n")
            commands += ["set logscale y 2" if relative else "set logscale y 10",
                         "set yrange [*:*]" if relative else "set yrange [0.5:*]",
                         "set title '%s'" % title.replace("%s", "every cache cold" if cold else
                                                          "warm cache but where a tree says cold"),
                         "plot for [c=2:%d] '%s' index %d using c:xtic(1) title columnhead(c)" % (
                             len(names) + 1, data, count)]
            count += 1
        if sweep:
            f.write('threads "tally" "parallel reference" "gdu"\n')
            for row in sweep:
                walls = [row[key] for key in ("tally_wall", "reference_wall", "gdu_wall")]
                f.write("%d %s\n" % (row["threads"], " ".join("NaN" if w is None else "%.4f" % w for w in walls)))
            f.write("\n\n")
            commands += ["set logscale xy 2", "set xrange [0.9:9]", "set yrange [*:*]", "set xtics (1, 2, 4, 8)",
                         "set title 'wall time (s) by threads, each on as many CPUs (log scales)'",
                         "plot for [c=2:4] '%s' index %d using 1:c with linespoints title columnhead(c)" % (
                             data, count)]
            count += 1
        waiting_commands = waiting_chart(f, waiting, data, count)
        commands += waiting_commands
        count += sum(1 for c in waiting_commands if c.startswith("plot"))
    if not commands:
        return
    script = "\n".join([
        "set terminal pngcairo size 1400,%d font ',10'" % (400 * count),
        "set output '%s'" % path,
        "set style data histogram",
        "set style histogram clustered gap 1",
        "set style fill solid 0.85 border -1",
        "set key outside right top",
        "set grid ytics",
        "set multiplot layout %d,1" % count,
    ] + commands + ["unset multiplot"])
    out = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if out.returncode != 0:
        log("note: gnuplot failed: %s" % out.stderr.strip())


def waiting_chart(f, w, data, index):
    """The group's panels in the chart: each case's wall times (log scale),
    the sweep of the parallel reference relative to tally in that case, and
    the walkers tally started on the busy machine and without the spinners.
    Writes their data to `f` (the file `data`, at gnuplot index `index` on)
    and returns gnuplot's commands."""
    cases = [c for c in (w or {}).get("cases", []) if not c["why"]]
    if not cases:
        return []
    def named(case, column):
        return case.get("best") if column == "best parallel reference" else column

    # gnuplot refuses a column without a single value
    columns = [c for c in ("tally", "tally (64 threads)", PER_CPU, IDLE, "best parallel reference", "gdu", "du -s")
               if any(named(case, c) in case["programs"] for case in cases)]
    f.write("case " + " ".join('"%s"' % c for c in columns) + "\n")
    for case in cases:
        p = case["programs"]
        names = [named(case, n) for n in columns]
        f.write('"%s" %s\n' % (case["name"], " ".join(
            "%.4f" % p[n]["wall_median"] if n in p else "NaN" for n in names)))
    f.write("\n\n")
    commands = ["unset logscale", "set logscale y 10", "set yrange [*:*]", "set xrange [*:*]", "set xtics autofreq",
                "set title 'walks that wait: wall time, s (median of the rounds; du once; log scale)'",
                "plot for [c=2:%d] '%s' index %d using c:xtic(1) title columnhead(c)" % (
                    len(columns) + 1, data, index)]
    swept = [c for c in cases if c.get("sweep")]
    if swept:
        counts = sorted({row["threads"] for c in swept for row in c["sweep"]})
        f.write("threads " + " ".join('"%s"' % c["name"] for c in swept) + "\n")
        for n in counts:
            f.write("%d %s\n" % (n, " ".join("%.4f" % (sweep_walls(c)[n] / c["programs"]["tally"]["wall_median"])
                                             if n in sweep_walls(c) else "NaN" for c in swept)))
        f.write("\n\n")
        commands += ["set logscale xy 2", "set xrange [%g:%g]" % (counts[0] * 0.9, counts[-1] * 1.1),
                     "set yrange [*:*]", "set xtics (%s)" % ", ".join(map(str, counts)),
                     "set title 'parallel reference by threads (one run each), relative to tally in that case "
                     "(below 1: faster than tally; log scales)'",
                     "plot for [c=2:%d] '%s' index %d using 1:c with linespoints title columnhead(c)" % (
                         len(swept) + 1, data, index + 1)]
    busy = [c for c in cases if c.get("spinners")]
    if busy:
        f.write('case "beside a spinner per CPU" "no spinners"\n')
        for case in busy:
            f.write('"%s" %g %g\n' % (case["name"], case["programs"][OWN]["threads_median"],
                                     case["programs"][IDLE]["threads_median"]))
        f.write("\n\n")
        commands += ["unset logscale", "set yrange [0:*]", "set xrange [*:*]", "set xtics autofreq",
                     "set title 'busy machine: walkers tally started (median of the rounds; its own choice)'",
                     "plot for [c=2:3] '%s' index %d using c:xtic(1) title columnhead(c)" % (
                         data, index + (2 if swept else 1))]
    return commands
