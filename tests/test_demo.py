import subprocess
import sys
from pathlib import Path

EXPECTED = """\
HttpRequestParser()
example.com/?test=1#test
{'host': ['example.com'], 'content-length': ['4']}
b'test'
HttpResponseParser()
OK
{'content-length': ['13']}
b'Hello, World!'
Request()
example.com/?test=1#test
GET
{'host': ['example.com'], 'content-length': ['4']}
b'test'
Response()
200
OK
{'content-length': ['13']}
b'Hello, World!'
Request()
example.com/?test=1
GET
{'content-length': ['4'], 'host': ['example.com']}
b'test'
Request() # chunked
example.com/?test=1
GET
{'host': ['example.com'], 'transfer-encoding': ['chunked']}
b'test'
Response()
200
OK
{'content-length': ['4']}
b'test'
Response() # chunked
200
OK
{'transfer-encoding': ['chunked']}
b'test'
"""


def test_running_the_message_module_prints_the_demonstration(tmp_path: Path) -> None:
    # Run outside the checkout, whose source folder has no compiled extension.
    done = subprocess.run(
        [sys.executable, "-m", "vostel._http"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )

    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == EXPECTED.splitlines()
    assert len(EXPECTED.splitlines()) == 38
