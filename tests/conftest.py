from collections.abc import Iterator

import pytest
from rnsnet import Hub, start_hub


@pytest.fixture(scope="session")
def rns_hub(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Hub]:
    """RNS in the pytest process, started once; server processes connect to it."""
    yield start_hub(tmp_path_factory.mktemp("rns-hub"))
