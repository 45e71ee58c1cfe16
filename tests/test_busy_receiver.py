"""A server that several client processes upload to at full speed can still be found: a
newcomer process gets a path and an answer while the uploads go on, and the path is answered
on the interface that asked for it alone."""

import itertools
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest
import RNS
from interface_peer import InterfacePeer, path_request
from load_app import known_body
from rnsnet import (
    ChildProcess,
    Hub,
    ServerProcess,
    app_argv,
    client_config,
    free_port,
    listen_interface,
    start_server,
)
from waiting import wait_until

from vostel import _path_answers

APP = Path(__file__).parent / "apps" / "load_app.py"
PROBE = Path(__file__).parent / "path_probe.py"
UPLOADER = Path(__file__).parent / "uploader.py"
PORT = 8120
# Two processes are what keeps the server's data queue from ever emptying (one is not enough);
# a few links each, and enough bytes that the uploads outlast the newcomer by far.
UPLOADERS = 2
UPLOADS_EACH = 3
UPLOADS = UPLOADERS * UPLOADS_EACH
UPLOAD_SIZE = 32 * 1024 * 1024
# Uploads that are stopped, not waited for: large enough to last well past what is tried.
LASTING_UPLOAD_SIZE = 1024 * 1024 * 1024
# Long enough for the server's queue to be full, as it stays while they go on, and for the
# uploads' own path requests to have been answered.
SETTLE = 2.0
START_WAIT = 30.0
ANSWER_WAIT = 30.0
UPLOAD_WAIT = 120.0
WAIT = 10.0
PATH_WITHIN = 5.0
GAP_SLACK = 0.1
# Between two data packets that RNS's receive thread handles for the in-process busy link.
DATA_PACE = 0.001


@pytest.fixture
def quiet_port() -> int:
    """The port of a second interface of the server that nobody uploads on."""
    return free_port()


@pytest.fixture
def server(rns_hub: Hub, tmp_path: Path, quiet_port: int) -> Iterator[ServerProcess]:
    workdir = tmp_path / "server"
    workdir.mkdir()
    argv = app_argv(APP, workdir, PORT)
    quiet = [listen_interface(quiet_port)]
    with start_server(rns_hub, workdir, argv, name="load app", more_interfaces=quiet) as process:
        yield process


def client_argv(server: ServerProcess, tmp_path: Path, program: Path, name: str) -> list[str]:
    return [
        sys.executable,
        str(program),
        "--config",
        str(client_config(server, tmp_path / name)),
        "--identity",
        str(tmp_path / name / "identity"),
    ]


@contextmanager
def uploads(server: ServerProcess, tmp_path: Path, size: int) -> Iterator[list[ChildProcess]]:
    """Uploader processes under way to the server, a few uploads of `size` each; the server's
    data queue stays full while they go on. Stopped on leaving."""
    destination = server.destination_hash.hex()
    uploads_go = tmp_path / "uploads-go"
    uploaders = []
    try:
        for number in range(UPLOADERS):
            name = f"uploader-{number}"
            argv = client_argv(server, tmp_path, UPLOADER, name) + ["--go", str(uploads_go)]
            argv += [destination, str(PORT), "/digest", str(UPLOADS_EACH), str(size)]
            uploaders.append(ChildProcess(argv, tmp_path, name))
        for uploader in uploaders:
            uploader.wait_for_line("ready", timeout=START_WAIT)
        uploads_go.touch()
        for uploader in uploaders:
            uploader.wait_for_line("under way", timeout=START_WAIT)
        # The uploads' own path requests (each connect asks) are answered by now; what comes
        # next starts only then, so that no answer to them is taken for one to it.
        time.sleep(SETTLE)
        yield uploaders
    finally:
        for uploader in uploaders:
            uploader.stop()


def test_newcomer_finds_the_server_while_it_receives_large_uploads(
    server: ServerProcess, tmp_path: Path
) -> None:
    with uploads(server, tmp_path, UPLOAD_SIZE) as uploaders:
        answer = newcomer_answer(server, tmp_path)
        ended_meanwhile = uploaded(uploaders)
        assert wait_until(lambda: len(uploaded(uploaders)) == UPLOADS, UPLOAD_WAIT)
    print(f"\nnewcomer: {answer}")
    status, size, _, path_delay, _, _ = answer.split()[1:]
    assert (status, size) == ("200", str(len(known_body("/data/newcomer"))))
    assert float(path_delay) > 0, "the newcomer knew the path before it asked"
    assert not ended_meanwhile, "the newcomer was answered only once uploads had ended"
    assert uploaded(uploaders) == ["uploaded right"] * UPLOADS


def test_a_path_is_answered_only_on_the_interface_that_asked(
    server: ServerProcess, quiet_port: int, tmp_path: Path
) -> None:
    destination = server.destination_hash
    with InterfacePeer(quiet_port) as quiet, uploads(server, tmp_path, LASTING_UPLOAD_SIZE) as ups:
        answer = newcomer_answer(server, tmp_path)
        never_asked = quiet.path_responses(destination)
        # Asked there too, the quiet interface has its answer there.
        found_there = quiet.find_path(destination, PATH_WITHIN)
        ended_meanwhile = uploaded(ups)
    print(
        f"\nnewcomer: {answer}; path responses on the quiet interface before it asked: "
        f"{never_asked}; once it asked, path in "
        + ("none" if found_there is None else f"{found_there:.2f} s")
    )
    status, _, _, path_delay, _, _ = answer.split()[1:]
    assert status == "200"
    assert float(path_delay) < PATH_WITHIN
    assert never_asked == 0, "path responses went out on an interface that never asked"
    assert found_there is not None, "path requests on the quiet interface had no answer there"
    assert not ended_meanwhile, "the uploads ended before all was tried"


def newcomer_answer(server: ServerProcess, tmp_path: Path) -> str:
    """What a new client process that never had the path printed once answered."""
    go = tmp_path / "go"
    argv = client_argv(server, tmp_path, PROBE, "newcomer")
    argv += ["--go", str(go), server.destination_hash.hex(), str(PORT), "/data/newcomer"]
    with ChildProcess(argv, tmp_path, "newcomer") as newcomer:
        newcomer.wait_for_line("ready", timeout=START_WAIT)
        go.touch()
        return newcomer.wait_for_line("answered ", timeout=ANSWER_WAIT)


def uploaded(uploaders: list[ChildProcess]) -> list[str]:
    """The uploads that have ended, each as its uploader reported it."""
    return [line for u in uploaders for line in u.lines() if line.startswith("uploaded ")]


@contextmanager
def data_for(destination: RNS.Destination, interface: object) -> Iterator[None]:
    """RNS's receive thread in this process kept busy as uploads keep a server's: data comes
    in on `interface` without end, and each packet, as RNS handles it, counts as data for a
    link to `destination` (`receiving`) and queues the next one, so the data queue never
    empties and RNS itself never gets to its path requests."""
    flowing = threading.Event()
    flowing.set()
    sink = RNS.Destination(None, RNS.Destination.IN, RNS.Destination.PLAIN, "vostel", "data")
    source = RNS.Destination(None, RNS.Destination.OUT, RNS.Destination.PLAIN, "vostel", "data")
    numbers = itertools.count()

    def arrive() -> None:
        packet = RNS.Packet(source, next(numbers).to_bytes(8, "big"))
        packet.pack()
        RNS.Transport.inbound(packet.raw, interface)

    def handle(_data: bytes, _packet: RNS.Packet) -> None:
        _path_answers.receiving(destination)
        time.sleep(DATA_PACE)
        if flowing.is_set():
            arrive()

    sink.set_packet_callback(handle)
    arrive()
    try:
        yield
    finally:
        flowing.clear()
        RNS.Transport.deregister_destination(sink)


def ask_path(destination: RNS.Destination, tag: bytes, interface: object) -> None:
    """A path request for the destination arriving on `interface`, as from a peer."""
    RNS.Transport.inbound(path_request(destination.hash, tag), interface)


def test_a_waiting_path_request_is_answered_once_as_rns_answers_it(rns_hub: Hub) -> None:
    destination, after = (
        RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "vostel", name)
        for name in ("busy", "after")
    )
    interface = RNS.Transport.interfaces[0]
    answers: list[tuple[object, object]] = []
    answered_at: list[float] = []
    announce = destination.announce

    def counted_announce(**options: object) -> None:
        answers.append((options.get("tag"), options.get("attached_interface")))
        answered_at.append(time.monotonic())
        announce(**options)

    destination.announce = counted_announce  # type: ignore[method-assign]
    tags = [RNS.Identity.get_random_hash() for _ in range(2)]
    last = RNS.Identity.get_random_hash()
    try:
        with data_for(destination, interface):
            for count, tag in enumerate(tags, 1):
                ask_path(destination, tag, interface)
                assert wait_until(lambda count=count: len(answers) >= count, WAIT)
        # Once the data ends RNS serves the path requests still queued, in order: when the one
        # asked after them is answered, a request answered twice would have been.
        ask_path(after, last, interface)
        assert wait_until(lambda: last in after.path_responses, WAIT)
    finally:
        for asked in (destination, after):
            RNS.Transport.deregister_destination(asked)
            RNS.Transport.inflight_path_requests.pop(asked.hash, None)
    assert answers == [(tag, interface) for tag in tags]
    assert answered_at[1] - answered_at[0] >= _path_answers._ANSWER_GAP - GAP_SLACK
