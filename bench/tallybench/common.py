"""common.py: the benchmark's paths, its log and the environment every program runs in."""

import os
import subprocess


# bench/, which holds this package beside the sources it builds and runs.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(HERE)
BUILD = os.path.join(REPO, "build", "bench")
DEFAULT_ROOT = "/tmp/tally_bench"


def log(message):
    print(message, flush=True)


def run(argv, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(argv, **kwargs)


def environment():
    env = dict(os.environ)
    env["LC_ALL"] = "C"  # the same digit grouping and messages for everyone
    env.pop("TALLY_THREADS", None)  # unset: tally picks its threads itself, as a user's run does
    return env
