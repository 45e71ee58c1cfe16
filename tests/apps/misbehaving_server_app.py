"""A server that misbehaves on purpose, for the client's failure tests: a raw RNS destination
HTTP.PORT that answers stream 0 of each link with canned bytes, chosen by the request's path.

Usage: python misbehaving_server_app.py CONFIG_DIR IDENTITY_FILE PORT

    /silent         nothing at all
    /half-status    half a status line, then nothing
    /stall          a head announcing STALL_LENGTH body bytes, the first PART of them, then nothing
    /cut            the same, then the end of the stream
    /until-end      a head without framing, UNTIL_END_BODY, then the end of the stream
    /continue       "100 Continue", then the final answer CONTINUE_BODY
    /head           a head announcing HEAD_LENGTH body bytes, and no body (an answer to HEAD)
    /long-line      a header line that never ends, sent as fast as the link takes it
    /many-headers   MANY_HEADERS header lines
    /not-http       bytes that are no status line
    /trailers       a chunked body, TRAILERS_BODY, with trailers that would forge header fields
    /status-099     a status line with the code 099
    /switching      101 Switching Protocols, when no upgrade was asked for, then other bytes
    /gzip           a body under the transfer coding gzip, then the end of the stream
    /drop           no answer: the link torn down
    /keeps-sending  a whole answer, KEEPS_SENDING_BODY, then a KiB every 10 ms until the link
                    closes (a minute at most)

Prints on stdout "request <link id> <method> <path>" once a link's request head is in, and
"closed <link id>" when a link has closed; "Destination hash: <hex>" on stderr once announced.
"""

import gzip
import sys
import threading
import time
from collections.abc import Callable

import RNS
from app_main import start_rns

from vostel._identity import load_or_create_identity
from vostel._link import LinkGlue
from vostel._link_receiving import MessageSink
from vostel._link_sending import LinkClosedError

STALL_LENGTH = 100
PART = b"0123456789"
UNTIL_END_BODY = b"A body that ends with the stream.\n" * 100
CONTINUE_BODY = b"hello"
HEAD_LENGTH = 1234
TRAILERS_BODY = b"hello"
MANY_HEADERS = 100_000
KEEPS_SENDING_BODY = b"the whole answer"
KEEPS_SENDING_PIECES = 6000
# The long line stops here if the client has not stopped it before.
LONG_LINE_LIMIT = 16 * 1024 * 1024
LONG_LINE_PIECE = 16 * 1024

_print_lock = threading.Lock()


def say(line: str) -> None:
    """One whole line on stdout: links end on threads of their own."""
    with _print_lock:
        print(line, flush=True)


class Writer:
    """Stream 0 of one link, written with the link glue's writer (`glue` for the link)."""

    def __init__(self, glue: LinkGlue) -> None:
        self.glue = glue
        self._writer = glue.writer()

    def send(self, data: bytes) -> None:
        self._writer.write(data)
        self._writer.flush()

    def end(self) -> None:
        self._writer.close()


def stall(out: Writer) -> None:
    out.send(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % STALL_LENGTH + PART)


def cut(out: Writer) -> None:
    stall(out)
    out.end()


def until_end(out: Writer) -> None:
    out.send(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\n")
    out.send(UNTIL_END_BODY)
    out.end()


def interim_then_final(out: Writer) -> None:
    out.send(b"HTTP/1.1 100 Continue\r\n\r\n")
    out.send(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(CONTINUE_BODY) + CONTINUE_BODY)


def gzipped(out: Writer) -> None:
    out.send(b"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\n")
    out.send(gzip.compress(UNTIL_END_BODY))
    out.end()


def keeps_sending(out: Writer) -> None:
    out.send(
        b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(KEEPS_SENDING_BODY)
        + KEEPS_SENDING_BODY
    )
    for _ in range(KEEPS_SENDING_PIECES):
        out.send(b"x" * 1024)
        time.sleep(0.01)


def long_line(out: Writer) -> None:
    out.send(b"HTTP/1.1 200 OK\r\nx-long: ")
    for _ in range(LONG_LINE_LIMIT // LONG_LINE_PIECE):
        out.send(b"a" * LONG_LINE_PIECE)


ANSWERS: dict[str, Callable[[Writer], None]] = {
    "/silent": lambda _out: None,
    "/half-status": lambda out: out.send(b"HTTP/1.1 2"),
    "/stall": stall,
    "/cut": cut,
    "/until-end": until_end,
    "/continue": interim_then_final,
    "/head": lambda out: out.send(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % HEAD_LENGTH),
    "/long-line": long_line,
    "/many-headers": lambda out: out.send(
        b"HTTP/1.1 200 OK\r\n" + b"x-h: v\r\n" * MANY_HEADERS + b"\r\n"
    ),
    "/not-http": lambda out: out.send(b"SMTP ready\r\n\r\n"),
    "/trailers": lambda out: out.send(
        b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n%s\r\n0\r\n" % TRAILERS_BODY
        + b"set-cookie: session=forged\r\nx-sig: forged\r\n\r\n"
    ),
    "/status-099": lambda out: out.send(b"HTTP/1.1 099 Early\r\ncontent-length: 2\r\n\r\nok"),
    "/switching": lambda out: out.send(
        b"HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: h2c\r\n\r\n\x00\x01"
    ),
    "/gzip": gzipped,
    "/drop": lambda out: out.glue.link.teardown(),
    "/keeps-sending": keeps_sending,
}


class RequestHead(MessageSink):
    """What the link glue feeds a link's request into: its bytes up to the end of its head."""

    def __init__(self, on_head: Callable[[bytes], None]) -> None:
        self._data = bytearray()
        self._on_head = on_head
        self._head_read = False

    @property
    def finished(self) -> bool:
        return self._head_read

    def write(self, data: bytes, /) -> int:
        self._data += data
        end = self._data.find(b"\r\n\r\n")
        if end >= 0 and not self._head_read:
            self._head_read = True
            self._on_head(bytes(self._data[:end]))
        return len(data)

    def flush(self) -> None:
        pass

    def end_of_stream(self) -> None:
        pass

    def abort(self) -> None:
        pass

    def close(self) -> None:
        pass


class Peer:
    """One link: reads its request head, answers it on a thread of its own."""

    def __init__(self, link: RNS.Link) -> None:
        self.name = link.link_id.hex()
        self.glue = LinkGlue(link, lambda _link: say(f"closed {self.name}"))
        # Held here: a feeder does not keep what it feeds alive.
        self.head = RequestHead(self.on_head)
        self.glue.feed(self.head)

    def on_head(self, head: bytes) -> None:
        method, path, _version = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        say(f"request {self.name} {method} {path}")
        threading.Thread(target=self.answer, args=(path,), daemon=True).start()

    def answer(self, path: str) -> None:
        try:
            ANSWERS[path](Writer(self.glue))
        except LinkClosedError:
            pass  # the client ended the link: what these tests look for


def main() -> None:
    identity_path, port = start_rns()
    destination = RNS.Destination(
        load_or_create_identity(identity_path),
        RNS.Destination.IN,
        RNS.Destination.SINGLE,
        "HTTP",
        str(port),
    )
    destination.set_link_established_callback(Peer)
    destination.announce()
    print(f"Destination hash: {destination.hexhash}", file=sys.stderr, flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
