"""Both command lines given an RNS config folder that RNS cannot make or use: one "Error: "
line naming it, before any network."""

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from folders import unwritable
from rnsnet import run_to_end


@pytest.fixture(
    params=[
        "a file in its place",
        "under a file",
        "a file in place of its storage folder",
        "a folder in place of its config file",
        "a folder it may not write",
    ]
)
def unusable_config(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[tuple[Path, str]]:
    """A config folder that RNS cannot make or use, and what the error says after its name."""
    file = tmp_path / "file"
    config = tmp_path / "rns"
    if request.param == "a file in its place":
        file.write_text("")
        yield file, f"{file}/storage: Not a directory"
    elif request.param == "under a file":
        file.write_text("")
        yield file / "rns", "Not a directory"
    elif request.param == "a file in place of its storage folder":
        config.mkdir()
        (config / "storage").write_text("")
        yield config, f"{config}/storage: File exists"
    elif request.param == "a folder in place of its config file":
        (config / "config").mkdir(parents=True)
        yield config, f"{config}/config: Is a directory"
    else:
        with unwritable(config) as reason:
            yield config, f"{config}/storage: {reason}"


@pytest.mark.parametrize(
    "args", [["vostel.server", "80"], ["vostel.client", "ab" * 16, "80", "GET", "/"]]
)
def test_command_lines_refuse_a_config_folder_rns_cannot_use(
    tmp_path: Path, unusable_config: tuple[Path, str], args: list[str]
) -> None:
    config, reason = unusable_config
    module, *rest = args
    argv = [sys.executable, "-m", module, "--config", str(config), *rest]
    result = run_to_end(argv, tmp_path, timeout=10.0)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"Error: RNS config folder {config} cannot be used: {reason}\n"
