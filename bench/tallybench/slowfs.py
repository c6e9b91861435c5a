"""slowfs.py: the waiting file system: bench/slowfs.c, a FUSE passthrough that waits in every
metadata call, built and mounted."""

import contextlib
import os
import subprocess
import time

from .common import BUILD, HERE, log, run
from .tools import have, install_packages


SLOWFS_OPTIONS = "attr_timeout=0,entry_timeout=0,negative_timeout=0"
FUSE_PACKAGES = ("fuse3", "libfuse3-dev", "pkg-config")


def fuse_problem(install):
    """Why the waiting file system cannot be built and mounted here, or None
    when it can. As root and with `install`, brings what is missing of
    FUSE_PACKAGES first."""
    def missing():
        if not have("fusermount3"):
            return "fusermount3 is missing (package fuse3)"
        if not have("pkg-config") or subprocess.run(["pkg-config", "--exists", "fuse3"]).returncode != 0:
            return "FUSE's headers are missing (package libfuse3-dev)"
        return None

    if missing() and install:
        if os.geteuid() != 0:
            log("note: not root, so not installing %s" % " ".join(FUSE_PACKAGES))
        else:
            install_packages(FUSE_PACKAGES)
    if missing():
        return missing()
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    return None


def build_slowfs():
    """Builds bench/slowfs.c into build/bench/slowfs (the libraries after the
    source, for linkers that drop those not yet needed)."""
    os.makedirs(BUILD, exist_ok=True)
    out = os.path.join(BUILD, "slowfs")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True,
                           check=True).stdout.split()
    run(["cc", "-O2", "-Wall", "-Wextra", "-o", out, os.path.join(HERE, "slowfs.c")] + flags)
    return out


class MountFailed(Exception):
    pass


def unmount(mountpoint):
    if subprocess.run(["fusermount3", "-u", mountpoint], stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["fusermount3", "-u", "-z", mountpoint], stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def slow_mount(slowfs, source, mountpoint, delay_us, server_threads, workdir):
    """`source` seen through the waiting file system at `mountpoint` (made,
    and removed afterwards), served by a slowfs in the foreground that this
    process ends. `server_threads`: the most requests it serves at once
    (None: libfuse's default, 10 in libfuse 3.14), as a server's threads or a
    client's slots bound a network file system's."""
    options = SLOWFS_OPTIONS + (",max_threads=%d" % server_threads if server_threads else "")
    if os.path.ismount(mountpoint):
        unmount(mountpoint)  # left by a run that was killed
    os.makedirs(mountpoint, exist_ok=True)
    errors = open(os.path.join(workdir, "slowfs-%s.txt" % os.path.basename(mountpoint)), "w+", encoding="utf-8")
    server = subprocess.Popen([slowfs, source, mountpoint, "-f", "-o", options], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=errors, env=dict(os.environ, SLOWFS_US=str(delay_us)))
    try:
        deadline = time.monotonic() + 10
        while not os.path.ismount(mountpoint):
            if server.poll() is not None or time.monotonic() > deadline:
                errors.seek(0)
                raise MountFailed(errors.read().strip() or "slowfs did not mount %s" % mountpoint)
            time.sleep(0.05)
        yield mountpoint
    finally:
        if os.path.ismount(mountpoint):
            unmount(mountpoint)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        errors.close()
        os.rmdir(mountpoint)
