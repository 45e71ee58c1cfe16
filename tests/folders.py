"""Folders that a test needs this process unable to write."""

import contextlib
import errno
import os
import subprocess
from collections.abc import Iterator
from pathlib import Path

import pytest


@contextlib.contextmanager
def unwritable(folder: Path) -> Iterator[str]:
    """Make `folder` one that this process cannot create files in; gives the reason the file
    system will give."""
    folder.mkdir()
    if os.geteuid() != 0:
        folder.chmod(0o500)
        try:
            yield os.strerror(errno.EACCES)
        finally:
            folder.chmod(0o700)
        return
    # Root writes whatever the mode bits say, but not into an immutable folder.
    locked = subprocess.run(["chattr", "+i", str(folder)], capture_output=True, check=False)
    if locked.returncode != 0:
        pytest.skip(f"no folder that root cannot write: chattr +i failed: {locked.stderr!r}")
    try:
        yield os.strerror(errno.EPERM)
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True)
