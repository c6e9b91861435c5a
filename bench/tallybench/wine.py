"""wine.py: the Windows build timed under Wine."""

import os
import subprocess

from .builds import build_reference
from .common import REPO, log, run
from .programs import parse_line, program, some_cpus
from .report import ratio
from .rounds import measure_all, paired_ratio
from .tools import have
from .trees import make_tree


def wine(args, tools, env, workdir, checks):
    exe = os.path.join(REPO, "build", "win32", "tally.exe")
    if not os.path.exists(exe):
        log("wine: %s is missing; skipped (cmake --preset win32 && cmake --build --preset win32)" % exe)
        return None
    if not have("wine") or not have("i686-w64-mingw32-gcc"):
        log("wine: wine or i686-w64-mingw32-gcc is missing; skipped")
        return None
    reference = build_reference("reference_walk_win32", "i686-w64-mingw32-gcc", ["-static"])
    count = 200 if args.tiny else args.wine_files
    path, expect = make_tree(args.root, "tree_%d_%d_%d_s%d" % (count, args.per_dir, args.depth, args.seed),
                             "tree", count, args.per_dir, args.depth, args.seed)
    empty = os.path.join(args.root, "empty")
    os.makedirs(empty, exist_ok=True)
    wine_run = os.path.join(REPO, "scripts", "wine-run")
    prefix = os.environ.get("TALLY_WINEPREFIX", os.path.join(REPO, "build", "wineprefix"))

    def windows_path(p):
        return "Z:" + p.replace("/", "\\")

    # Keep one wineserver up for the whole series so that every run pays the
    # same start-up; end it afterwards only if this run started it (and no
    # wineserver at all was running before). Wine's own background processes
    # outlive a client and keep its pipes open, so output goes through files.
    already = subprocess.run(["pgrep", "^wineserver"], capture_output=True).returncode == 0
    wine_env = dict(env, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win32")
    if not already:
        run(["wineserver", "-p"], env=wine_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
    result = {"path": path, "windows_path": windows_path(path), "files": expect["files"], "programs": {}}
    try:
        run([wine_run, "cmd", "/c", "exit"], env=wine_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)  # makes the prefix if needed and starts Wine's services
        lines = {}
        for name, binary in (("tally.exe", exe), ("reference_walk_win32.exe", reference)):
            output = os.path.join(workdir, "wine-output.txt")
            with open(output, "w+", encoding="utf-8", errors="replace") as f:
                run([wine_run, binary, windows_path(path)], stdin=subprocess.DEVNULL, stdout=f,
                    stderr=subprocess.DEVNULL, env=env)
                f.seek(0)
                lines[name] = f.read().strip()
        native = parse_line(run([args.tally_binary, path], capture_output=True, text=True, env=env).stdout)
        got = parse_line(lines["tally.exe"])
        ok = lines["tally.exe"] == lines["reference_walk_win32.exe"]
        checks.append({"scenario": "wine", "program": "reference_walk_win32.exe", "against": "tally.exe",
                       "fields": ["line"], "ok": ok, "required": True,
                       "got": {"line": lines["reference_walk_win32.exe"]}, "want": {"line": lines["tally.exe"]},
                       "note": ""})
        ok = got is not None and native is not None and got["files"] == native["files"] and \
            got["total"] == native["total"]
        checks.append({"scenario": "wine", "program": "tally.exe", "against": "tally", "fields": ["files", "total"],
                       "ok": ok, "required": True, "got": got, "want": native, "note": ""})
        result["lines"] = lines
        # Against a walk of one thread, on one CPU.
        one = some_cpus(1, args.cpu)
        programs = [program("tally.exe", [wine_run, exe, windows_path(path)], cpus=one, threads=1),
                    program("reference_walk_win32.exe", [wine_run, reference, windows_path(path)], cpus=one),
                    program("start-up (reference, empty dir)", [wine_run, reference, windows_path(empty)], cpus=one)]
        log("wine: timing on %s" % windows_path(path))
        timing = {"cold": False, "rounds": args.runs, "runs": args.runs, "warmup": args.warmup}
        result["programs"] = measure_all(programs, timing, tools, env, workdir, subprocess.DEVNULL)
        result["wall_vs_reference"] = ratio(result["programs"]["tally.exe"]["wall_median"],
                                            result["programs"]["reference_walk_win32.exe"]["wall_median"])
        result["wall_vs_reference_paired"] = paired_ratio(result["programs"], "tally.exe",
                                                          "reference_walk_win32.exe")
    finally:
        if not already:
            subprocess.run(["wineserver", "-k"], env=wine_env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return result
