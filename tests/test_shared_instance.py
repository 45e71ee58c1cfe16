"""The front ends attached to one shared RNS instance (`rnsd`), as most users run RNS.

There RNS's local interface ends the process on its own as the interfaces are detached at
exit, so these tests repeat what a single run may show only now and then.
"""

import signal
from collections.abc import Iterator
from pathlib import Path

import pytest
from rnsnet import (
    STOP_TIMEOUT,
    ServerProcess,
    SharedInstance,
    app_argv,
    run_attached_client,
    server_argv,
    start_attached_server,
    start_shared_instance,
)

APP = Path(__file__).parent / "apps" / "client_app.py"
PORT = 8050
HELLO_PORT = 8051
RUNS = 15


@pytest.fixture(scope="module")
def rnsd(tmp_path_factory: pytest.TempPathFactory) -> Iterator[SharedInstance]:
    with start_shared_instance(tmp_path_factory.mktemp("rnsd")) as instance:
        yield instance


@pytest.fixture(scope="module")
def routes(
    rnsd: SharedInstance, tmp_path_factory: pytest.TempPathFactory
) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("routes")

    with start_attached_server(rnsd, workdir, app_argv(APP, workdir, PORT)) as process:
        yield process


@pytest.mark.parametrize(
    ("path", "status", "exit_status"),
    [("/hello", "200", 0), ("/missing", "404", 1), ("/items/abc", "400", 1)],
)
def test_exit_status_follows_the_response_every_time(
    rnsd: SharedInstance,
    routes: ServerProcess,
    tmp_path: Path,
    path: str,
    status: str,
    exit_status: int,
) -> None:
    outcomes = []
    for run in range(RUNS):
        workdir = tmp_path / str(run)
        workdir.mkdir()
        args = [routes.destination_hash.hex(), str(PORT), "GET", path, "-r"]
        result = run_attached_client(rnsd, workdir, args)
        assert "Traceback" not in result.stderr
        outcomes.append((result.stdout, result.returncode))
    assert outcomes == [(status, exit_status)] * RUNS


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_stopped_server_leaves_its_log_in_its_file(
    rnsd: SharedInstance, tmp_path: Path, signum: int
) -> None:
    log = tmp_path / "server.log"
    # Verbose: RNS's many lines go to standard error, and only the server's own to its log.
    argv = server_argv(tmp_path, HELLO_PORT, "-v")
    with start_attached_server(rnsd, tmp_path, argv, log_file=log) as server:
        (tmp_path / "client").mkdir()
        args = [server.destination_hash.hex(), str(HELLO_PORT), "GET", "/logged"]
        assert run_attached_client(rnsd, tmp_path / "client", args).returncode == 0
        server.process.send_signal(signum)
        assert server.process.wait(STOP_TIMEOUT) == 0
    assert "[Verbose]" in server.output("stderr")
    lines = log.read_text().splitlines()
    assert lines[0].startswith("Connected: ")
    assert lines[1].endswith(" GET /logged")
    assert lines[2].endswith(" GET /logged 200")
    assert all(line.startswith("Closed: ") for line in lines[3:])
