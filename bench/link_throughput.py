"""Throughput and CPU cost of stream 0 over a loopback RNS link; prints figures only.

Run from the repository: .venv/bin/python bench/link_throughput.py [MiB]
"""

from __future__ import annotations

import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import RNS  # noqa: E402
from link_peer import await_window  # noqa: E402
from rnsnet import digest, open_link, payload, start_hub, start_server  # noqa: E402

from vostel._link import LinkGlue  # noqa: E402
from vostel._link_receiving import MessageSink  # noqa: E402

PEER_SCRIPT = Path(__file__).resolve().parent.parent / "tests" / "link_peer.py"


class Collect(MessageSink):
    """A message sink that keeps everything; with `hold`, it takes nothing until its gate opens."""

    def __init__(self, hold: bool = False) -> None:
        self.data = bytearray()
        self.done = threading.Event()
        self.gate = threading.Event()
        if not hold:
            self.gate.set()

    def write(self, data: bytes, /) -> int:
        self.gate.wait(120)
        self.data += data
        return len(data)

    def flush(self) -> None:
        pass

    def end_of_stream(self) -> None:
        pass

    def abort(self) -> None:
        pass

    def close(self) -> None:
        self.done.set()

    @property
    def finished(self) -> bool:
        return self.done.is_set()


def report(what: str, size: int, wall: float, cpu: float) -> None:
    mib = size / 1048576
    print(f"{what:34} {size / wall / 1e6:7.2f} MB/s  {cpu / mib:6.3f} CPU-s/MiB (this process)")


def main() -> None:
    size = int(float(sys.argv[1]) * 1048576) if len(sys.argv) > 1 else 4 * 1048576
    workdir = Path(tempfile.mkdtemp(prefix="vostel-bench-"))
    hub = start_hub(workdir / "hub")
    argv = lambda config: [sys.executable, str(PEER_SCRIPT), "--config", str(config)]  # noqa: E731
    with start_server(hub, workdir / "peer", argv, name="link peer") as peer:
        data = payload(size)
        for kind in ("glue", "stock"):
            link = open_link(peer.destination_hash, "linkpeer", "stream")
            glue = LinkGlue(link)
            writer = glue.writer() if kind == "glue" else RNS.Buffer.create_writer(0, glue.channel)
            cpu, wall = time.process_time(), time.monotonic()
            writer.write(data)
            writer.flush()
            await_window(glue.channel)
            writer.close()
            line = peer.wait_for_line(f"received {link.link_id.hex()} ", timeout=120)
            wall, cpu = time.monotonic() - wall, time.process_time() - cpu
            assert line.split()[2:] == [str(size), digest(data)], line
            report(f"send, {kind} writer -> stock reader", size, wall, cpu)
            link.teardown()
        for kind in ("glue", "stock"):
            link = open_link(peer.destination_hash, "linkpeer", "stream")
            sink = Collect()
            LinkGlue(link).feed(sink)
            cpu, wall = time.process_time(), time.monotonic()
            RNS.Packet(link, f"send {kind} {size} close".encode()).send()
            assert sink.done.wait(120)
            wall, cpu = time.monotonic() - wall, time.process_time() - cpu
            assert bytes(sink.data) == data
            report(f"receive, peer {kind} writer -> feeder", size, wall, cpu)
            link.teardown()
        link = open_link(peer.destination_hash, "linkpeer", "stream")
        held = Collect(hold=True)
        LinkGlue(link).feed(held)
        RNS.Packet(link, f"send glue {size} close".encode()).send()
        peer.wait_for_line(f"sent {link.link_id.hex()} ", timeout=120)
        time.sleep(0.5)  # the last messages land
        cpu, wall = time.process_time(), time.monotonic()
        held.gate.set()
        assert held.done.wait(120)
        wall, cpu = time.monotonic() - wall, time.process_time() - cpu
        assert bytes(held.data) == data
        report("drain of a held backlog", size, wall, cpu)
        link.teardown()
        print(f"channel MDU {glue.channel.mdu}, message payload {glue.channel.mdu - 2} bytes")


if __name__ == "__main__":
    main()
