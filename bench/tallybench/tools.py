"""tools.py: the peers and tools the benchmark runs, found or installed from their Debian packages."""

import os
import shutil
import subprocess

from .common import log, run


# Tools and the Debian packages that bring them.
PACKAGES = {
    "hyperfine": "hyperfine",
    "gdu": "gdu",
    "ncdu": "ncdu",
    "strace": "strace",
    "/usr/bin/time": "time",
    "gnuplot": "gnuplot-nox",
}


def have(tool):
    return os.access(tool, os.X_OK) if tool.startswith("/") else shutil.which(tool) is not None


def ensure_tools(install):
    missing = [tool for tool in PACKAGES if not have(tool)]
    if missing and install:
        if os.geteuid() != 0:
            log("note: not root, so not installing %s" % ", ".join(missing))
        else:
            install_packages(sorted({PACKAGES[tool] for tool in missing}))
    return {tool: have(tool) for tool in PACKAGES}


def install_packages(packages):
    log("installing %s" % " ".join(packages))
    # DEBCONF_NOWARNINGS: no notice that debconf, without apt-utils, delays
    # the packages' configuration.
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", DEBCONF_NOWARNINGS="yes")
    run(["apt-get", "update"], stdout=subprocess.DEVNULL, env=env)
    run(["apt-get", "install", "-y"] + list(packages), stdout=subprocess.DEVNULL, env=env)


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = (out.stdout or out.stderr).strip().splitlines()
    return text[0].strip() if text else None
