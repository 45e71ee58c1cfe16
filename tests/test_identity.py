import os
import stat
from pathlib import Path

import pytest

from vostel._identity import default_identity_path, load_or_create_identity
from vostel.server import HttpServer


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


def test_replaces_a_file_that_does_not_load(tmp_path: Path) -> None:
    path = tmp_path / "identity"
    path.write_bytes(b"not a key")
    path.chmod(0o644)
    identity = load_or_create_identity(str(path))
    assert mode(path) == 0o600
    assert load_or_create_identity(str(path)).hash == identity.hash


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
