"""A bare TCP connection to an RNS instance's TCPServerInterface: what the instance sends on it,
as the wire carries it.

The instance sees one more interface (its TCP server gives each connection an interface of its
own). Every frame it sends there is read, unframed (HDLC, as RNS's TCP interfaces frame) and
unpacked by RNS's own packet parser; the path responses among them are counted per destination.
`ask_path` sends a path request there, as an RNS instance without transport would.
"""

from __future__ import annotations

import socket
import threading
import time
from collections import Counter

import RNS
from RNS.Interfaces.TCPInterface import HDLC
from rnsnet import LOOPBACK

CONNECT_TIMEOUT = 10.0
# As RNS clients do, a path request without an answer is asked again after this.
ASK_AGAIN = 1.0
READ_SIZE = 65536
STOP_TIMEOUT = 5.0


class InterfacePeer:
    """Connected on creation; `close` (or leaving the `with`) ends the connection."""

    def __init__(self, port: int) -> None:
        self._socket = socket.create_connection((LOOPBACK, port), timeout=CONNECT_TIMEOUT)
        self._socket.settimeout(None)
        self._changed = threading.Condition()
        self._path_responses: Counter[bytes] = Counter()
        self._reader = threading.Thread(target=self._read, name="Interface peer", daemon=True)
        self._reader.start()

    def path_responses(self, destination_hash: bytes) -> int:
        """How many path responses for the destination have come so far."""
        with self._changed:
            return self._path_responses[destination_hash]

    def await_path_responses(self, destination_hash: bytes, count: int, timeout: float) -> bool:
        """Whether `count` path responses for the destination have come within `timeout`."""
        with self._changed:
            return self._changed.wait_for(
                lambda: self._path_responses[destination_hash] >= count, timeout
            )

    def find_path(self, destination_hash: bytes, timeout: float) -> float | None:
        """Seconds until a path response for the destination came, asking for it now and again
        every `ASK_AGAIN` s (a request that comes while another one waits is not answered);
        None when none came within `timeout`."""
        began = time.monotonic()
        already = self.path_responses(destination_hash)
        while (left := began + timeout - time.monotonic()) > 0:
            self.ask_path(destination_hash)
            if self.await_path_responses(destination_hash, already + 1, min(left, ASK_AGAIN)):
                return time.monotonic() - began
        return None

    def ask_path(self, destination_hash: bytes) -> None:
        """Send a path request for the destination, with a tag of its own."""
        request = path_request(destination_hash, RNS.Identity.get_random_hash())
        flag = bytes([HDLC.FLAG])
        self._socket.sendall(flag + HDLC.escape(request) + flag)

    def close(self) -> None:
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # the instance closed it already
        self._socket.close()
        self._reader.join(STOP_TIMEOUT)

    def __enter__(self) -> InterfacePeer:
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()

    def _read(self) -> None:
        pending = b""
        while True:
            try:
                data = self._socket.recv(READ_SIZE)
            except OSError:
                return
            if not data:
                return
            *frames, pending = (pending + data).split(bytes([HDLC.FLAG]))
            for frame in frames:
                if frame:
                    self._take(_unescape(frame))

    def _take(self, frame: bytes) -> None:
        packet = RNS.Packet(None, frame)
        if not packet.unpack():
            return
        if packet.packet_type == RNS.Packet.ANNOUNCE and packet.context == RNS.Packet.PATH_RESPONSE:
            with self._changed:
                self._path_responses[packet.destination_hash] += 1
                self._changed.notify_all()


def path_request(destination_hash: bytes, tag: bytes) -> bytes:
    """A path request for the destination, packed as an RNS instance without transport sends
    it."""
    request_destination = RNS.Destination(
        None, RNS.Destination.OUT, RNS.Destination.PLAIN, "rnstransport", "path", "request"
    )
    request = RNS.Packet(
        request_destination, destination_hash + tag, transport_type=RNS.Transport.BROADCAST
    )
    request.pack()
    return bytes(request.raw)


def _unescape(frame: bytes) -> bytes:
    escaped_flag = bytes([HDLC.ESC, HDLC.FLAG ^ HDLC.ESC_MASK])
    escaped_escape = bytes([HDLC.ESC, HDLC.ESC ^ HDLC.ESC_MASK])
    return frame.replace(escaped_flag, bytes([HDLC.FLAG])).replace(
        escaped_escape, bytes([HDLC.ESC])
    )
