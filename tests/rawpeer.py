"""A peer in the pytest process that speaks raw HTTP over an RNS link, through RNS's own
buffered reader and writer on stream 0 (not the package's link glue)."""

import threading

import httptools
import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import ChannelException
from rnsnet import open_link

WAIT = 30.0


class ParsedResponse:
    """One HTTP response parsed from the bytes the peer received."""

    def __init__(self) -> None:
        self.headers: dict[str, str] = {}
        self.body = bytearray()
        self.complete = threading.Event()
        self.parser = httptools.HttpResponseParser(self)

    def on_header(self, name: bytes, value: bytes) -> None:
        self.headers[name.decode().lower()] = value.decode()

    def on_body(self, body: bytes) -> None:
        self.body += body

    def on_message_complete(self) -> None:
        self.complete.set()

    @property
    def status(self) -> int:
        return self.parser.get_status_code()


class RawPeer:
    """A link to the server with RNS's own reader and writer on stream 0."""

    def __init__(self, destination_hash: bytes, port: int) -> None:
        self.link = open_link(destination_hash, "HTTP", str(port))
        channel = self.link.get_channel()
        self.response = ParsedResponse()
        self.raw = bytearray()
        self._lock = threading.Lock()
        self.reader = RNS.Buffer.create_reader(0, channel, self._on_ready)
        self.writer = RNS.Buffer.create_writer(0, channel)

    def _on_ready(self, ready: int) -> None:
        # RNS calls this on a new thread per message: read and parse one at a time, in order.
        with self._lock:
            data = self.reader.read(ready)
            if data:
                self.raw += data
                self.response.parser.feed_data(data)

    def send(self, data: bytes) -> None:
        self.writer.write(data)
        self.writer.flush()

    def send_message(self, data: bytes, *, stream_id: int = 0, eof: bool = False) -> bool:
        """Send `data` as one stream message on any stream, the end-of-stream mark set with
        `eof`, as RNS's writer would; False when the link cannot take it (no window room, or
        closed). Never waits, where RNS's buffered writer spins once its link has gone."""
        try:
            self.link.get_channel().send(StreamDataMessage(stream_id, data, eof))
        except ChannelException:
            return False
        return True

    def wait_response(self, timeout: float = WAIT) -> ParsedResponse:
        assert self.response.complete.wait(timeout), "no whole response"
        return self.response

    def close(self) -> None:
        self.link.teardown()


def request(method: str, target: str, body: bytes = b"") -> bytes:
    head = f"{method} {target} HTTP/1.1\r\nhost: test\r\ncontent-length: {len(body)}\r\n\r\n"
    return head.encode() + body


def exchange(destination_hash: bytes, port: int, data: bytes) -> ParsedResponse:
    peer = RawPeer(destination_hash, port)
    try:
        peer.send(data)
        return peer.wait_response()
    finally:
        peer.close()
