"""Peers that keep sending on their answered links, against one server; figures only.

This process opens --links links (300) to the bench server and sends on each a POST /small
whose head declares a 1 MiB body: no route takes it, so the server answers 404 at once and
reads none of the body. Each peer then sends 10 bytes of it every --every seconds (20) for as
long as its link stays up. Prints the server's threads and resident memory before, once every
link is answered, once every link has closed (waiting up to --request-timeout plus
--close-wait seconds) and --settle seconds (10) after that, and how long after their answers
the links closed.

Run from the repository:  .venv/bin/python bench/trickling_peers.py [--quick]
"""

from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path

import RNS
from _rnsbench import (
    HTTP_PORT,
    BenchServer,
    bench_server,
    machine,
    open_link,
    process_threads,
    rss_mib,
)
from RNS.Buffer import StreamDataMessage
from RNS.Channel import ChannelException, MessageBase

HEAD = b"POST /small HTTP/1.1\r\nhost: bench\r\ncontent-length: 1048576\r\n\r\n"
TRICKLE = b"0123456789"
ANSWER_WAIT = 60.0
POLL = 0.1


class TricklingPeer:
    """One link: its request sent, and when its answer came and when it closed."""

    def __init__(self, server: BenchServer) -> None:
        self.link = open_link(server.http_hash, ("HTTP", str(HTTP_PORT)))
        self.answered_at: float | None = None
        self.closed_at: float | None = None
        self._channel = self.link.get_channel()
        self._channel._register_message_type(StreamDataMessage, is_system_type=True)
        self._channel.add_message_handler(self._receive)
        self.link.set_link_closed_callback(self._closed)
        self.send(HEAD)

    def _receive(self, message: MessageBase) -> bool:
        if isinstance(message, StreamDataMessage) and message.eof and self.answered_at is None:
            self.answered_at = time.monotonic()
        return True

    def _closed(self, _link: RNS.Link) -> None:
        self.closed_at = time.monotonic()

    def send(self, data: bytes) -> None:
        if self.closed_at is None:
            try:
                self._channel.send(StreamDataMessage(0, data, False))
            except ChannelException:
                pass  # no window room, or closed just now: the next round tries again


def figures(pid: int) -> str:
    return f"{process_threads(pid)} threads, {rss_mib(pid):.1f} MiB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--links", type=int, default=300, help="links (300)")
    parser.add_argument("--every", type=float, default=20.0, help="seconds between sends (20)")
    parser.add_argument(
        "--request-timeout", type=float, default=60.0, help="the server's (60: its default)"
    )
    parser.add_argument(
        "--close-wait", type=float, default=30.0, help="seconds past it to wait (30)"
    )
    parser.add_argument(
        "--settle",
        type=float,
        default=10.0,
        help="seconds after the last close for the last figures (10: RNS ends a closed link's "
        "thread only when its sleep, up to 5 s, is over)",
    )
    parser.add_argument("--quick", action="store_true", help="10 links, short times: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.links, args.every, args.request_timeout = 10, 0.5, 2.0
        args.close_wait, args.settle = 10.0, 1.0
    print(f"machine: {machine()}")
    print(
        f"command: bench/{Path(__file__).name} --links {args.links} --every {args.every:g} "
        f"--request-timeout {args.request_timeout:g}"
    )
    options = ["--request-timeout", str(args.request_timeout)]
    with bench_server(preload=[], options=options) as server:
        pid = server.process.pid
        time.sleep(0.5)  # the server at rest after its start
        print(f"\nserver before: {figures(pid)}")
        peers = [TricklingPeer(server) for _ in range(args.links)]
        deadline = time.monotonic() + ANSWER_WAIT
        while any(peer.answered_at is None for peer in peers) and time.monotonic() < deadline:
            time.sleep(POLL)
        answered = [peer for peer in peers if peer.answered_at is not None]
        print(f"{len(answered)} of {args.links} answered: {figures(pid)}")
        deadline = time.monotonic() + args.request_timeout + args.close_wait
        next_send = time.monotonic() + args.every
        while any(peer.closed_at is None for peer in peers) and time.monotonic() < deadline:
            if time.monotonic() >= next_send:
                for peer in peers:
                    peer.send(TRICKLE)
                next_send += args.every
            time.sleep(POLL)
        lives = [
            peer.closed_at - peer.answered_at
            for peer in answered
            if peer.closed_at is not None and peer.answered_at is not None
        ]
        print(f"{len(lives)} of {len(answered)} answered links closed: {figures(pid)}")
        if lives:
            print(
                f"  closed after their answers: median {statistics.median(lives):.1f} s, "
                f"{min(lives):.1f}-{max(lives):.1f} s"
            )
        time.sleep(args.settle)
        print(f"{args.settle:g} s later: {figures(pid)}")
        for peer in peers:
            peer.link.teardown()


if __name__ == "__main__":
    main()
