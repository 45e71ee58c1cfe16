import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from rnsnet import Hub, start_hub

# The test apps run as scripts and import one another by name; tests that
# import an app do so by the same name.
sys.path.insert(0, str(Path(__file__).parent / "apps"))


@pytest.fixture(scope="session")
def rns_hub(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Hub]:
    """RNS in the pytest process, started once; server processes connect to it."""
    yield start_hub(tmp_path_factory.mktemp("rns-hub"))
