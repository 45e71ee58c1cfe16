"""A peer that takes a server's messages and never proves them, run as a process of its own.

Usage: python hostile_peer.py --config DIR DESTINATION PORT LINKS

Stock RNS, patched in this process only: at each link's set-up it reports a round-trip time of
CLAIMED_RTT seconds (RNS's channel times its resends by what the initiator reports), and it
proves no channel packet it receives, so nothing the server sends on a link is ever delivered.
It opens LINKS links to the server's "HTTP.<PORT>" destination at once, keeps them up as long as
the server's side does, prints "up <n>" once they are established, sends one GET on stream 0 of
each and prints "sent <n>"; then it prints "closed <n>" each time another of its links has
closed, and waits for ever.
"""

from __future__ import annotations

import argparse
import threading
import time

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.vendor import umsgpack

CLAIMED_RTT = 100.0
SET_UP_WAIT = 120.0
PATH_WAIT = 30.0

_packet_init = RNS.Packet.__init__
_packet_prove = RNS.Packet.prove


def _claiming_init(self: RNS.Packet, destination: object, data: bytes, *args, **kwargs) -> None:  # type: ignore[no-untyped-def]
    if kwargs.get("context") == RNS.Packet.LRRTT:
        data = umsgpack.packb(CLAIMED_RTT)
    _packet_init(self, destination, data, *args, **kwargs)


def _proving(self: RNS.Packet, destination: object = None) -> None:
    if self.context == RNS.Packet.CHANNEL:
        return  # taken, never acknowledged
    _packet_prove(self, destination)


RNS.Packet.__init__ = _claiming_init  # type: ignore[method-assign]
RNS.Packet.prove = _proving  # type: ignore[method-assign]


class Links:
    """Counts of this peer's links as they come up and close."""

    def __init__(self) -> None:
        self.lock = threading.Condition()
        self.up = 0
        self.closed = 0

    def established(self, link: RNS.Link) -> None:
        # As the server's side of the link has them for the claimed round-trip time: it
        # answers no keep-alive sooner, and this side must not give the link up before it.
        link.keepalive = RNS.Link.KEEPALIVE_MAX
        link.stale_time = RNS.Link.KEEPALIVE_MAX * RNS.Link.STALE_FACTOR
        with self.lock:
            self.up += 1
            self.lock.notify_all()

    def gone(self, _link: RNS.Link) -> None:
        # Links close on threads of their own: one whole line at a time.
        with self.lock:
            self.closed += 1
            print(f"closed {self.closed}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("destination")
    parser.add_argument("port")
    parser.add_argument("links", type=int)
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    destination_hash = bytes.fromhex(args.destination)
    deadline = time.monotonic() + PATH_WAIT
    while not RNS.Transport.has_path(destination_hash) and time.monotonic() < deadline:
        RNS.Transport.request_path(destination_hash)
        time.sleep(0.5)
    identity = RNS.Identity.recall(destination_hash)
    destination = RNS.Destination(
        identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "HTTP", args.port
    )
    counts = Links()
    links = []
    for _ in range(args.links):
        link = RNS.Link(destination, counts.established)
        link.set_link_closed_callback(counts.gone)
        links.append(link)
    with counts.lock:
        counts.lock.wait_for(lambda: counts.up == args.links, SET_UP_WAIT)
        print(f"up {counts.up}", flush=True)
    request = f"GET /data/hostile HTTP/1.1\r\nhost: {args.destination}\r\n\r\n".encode()
    sent = 0
    for link in links:
        if link.status != RNS.Link.ACTIVE:
            continue
        channel = link.get_channel()
        # As RNS's own stream reader does: the server's answer is taken, and never proved.
        channel._register_message_type(StreamDataMessage, is_system_type=True)
        channel.send(StreamDataMessage(0, request, True))
        sent += 1
    print(f"sent {sent}", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
