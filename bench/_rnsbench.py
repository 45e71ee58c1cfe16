"""What the RNS benchmarks share: the bench server process, process meters and RNS baselines.

The benchmark's own process is the client side: it starts RNS once as the hub (tests/rnsnet.py)
and the bench server (bench/_bench_server.py) joins it over TCP on 127.0.0.1, so every byte
crosses a real loopback connection between two RNS instances. Every wait is bounded and the
server process is ended by its PID when the benchmark leaves.
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from importlib.metadata import version
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import RNS  # noqa: E402
from _bench_server import SMALL_ANSWER  # noqa: E402
from rnsnet import (  # noqa: E402
    ChildProcess,
    ServerProcess,
    await_path,
    connect_interface,
    free_port,
    listen_interface,
    payload,
    read_all,
    start_attached_server,
    start_hub,
    start_server,
    start_shared_instance,
    write_config,
)
from rnsnet import open_link as open_link_to  # noqa: E402

from vostel import HttpClient  # noqa: E402

SERVER_SCRIPT = Path(__file__).resolve().parent / "_bench_server.py"
CLIENT_SCRIPT = Path(__file__).resolve().parent / "_busy_client.py"
HOSTILE_PEER = Path(__file__).resolve().parent.parent / "tests" / "hostile_peer.py"
HTTP_PORT = 80
RAW_APP = ("vostelbench", "raw")
RAW_LINE = "Raw destination: "
TRANSFER_TIMEOUT = 300.0
LINK_TIMEOUT = 15.0
MIB = 1048576
READ_SIZE = 65536
_CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid: int) -> float:
    """CPU-seconds (user + system) that a process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the line (utime, stime) come 11 and 12 after the name.
    return (int(fields[11]) + int(fields[12])) / _CLOCK_TICKS


def process_threads(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise LookupError(f"no thread count for process {pid}")


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise LookupError(f"no RSS for process {pid}")


@dataclass(frozen=True)
class Measure:
    """One timed transfer: wall time and the CPU time of each side."""

    size: int
    wall: float
    client_cpu: float
    server_cpu: float

    @property
    def rate(self) -> float:
        """MB/s, 1 MB = 10^6 bytes."""
        return self.size / self.wall / 1e6

    def cpu_per_mib(self, cpu: float) -> float:
        return cpu / (self.size / MIB)


class Meter:
    """Wall clock and both processes' CPU clocks around one transfer."""

    def __init__(self, server_pid: int) -> None:
        self._pids = (os.getpid(), server_pid)

    @contextmanager
    def measure(self, size: int, results: list[Measure]) -> Iterator[None]:
        cpu = [process_cpu(pid) for pid in self._pids]
        began = time.perf_counter()
        yield
        wall = time.perf_counter() - began
        client, server = (
            process_cpu(pid) - before for pid, before in zip(self._pids, cpu, strict=True)
        )
        results.append(Measure(size, wall, client, server))


@dataclass
class BenchServer:
    process: ServerProcess
    http_hash: bytes
    raw_hash: bytes
    workdir: Path


@contextmanager
def bench_server(
    preload: list[int],
    options: Sequence[str] = (),
    shared: bool = False,
    more_interfaces: Sequence[dict[str, str]] = (),
) -> Iterator[BenchServer]:
    """The hub in this process and the bench server process joined to it.

    `preload` lists the response sizes the server makes before it announces, so building the
    bytes is not part of any measured transfer; `options` go to the server's command line.
    With `shared` the server is attached to a shared instance (`rnsd`, forwarding for what is
    attached to it) instead, which this process and every client reach over TCP. Without it,
    the server has `more_interfaces` besides its own two.
    """
    workdir = Path(tempfile.mkdtemp(prefix="vostel-bench-"))
    if shared:
        with _shared_bench_server(workdir, preload, options) as server:
            yield server
        return
    hub = start_hub(workdir / "hub")
    (workdir / "server").mkdir()
    argv = _server_argv(workdir, preload, options)
    with start_server(
        hub,
        workdir / "server",
        argv,
        timeout=60,
        name="bench server",
        more_interfaces=more_interfaces,
    ) as process:
        line = process.wait_for_line(RAW_LINE, stream="stderr")
        raw_hash = bytes.fromhex(line[len(RAW_LINE) :].strip())
        await_path(raw_hash)
        yield BenchServer(process, process.destination_hash, raw_hash, workdir)


def joined_process(server: BenchServer, name: str, script: Path, *args: str) -> ChildProcess:
    """`script --config <its config> *args` in a folder of its own, `server.workdir / name`: a
    program with an RNS instance of its own, connected to the bench server's interface."""
    workdir = server.workdir / name
    workdir.mkdir()
    config = write_config(workdir / "rns", [connect_interface(server.process.client_port)])
    argv = [sys.executable, str(script), "--config", str(config), *args]
    return ChildProcess(argv, workdir, name)


def _server_argv(
    workdir: Path, preload: list[int], options: Sequence[str]
) -> Callable[[Path], list[str]]:
    def argv(config_dir: Path) -> list[str]:
        return [
            sys.executable,
            str(SERVER_SCRIPT),
            "--config",
            str(config_dir),
            "--identity",
            str(workdir / "server" / "identity"),
            "--port",
            str(HTTP_PORT),
            *(f"--preload={size}" for size in preload),
            *options,
        ]

    return argv


@contextmanager
def _shared_bench_server(
    workdir: Path, preload: list[int], options: Sequence[str]
) -> Iterator[BenchServer]:
    port = free_port()
    with start_shared_instance(workdir / "rnsd", [listen_interface(port)], transport=True) as rnsd:
        hub_config = write_config(workdir / "hub", [connect_interface(port)])
        RNS.Reticulum(str(hub_config), RNS.LOG_WARNING)
        (workdir / "server").mkdir()
        argv = _server_argv(workdir, preload, options)
        with start_attached_server(rnsd, workdir / "server", argv, timeout=60) as process:
            # Clients reach the server through the shared instance's own interface.
            process.client_port = port
            line = process.wait_for_line(RAW_LINE, stream="stderr")
            raw_hash = bytes.fromhex(line[len(RAW_LINE) :].strip())
            await_path(process.destination_hash)
            yield BenchServer(process, process.destination_hash, raw_hash, workdir)


def client_process(server: BenchServer, name: str, *args: str) -> ChildProcess:
    """bench/_busy_client.py joined to the bench server: `args` are its mode and options."""
    identity = server.workdir / name / "identity"
    return joined_process(
        server, name, CLIENT_SCRIPT, "--identity", str(identity), server.http_hash.hex(), *args
    )


def outcome(process: ChildProcess, timeout: float) -> dict[str, object]:
    """The "result <json>" line of a bench/_busy_client.py process, waited for."""
    line = process.wait_for_line("result ", timeout=timeout)
    return dict(json.loads(line[len("result ") :]))


def hostile_peer(
    server: BenchServer, links: int, *options: str, name: str = "hostile-peer"
) -> ChildProcess:
    """tests/hostile_peer.py joined to the bench server, opening `links` links to its HTTP
    destination; `options` go before its arguments."""
    args = (*options, server.http_hash.hex(), str(HTTP_PORT), str(links))
    return joined_process(server, name, HOSTILE_PEER, *args)


def get_timed(
    server: BenchServer, path: str, identity: str, timeout: float = 60.0
) -> tuple[float, str]:
    """GET `path` with a library client of this process on a new link, the path already known:
    the seconds until the whole body was read, and "answered" when the body is the one the
    bench server makes for `path`, else what came or failed."""
    expected = SMALL_ANSWER if path == "/small" else payload(int(path.rsplit("/", 1)[1]))

    async def get() -> bytes:
        client = HttpClient(
            server.http_hash,
            HTTP_PORT,
            str(server.workdir / identity),
            request_timeout=timeout,
        )
        try:
            return read_all(await client.get(path))
        finally:
            await client.close()

    began = time.perf_counter()
    try:
        body = asyncio.run(get())
        result = "answered" if body == expected else f"answered {len(body)} other bytes"
    except Exception as error:  # the figure
        result = repr(error)
    return time.perf_counter() - began, result


class Download:
    """A GET of `path` from the bench server, read on a thread of its own: how much has come,
    and the longest wait for a piece since `mark`; `complete` once the whole body has."""

    def __init__(self, server: BenchServer, path: str, identity: str = "downloader") -> None:
        self._server = server
        self._path = path
        self._identity = identity
        self._lock = threading.Lock()
        self.received = 0
        self._marked = 0
        self._marked_at = time.perf_counter()
        self._last = time.perf_counter()
        self._longest = 0.0
        self.complete = False
        self.error: str | None = None
        self.ended = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def mark(self) -> None:
        with self._lock:
            self._marked = self.received
            self._marked_at = time.perf_counter()
            self._longest = 0.0

    def since_mark(self) -> tuple[int, float, float]:
        """Bytes since the mark, the seconds since, and the longest wait for a piece (the
        current one counted while the download runs)."""
        with self._lock:
            now = time.perf_counter()
            waiting = 0.0 if self.ended.is_set() else now - self._last
            return self.received - self._marked, now - self._marked_at, max(self._longest, waiting)

    def _run(self) -> None:
        async def get() -> None:
            identity = str(self._server.workdir / self._identity)
            client = HttpClient(self._server.http_hash, HTTP_PORT, identity, read_timeout=600)
            try:
                response = await client.get(self._path)
                while data := response.read(READ_SIZE):
                    with self._lock:
                        now = time.perf_counter()
                        self._longest = max(self._longest, now - self._last)
                        self._last = now
                        self.received += len(data)
                self.complete = response.complete
            finally:
                await client.close()

        try:
            asyncio.run(get())
        except Exception as error:  # the figure
            self.error = repr(error)
        finally:
            with self._lock:
                self._longest = max(self._longest, time.perf_counter() - self._last)
            self.ended.set()


def open_link(destination_hash: bytes, app: tuple[str, ...] = RAW_APP) -> RNS.Link:
    """A link to a destination whose path is known; waits until it is up."""
    return open_link_to(destination_hash, *app, timeout=LINK_TIMEOUT)


def raw_destination(destination_hash: bytes) -> RNS.Destination:
    identity = RNS.Identity.recall(destination_hash)
    if identity is None:
        raise LookupError(f"no identity for {destination_hash.hex()}")
    return RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, *RAW_APP)


class StockReceiver:
    """Stream 0 of a link read with RNS's own buffered reader until its end-of-stream mark."""

    def __init__(self, link: RNS.Link, keep: bool = True) -> None:
        self._lock = threading.Lock()
        self._keep = keep
        self.data = bytearray()
        self.size = 0
        self.done = threading.Event()
        self.reader = RNS.Buffer.create_reader(0, link.get_channel(), self._ready)

    def _ready(self, _ready: int) -> None:
        # RNS calls this on a new thread per message; one of them reads at a time.
        with self._lock:
            while not self.done.is_set():
                data = self.reader.read(MIB)
                if data is None:
                    return
                if not data:
                    self.done.set()
                    return
                self.size += len(data)
                if self._keep:
                    self.data += data

    def wait(self, timeout: float = TRANSFER_TIMEOUT) -> None:
        if not self.done.wait(timeout):
            raise TimeoutError(f"stream not ended within {timeout} s ({self.size} bytes)")


def await_window(channel: RNS.Channel.Channel, timeout: float = 30.0) -> None:
    """RNS's own writer drops its end-of-stream mark when its close finds the window full."""
    deadline = time.monotonic() + timeout
    while not channel.is_ready_to_send() and time.monotonic() < deadline:
        time.sleep(0.005)


def stock_send(link: RNS.Link, data: bytes) -> None:
    """Write data and the end-of-stream mark on stream 0 with RNS's own buffered writer."""
    channel = link.get_channel()
    writer = RNS.Buffer.create_writer(0, channel)
    writer.write(data)
    writer.flush()
    await_window(channel)
    writer.close()


class RequestWaiter:
    """The outcome of one `link.request`, waited for with a bound."""

    def __init__(self) -> None:
        self.response: object = None
        self.failed = False
        self.done = threading.Event()

    def on_response(self, receipt: RNS.RequestReceipt) -> None:
        self.response = receipt.response
        self.done.set()

    def on_failed(self, _receipt: RNS.RequestReceipt) -> None:
        self.failed = True
        self.done.set()

    def wait(self, timeout: float = TRANSFER_TIMEOUT) -> object:
        if not self.done.wait(timeout) or self.failed:
            raise TimeoutError("request failed or timed out")
        return self.response


def request(link: RNS.Link, path: str, data: object = None) -> object:
    waiter = RequestWaiter()
    link.request(
        path,
        data,
        response_callback=waiter.on_response,
        failed_callback=waiter.on_failed,
        timeout=TRANSFER_TIMEOUT,
    )
    return waiter.wait()


def median_spread(samples: list[float]) -> tuple[float, float, float]:
    """Median, lowest and highest."""
    return statistics.median(samples), min(samples), max(samples)


def machine() -> str:
    model = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return f"nproc {os.cpu_count()}, {model}, Python {sys.version.split()[0]}, RNS {version('rns')}"


def run_async(factory: Callable[[], object]) -> object:
    """Run a coroutine made by factory on a new event loop of this thread."""
    return asyncio.run(factory())  # type: ignore[arg-type]


__all__ = [
    "BenchServer",
    "Download",
    "Meter",
    "Measure",
    "StockReceiver",
    "bench_server",
    "client_process",
    "get_timed",
    "hostile_peer",
    "machine",
    "median_spread",
    "open_link",
    "outcome",
    "payload",
    "process_cpu",
    "process_threads",
    "raw_destination",
    "request",
    "rss_mib",
    "run_async",
    "stock_send",
]
