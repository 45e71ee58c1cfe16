"""A bare RNS peer for the link tests, run as a process of its own.

It accepts links to "linkpeer.stream", reads stream 0 of each with a stock RNS reader and
prints "received <link id> <length> <sha256>" on stdout once the stream has ended. Packets on
the link are commands:

    send stock|glue|http <size> close|open [<more>]
                                        write payload(size) on stream 0 with RNS's own
                                        writer or a ChannelWriter (http: a ChannelWriter,
                                        after a response head whose body runs to the end
                                        of the stream), then close it or not;
                                        then at once a further stream of payload(more, 1);
                                        prints "sent <link id> <size>"
    teardown                            tear the link down

Each link's end prints "closed <link id>".
"""

from __future__ import annotations

import argparse
import hashlib
import sys
import threading
import time

import RNS
from RNS.Channel import Channel
from rnsnet import payload

from vostel._link import LinkGlue

APP_NAME = "linkpeer"
ASPECT = "stream"
RESPONSE_HEAD = b"HTTP/1.1 200 OK\r\n\r\n"


_print_lock = threading.Lock()


def say(line: str) -> None:
    """One whole line on stdout: links end on threads of their own, at the same time."""
    with _print_lock:
        print(line, flush=True)


def await_window(channel: Channel, timeout: float = 30.0) -> None:
    """Wait for window room: RNS's own writer drops its end-of-stream mark when its close finds
    the window still full after a fraction of a second."""
    deadline = time.monotonic() + timeout
    while not channel.is_ready_to_send() and time.monotonic() < deadline:
        time.sleep(0.01)


class Peer:
    def __init__(self, link: RNS.Link) -> None:
        self.link = link
        self.name = link.link_id.hex()
        self.glue = LinkGlue(link, self.on_closed)
        self.lock = threading.Lock()
        self.hash = hashlib.sha256()
        self.size = 0
        self.ended = False
        self.reader = RNS.Buffer.create_reader(0, self.glue.channel, self.on_ready)
        link.set_packet_callback(self.on_packet)

    def on_ready(self, _ready: int) -> None:
        with self.lock:
            while not self.ended:
                data = self.reader.read(65536)
                if data is None:
                    return
                if not data:
                    # The reader stays attached: RNS's reader.close() can deadlock with a
                    # message arriving meanwhile.
                    self.ended = True
                    say(f"received {self.name} {self.size} {self.hash.hexdigest()}")
                    return
                self.hash.update(data)
                self.size += len(data)

    def on_packet(self, data: bytes, _packet: RNS.Packet) -> None:
        words = data.decode().split()
        if words[0] == "teardown":
            self.link.teardown()
        elif words[0] == "send":
            self.send(words[1], int(words[2]), words[3] == "close")
            if len(words) > 4:
                more = self.glue.writer()
                more.write(payload(int(words[4]), seed=1))
                more.close()

    def send(self, kind: str, size: int, close: bool) -> None:
        data = payload(size)
        if kind == "stock":
            writer = RNS.Buffer.create_writer(0, self.glue.channel)
        else:
            writer = self.glue.writer()
        if kind == "http":
            data = RESPONSE_HEAD + data
        try:
            writer.write(data)
            writer.flush()
            if close:
                if kind == "stock":
                    await_window(self.glue.channel)
                writer.close()
        except Exception as error:
            say(f"failed {self.name} {error!r}")
            return
        say(f"sent {self.name} {size}")

    def on_closed(self, _link: RNS.Link) -> None:
        say(f"closed {self.name}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    destination = RNS.Destination(
        RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, APP_NAME, ASPECT
    )
    destination.set_link_established_callback(Peer)
    destination.announce()
    print(f"Destination hash: {destination.hexhash}", file=sys.stderr, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
