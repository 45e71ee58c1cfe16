"""The identity file: created private when missing, loaded when it holds an identity, and never
overwritten when it does not (library and command lines alike)."""

import asyncio
import contextlib
import errno
import os
import stat
import sys
import threading
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
import RNS
from folders import unwritable
from rnsnet import run_to_end, write_config

from vostel._identity import (
    IdentityFileError,
    _store_private,
    default_identity_path,
    load_or_create_identity,
)
from vostel.client import HttpClient
from vostel.server import HttpServer

STORED = RNS.Identity().get_private_key()
# What a file at the identity path may hold that does not load.
NOT_AN_IDENTITY = {
    "damaged": b"\x00" * 7 + STORED[7:] + b"\n",
    "truncated": STORED[:40],
    "empty": b"",
    "other file": b"[reticulum]\n  share_instance = Yes\n",
}


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def test_creates_private_folder_and_file(tmp_path: Path) -> None:
    path = tmp_path / "a" / "b" / "identity"
    load_or_create_identity(str(path))
    assert (mode(path.parent), mode(path)) == (0o700, 0o600)
    assert sorted(p.name for p in path.parent.iterdir()) == ["identity"]


def test_file_is_private_whatever_the_umask(tmp_path: Path) -> None:
    previous = os.umask(0)
    try:
        path = tmp_path / "identity"
        load_or_create_identity(str(path))
    finally:
        os.umask(previous)
    assert mode(path) == 0o600


def test_loads_the_stored_identity_without_rewriting(tmp_path: Path) -> None:
    path = tmp_path / "identity"
    created = load_or_create_identity(str(path))
    before = path.stat()
    loaded = load_or_create_identity(str(path))
    assert loaded.hash == created.hash
    assert (path.stat().st_ino, path.stat().st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def not_an_identity(tmp_path: Path, kind: str) -> Path:
    path = tmp_path / "keys" / "identity"
    path.parent.mkdir()
    path.write_bytes(NOT_AN_IDENTITY[kind])
    path.chmod(0o644)
    return path


def assert_untouched(path: Path, kind: str) -> None:
    assert (path.read_bytes(), mode(path)) == (NOT_AN_IDENTITY[kind], 0o644)
    assert [p.name for p in path.parent.iterdir()] == ["identity"]


def load_directly(path: Path) -> None:
    load_or_create_identity(str(path))


def start_server(path: Path) -> None:
    asyncio.run(HttpServer(80, str(path)).start())


def connect_client(path: Path) -> None:
    asyncio.run(HttpClient(os.urandom(16), 80, str(path)).connect())


@pytest.mark.parametrize("kind", NOT_AN_IDENTITY)
@pytest.mark.parametrize("load", [load_directly, start_server, connect_client])
def test_a_file_that_does_not_load_is_refused_and_kept(
    tmp_path: Path, kind: str, load: Callable[[Path], None]
) -> None:
    path = not_an_identity(tmp_path, kind)
    with pytest.raises(IdentityFileError) as refused:
        load(path)
    assert str(refused.value) == (
        f"Identity file {path} exists but does not hold an RNS identity; not overwriting it"
    )
    assert isinstance(refused.value, ValueError)
    assert_untouched(path, kind)


def test_a_folder_at_the_path_is_refused(tmp_path: Path) -> None:
    with pytest.raises(IdentityFileError, match=f"^Identity file {tmp_path} exists"):
        load_or_create_identity(str(tmp_path))


def test_a_file_stored_meanwhile_is_loaded_not_replaced(tmp_path: Path) -> None:
    # Another process stored its new identity between our look and our store.
    path = tmp_path / "identity"
    path.write_bytes(STORED)
    identity = _store_private(RNS.Identity(), str(path))
    assert (identity.get_private_key(), path.read_bytes()) == (STORED, STORED)
    assert [p.name for p in tmp_path.iterdir()] == ["identity"]


def command_line(tmp_path: Path, module: str, identity: Path) -> list[str]:
    config_dir = write_config(tmp_path / "rns", [])
    common = ["--config", str(config_dir), "--identity", str(identity)]
    if module == "vostel.server":
        return [sys.executable, "-m", module, *common, "80"]
    return [sys.executable, "-m", module, *common, os.urandom(16).hex(), "80", "GET", "/"]


@pytest.mark.parametrize("module", ["vostel.server", "vostel.client"])
def test_command_lines_refuse_a_file_that_does_not_load(tmp_path: Path, module: str) -> None:
    path = not_an_identity(tmp_path, "damaged")
    result = run_to_end(command_line(tmp_path, module, path), tmp_path, timeout=60.0)
    assert (result.returncode, result.stdout) == (1, "")
    error = (
        f"Error: Identity file {path} exists but does not hold an RNS identity; not overwriting it"
    )
    assert result.stderr == error + "\n"  # one line: nothing from RNS beside it
    assert_untouched(path, "damaged")


def test_a_swapped_temporary_file_never_takes_the_key(tmp_path: Path) -> None:
    # Another user of a folder that others can write replaces every file that appears in it
    # with a link to a file of theirs, hoping that the new key goes into it.
    folder = tmp_path / "shared"
    folder.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"theirs")
    stop = threading.Event()
    swaps = 0

    def swap_temporary_files() -> None:
        nonlocal swaps
        while not stop.is_set():
            for entry in os.scandir(folder):
                if entry.name == "identity" or entry.name.startswith("~"):
                    continue
                link = folder / ("~" + entry.name)
                with contextlib.suppress(OSError):
                    link.symlink_to(victim)
                    os.replace(link, entry.path)
                    swaps += 1
                with contextlib.suppress(OSError):
                    link.unlink()

    attacker = threading.Thread(target=swap_temporary_files, daemon=True)
    attacker.start()
    path = folder / "identity"
    try:
        for _ in range(300):
            identity = load_or_create_identity(str(path))
            assert not path.is_symlink()
            assert path.read_bytes() == identity.get_private_key()
            path.unlink()
    finally:
        stop.set()
        attacker.join(10.0)
    assert not attacker.is_alive()
    assert victim.read_bytes() == b"theirs"
    assert swaps > 0  # the attack did take place


@pytest.fixture(params=["dangling link", "parent is a file", "unwritable folder"])
def no_identity_there(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[tuple[Path, str]]:
    """A path where no identity file is nor can be made, and why, as the error tells it."""
    if request.param == "dangling link":
        path = tmp_path / "identity"
        path.symlink_to(tmp_path / "missing")
        yield path, "is a symbolic link to a file that does not exist; not creating it"
    elif request.param == "parent is a file":
        (tmp_path / "file").write_text("")
        yield tmp_path / "file" / "identity", "cannot be created: Not a directory"
    else:
        with unwritable(tmp_path / "locked") as reason:
            yield tmp_path / "locked" / "identity", f"cannot be created: {reason}"


@pytest.mark.parametrize("load", [load_directly, start_server, connect_client])
def test_a_path_that_cannot_hold_an_identity_is_refused(
    no_identity_there: tuple[Path, str], load: Callable[[Path], None]
) -> None:
    path, reason = no_identity_there
    with pytest.raises(IdentityFileError, match=f"^Identity file {path} {reason}$"):
        load(path)
    assert not path.exists()


@pytest.fixture
def without_hard_links(monkeypatch: pytest.MonkeyPatch) -> None:
    """A file system without hard links: the file is made at the identity path itself."""

    def no_links(*_args: object, **_kwargs: object) -> None:
        raise PermissionError(errno.EPERM, "no hard links on this file system")

    monkeypatch.setattr(os, "link", no_links)


@pytest.mark.usefixtures("without_hard_links")
def test_without_hard_links_the_file_is_made_in_place(tmp_path: Path) -> None:
    path = tmp_path / "identity"
    identity = load_or_create_identity(str(path))
    assert (path.read_bytes(), mode(path)) == (identity.get_private_key(), 0o600)
    assert [p.name for p in tmp_path.iterdir()] == ["identity"]
    # A file stored meanwhile is loaded, not replaced.
    assert _store_private(RNS.Identity(), str(path)).hash == identity.hash
    assert path.read_bytes() == identity.get_private_key()


@pytest.mark.usefixtures("without_hard_links")
@pytest.mark.parametrize(
    ("failing", "stored_meanwhile"),
    [("write", False), ("fsync", False), ("write", True)],
    ids=["write", "fsync", "write, another key stored meanwhile"],
)
def test_without_hard_links_a_failed_write_leaves_no_partial_key(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, failing: str, stored_meanwhile: bool
) -> None:
    path = tmp_path / "identity"
    real = getattr(os, failing)

    def disk_full_at_path(fd: int, *args: bytes) -> int:
        if not (path.exists() and os.path.samestat(os.fstat(fd), path.stat())):
            return real(fd, *args)  # the private temporary file, or anything else
        if failing == "write":
            real(fd, args[0][:40])  # part of the key went in
        if stored_meanwhile:
            # Ours was removed and another process stored its key under the name.
            other = tmp_path / "other"
            other.write_bytes(STORED)
            other.chmod(0o600)
            os.replace(other, path)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, failing, disk_full_at_path)
    with pytest.raises(IdentityFileError, match="cannot be created: No space left on device$"):
        load_or_create_identity(str(path))
    if stored_meanwhile:
        assert path.read_bytes() == STORED
    else:
        assert list(tmp_path.iterdir()) == []

    monkeypatch.setattr(os, failing, real)  # space again
    identity = load_or_create_identity(str(path))
    assert (path.read_bytes(), mode(path)) == (identity.get_private_key(), 0o600)
    assert [p.name for p in tmp_path.iterdir()] == ["identity"]


@pytest.mark.parametrize("module", ["vostel.server", "vostel.client"])
def test_command_lines_refuse_a_path_that_cannot_hold_an_identity(
    tmp_path: Path, no_identity_there: tuple[Path, str], module: str
) -> None:
    path, reason = no_identity_there
    result = run_to_end(command_line(tmp_path, module, path), tmp_path, timeout=60.0)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"Error: Identity file {path} {reason}\n"


def test_bare_file_name_is_made_in_working_directory(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    load_or_create_identity("identity")
    assert mode(tmp_path / "identity") == 0o600


def test_default_path_is_under_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("HOME", str(tmp_path))
    assert default_identity_path() == str(tmp_path / ".vostel" / "identity")


@pytest.mark.parametrize("given", [None, ""])
def test_server_falls_back_to_default_path(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, given: str | None
) -> None:
    monkeypatch.setenv("HOME", str(tmp_path))
    server = HttpServer(80, given)
    assert server._identity_path == str(tmp_path / ".vostel" / "identity")
    assert (server.port, server.is_running, server.destination_hash) == (80, False, None)
