"""A peer that takes a server's messages and proves them late or never, run as a process of its
own.

Usage: python hostile_peer.py --config DIR [--prove-after SECONDS] [--claimed-rtt SECONDS]
       [--path PATH] [--per-second RATE] DESTINATION PORT LINKS

Stock RNS, patched in this process only: at each link's set-up it reports a round-trip time of
--claimed-rtt seconds (100; RNS's channel times its resends by what the initiator reports), and
it proves no channel packet it receives, so nothing the server sends on a link is ever
delivered; with --prove-after it proves each one that many seconds after it came instead, and
prints "proved <n>" each time the first proof has gone out on another of its links.
It opens LINKS links to the server's "HTTP.<PORT>" destination at once, keeps them up as long as
the server's side does, prints "up <n>" once they are established, sends one GET of --path
(/data/hostile) on stream 0 of each and prints "sent <n>"; then it prints "receiving <n>" each
time the answer's first message has come on another of its links, "closed <n>" each time
another of its links has closed, and waits for ever.

With --per-second it opens its LINKS links one after another instead, RATE a second, each
sending its GET as soon as it is up; it prints "opened <n>" at the end of each second and
"sent <n>" once the last has sent (or failed to come up within SET_UP_WAIT).
"""

from __future__ import annotations

import argparse
import collections
import queue
import threading
import time

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import Channel, MessageBase
from RNS.vendor import umsgpack

SET_UP_WAIT = 120.0
PATH_WAIT = 30.0

_packet_init = RNS.Packet.__init__
_packet_prove = RNS.Packet.prove


class LateProofs:
    """Proofs of channel packets, each sent `delay` seconds after its packet came, in order, on
    a thread of their own."""

    def __init__(self, delay: float) -> None:
        self._delay = delay
        self._due: collections.deque[tuple[float, RNS.Packet, object]] = collections.deque()
        self._changed = threading.Condition()
        self._proved_on: set[bytes] = set()  # the links a proof has gone out on
        threading.Thread(target=self._run, name="late proofs", daemon=True).start()

    def prove(self, packet: RNS.Packet, destination: object) -> None:
        # One delay for all: the queue stays in order of due time.
        with self._changed:
            self._due.append((time.monotonic() + self._delay, packet, destination))
            self._changed.notify()

    def _run(self) -> None:
        while True:
            with self._changed:
                while not self._due or self._due[0][0] > time.monotonic():
                    self._changed.wait(self._due[0][0] - time.monotonic() if self._due else None)
                _due, packet, destination = self._due.popleft()
            _packet_prove(packet, destination)
            if packet.destination_hash not in self._proved_on:
                self._proved_on.add(packet.destination_hash)
                print(f"proved {len(self._proved_on)}", flush=True)


# Set from the command line before any link exists.
claimed_rtt = 100.0
late_proofs: LateProofs | None = None  # None: channel packets are never proved


def _claiming_init(self: RNS.Packet, destination: object, data: bytes, *args, **kwargs) -> None:  # type: ignore[no-untyped-def]
    if kwargs.get("context") == RNS.Packet.LRRTT:
        data = umsgpack.packb(claimed_rtt)
    _packet_init(self, destination, data, *args, **kwargs)


def _proving(self: RNS.Packet, destination: object = None) -> None:
    if self.context != RNS.Packet.CHANNEL:
        _packet_prove(self, destination)
    elif late_proofs is not None:
        late_proofs.prove(self, destination)
    # else: taken, never acknowledged


RNS.Packet.__init__ = _claiming_init  # type: ignore[method-assign]
RNS.Packet.prove = _proving  # type: ignore[method-assign]


class Links:
    """Counts of this peer's links as they come up and close."""

    def __init__(self) -> None:
        self.lock = threading.Condition()
        self.up = 0
        self.closed = 0
        self.receiving = 0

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

    def answered(self, channel: Channel) -> None:
        """Counts the channel's link once its first message of the answer has come."""
        first = True

        def take(_message: MessageBase) -> bool:
            nonlocal first
            if first:
                first = False
                with self.lock:
                    self.receiving += 1
                    print(f"receiving {self.receiving}", flush=True)
            return True

        channel.add_message_handler(take)


def main() -> None:
    global claimed_rtt, late_proofs
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--prove-after", type=float)
    parser.add_argument("--claimed-rtt", type=float, default=claimed_rtt)
    parser.add_argument("--path", default="/data/hostile")
    parser.add_argument("--per-second", type=float)
    parser.add_argument("destination")
    parser.add_argument("port")
    parser.add_argument("links", type=int)
    args = parser.parse_args()
    claimed_rtt = args.claimed_rtt
    if args.prove_after is not None:
        late_proofs = LateProofs(args.prove_after)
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
    request = f"GET {args.path} HTTP/1.1\r\nhost: {args.destination}\r\n\r\n".encode()
    if args.per_second:
        churn(destination, counts, request, args.links, args.per_second)
    else:
        at_once(destination, counts, request, args.links)
    threading.Event().wait()


def send_request(link: RNS.Link, counts: Links, request: bytes) -> bool:
    """One GET on stream 0 of an established link; False when the link is not up."""
    if link.status != RNS.Link.ACTIVE:
        return False
    channel = link.get_channel()
    # As RNS's own stream reader does: the server's answer is taken, and proved late or never.
    channel._register_message_type(StreamDataMessage, is_system_type=True)
    counts.answered(channel)
    channel.send(StreamDataMessage(0, request, True))
    return True


def at_once(destination: RNS.Destination, counts: Links, request: bytes, total: int) -> None:
    links = []
    for _ in range(total):
        link = RNS.Link(destination, counts.established)
        link.set_link_closed_callback(counts.gone)
        links.append(link)
    with counts.lock:
        counts.lock.wait_for(lambda: counts.up == total, SET_UP_WAIT)
        print(f"up {counts.up}", flush=True)
    sent = sum(send_request(link, counts, request) for link in links)
    print(f"sent {sent}", flush=True)


def churn(
    destination: RNS.Destination, counts: Links, request: bytes, total: int, rate: float
) -> None:
    """Open `total` links, `rate` a second; each sends its GET once up, from a thread of its
    own rather than RNS's."""
    ready: queue.Queue[RNS.Link] = queue.Queue()

    def established(link: RNS.Link) -> None:
        counts.established(link)
        ready.put(link)

    def send_all() -> None:
        sent = 0
        for _ in range(total):
            try:
                link = ready.get(timeout=SET_UP_WAIT)
            except queue.Empty:
                break
            sent += send_request(link, counts, request)
        print(f"sent {sent}", flush=True)

    sender = threading.Thread(target=send_all, name="requests", daemon=True)
    sender.start()
    began = time.monotonic()
    for number in range(total):
        time.sleep(max(0.0, began + number / rate - time.monotonic()))
        link = RNS.Link(destination, established)
        link.set_link_closed_callback(counts.gone)
        if (number + 1) % max(1, round(rate)) == 0 or number + 1 == total:
            print(f"opened {number + 1}", flush=True)
    sender.join()


if __name__ == "__main__":
    main()
