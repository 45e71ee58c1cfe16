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
        ("/a/{x}", "/b/1", {"x": "1"}),
        ("/a/{x}/{y}", "/a/1", {"x": "1"}),
        ("/{x}/{x}", "/1/2", {"x": "2"}),
        ("/plain", "/plain", {}),
    ],
)
def test_extract_params(pattern: str, path: str, expected: dict[str, object]) -> None:
    assert extract_params(pattern, path, []) == expected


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
        ("str", "a%2Fb"),  # a value that is no single segment is refused here too
    ],
)
def test_convertors_refuse(kind: str, segment: str) -> None:
    with pytest.raises(ValueError) as caught:
        extract_params(f"/p/{{v:{kind}}}", "/p/" + segment, [])
    assert str(caught.value) == "Invalid value for parameter v: " + segment
    assert isinstance(caught.value.__cause__, ValueError)


NOT_TAKEN = "not taken"


@pytest.mark.parametrize(
    ("pattern", "path", "outcome"),
    [
        # A str value stays within its segment: an escaped "/" does not match the route.
        ("/files/{name}", "/files/..%2F..%2Fetc%2Fpasswd", NOT_TAKEN),
        ("/files/{name}", "/files/a%2fb", NOT_TAKEN),
        ("/files/{name:str}", "/files/%2F", NOT_TAKEN),
        ("/files/{name}", "/files/..", ".."),
        ("/files/{name}", "/files/a%252Fb", "a%2Fb"),  # decoded once
        ("/files/{name}", "/files/a%5Cb", "a\\b"),
        # int: ASCII digits with an optional sign.
        ("/n/{v:int}", "/n/42", 42),
        ("/n/{v:int}", "/n/-42", -42),
        ("/n/{v:int}", "/n/%2B42", 42),  # an escaped "+" is a "+"
        ("/n/{v:int}", "/n/007", 7),
        ("/n/{v:int}", "/n/1_000", 400),
        ("/n/{v:int}", "/n/%20%0A5%09", 400),
        ("/n/{v:int}", "/n/%D9%A4%D9%A2", 400),  # Arabic-Indic digits
        ("/n/{v:int}", "/n/%EF%BC%94", 400),  # a full-width digit
        ("/n/{v:int}", "/n/+", 400),
        ("/n/{v:int}", "/n/0x1f", 400),
        # float: a finite decimal number, exponent allowed, in ASCII.
        ("/n/{v:float}", "/n/2.5", 2.5),
        ("/n/{v:float}", "/n/-0.5", -0.5),
        ("/n/{v:float}", "/n/.5", 0.5),
        ("/n/{v:float}", "/n/5.", 5.0),
        ("/n/{v:float}", "/n/7", 7.0),
        ("/n/{v:float}", "/n/1e3", 1000.0),
        ("/n/{v:float}", "/n/1.5E-2", 0.015),
        ("/n/{v:float}", "/n/nan", 400),
        ("/n/{v:float}", "/n/NaN", 400),
        ("/n/{v:float}", "/n/inf", 400),
        ("/n/{v:float}", "/n/-Infinity", 400),
        ("/n/{v:float}", "/n/1e999", 400),
        ("/n/{v:float}", "/n/1_0.5", 400),
        ("/n/{v:float}", "/n/%201.5", 400),
        ("/n/{v:float}", "/n/%D9%A1.5", 400),
        ("/n/{v:float}", "/n/.", 400),
        ("/n/{v:float}", "/n/1e", 400),
        # Other classes refuse an escaped "/" by not converting, as any value they do not take.
        ("/n/{v:int}", "/n/1%2F2", 400),
        ("/b/{v:bool}", "/b/true%2F", 400),
    ],
)
def test_route_conversion(pattern: str, path: str, outcome: object) -> None:
    """What the server makes of a path for a route: not taken, the value its handler gets, or
    400 for a value that does not convert."""
    if not match_pattern(pattern, path):
        assert outcome == NOT_TAKEN
        return
    try:
        value = extract_params(pattern, path, [])["v" if "{v" in pattern else "name"]
    except ValueError:
        value = 400
    assert value == outcome
    assert type(value) is type(outcome)


def test_match_pattern_of_an_unknown_type_compares_the_shape() -> None:
    assert match_pattern("/a/{x:uuid}", "/a/%2F")
