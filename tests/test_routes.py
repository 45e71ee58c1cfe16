import math

import pytest

from vostel.server import (
    _parse_path_params,
    extract_params,
    match_pattern,
    parse_param_spec,
)


@pytest.mark.parametrize(
    ("spec", "expected"),
    [
        ("{id:int}", ("id", int)),
        ("{user_id}", ("user_id", str)),
        ("  {id}  ", ("id", str)),
        ("{ id }", ("id", str)),
        ("{ id :int}", (" id ", int)),
        ("{id: float }", ("id", float)),
        ("{}", ("", str)),
        ("{:bool}", ("", bool)),
        ("{x:str}", ("x", str)),
    ],
)
def test_parse_param_spec(spec: str, expected: tuple[str, type]) -> None:
    assert parse_param_spec(spec) == expected


@pytest.mark.parametrize(
    ("spec", "message"),
    [
        ("{id:Int}", "Unknown type: Int"),
        ("{id:}", "Unknown type: "),
        ("{a:b:c}", "Unknown type: b:c"),
        ("id", "Invalid parameter specification: id"),
        ("{id", "Invalid parameter specification: {id"),
        ("id}", "Invalid parameter specification: id}"),
        ("{", "Invalid parameter specification: {"),
        (" {id ", "Invalid parameter specification: {id"),
    ],
)
def test_parse_param_spec_refuses(spec: str, message: str) -> None:
    with pytest.raises(ValueError) as caught:
        parse_param_spec(spec)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        ("/users/{id:int}/posts/{post_id}", [("id", int), ("post_id", str)]),
        ("/", []),
        ("", []),
        ("/a/ {id}", []),
        ("/{x}/{x:int}", [("x", str), ("x", int)]),
    ],
)
def test_parse_path_params(pattern: str, expected: list[tuple[str, type]]) -> None:
    assert _parse_path_params(pattern) == expected


def test_parse_path_params_refuses_unknown_type() -> None:
    with pytest.raises(ValueError, match="^Unknown type: uuid$"):
        _parse_path_params("/a/{x:uuid}")


@pytest.mark.parametrize(
    ("pattern", "path", "expected"),
    [
        ("/users/{id:int}", "/users/123", True),
        ("/users/{id:int}", "/users/abc", True),
        ("/users/{id:int}", "/users/123/extra", False),
        ("/users/{id}", "/Users/123", False),
        ("", "/", True),
        ("/a/b", "//a///b/", True),
        ("/a/b", "/a", False),
        ("/a/ {id}", "/a/1", False),
    ],
)
def test_match_pattern(pattern: str, path: str, expected: bool) -> None:
    assert match_pattern(pattern, path) is expected


@pytest.mark.parametrize(
    ("pattern", "path", "expected"),
    [
        ("/users/{id:int}", "/users/123", {"id": 123}),
        ("/n/{v:float}", "/n/1e3", {"v": 1000.0}),
        ("/n/{v:int}", "/n/+7", {"v": 7}),
        ("/n/{v:int}", "/n/1_000", {"v": 1000}),
        ("/a/{x}", "/b/1", {"x": "1"}),
        ("/a/{x}/{y}", "/a/1", {"x": "1"}),
        ("/{x}/{x}", "/1/2", {"x": "2"}),
        ("/plain", "/plain", {}),
    ],
)
def test_extract_params(pattern: str, path: str, expected: dict[str, object]) -> None:
    assert extract_params(pattern, path, []) == expected


def test_extract_params_takes_infinity() -> None:
    assert math.isinf(extract_params("/n/{v:float}", "/n/inf", [])["v"])


def test_extract_params_ignores_given_specs() -> None:
    assert extract_params("/a/{x:int}", "/a/5", [("x", str)]) == {"x": 5}


@pytest.mark.parametrize(
    ("kind", "segment", "value"),
    [
        ("bool", "true", True),
        ("bool", "TRUE", True),
        ("bool", "1", True),
        ("bool", "Yes", True),
        ("bool", "on", True),
        ("bool", "false", False),
        ("bool", "False", False),
        ("bool", "0", False),
        ("bool", "NO", False),
        ("bool", "oFF", False),
        ("bool", "%74rue", True),  # decoded before it is read
        ("str", "J%C3%BCrgen", "Jürgen"),
        ("str", "a%2Fb", "a/b"),
        ("str", "a+b", "a+b"),  # a plus is no blank in a path
        ("str", "100%", "100%"),  # no escape: kept as it stands
        ("str", "%7Bx%7D", "{x}"),
        ("int", "%34%32", 42),
        ("float", "2%2E5", 2.5),
    ],
)
def test_convertors(kind: str, segment: str, value: object) -> None:
    params = extract_params(f"/p/{{v:{kind}}}", "/p/" + segment, [])
    assert params == {"v": value}
    assert type(params["v"]) is type(value)  # True == 1: the type tells bool from int


@pytest.mark.parametrize(
    ("kind", "segment"),
    [
        ("bool", "maybe"),
        ("bool", "2"),
        ("bool", "tru"),
        ("bool", "true%20"),
        ("int", "abc"),
        ("int", "1.5"),
        ("float", "x"),
        ("str", "%C3"),  # not UTF-8 once decoded
        ("str", "J%FCrgen"),
        ("int", "%FF"),
    ],
)
def test_convertors_refuse(kind: str, segment: str) -> None:
    with pytest.raises(ValueError) as caught:
        extract_params(f"/p/{{v:{kind}}}", "/p/" + segment, [])
    assert str(caught.value) == "Invalid value for parameter v: " + segment
    assert isinstance(caught.value.__cause__, ValueError)
