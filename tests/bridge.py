"""Bridges between TCP on 127.0.0.1 and stream 0 of RNS links, for tests against real HTTP
software. Made of stock RNS parts only (`RNS.Link`, `RNS.Destination`, the link's channel and
RNS's own `StreamDataMessage`), never of the package's code, so a fault of the package cannot
hide behind a fault of the same code in the bridge.

Both bridges copy bytes unchanged; one TCP connection is one fresh link.

- `FrontBridge` (TCP -> RNS): listens on 127.0.0.1; for each accepted connection it opens a link
  to a destination `HTTP.<port>` and copies bytes both ways. The peer's end-of-stream mark shuts
  the TCP write side (so an answer that ends with its stream reaches the TCP client as the
  server's close); the TCP client's close tears the link down.
- `BackBridge` (RNS -> TCP): an inbound destination `HTTP.<port>` that accepts links; for each
  link it connects to a TCP server and copies bytes both ways. The TCP server's close ends the
  RNS stream (the end-of-stream mark); the link's close closes the TCP connection. The RNS
  client's own end-of-stream mark, which follows its request, is NOT passed on as a TCP
  half-close: a real HTTP client keeps its write side open until it has the response, some
  servers take a half-closed connection for an abandoned one, and an HTTP request is framed by
  its own head and length, never by the end of the stream, so nothing is lost by holding it.
  The TCP connection ends when the link closes (the client has its response) or the server
  closes it.

Stream 0 is read with a channel message handler of our own rather than RNS's buffered reader:
the channel calls it on its receive thread, in order and one message at a time, so the bytes
queue in order without the reader's thread per message, and the end-of-stream mark is seen
exactly where it stands. Bytes go out as `StreamDataMessage`s no larger than the channel
carries; while the channel's window is full the sender polls for room, a bounded wait.

Every wait is bounded: a connection on which nothing moves for `IDLE_TIMEOUT` seconds, or whose
sender finds no window room for as long, is torn down.
"""

from __future__ import annotations

import collections
import socket
import sys
import threading
import time
from collections.abc import Callable

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import CEType, ChannelException, MessageBase
from rnsnet import LOOPBACK, open_link

APP_NAME = "HTTP"
STREAM_ID = 0
IDLE_TIMEOUT = 120.0
CONNECT_TIMEOUT = 15.0
# How often a sender looks for window room, and how often the accept loop looks for a stop.
WINDOW_POLL = 0.002
ACCEPT_POLL = 0.2
# How long `close` waits for each connection's threads.
JOIN_TIMEOUT = 10.0


class LinkClosed(ConnectionError):
    """The link under a stream has closed."""


class LinkStream:
    """Stream 0 of one link, both ways, from stock RNS parts."""

    def __init__(self, link: RNS.Link) -> None:
        self.link = link
        self._channel = link.get_channel()
        self.payload_size = self._channel.mdu - StreamDataMessage.HEADER_LEN
        self._changed = threading.Condition()
        self._received: collections.deque[bytes] = collections.deque()
        self._end_of_stream = False
        self._closed = False
        self._on_closed: list[Callable[[], None]] = []
        # As RNS's own reader does: stream messages are a system type of the channel.
        self._channel._register_message_type(StreamDataMessage, is_system_type=True)
        self._channel.add_message_handler(self._receive)
        link.set_link_closed_callback(self._link_closed)
        if link.status == RNS.Link.CLOSED:
            self._link_closed(link)

    def when_closed(self, callback: Callable[[], None]) -> None:
        """Call `callback` once the link has closed (at once if it has)."""
        with self._changed:
            closed = self._closed
            if not closed:
                self._on_closed.append(callback)
        if closed:
            callback()

    def _receive(self, message: MessageBase) -> bool:
        # On RNS's receive thread, under the channel's lock: queue and return, never wait.
        if not isinstance(message, StreamDataMessage) or message.stream_id != STREAM_ID:
            return False
        with self._changed:
            if message.data:
                self._received.append(bytes(message.data))
            if message.eof:
                self._end_of_stream = True
            self._changed.notify_all()
        return True

    def _link_closed(self, _link: RNS.Link) -> None:
        with self._changed:
            self._closed = True
            callbacks, self._on_closed = self._on_closed, []
            self._changed.notify_all()
        for callback in callbacks:
            callback()

    def read(self, timeout: float = IDLE_TIMEOUT) -> bytes:
        """The next received bytes, in order; b"" at the peer's end-of-stream mark.

        Raises `LinkClosed` once the link has closed and everything before the close was
        read, and `TimeoutError` when nothing comes within `timeout` seconds.
        """
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                if self._received:
                    return self._received.popleft()
                if self._end_of_stream:
                    return b""
                if self._closed:
                    raise LinkClosed(f"{self.link} closed")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"Nothing received on {self.link} for {timeout} s")
                self._changed.wait(remaining)

    def send(self, data: bytes) -> None:
        """Send `data` as stream messages no larger than the channel carries."""
        for start in range(0, len(data), self.payload_size):
            self._send_message(data[start : start + self.payload_size], eof=False)

    def end(self) -> None:
        """Send the end-of-stream mark."""
        self._send_message(b"", eof=True)

    def _send_message(self, data: bytes, *, eof: bool) -> None:
        message = StreamDataMessage(STREAM_ID, data, eof)
        deadline = time.monotonic() + IDLE_TIMEOUT
        while True:
            if self.link.status == RNS.Link.CLOSED:
                raise LinkClosed(f"{self.link} closed")
            try:
                self._channel.send(message)
                return
            except ChannelException as error:
                if error.type != CEType.ME_LINK_NOT_READY:
                    raise
            if time.monotonic() >= deadline:
                raise TimeoutError(f"No window room on {self.link} for {IDLE_TIMEOUT} s")
            time.sleep(WINDOW_POLL)


class Splice:
    """One TCP connection joined to one link's stream 0, a thread each way.

    `pass_stream_end`: the peer's end-of-stream mark shuts the TCP write side (front bridge);
    otherwise it is held (back bridge). `tcp_end_ends_stream`: the TCP peer's close sends the
    end-of-stream mark and leaves the link to the RNS peer (back bridge); otherwise it tears the
    link down (front bridge). Anything else that ends one direction (an error, a closed link, a
    direction idle for IDLE_TIMEOUT) ends both: the link is torn down, the socket shut. The
    socket is closed once both directions have ended.
    """

    def __init__(
        self,
        sock: socket.socket,
        stream: LinkStream,
        *,
        pass_stream_end: bool,
        tcp_end_ends_stream: bool,
    ) -> None:
        self._sock = sock
        self._stream = stream
        self._pass_stream_end = pass_stream_end
        self._tcp_end_ends_stream = tcp_end_ends_stream
        self._lock = threading.Lock()
        self._running = 2
        sock.settimeout(IDLE_TIMEOUT)
        self._threads = [
            threading.Thread(target=self._rns_to_tcp, name="RNS to TCP", daemon=True),
            threading.Thread(target=self._tcp_to_rns, name="TCP to RNS", daemon=True),
        ]
        stream.when_closed(self._shut_socket)
        for thread in self._threads:
            thread.start()

    @property
    def done(self) -> bool:
        return not any(thread.is_alive() for thread in self._threads)

    def join(self, timeout: float = JOIN_TIMEOUT) -> bool:
        """Wait for both directions to end; True if they did."""
        deadline = time.monotonic() + timeout
        for thread in self._threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        return self.done

    def stop(self) -> None:
        """End both directions now: tear the link down and shut the socket."""
        self._stream.link.teardown()
        self._shut_socket()

    def _shut_socket(self) -> None:
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # not connected any more, or closed: nothing to shut

    def _direction_ended(self) -> None:
        with self._lock:
            self._running -= 1
            last = self._running == 0
        if last:
            self._sock.close()

    def _rns_to_tcp(self) -> None:
        try:
            while data := self._stream.read():
                self._sock.sendall(data)
            if self._pass_stream_end:
                self._sock.shutdown(socket.SHUT_WR)
        except (OSError, ChannelException):  # TimeoutError and LinkClosed are OSErrors
            self.stop()
        finally:
            self._direction_ended()

    def _tcp_to_rns(self) -> None:
        try:
            while data := self._sock.recv(self._stream.payload_size):
                self._stream.send(data)
            if self._tcp_end_ends_stream:
                self._stream.end()
            else:
                self.stop()
        except (OSError, ChannelException):
            self.stop()
        finally:
            self._direction_ended()


class FrontBridge:
    """TCP clients on 127.0.0.1 to the destination `HTTP.<port>`, one new link per connection.

    Runs in a process whose RNS instance reaches the destination. `address` is where to send
    the TCP clients. Use as a context manager; leaving it ends every connection.
    """

    def __init__(self, destination_hash: bytes, port: int) -> None:
        self._destination_hash = destination_hash
        self._aspect = str(port)
        self._lock = threading.Lock()
        self._splices: list[Splice] = []
        self._stopping = threading.Event()
        self._listener = socket.create_server((LOOPBACK, 0))
        self._listener.settimeout(ACCEPT_POLL)
        self.address: tuple[str, int] = self._listener.getsockname()[:2]
        self._accepter = threading.Thread(target=self._accept, name="Front bridge", daemon=True)
        self._accepter.start()

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except TimeoutError:
                continue
            threading.Thread(target=self._bridge, args=(sock,), daemon=True).start()

    def _bridge(self, sock: socket.socket) -> None:
        try:
            link = open_link(self._destination_hash, APP_NAME, self._aspect)
        except (OSError, LookupError, TimeoutError) as error:
            print(f"Front bridge: no link: {error!r}", file=sys.stderr)
            sock.close()
            return
        splice = Splice(sock, LinkStream(link), pass_stream_end=True, tcp_end_ends_stream=False)
        with self._lock:
            self._splices = [kept for kept in self._splices if not kept.done] + [splice]
        if self._stopping.is_set():
            splice.stop()

    def close(self) -> None:
        """Stop accepting, end every connection and wait for each (JOIN_TIMEOUT at most)."""
        self._stopping.set()
        self._accepter.join(JOIN_TIMEOUT)
        self._listener.close()
        with self._lock:
            splices, self._splices = self._splices, []
        for splice in splices:
            splice.stop()
        stuck = [splice for splice in splices if not splice.join()]
        if stuck:
            raise TimeoutError(f"{len(stuck)} bridged connections did not end")

    def __enter__(self) -> FrontBridge:
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()


class BackBridge:
    """The destination `HTTP.<port>` of `identity`, each of its links joined to a new TCP
    connection to `target`. Announce it with `announce`; it bridges for as long as its
    process lives."""

    def __init__(self, identity: RNS.Identity, port: int, target: tuple[str, int]) -> None:
        self._target = target
        self.destination = RNS.Destination(
            identity, RNS.Destination.IN, RNS.Destination.SINGLE, APP_NAME, str(port)
        )
        self.destination.set_link_established_callback(self._link_established)
        self.destination.accepts_links(True)

    def announce(self) -> None:
        self.destination.announce()

    def _link_established(self, link: RNS.Link) -> None:
        # On an RNS thread: the stream queues what arrives from now on; connecting may take a
        # while, so it happens on a thread of its own.
        stream = LinkStream(link)
        threading.Thread(target=self._bridge, args=(stream,), daemon=True).start()

    def _bridge(self, stream: LinkStream) -> None:
        try:
            sock = socket.create_connection(self._target, timeout=CONNECT_TIMEOUT)
        except OSError as error:
            print(f"Back bridge: no connection to {self._target}: {error!r}", file=sys.stderr)
            stream.link.teardown()
            return
        Splice(sock, stream, pass_stream_end=False, tcp_end_ends_stream=True)
