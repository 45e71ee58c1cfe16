"""Many links against one server process (tests/apps/load_app.py), one after another and all at
once, through the library client in the pytest process; afterwards neither process may hold
more threads, file descriptors, links or link glue than before."""

import asyncio
import json
import os
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
import RNS
from load_app import known_body, live_objects
from rnsnet import Hub, ServerProcess, app_argv, read_all, start_server
from waiting import bounded

from vostel._link import LinkGlue
from vostel.client import HttpClient

APP = Path(__file__).parent / "apps" / "load_app.py"
PORT = 8100
ONE_BY_ONE_CLIENTS = 4
ONE_BY_ONE = 200
AT_ONCE = 50
# Links close at once, but RNS ends a link's watchdog thread only when its sleep (up to 5 s)
# is over, and drops closed links from its tables once a second.
SETTLE = 30.0
# RNS's own housekeeping (path requests, persisting known identities) runs on short-lived
# threads of its own that may be alive at either reading.
THREAD_TOLERANCE = 2
PHASE_WAIT = 240.0


@dataclass
class Snapshot:
    threads: int
    fds: int

    @classmethod
    def of(cls, pid: int) -> "Snapshot":
        status = Path(f"/proc/{pid}/status").read_text()
        threads = next(
            int(line.split()[1]) for line in status.splitlines() if line.startswith("Threads:")
        )
        return cls(threads, len(os.listdir(f"/proc/{pid}/fd")))


def settled(read: Callable[[], Any], done: Callable[[Any], bool], timeout: float = SETTLE) -> Any:
    """Read until `done` holds or `timeout` has passed; the last reading either way."""
    deadline = time.monotonic() + timeout
    value = read()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(0.5)
        value = read()
    return value


def fetch(client: HttpClient, path: str) -> tuple[int, bytes]:
    """One link: connect, GET, read the whole body, close."""

    async def scenario() -> tuple[int, bytes]:
        async with client:
            response = await client.get(path)
            return response.status, read_all(response)

    return asyncio.run(scenario())


def open_links() -> int:
    return sum(1 for link in RNS.Transport.active_links if link.status != RNS.Link.CLOSED)


@pytest.fixture(scope="module")
def server(rns_hub: Hub, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ServerProcess]:
    workdir = tmp_path_factory.mktemp("load-app")

    with start_server(rns_hub, workdir, app_argv(APP, workdir, PORT), name="load app") as process:
        yield process


@pytest.fixture(scope="module")
def identity(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("load-client") / "identity"
    HttpClient("00" * 16, PORT, str(path))._load_or_create_identity()
    return str(path)


def client_for(server: ServerProcess, identity: str) -> HttpClient:
    return HttpClient(server.destination_hash, PORT, identity_path=identity)


def server_stats(server: ServerProcess, identity: str) -> dict[str, Any]:
    status, body = fetch(client_for(server, identity), "/stats")
    assert status == 200
    return json.loads(body)


def run_one_by_one(server: ServerProcess, identity: str, count: int) -> list[str]:
    clients = [client_for(server, identity) for _ in range(ONE_BY_ONE_CLIENTS)]
    wrong: list[str] = []
    for number in range(count):
        path = f"/data/one-by-one-{number}"
        status, body = fetch(clients[number % ONE_BY_ONE_CLIENTS], path)
        if (status, body) != (200, known_body(path)):
            wrong.append(f"{path}: {status}, {len(body)} bytes")
    return wrong


def run_at_once(server: ServerProcess, identity: str, count: int) -> list[str]:
    start = threading.Barrier(count)
    wrong: list[str] = []
    done: list[int] = []

    def one(number: int) -> None:
        path = f"/data/at-once-{number}"
        client = client_for(server, identity)
        start.wait(PHASE_WAIT)
        try:
            status, body = fetch(client, path)
            if (status, body) != (200, known_body(path)):
                wrong.append(f"{path}: {status}, {len(body)} bytes")
        except Exception as error:
            wrong.append(f"{path}: {error!r}")
        finally:
            done.append(number)

    threads = [threading.Thread(target=one, args=(n,), daemon=True) for n in range(count)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + PHASE_WAIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    missing = sorted(set(range(count)) - set(done))
    return wrong + [f"/data/at-once-{number}: no answer yet" for number in missing]


def live_glue() -> dict[str, int]:
    return live_objects(RNS.Link, LinkGlue)


def test_links_one_by_one_then_at_once_leave_nothing_behind(
    server: ServerProcess, identity: str
) -> None:
    # A first exchange starts what RNS starts once; count from there, once its link's
    # watchdog has ended.
    assert fetch(client_for(server, identity), "/data/warm-up")[0] == 200
    server_before = settled(lambda: Snapshot.of(server.pid), lambda _s: False, timeout=6.0)
    client_before = (threading.active_count(), open_links(), live_glue())

    results: dict[str, Any] = {}

    def load() -> None:
        began = time.monotonic()
        results["one by one"] = run_one_by_one(server, identity, ONE_BY_ONE)
        results["one by one seconds"] = time.monotonic() - began
        began = time.monotonic()
        results["at once"] = run_at_once(server, identity, AT_ONCE)
        results["at once seconds"] = time.monotonic() - began

    bounded(load, PHASE_WAIT * 2)
    assert results["one by one"] == []
    assert results["at once"] == []

    server_after = settled(
        lambda: Snapshot.of(server.pid),
        lambda s: s.threads <= server_before.threads and s.fds <= server_before.fds,
    )
    stats = settled(
        lambda: server_stats(server, identity),
        lambda s: s["open_links"] == 1 and s["live"]["LinkGlue"] == 1,
    )
    # Measured after the stats request, whose link is gone by then too.
    client_after = settled(
        lambda: (threading.active_count(), open_links(), live_glue()),
        lambda c: c[0] <= client_before[0] and c[1:] == client_before[1:],
    )
    print(
        f"\n{ONE_BY_ONE} one by one in {results['one by one seconds']:.1f} s, "
        f"{AT_ONCE} at once in {results['at once seconds']:.1f} s; "
        f"server threads {server_before.threads} -> {server_after.threads}, "
        f"fds {server_before.fds} -> {server_after.fds}; server holds {stats}; "
        f"client threads, links, live {client_before} -> {client_after}"
    )
    assert server_after.threads <= server_before.threads + THREAD_TOLERANCE
    assert server_after.fds == server_before.fds
    # What is left is the stats request's own link.
    assert stats["open_links"] == 1
    assert stats["destination_links"] == 1
    assert stats["live"]["LinkGlue"] == 1
    assert stats["live"]["StreamFeeder"] <= 1
    assert client_after[0] <= client_before[0] + THREAD_TOLERANCE
    assert client_after[1:] == client_before[1:]
