import pytest

from vostel._http import URL


@pytest.mark.parametrize(
    ("parts", "text"),
    [
        ({}, ""),
        ({"schema": ""}, "://"),
        ({"query": ""}, "?"),
        ({"fragment": ""}, "#"),
        ({"port": 0}, ":0"),
        ({"host": "h", "path": "x"}, "hx"),
        ({"path": "/", "query": "test=1"}, "/?test=1"),
        ({"host": "h", "port": 8, "path": "/p", "query": "q", "fragment": "f"}, "h:8/p?q#f"),
        (
            {"schema": "http", "userinfo": "u:p", "host": "h", "port": 8, "path": "/p"},
            "http://u:p@h:8/p",
        ),
        ({"query": "q", "fragment": "f", "path": "/p", "host": "h"}, "h/p?q#f"),
    ],
)
def test_text_form_joins_present_parts_in_order(parts: dict[str, object], text: str) -> None:
    url = URL(**parts)  # type: ignore[arg-type]
    assert str(url) == text
    assert bytes(url) == text.encode("utf-8")


def test_bytes_form_is_utf8() -> None:
    assert bytes(URL(host="bücher.example", path="/ä")) == "bücher.example/ä".encode()


def test_parameters_keep_their_positional_order() -> None:
    url = URL("s", "h", 1, "/p", "q", "f", "u")
    assert str(url) == "s://u@h:1/p?q#f"


def test_non_text_part_fails_on_text_form() -> None:
    url = URL(path=b"/p")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        str(url)
    with pytest.raises(TypeError):
        bytes(url)


def test_parts_stay_assignable() -> None:
    url = URL(path="/p")
    url.host = "h"
    assert str(url) == "h/p"
