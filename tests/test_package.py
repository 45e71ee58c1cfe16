"""The package front: what `import vostel` gives."""

import subprocess
import sys
from importlib.metadata import files, metadata, version

import pytest

import vostel
import vostel.client
import vostel.server


def test_version_is_the_installed_distributions() -> None:
    assert vostel.__version__ == version("vostel")


def test_exports_the_two_classes() -> None:
    assert vostel.__all__ == ["HttpServer", "HttpClient"]
    assert vostel.HttpClient is vostel.client.HttpClient
    assert vostel.HttpServer is vostel.server.HttpServer
    namespace: dict[str, object] = {}
    exec("from vostel import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == [
        "HttpClient",
        "HttpServer",
    ]


def run_python(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, timeout=60, cwd="/"
    )


def test_import_loads_no_whitelist_and_starts_no_thread() -> None:
    result = run_python(
        "-c",
        "import sys, threading, vostel; vostel.HttpClient; vostel.HttpServer; "
        "print('vostel.__whitelist' in sys.modules, threading.active_count())",
    )
    assert (result.stdout, result.stderr) == ("False 1\n", "")


def test_submodules_are_attributes_after_a_bare_import() -> None:
    result = run_python(
        "-c",
        "import vostel\n"
        "try:\n"
        "    raise vostel.client.TransportError('x')\n"
        "except vostel.client.TransportError:\n"
        "    print(vostel.server.HttpServer.__name__, 'client' in dir(vostel))",
    )
    assert (result.stdout, result.stderr) == ("HttpServer True\n", "")


@pytest.mark.parametrize("module", ["vostel.client", "vostel.server"])
def test_command_line_runs_without_warnings(module: str) -> None:
    result = run_python("-m", module, "--help")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("usage:")


def test_metadata_names_the_licence_that_ships() -> None:
    meta = metadata("vostel")
    assert (meta["License-Expression"], meta.get_all("License-File")) == ("MIT", ["LICENSE"])
    licence = next(path for path in files("vostel") or [] if path.name == "LICENSE")
    assert licence.read_text().startswith(
        "MIT License\n\nCopyright (c) 2026 The vostel developers\n"
    )


def test_wheel_ships_type_information_and_leaves_out_the_whitelist() -> None:
    installed = {str(path) for path in files("vostel") or []}
    if "vostel/client.py" not in installed:
        pytest.skip("an editable install: no wheel to look into")
    assert "vostel/py.typed" in installed
    assert "vostel/__whitelist.py" not in installed
