"""builds.py: the programs the benchmark builds: tally (or the one given) and the reference walks."""

import os
import shutil
import subprocess

from .common import BUILD, HERE, REPO, run


def build_tally(args):
    """Builds tally and times a copy of it, which a rebuild during the run
    cannot change."""
    if args.tally:
        built = os.path.abspath(args.tally)
    else:
        native = os.path.join(REPO, "build", "native")
        if not os.path.exists(os.path.join(native, "build.ninja")):
            run(["cmake", "--preset", "native"], cwd=REPO, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", "--preset", "native", "--target", "tally"], cwd=REPO, stdout=subprocess.DEVNULL)
        built = os.path.join(native, "tally")
    os.makedirs(BUILD, exist_ok=True)
    copy = os.path.join(BUILD, "tally")
    shutil.copy2(built, copy)
    return copy


def revision():
    """The commit measured, or "unknown" where the source is no git checkout or git is not installed."""
    try:
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src", "CMakeLists.txt", "cmake"],
                               capture_output=True, text=True)
    except FileNotFoundError:
        return "unknown"
    if head.returncode != 0:
        return "unknown"
    return head.stdout.strip() + ("+changes" if dirty.stdout.strip() else "")


def build_reference(name, compiler="cc", flags=()):
    """Builds bench/NAME.c into build/bench/NAME (NAME.exe by mingw)."""
    os.makedirs(BUILD, exist_ok=True)
    out = os.path.join(BUILD, name + (".exe" if "mingw" in compiler else ""))
    run([compiler, "-O2", "-Wall", "-Wextra"] + list(flags) + ["-o", out, os.path.join(HERE, name + ".c")])
    return out
