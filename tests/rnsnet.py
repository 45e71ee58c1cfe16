"""Real RNS networks on 127.0.0.1 for tests.

Topology (no transport node needed, every path is one hop):

    pytest process  --- hub: TCPServerInterface on a free port (session fixture `rns_hub`)
        ^
        | TCPClientInterface to the hub
    server process  --- its own TCPServerInterface on a free port (`ServerProcess.client_port`)
        ^
        | TCPClientInterface to that port
    client process  (`run_client`)

Across a transport node (`start_transport_node`, `enable_transport = Yes`), for paths of two
hops: a server started with `launch_server` and a client process each connect only to it.

Every RNS instance has its own config directory, `share_instance = No` and no other interface.
The pytest process starts `RNS.Reticulum` once (fixture `rns_hub` in conftest.py); servers and
clients run in processes of their own with cwd and HOME in a temporary folder.

Use:

    @pytest.fixture(scope="module")
    def server(rns_hub, tmp_path_factory):
        workdir = tmp_path_factory.mktemp("server")
        argv = server_argv(workdir, port=8080)        # python -m vostel.server --config ...
        with start_server(rns_hub, workdir, argv) as proc:   # waits for "Destination hash: "
            yield proc                                       # and for a path to it

    def test_x(server, tmp_path):
        link = open_link(server.destination_hash, "HTTP", "8080")   # in the pytest process
        result = run_client(server, tmp_path, [server.destination_hash.hex(), "8080", "GET", "/"])
        assert result.returncode == 0, result.stderr
        server.wait_for_line("Closed: ", stream="stdout")   # the server's own output

`start_server` takes any argv whose program prints "Destination hash: <hex>" on stderr once its
destination is announced; `argv` is a function of the config directory that the harness writes.
Every wait is bounded (TimeoutError) and every process is ended by its PID (terminate, then kill).
"""

from __future__ import annotations

import hashlib
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING

import RNS

from vostel._compat import Reader

if TYPE_CHECKING:
    from vostel import HttpClient

LOOPBACK = "127.0.0.1"
START_TIMEOUT = 30.0
PATH_TIMEOUT = 15.0
LINK_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0
PATH_REQUEST_INTERVAL = 1.0


def free_port() -> int:
    """A TCP port on the loopback address that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((LOOPBACK, 0))
        return int(sock.getsockname()[1])


def listen_interface(port: int) -> dict[str, str]:
    return {"type": "TCPServerInterface", "listen_ip": LOOPBACK, "listen_port": str(port)}


def connect_interface(port: int) -> dict[str, str]:
    return {"type": "TCPClientInterface", "target_host": LOOPBACK, "target_port": str(port)}


def write_config(
    config_dir: Path, interfaces: Sequence[dict[str, str]], transport: bool = False
) -> Path:
    """Write an RNS config with exactly these interfaces; returns the config directory.

    With `transport` the instance forwards packets and path requests between its interfaces.
    """
    config_dir.mkdir(parents=True, exist_ok=True)
    lines = [
        "[reticulum]",
        f"  enable_transport = {'Yes' if transport else 'No'}",
        "  share_instance = No",
        "  panic_on_interface_error = No",
        "",
        "[logging]",
        "  loglevel = 2",
        "",
        "[interfaces]",
    ]
    for number, interface in enumerate(interfaces):
        lines.append(f"  [[{interface['type']} {number}]]")
        lines.append("    enabled = yes")
        lines.extend(f"    {key} = {value}" for key, value in interface.items())
    (config_dir / "config").write_text("\n".join(lines) + "\n")
    return config_dir


@dataclass(frozen=True)
class Hub:
    """The pytest process's RNS instance, which every server process connects to."""

    port: int
    config_dir: Path


def start_hub(config_dir: Path) -> Hub:
    """Start RNS in this process (once per process) listening on a free port."""
    port = free_port()
    write_config(config_dir, [listen_interface(port)])
    RNS.Reticulum(str(config_dir), RNS.LOG_WARNING)
    return Hub(port, config_dir)


def await_path(destination_hash: bytes, timeout: float = PATH_TIMEOUT) -> None:
    """Wait until this process knows a path, asking again now and then (a request sent before
    the peer's interface came up is lost)."""
    deadline = time.monotonic() + timeout
    while not RNS.Transport.has_path(destination_hash):
        if time.monotonic() >= deadline:
            raise TimeoutError(f"No path to {destination_hash.hex()} within {timeout} s")
        RNS.Transport.request_path(destination_hash)
        asked = time.monotonic()
        while not RNS.Transport.has_path(destination_hash):
            now = time.monotonic()
            if now >= deadline or now - asked >= PATH_REQUEST_INTERVAL:
                break
            time.sleep(0.02)


def open_link(
    destination_hash: bytes, app_name: str, *aspects: str, timeout: float = LINK_TIMEOUT
) -> RNS.Link:
    """Open a link from this process to a SINGLE destination and wait until it is up."""
    await_path(destination_hash, timeout)
    identity = RNS.Identity.recall(destination_hash)
    if identity is None:
        raise LookupError(f"No identity known for {destination_hash.hex()}")
    destination = RNS.Destination(
        identity, RNS.Destination.OUT, RNS.Destination.SINGLE, app_name, *aspects
    )
    if destination.hash != destination_hash:
        raise ValueError(f"{app_name}.{'.'.join(aspects)} is not {destination_hash.hex()}")
    established = threading.Event()
    link = RNS.Link(destination, lambda _link: established.set())
    if not established.wait(timeout):
        link.teardown()
        raise TimeoutError(f"Link to {destination_hash.hex()} not up within {timeout} s")
    return link


def child_env(workdir: Path) -> dict[str, str]:
    """A child's environment: unbuffered output, its own home (so nothing touches the user's
    ~/.vostel), and no RNS config path from outside."""
    env = dict(os.environ, PYTHONUNBUFFERED="1", HOME=str(workdir))
    env.pop("RNS_CONFIG_PATH", None)
    return env


class ChildProcess:
    """A child process whose stdout and stderr lines are collected as they come."""

    def __init__(self, argv: Sequence[str], workdir: Path, name: str = "child") -> None:
        self.name = name
        self.argv = list(argv)
        self.workdir = workdir
        env = child_env(workdir)
        self._lines: dict[str, list[str]] = {"stdout": [], "stderr": []}
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            self.argv,
            cwd=workdir,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            errors="replace",
        )
        self._pumps = [
            threading.Thread(target=self._pump, args=(stream, pipe), daemon=True)
            for stream, pipe in (("stdout", self.process.stdout), ("stderr", self.process.stderr))
        ]
        for pump in self._pumps:
            pump.start()

    @property
    def pid(self) -> int:
        return self.process.pid

    def lines(self, stream: str = "stdout") -> list[str]:
        with self._changed:
            return list(self._lines[stream])

    def output(self, stream: str = "stdout") -> str:
        return "".join(line + "\n" for line in self.lines(stream))

    def wait_for_line(
        self, prefix: str, stream: str = "stdout", timeout: float = START_TIMEOUT, start: int = 0
    ) -> str:
        """The first line (from index `start` on) that starts with `prefix`, waiting for it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines[stream][start:]:
                    if line.startswith(prefix):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.poll() is not None and self._pumps_done():
                    raise TimeoutError(
                        f"{self.name} (pid {self.pid}, exit {self.process.poll()}) printed no "
                        f"{prefix!r} on {stream} within {timeout} s; stderr:\n"
                        + "".join(line + "\n" for line in self._lines["stderr"][-40:])
                    )
                self._changed.wait(min(remaining, 0.5))

    def stop(self, timeout: float = STOP_TIMEOUT) -> int:
        """End the process by its PID: terminate, then kill after `timeout`; its exit code."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout)
        for pump in self._pumps:
            pump.join(timeout)
        return self.process.returncode

    def __enter__(self) -> ChildProcess:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.stop()

    def _pumps_done(self) -> bool:
        return not any(pump.is_alive() for pump in self._pumps)

    def _pump(self, stream: str, pipe: object) -> None:
        for line in pipe:  # type: ignore[attr-defined]
            with self._changed:
                self._lines[stream].append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()


DESTINATION_LINE = "Destination hash: "


def _await_destination(process: ServerProcess, timeout: float) -> None:
    """Wait for the server's destination line and take its hash; on any failure the process
    is stopped before the error is raised."""
    try:
        line = process.wait_for_line(DESTINATION_LINE, stream="stderr", timeout=timeout)
        process.destination_hash = bytes.fromhex(line[len(DESTINATION_LINE) :].strip())
    except BaseException:
        process.stop()
        raise


class ServerProcess(ChildProcess):
    """A server in a process of its own, joined to the hub and listening for clients."""

    destination_hash: bytes
    client_port: int
    config_dir: Path

    def __enter__(self) -> ServerProcess:
        return self


def app_argv(app: Path, workdir: Path, port: int) -> Callable[[Path], list[str]]:
    """The argv of a test app run as `app CONFIG_DIR IDENTITY_FILE PORT`, for `start_server`."""

    def argv(config_dir: Path) -> list[str]:
        return [sys.executable, str(app), str(config_dir), str(workdir / "identity"), str(port)]

    return argv


def server_argv(workdir: Path, port: int, *options: str) -> Callable[[Path], list[str]]:
    """The argv of `python -m vostel.server` for `start_server`, identity file in workdir."""

    def argv(config_dir: Path) -> list[str]:
        return [
            sys.executable,
            "-m",
            "vostel.server",
            "--config",
            str(config_dir),
            "--identity",
            str(workdir / "identity"),
            *options,
            str(port),
        ]

    return argv


def start_server(
    hub: Hub,
    workdir: Path,
    argv: Callable[[Path], list[str]],
    timeout: float = START_TIMEOUT,
    name: str = "server",
    more_interfaces: Sequence[dict[str, str]] = (),
) -> ServerProcess:
    """Start a server process and wait until its destination is reachable from this process.

    Waits for the "Destination hash: <hex>" line on its stderr, then for a path to it. On any
    failure the process is stopped before the error is raised. The server has `more_interfaces`
    besides the two it always has (to the hub, and listening for clients).
    """
    client_port = free_port()
    interfaces = [connect_interface(hub.port), listen_interface(client_port), *more_interfaces]
    process = launch_server(workdir, argv, interfaces, timeout, name)
    process.client_port = client_port
    try:
        await_path(process.destination_hash, timeout)
    except BaseException:
        process.stop()
        raise
    return process


def launch_server(
    workdir: Path,
    argv: Callable[[Path], list[str]],
    interfaces: Sequence[dict[str, str]],
    timeout: float = START_TIMEOUT,
    name: str = "server",
) -> ServerProcess:
    """Start a server process on exactly these interfaces and wait for its destination line.

    Waits for no path: the server need not be reachable from this process. On any failure the
    process is stopped before the error is raised.
    """
    config_dir = write_config(workdir / "rns", interfaces)
    process = ServerProcess(argv(config_dir), workdir, name)
    process.config_dir = config_dir
    _await_destination(process, timeout)
    return process


TRANSPORT_NODE_LINE = "Transport node up"
TRANSPORT_NODE_APP = Path(__file__).parent / "apps" / "transport_node.py"


def start_transport_node(
    workdir: Path, port: int, timeout: float = START_TIMEOUT, name: str = "transport node"
) -> ChildProcess:
    """Start an RNS transport node listening on `port`, in a process of its own.

    Started again with the same `workdir` and `port` it is the same node restarted: same config
    and storage, and the peers' TCP interfaces find it again on their own.
    """
    # Gateway mode: a path request for a destination the node does not know (it knows none
    # just after a restart) is passed on to its other peers instead of dropped.
    interface = {**listen_interface(port), "mode": "gateway"}
    config_dir = write_config(workdir / "rns", [interface], transport=True)
    argv = [sys.executable, str(TRANSPORT_NODE_APP), str(config_dir)]
    process = ChildProcess(argv, workdir, name)
    try:
        process.wait_for_line(TRANSPORT_NODE_LINE, stream="stderr", timeout=timeout)
    except BaseException:
        process.stop()
        raise
    return process


@dataclass(frozen=True)
class ClientResult:
    returncode: int
    stdout: str
    stderr: str


def client_config(server: ServerProcess, workdir: Path) -> Path:
    """An RNS config directory for a process that reaches `server` directly."""
    return write_config(workdir / "rns-client", [connect_interface(server.client_port)])


def run_to_end(argv: Sequence[str], workdir: Path, timeout: float = 60.0) -> ClientResult:
    """Run a program in `workdir` (HOME there too) to its end; what it printed, decoded.

    A run that outlasts `timeout` is killed and raises TimeoutError with what it printed.
    """
    process = subprocess.Popen(
        argv,
        cwd=workdir,
        env=child_env(workdir),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate(timeout=STOP_TIMEOUT)
        raise TimeoutError(
            f"{argv} ran over {timeout} s; stdout:\n{stdout}\nstderr:\n{stderr}"
        ) from None
    return ClientResult(process.returncode, stdout, stderr)


def run_client(
    server: ServerProcess,
    workdir: Path,
    args: Sequence[str],
    timeout: float = 60.0,
    program: Sequence[str] = ("-m", "vostel.client"),
) -> ClientResult:
    """Run `python -m vostel.client --config <dir joined to server> *args` to its end.

    Its identity file lives in `workdir` (HOME points there too). A run that outlasts `timeout`
    is killed and raises TimeoutError with what it printed.
    """
    config_dir = client_config(server, workdir)
    return run_to_end(
        [sys.executable, *program, "--config", str(config_dir), *args], workdir, timeout
    )


def payload(size: int, seed: int = 0) -> bytes:
    """Deterministic incompressible test bytes, the same in every process."""
    return random.Random(f"{seed}:{size}").randbytes(size)


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class GeneratedBody:
    """`size` pseudo-random bytes made as they are read, a body of any size never held whole;
    `sent` counts and `digest` hashes what has been read so far."""

    def __init__(self, size: int, seed: int = 0) -> None:
        self._left = size
        self._random = random.Random(f"{seed}:{size}")
        self.sent = 0
        self.digest = hashlib.sha256()

    def read(self, size: int = -1, /) -> bytes:
        count = self._left if size < 0 else min(size, self._left)
        data = self._random.randbytes(count)
        self._left -= count
        self.sent += count
        self.digest.update(data)
        return data


async def upload_checked(
    client: HttpClient, path: str, body: GeneratedBody, size: int
) -> str | None:
    """POST `body`, `size` bytes, to `path`, whose handler answers "<length> <sha256>" of what
    it read: None when that is what was sent, else what went wrong."""
    response = await client.post(path, body)
    answer = response.read().decode()
    expected = f"{size} {body.digest.hexdigest()}"
    return None if answer == expected else f"handler read {answer!r}, sent {expected!r}"


def read_all(body: Reader[bytes], size: int = 65536, pause: float = 0.0) -> bytes:
    """Everything `body` gives, read `size` bytes at a time with `pause` seconds after each."""
    data = bytearray()
    while piece := body.read(size):
        data += piece
        time.sleep(pause)
    return bytes(data)


# One shared RNS instance, as most users run: `rnsd` (or the first program started with the
# default config) owns the interfaces, and every later program started with the same config
# folder attaches to it over a local socket instead of bringing up interfaces of its own.
#
#     with start_shared_instance(tmp_path / "rnsd") as rnsd:
#         server = start_attached_server(rnsd, workdir, server_argv(workdir, 8080))
#         result = run_attached_client(rnsd, tmp_path, [server.destination_hash.hex(), ...])
#
# On Linux RNS 1.5 finds the instance by its `instance_name`: the local socket is
# "\0rns/<name>" in the abstract namespace and its RPC socket "\0rns/<name>/rpc"
# (`shared_instance_type` unix, the default there). A name of its own per instance keeps
# parallel test runs apart and takes no TCP port.

SHARED_INSTANCE_LINE = "Started rnsd version"


class SharedInstance(ChildProcess):
    """An `rnsd` in a process of its own; programs given `config_dir` attach to it."""

    config_dir: Path

    def __enter__(self) -> SharedInstance:
        return self


def write_shared_config(
    config_dir: Path,
    instance_name: str,
    interfaces: Sequence[dict[str, str]] = (),
    transport: bool = False,
) -> Path:
    """The config of `write_config`, shared under `instance_name`; the config directory."""
    write_config(config_dir, interfaces, transport)
    config = config_dir / "config"
    shared = f"share_instance = Yes\n  instance_name = {instance_name}"
    config.write_text(config.read_text().replace("share_instance = No", shared))
    return config_dir


def start_shared_instance(
    workdir: Path,
    interfaces: Sequence[dict[str, str]] = (),
    timeout: float = START_TIMEOUT,
    name: str = "rnsd",
    transport: bool = False,
) -> SharedInstance:
    """Start `rnsd` with a config of its own and wait until programs can attach to it.

    `interfaces` are its own (a `listen_interface` lets another instance reach it); with
    `transport` it forwards for the programs attached to it, and answers path requests for
    their destinations from other instances. On any failure the process is stopped before the
    error is raised.
    """
    instance_name = f"vostel-test-{os.getpid()}-{os.urandom(4).hex()}"
    config_dir = write_shared_config(workdir / "rns", instance_name, interfaces, transport)
    # -v: rnsd says it has started at notice level, one above the config's.
    argv = [sys.executable, "-m", "RNS.Utilities.rnsd", "--config", str(config_dir), "-v"]
    process = SharedInstance(argv, workdir, name)
    process.config_dir = config_dir
    deadline = time.monotonic() + timeout
    # Its log lines start with a time stamp: look for the words anywhere in a line.
    while not any(SHARED_INSTANCE_LINE in line for line in process.lines()):
        if time.monotonic() >= deadline or process.process.poll() is not None:
            process.stop()
            raise TimeoutError(
                f"{name} did not start within {timeout} s; output:\n"
                + process.output()
                + process.output("stderr")
            )
        time.sleep(0.05)
    return process


def start_attached_server(
    instance: SharedInstance,
    workdir: Path,
    argv: Callable[[Path], list[str]],
    log_file: Path | None = None,
    timeout: float = START_TIMEOUT,
    name: str = "attached server",
) -> ServerProcess:
    """Start a server process attached to `instance` and wait for its destination line.

    `argv` is as for `start_server`. With `log_file` the server's standard output goes to
    that file, buffered as Python buffers a file (PYTHONUNBUFFERED is dropped); its standard
    error is collected as usual. On any failure the process is stopped before the error is
    raised.
    """
    command = argv(instance.config_dir)
    if log_file is not None:
        redirect = ["env", "-u", "PYTHONUNBUFFERED", "sh", "-c", 'exec "$@" >"$0"', str(log_file)]
        command = [*redirect, *command]
    process = ServerProcess(command, workdir, name)
    process.config_dir = instance.config_dir
    _await_destination(process, timeout)
    return process


def run_attached_client(
    instance: SharedInstance,
    workdir: Path,
    args: Sequence[str],
    timeout: float = 60.0,
) -> ClientResult:
    """Run `python -m vostel.client --config <instance's config> *args` to its end.

    As `run_client`, attached to `instance` instead of joined to a server.
    """
    argv = [sys.executable, "-m", "vostel.client", "--config", str(instance.config_dir), *args]
    return run_to_end(argv, workdir, timeout)


# RNS's log lines start with a time stamp in brackets, then the level in brackets.
_RNS_LOG_LINE = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[")


def without_rns_log(lines: Sequence[str] | str) -> list[str]:
    """The lines (or the lines of a text) that are not RNS's own log lines."""
    if isinstance(lines, str):
        lines = lines.splitlines()
    return [line for line in lines if not _RNS_LOG_LINE.match(line)]
