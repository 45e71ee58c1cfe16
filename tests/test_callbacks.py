import threading
from collections.abc import Callable

import pytest
from httptools import HttpParserCallbackError, HttpRequestParser, HttpResponseParser

from vostel._http import URL, Callbacks

TIMEOUT = 5.0
HELD = 0.2  # how long a thread that should be blocked is given to show it

REQUEST = (
    b"GET /?test=1#test HTTP/1.1\r\n",
    b"Host: example.com\r\n",
    b"Content-Length: 4\r\n",
    b"\r\n",
    b"test",
)


def start(action: Callable[[], object]) -> threading.Thread:
    thread = threading.Thread(target=action, daemon=True)
    thread.start()
    return thread


def feeder(parser: HttpRequestParser | HttpResponseParser, *pieces: bytes) -> threading.Thread:
    return start(lambda: [parser.feed_data(piece) for piece in pieces])


def joined(thread: threading.Thread) -> bool:
    thread.join(TIMEOUT)
    return not thread.is_alive()


def test_request_head_and_body_reach_a_waiting_thread() -> None:
    received: list[bytes] = []
    cb = Callbacks(on_body=received.append)
    thread = feeder(HttpRequestParser(cb), *REQUEST)

    assert cb.wait(TIMEOUT)
    assert joined(thread)
    assert cb.url is not None
    assert (cb.url.host, cb.url.path, cb.url.query, cb.url.fragment) == (
        "example.com",
        "/",
        "test=1",
        "test",
    )
    assert list(cb.headers.items()) == [("host", ["example.com"]), ("content-length", ["4"])]
    assert received == [b"test"]
    assert cb.size == 4


def test_unread_body_holds_the_feeder_until_drain() -> None:
    received: list[bytes] = []
    cb = Callbacks(on_body=received.append)
    thread = feeder(HttpRequestParser(cb), *REQUEST)

    assert cb.wait_headers(TIMEOUT)
    assert cb.ready_event.is_set() and cb.url_event.is_set()
    thread.join(HELD)
    assert thread.is_alive()

    cb.drain()
    assert joined(thread)
    assert received == []
    assert cb.size == 4
    assert cb.message_event.is_set()


@pytest.mark.parametrize(
    "wait", ["wait_ready", "wait", "wait_headers", "wait_chunk", "wait_status", "wait_url"]
)
def test_waits_time_out_before_anything_is_fed(wait: str) -> None:
    assert getattr(Callbacks(), wait)(0.05) is False


def test_response_records_status_text_and_no_url() -> None:
    cb = Callbacks()
    HttpResponseParser(cb).feed_data(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n")

    assert cb.status_event.is_set() and cb.status == "OK"
    assert cb.url is None
    assert not cb.url_event.is_set()
    cb.drain()
    assert cb.url_event.is_set()


def test_header_names_are_lower_cased_and_repeats_kept_in_order() -> None:
    cb = Callbacks()
    HttpResponseParser(cb).feed_data(
        b"HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n"
        b"Set-Cookie: a=1\r\nSET-COOKIE: b=2\r\n\r\n"
    )

    assert cb.headers == {"content-type": ["text/plain"], "set-cookie": ["a=1", "b=2"]}


def test_chunk_event_is_clear_inside_a_chunk_and_size_counts_data_only() -> None:
    inside_chunk: list[bool] = []
    cb = Callbacks(on_body=lambda body: inside_chunk.append(not cb.chunk_event.is_set()))
    thread = feeder(
        HttpResponseParser(cb),
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        b"3\r\nabc\r\n",
        b"a\r\n0123456789\r\n0\r\n\r\n",
    )

    assert cb.wait(TIMEOUT)
    assert joined(thread)
    assert inside_chunk == [True, True]
    assert cb.chunk_event.is_set()
    assert cb.size == 13


def test_second_message_on_one_object_is_recorded_on_top() -> None:
    cb = Callbacks()
    parser = HttpRequestParser(cb)
    messages = (
        b"POST /one HTTP/1.1\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nab",
        b"POST /two HTTP/1.1\r\nX-A: 2\r\nContent-Length: 3\r\n\r\ncde",
    )
    for message in messages:
        thread = feeder(parser, message)
        assert cb.wait(TIMEOUT)
        assert joined(thread)

    assert cb.url is not None and cb.url.path == "/two"
    assert cb.headers == {"x-a": ["1", "2"], "content-length": ["2", "3"]}
    assert cb.size == 5


REQUEST_HEAD = b"GET http://user@example.com:8080/a/b?q=1#f HTTP/1.1\r\nHost: example.org\r\n\r\n"
RESPONSE_HEAD = b"HTTP/1.1 404 Not Found Here\r\nServer: x\r\n\r\n"


@pytest.mark.parametrize("cut", range(len(REQUEST_HEAD) + 1))
def test_target_split_over_writes_is_recorded_whole(cut: int) -> None:
    targets: list[str] = []
    cb = Callbacks(on_url=lambda url: targets.append(str(url)))
    parser = HttpRequestParser(cb)
    parser.feed_data(REQUEST_HEAD[:cut])
    parser.feed_data(REQUEST_HEAD[cut:])

    assert targets == ["http://user@example.com:8080/a/b?q=1#f"]
    assert str(cb.url) == "http://user@example.org:8080/a/b?q=1#f"
    assert parser.get_method() == b"GET"


@pytest.mark.parametrize("cut", range(len(RESPONSE_HEAD) + 1))
def test_reason_split_over_writes_is_recorded_whole(cut: int) -> None:
    reasons: list[str] = []
    cb = Callbacks(on_status=reasons.append)
    parser = HttpResponseParser(cb)
    parser.feed_data(RESPONSE_HEAD[:cut])
    parser.feed_data(RESPONSE_HEAD[cut:])

    assert reasons == ["Not Found Here"]
    assert cb.status == "Not Found Here"


def test_status_line_without_reason_gives_empty_status() -> None:
    cb = Callbacks()
    HttpResponseParser(cb).feed_data(b"HTTP/1.1 204\r\n\r\n")

    assert cb.wait_status(0) and cb.status == ""


def test_host_header_in_a_response_is_only_recorded() -> None:
    cb = Callbacks()
    HttpResponseParser(cb).feed_data(b"HTTP/1.1 200 OK\r\nHost: example.com\r\n\r\n")

    assert cb.headers == {"host": ["example.com"]}
    assert cb.status == "OK" and cb.header_event.is_set()
    assert cb.url is None


def test_url_without_host_is_final_at_end_of_head_while_body_waits() -> None:
    cb = Callbacks()
    thread = feeder(HttpRequestParser(cb), b"PUT /index HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")

    assert cb.wait_url(TIMEOUT)
    assert cb.url is not None and (cb.url.host, cb.url.path) == (None, "/index")
    thread.join(HELD)
    assert thread.is_alive()
    cb.drain()
    assert joined(thread)


def test_message_after_drain_is_recorded_again() -> None:
    calls: list[bytes] = []
    cb = Callbacks(on_body=calls.append)
    parser = HttpRequestParser(cb)
    parser.feed_data(b"GET /first HTTP/1.1\r\nX-A: 1\r\n\r\n")
    cb.drain()
    thread = feeder(parser, b"POST /x HTTP/1.1\r\nX-A: 2\r\nContent-Length: 2\r\n\r\nab")

    assert cb.wait_headers(TIMEOUT)
    assert cb.url is not None and cb.url.path == "/x"
    assert cb.headers == {"x-a": ["1", "2"], "content-length": ["2"]}
    thread.join(HELD)
    assert thread.is_alive()  # its begin closed the gate again
    assert not cb.message_event.is_set()

    assert cb.wait(TIMEOUT)
    assert joined(thread)
    assert (cb.size, calls) == (2, [])  # counted; the detached callback is not called


def test_user_callbacks_are_called_in_report_order() -> None:
    calls: list[tuple[object, ...]] = []
    cb = Callbacks(
        on_message_begin=lambda: calls.append(("begin",)),
        on_url=lambda url: calls.append(("url", str(url))),
        on_header=lambda name, value: calls.append(("header", name, value)),
        on_headers_complete=lambda: calls.append(("head",)),
        on_body=lambda body: calls.append(("body", body)),
        on_message_complete=lambda: calls.append(("end",)),
        on_chunk_header=lambda: calls.append(("chunk",)),
        on_chunk_complete=lambda: calls.append(("chunk end",)),
    )
    thread = feeder(
        HttpRequestParser(cb),
        b"POST /p HTTP/1.1\r\nX-Y: Z\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
    )
    assert cb.wait(TIMEOUT)
    assert joined(thread)

    assert calls == [
        ("begin",),
        ("url", "/p"),
        ("header", "x-y", "Z"),
        ("header", "transfer-encoding", "chunked"),
        ("head",),
        ("chunk",),
        ("body", b"hi"),
        ("chunk end",),
        ("chunk",),
        ("chunk end",),
        ("end",),
    ]


@pytest.mark.parametrize(
    ("line", "value"),
    [
        (b"X-Spaces:    padded   ", "padded"),
        (b"X-Tabs:\t a b \t", "a b"),
        (b"X-Empty:   ", ""),
        (b"X-Utf8: caf\xc3\xa9", "caf\xc3\xa9"),
        (b"X-High: \xff\x80", "\xff\x80"),
    ],
)
def test_header_values_are_trimmed_and_taken_as_latin_1(line: bytes, value: str) -> None:
    cb = Callbacks()
    HttpRequestParser(cb).feed_data(b"GET / HTTP/1.1\r\n" + line + b"\r\n\r\n")

    assert list(cb.headers.values()) == [[value]]


def test_undecodable_reason_fails_the_parse() -> None:
    cb = Callbacks()
    with pytest.raises(HttpParserCallbackError) as failure:
        HttpResponseParser(cb).feed_data(b"HTTP/1.1 200 Tr\xe8s bien\r\nX-A: 1\r\n\r\n")

    assert isinstance(failure.value.__context__, UnicodeDecodeError)
    assert cb.headers == {}  # no line after it is recorded
    assert not cb.status_event.is_set() and not cb.header_event.is_set()


def test_url_object_is_the_one_whose_host_the_header_sets() -> None:
    seen: list[URL] = []
    cb = Callbacks(on_url=seen.append)
    HttpRequestParser(cb).feed_data(b"GET /p HTTP/1.1\r\nHost: h\r\n\r\n")

    assert seen == [cb.url]
    assert seen[0].host == "h"


def test_without_the_body_gate_pieces_pass_at_once() -> None:
    received: list[bytes] = []
    cb = Callbacks(on_body=received.append, body_gate=False)
    HttpRequestParser(cb).feed_data(
        b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n"
    )

    assert received == [b"a", b"b"]
    assert cb.message_event.is_set() and cb.size == 2


def test_interim_responses_are_passed_over_without_a_trace() -> None:
    cb = Callbacks(is_interim=lambda: parser.get_status_code() in (100, 103))
    parser = HttpResponseParser(cb)
    parser.feed_data(b"HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\n")
    parser.feed_data(b"Link: </a>\r\n\r\n")

    assert not cb.status_event.is_set() and not cb.header_event.is_set()
    assert (cb.status, cb.headers) == (None, {})

    parser.feed_data(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    assert (cb.status, cb.headers) == ("OK", {"content-length": ["0"]})
    assert cb.message_event.is_set()
