"""The RNS identity file shared by client and server: private to its owner."""

import contextlib
import os
import tempfile

import RNS


def default_identity_path() -> str:
    """Get default identity path."""
    return os.path.join(os.path.expanduser("~"), ".vostel", "identity")


def load_or_create_identity(path: str) -> RNS.Identity:
    """Load the identity stored at path, or create and store a new one there.

    The file holds a private key: a folder made here is 0700 and the file is
    written 0600 from its first byte, never readable by anyone else.
    """
    if os.path.exists(path):
        identity = RNS.Identity.from_file(path)
        if identity is not None:
            return identity
    identity = RNS.Identity()
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    _store_private(identity, path)
    return identity


def _store_private(identity: RNS.Identity, path: str) -> None:
    # to_file opens its path with "wb", which keeps the mode of an existing
    # file: let it fill a 0600 temporary file, then move that into place. A
    # failed store (RNS logs it) leaves the old file as it was.
    fd, temp_path = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".identity-")
    os.close(fd)
    try:
        if identity.to_file(temp_path):
            os.replace(temp_path, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temp_path)
