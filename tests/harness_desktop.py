# SPDX-License-Identifier: Apache-2.0
"""What the tests of boxes and terminals need: a private X display (Xvfb),
the folder where a test leaves a screenshot, and the reading of a
pseudo-terminal."""
import contextlib
import os
import shutil
import subprocess
import tempfile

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


def read_terminal(leader):
    """All that the programs on the other side of the pseudo-terminal
    leader write to it, until the last of them closes it; then closes it."""
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closes with the child
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    return shown
