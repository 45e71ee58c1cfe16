"""HTTP/1.1 client over RNS."""

import argparse
import math
import signal
import sys
import threading
import time
from typing import Any

import RNS

from vostel._compat import Reader
from vostel._http import URL, Request, ResponseIO, check_sendable
from vostel._identity import IdentityFileError, default_identity_path, load_or_create_identity
from vostel._link import LinkGlue
from vostel._link_sending import ChannelWriter, HeldFlushes, LinkClosedError, is_small_body
from vostel._shutdown import fail, run_front_end, start_rns, tear_down_links_on_signals

# The first wait for an answer to a path request before asking again.
_PATH_REQUEST_RETRY = 1.0
# RNS culls an expired path on its next round of jobs, a quarter of a second apart.
_PATH_DROP_WAIT = 2.0

# An RNS destination hash is the truncated hash of its name and identity.
_HASH_BYTES = RNS.Reticulum.TRUNCATED_HASHLENGTH // 8


class TransportError(Exception):
    """Exception raised for transport errors."""


def _destination_bytes(destination_hash: bytes | str) -> bytes:
    """The hash as bytes; ValueError for text that is not one in hexadecimal, or a wrong length.

    A wrong length is refused here: no path to it can exist, and a connect would wait out its
    time-out for one.
    """
    if isinstance(destination_hash, str):
        try:
            value = bytes.fromhex(destination_hash)
        except ValueError:
            value = b""
        if len(value) != _HASH_BYTES:
            raise ValueError(
                f"Destination hash {destination_hash!r} is not {2 * _HASH_BYTES} hexadecimal"
                f" characters (the {_HASH_BYTES} bytes of an RNS destination hash)"
            )
        return value
    if len(destination_hash) != _HASH_BYTES:
        raise ValueError(
            f"Destination hash is {len(destination_hash)} bytes long;"
            f" an RNS destination hash has {_HASH_BYTES}"
        )
    return bytes(destination_hash)


def _link_failure(error: Exception) -> TransportError:
    # The glue reports a channel that failed under it as a closed link caused by that failure.
    cause = error.__cause__ if isinstance(error, LinkClosedError) else error
    if cause is None:
        return TransportError("Link closed")
    return TransportError(f"Link failed: {cause}")


class _Answered(Exception):
    """The server gave its final answer while the request was still going out."""


def _answered(response: ResponseIO) -> bool:
    # A refusal (a final status of 300 or more) wants no more of the request, and an answer
    # that has ended needs none. A 2xx answer still coming may be streaming back what is sent,
    # as an echo does: the request goes on beside it.
    return response.head_arrived() and (response.status >= 300 or response.finished)


class _LinkWriter:
    """The writer a request is sent through: it stops with `_Answered` once the server has
    answered (`_answered`), and what the link layer raises comes out as `TransportError`.

    Only the writer's own failures are turned, and noted in `failed`: a `ValueError` of the
    message layer refusing its input, or whatever the caller's body reader raises, passes
    through unchanged.
    """

    def __init__(self, writer: ChannelWriter, response: ResponseIO) -> None:
        self._writer = writer
        self._response = response
        self.failed = False

    def write(self, data: bytes, /) -> int:
        if _answered(self._response):
            raise _Answered
        try:
            return self._writer.write(data)
        except Exception as error:
            raise self._failure(error) from error

    def flush(self) -> None:
        try:
            self._writer.flush()
        except Exception as error:
            raise self._failure(error) from error

    def close(self) -> None:
        try:
            self._writer.close()
        except Exception as error:
            raise self._failure(error) from error

    def _failure(self, error: Exception) -> TransportError:
        self.failed = True
        return _link_failure(error)


class _LinkState:
    # The server answers one request per link: a link carries one exchange.
    def __init__(self) -> None:
        self.glue: LinkGlue | None = None
        self.used = False


def _positive_seconds(name: str, value: float) -> float:
    if not isinstance(value, int | float) or not math.isfinite(value) or value <= 0:
        raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")
    return float(value)


class HttpClient:
    """HTTP/1.1 client using RNS for transport."""

    def __init__(
        self,
        destination_hash: bytes | str,
        port: int,
        identity_path: str | None = None,
        connect_timeout: float = 30.0,
        request_timeout: float = 60.0,
        read_timeout: float = 30.0,
    ) -> None:
        self._destination_hash = _destination_bytes(destination_hash)
        self._port = port
        self._identity_path = identity_path if identity_path else self._default_identity_path()
        self._connect_timeout = _positive_seconds("connect_timeout", connect_timeout)
        # The wait for the response head once the request is out, and for each next piece
        # of its body.
        self._request_timeout = _positive_seconds("request_timeout", request_timeout)
        self._read_timeout = _positive_seconds("read_timeout", read_timeout)
        self._identity: RNS.Identity | None = None
        self._link: RNS.Link | None = None
        # Every link of this client that RNS has not reported closed. The callbacks
        # of RNS threads change it and `_link` too: both only under the lock.
        self._links: dict[RNS.Link, _LinkState] = {}
        self._links_lock = threading.Lock()

    @staticmethod
    def _default_identity_path() -> str:
        """Get default identity path."""
        return default_identity_path()

    def _load_or_create_identity(self) -> RNS.Identity:
        """Load existing identity or create new one."""
        if self._identity is None:
            self._identity = load_or_create_identity(self._identity_path)
        return self._identity

    async def connect(self) -> None:
        """Connect to the server."""
        self._load_or_create_identity()
        RNS.Transport.request_path(self._destination_hash)
        if not RNS.Transport.has_path(self._destination_hash) and not self._await_path():
            raise TransportError("Timeout waiting for path to server")
        server_identity = RNS.Identity.recall(self._destination_hash)
        if server_identity is None:
            raise TransportError("Could not recall server identity")
        dest = RNS.Destination(
            server_identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "HTTP", str(self._port)
        )
        connected = threading.Event()
        # Set when the link is established or closed: a link that RNS gives up
        # on ends the wait early.
        settled = threading.Event()

        def on_established(_link: RNS.Link) -> None:
            connected.set()
            settled.set()

        link = RNS.Link(dest, on_established)
        link.set_link_closed_callback(lambda _link: settled.set())
        state = _LinkState()
        with self._links_lock:
            previous = self._link
            self._links[link] = state
            self._link = link
        if previous is not None:
            self._replace(previous)
        settled.wait(self._connect_timeout)
        if not connected.is_set() or link.status == RNS.Link.CLOSED:
            link.teardown()
            self._forget_link(link)
            with self._links_lock:
                if self._link is link:
                    self._link = None
            self._drop_path()
            raise TransportError("Connection timeout")
        # The channel exists only once the link is up. From here the glue
        # reports the link's close, at once if it closed just now.
        glue = LinkGlue(link, self._forget_link)
        with self._links_lock:
            state.glue = glue

    def _await_path(self) -> bool:
        # A path request, or the announce that answers it, can be lost (now and then even on
        # loopback, with a few clients starting at once): ask again after a while, waiting
        # twice as long each time, up to the connect time-out.
        deadline = time.monotonic() + self._connect_timeout
        interval = _PATH_REQUEST_RETRY
        ask_again = time.monotonic() + interval
        while not RNS.Transport.has_path(self._destination_hash):
            now = time.monotonic()
            if now >= deadline:
                return False
            if now >= ask_again:
                RNS.Transport.request_path(self._destination_hash)
                interval *= 2
                ask_again = now + interval
            time.sleep(0.05)
        return True

    def _drop_path(self) -> None:
        # The path a link request found no way along may lead nowhere now (a transport node
        # on it restarted and forgot the way on). Once it is gone the next connect asks for a
        # fresh one and waits for the answer before sending its link request. RNS drops it too,
        # but on a later round of its jobs: a retry at once would still take the old way.
        RNS.Transport.expire_path(self._destination_hash)
        deadline = time.monotonic() + _PATH_DROP_WAIT
        while RNS.Transport.has_path(self._destination_hash) and time.monotonic() < deadline:
            time.sleep(0.05)

    async def request(
        self,
        path: str,
        method: str = "GET",
        headers: dict[str, str] | None = None,
        body: bytes | Reader[bytes] | None = None,
    ) -> ResponseIO:
        """Send an HTTP request.

        Args:
            path: Request path
            method: HTTP method (GET, POST, etc.)
            headers: Additional headers
            body: Request body (can be Reader[bytes] for streaming)

        Returns:
            Response object

        Raises:
            TransportError: If request fails
        """
        with self._links_lock:
            state = self._links.get(self._link) if self._link is not None else None
        if state is None or state.used:
            await self.connect()
        return await self._send_request(self._make_request(path, method, headers, body))

    def _make_request(
        self,
        path: str,
        method: str,
        headers: dict[str, str] | None,
        body: bytes | Reader[bytes] | None,
    ) -> Request:
        if headers is None:
            headers = {}
        # Field names are case-insensitive: a caller's "Host" is the host too.
        host = next((value for name, value in headers.items() if name.lower() == "host"), None)
        if host is None:
            host = self._destination_hash.hex()
        url = URL(host=host, path=path)
        return Request(method=method, url=url, headers=headers, body=body)

    async def _send_request(self, request: Request) -> ResponseIO:
        """Send request and wait for response."""
        with self._links_lock:
            link = self._link
            state = self._links.get(link) if link is not None else None
            if link is None or state is None or state.glue is None:
                raise TransportError("Not connected")
            glue = state.glue
            state.used = True

        response_io = ResponseIO(
            request_method=request.method,
            read_timeout=self._read_timeout,
            error_type=TransportError,
            # A response that failed its reader (a time-out) leaves its link nothing to do.
            on_failure=lambda _failure: self._exchange_failed(link),
        )
        try:
            writer = _LinkWriter(glue.writer(), response_io)
            # The feeder holds the response only weakly, and so must this: a response its
            # caller drops is freed, and its link goes with it.
            feeder = glue.feed(response_io, on_end=lambda: self._response_ended(link))
        except LinkClosedError as e:
            raise TransportError("Not connected") from e
        except Exception as e:
            raise _link_failure(e) from e
        try:
            # A small request goes out whole, end of stream included, in one channel message.
            request.sendto(HeldFlushes(writer) if is_small_body(request.body) else writer)
            writer.close()
        except _Answered:
            pass  # the rest of the request is not sent; the link goes once the answer ends
        except BaseException:
            # A link that failed under the request may have brought the server's answer
            # first (a refusal, and then its close): that answer is the caller's. Once the
            # link is closed, what came is soon parsed; the wait is bounded all the same.
            if not (writer.failed and response_io.head_arrived(self._request_timeout)):
                # A request that did not go out whole leaves nothing the server can
                # answer: drop its link, the next request gets a new one.
                feeder.close()
                link.teardown()
                raise
        # The request is out (or answered): from now on the head has `request_timeout` to come.
        response_io.set_head_deadline(self._request_timeout)
        return response_io

    async def get(self, path: str, headers: dict[str, str] | None = None) -> ResponseIO:
        """Send GET request."""
        return await self.request(path, "GET", headers)

    async def post(
        self,
        path: str,
        body: bytes | Reader[bytes] | None = None,
        headers: dict[str, str] | None = None,
    ) -> ResponseIO:
        """Send POST request."""
        return await self.request(path, "POST", headers, body)

    async def put(
        self,
        path: str,
        body: bytes | Reader[bytes] | None = None,
        headers: dict[str, str] | None = None,
    ) -> ResponseIO:
        """Send PUT request."""
        return await self.request(path, "PUT", headers, body)

    async def delete(self, path: str, headers: dict[str, str] | None = None) -> ResponseIO:
        """Send DELETE request."""
        return await self.request(path, "DELETE", headers)

    async def close(self) -> None:
        """Close the connection."""
        with self._links_lock:
            links = list(self._links)
            self._link = None
        for link in links:
            link.teardown()

    @property
    def is_connected(self) -> bool:
        """Check if client is connected."""
        with self._links_lock:
            return self._link is not None

    async def __aenter__(self) -> "HttpClient":
        """Async context manager entry."""
        await self.connect()
        return self

    async def __aexit__(self, _exc_type: Any, _exc_val: Any, _exc_tb: Any) -> None:
        """Async context manager exit."""
        await self.close()

    def _forget_link(self, link: RNS.Link) -> None:
        # The link is closed and carries no more requests. The client still counts as
        # connected: only `close` and a connect that fails change that.
        with self._links_lock:
            self._links.pop(link, None)

    def _replace(self, link: RNS.Link) -> None:
        # A newer link took this one's place: one that carried no request goes now; one whose
        # response is still coming goes once that has ended.
        with self._links_lock:
            state = self._links.get(link)
            unused = state is not None and not state.used
        if unused:
            link.teardown()

    def _response_ended(self, link: RNS.Link) -> None:
        # Runs amid the feeding, on the thread that fed the response, under a teardown of the
        # link, or on the alarm thread: tear the link down on a thread of its own. The exchange
        # is over, whole or not, and nothing its server sends after it is wanted.
        if link.status != RNS.Link.CLOSED:
            threading.Thread(target=link.teardown, daemon=True).start()

    def _exchange_failed(self, link: RNS.Link) -> None:
        # On the reader's thread, as a failure of its response reaches it: the exchange is
        # over, and the server's worker is freed at once rather than at `close`.
        if link.status != RNS.Link.CLOSED:
            link.teardown()


def _header_option(text: str) -> tuple[str, str]:
    # Split at the first "=": the value may hold more of them.
    name, equals, value = text.partition("=")
    if not equals:
        raise argparse.ArgumentTypeError(f"expected <name>=<value>, got {text!r}")
    return name, value


def _request_headers(options: list[tuple[str, str]]) -> dict[str, str]:
    """The -H options as the request's headers: a later one replaces an earlier one whose name
    matches in any case, as typed, in the earlier one's place; one line of each name goes out."""
    by_name: dict[str, tuple[str, str]] = {}
    for name, value in options:
        by_name[name.lower()] = (name, value)
    return dict(by_name.values())


def _refuse_other_than_origin_form(target: str) -> None:
    # The command line asks a server for one of its own resources: a path, with a query if
    # need be. Anything else would go out as a request line no server reads as meant.
    if not target.startswith("/"):
        raise ValueError(f'Request target {target!r} does not begin with "/"')


async def main() -> None:
    parser = argparse.ArgumentParser(description="HTTP/1.1 client over Reticulum")
    parser.add_argument("destination", help="Server destination hash")
    parser.add_argument("port", type=int, help="Server port")
    parser.add_argument("method", default="GET", help="HTTP method")
    parser.add_argument("path", default="/", help="Request path")
    parser.add_argument("--config", help="RNS config directory")
    parser.add_argument("--identity", help="Identity file path")
    parser.add_argument("-v", "--verbose", action="store_true", help="Enable verbose logging")
    parser.add_argument(
        "-H",
        "--header",
        action="append",
        type=_header_option,
        help="Add header (Format: <name>=<value>)",
    )
    parser.add_argument("--body", help="Request body")
    parser.add_argument(
        "-r", "--response-code", action="store_true", help="Print the response code and exit"
    )
    args = parser.parse_args()
    headers = _request_headers(args.header or [])
    body = args.body.encode("utf-8") if args.body else None
    method = args.method.upper()
    try:
        # What cannot be sent is refused before RNS starts: a mistyped destination hash (no
        # path waits for it), a target that is no path, and whatever the request itself
        # refuses (a method or header name that is no token, a line break in the head, ...),
        # checked on a copy of it.
        client = HttpClient(
            destination_hash=args.destination, port=args.port, identity_path=args.identity
        )
        _refuse_other_than_origin_form(args.path)
        check_sendable(client._make_request(args.path, method, headers, body))
    except ValueError as e:
        fail(e)

    start_rns(args.config, verbose=args.verbose)
    # On SIGINT and SIGTERM the link goes first, so the server knows at once; the request did
    # not succeed, and the exit status says which signal ended it.
    tear_down_links_on_signals(exit_status_from_signal=True)

    try:
        async with client:
            response = await client.request(
                path=args.path, method=method, headers=headers, body=body
            )
            # From here a response that fails (time-out, cut short, too large, not HTTP)
            # raises its TransportError from the read that meets it, after what came of it
            # was printed.
            try:
                _print_response(response, status_only=args.response_code)
            except BrokenPipeError:
                # Nobody reads the rest (`| head -1`): end quietly, but not as a success.
                raise SystemExit(1) from None
            raise SystemExit(0 if response.status < 400 else 1)
    except (TransportError, IdentityFileError) as e:
        fail(e)


def _print_response(response: ResponseIO, *, status_only: bool) -> None:
    if status_only:
        sys.stdout.write(str(response.status))
        sys.stdout.flush()
        return
    # The whole head first: one that fails prints nothing of itself.
    headers = response.headers
    sys.stdout.write(f"HTTP/1.1 {response.status} {response.reason}\n")
    for name, values in headers.items():
        for value in values:
            sys.stdout.write(f"{name}: {value}\n")
    sys.stdout.write("\n")
    sys.stdout.flush()
    while data := response.read(4096):
        sys.stdout.buffer.write(data)
        sys.stdout.flush()


if __name__ == "__main__":
    run_front_end(main, interrupted_status=128 + signal.SIGINT)
