"""The RNS identity file shared by client and server: private to its owner, never overwritten."""

import contextlib
import os
import tempfile

import RNS


class IdentityFileError(ValueError):
    """A file at the identity path that does not hold an RNS identity.

    It is left as it is: it may be a damaged key that the user can still restore, or some
    other file of theirs given as the identity path by mistake.
    """


def default_identity_path() -> str:
    """Get default identity path."""
    return os.path.join(os.path.expanduser("~"), ".vostel", "identity")


def load_or_create_identity(path: str) -> RNS.Identity:
    """Load the identity stored at path, or create and store a new one there when no file is.

    Raises `IdentityFileError` when a file at path does not load. The file holds a private
    key: a folder made here is 0700 and the file is written 0600 from its first byte, never
    readable by anyone else.
    """
    if os.path.exists(path):
        return _load(path)
    identity = RNS.Identity()
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    return _store_private(identity, path)


def _load(path: str) -> RNS.Identity:
    # A file of any other size cannot hold the key: refused without asking RNS, which would
    # log an error line of its own beside ours.
    if os.path.getsize(path) != _KEY_FILE_SIZE:
        raise _not_an_identity(path)
    identity = RNS.Identity.from_file(path)
    if identity is None:
        raise _not_an_identity(path)
    return identity


# What RNS stores: the two private keys of an identity, and nothing else.
_KEY_FILE_SIZE = RNS.Identity.KEYSIZE // 8


def _not_an_identity(path: str) -> IdentityFileError:
    return IdentityFileError(
        f"Identity file {path} exists but does not hold an RNS identity; not overwriting it"
    )


def _store_private(identity: RNS.Identity, path: str) -> RNS.Identity:
    # to_file opens its path with "wb", which keeps the mode of an existing file: let it fill
    # a 0600 temporary file, then link that into place, which fails rather than replace a
    # file that another process stored meanwhile. A failed store (RNS logs it) leaves no
    # file, and the new identity serves this run only.
    fd, temp_path = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".identity-")
    os.close(fd)
    try:
        if not identity.to_file(temp_path):
            return identity
        try:
            os.link(temp_path, path)
        except FileExistsError:
            return _load(path)
        except OSError:
            # A file system without hard links: the next best, an atomic rename.
            os.replace(temp_path, path)
        return identity
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temp_path)
