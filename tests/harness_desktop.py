# SPDX-License-Identifier: Apache-2.0
"""What the tests of boxes and terminals need: a private X display (Xvfb),
the folder where a test leaves a screenshot, and the reading of a
pseudo-terminal."""
import contextlib
import os
import select
import shutil
import subprocess
import tempfile
import time

from harness_environment import Skip


@contextlib.contextmanager
def xvfb(tools, screen="800x600x24"):
    """A private X display: skips unless Xvfb and each of tools are
    installed (naming the Debian packages in reason), then yields its name,
    ":N". Xvfb picks a free display and tells its number once it is ready,
    so that cases running at once never share one."""
    for tool in ("Xvfb", *tools):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (.ci/run installs it)")
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        number = server.stdout.readline().strip()
        if not number:
            raise Skip("Xvfb did not start")
        yield ":" + number.decode()
    finally:
        server.terminate()
        server.wait()


def artifact(name):
    """Where a test leaves a file for people to look at (a screenshot): the
    build's test artifacts folder, else the system's temporary one."""
    artifacts = os.environ.get("ROMLIST_TEST_ARTIFACTS") or tempfile.gettempdir()
    os.makedirs(artifacts, exist_ok=True)
    return os.path.join(artifacts, name)


class TerminalStillOpen(Exception):
    """The terminal was not closed within the bound; shown is what it got."""

    def __init__(self, shown):
        super().__init__(shown)
        self.shown = shown


def read_terminal(leader, bound=None):
    """All that the programs on the other side of the pseudo-terminal
    leader write to it, until the last of them closes it; then closes it.
    With bound, raises TerminalStillOpen once that many seconds pass with
    the terminal still open."""
    deadline = None if bound is None else time.monotonic() + bound
    shown = b""
    try:
        while True:
            if deadline is not None and not select.select([leader], [], [], max(0, deadline - time.monotonic()))[0]:
                raise TerminalStillOpen(shown)
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal closes with the child
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
    return shown
