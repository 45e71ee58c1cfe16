"""The RNS identity file shared by client and server: private to its owner, never overwritten."""

import contextlib
import errno
import os
import tempfile

import RNS


class IdentityFileError(ValueError):
    """An identity path that holds no RNS identity and cannot be given a new one.

    A file there that does not load is left as it is: it may be a damaged key that the user
    can still restore, or some other file of theirs given as the identity path by mistake.
    """


def default_identity_path() -> str:
    """Get default identity path."""
    return os.path.join(os.path.expanduser("~"), ".vostel", "identity")


def load_or_create_identity(path: str) -> RNS.Identity:
    """Load the identity stored at path, or create and store a new one there when no file is.

    Raises `IdentityFileError` when what is at path does not load, or when no file can be
    created there. The file holds a private key: a folder made here is 0700 and the file is
    written 0600 from its first byte, never readable by anyone else.
    """
    if os.path.lexists(path):  # a symbolic link too, whether it leads anywhere or not
        return _load(path)
    identity = RNS.Identity()
    try:
        _make_folder(os.path.dirname(path))
        return _store_private(identity, path)
    except OSError as error:
        raise IdentityFileError(
            f"Identity file {path} cannot be created: {error.strerror or error}"
        ) from error


def _make_folder(folder: str) -> None:
    if not folder:
        return
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    except FileExistsError as error:
        # Its name is taken by a file: say so in the words of the file system.
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), folder) from error


def _load(path: str) -> RNS.Identity:
    # A file of any other size cannot hold the key: refused without asking RNS, which would
    # log an error line of its own beside ours.
    try:
        size = os.path.getsize(path)
    except OSError as error:
        raise _unreadable(path, error) from error
    if size != _KEY_FILE_SIZE:
        raise _not_an_identity(path)
    identity = RNS.Identity.from_file(path)
    if identity is None:
        raise _not_an_identity(path)
    return identity


# What RNS stores (`Identity.to_file`): the two private keys of an identity, as
# `get_private_key` gives them, and nothing else.
_KEY_FILE_SIZE = RNS.Identity.KEYSIZE // 8


def _unreadable(path: str, error: OSError) -> IdentityFileError:
    if os.path.islink(path) and not os.path.exists(path):
        # A link to nothing: where it should lead is the user's to settle.
        return IdentityFileError(
            f"Identity file {path} is a symbolic link to a file that does not exist;"
            " not creating it"
        )
    return IdentityFileError(f"Identity file {path} cannot be read: {error.strerror or error}")


def _not_an_identity(path: str) -> IdentityFileError:
    return IdentityFileError(
        f"Identity file {path} exists but does not hold an RNS identity; not overwriting it"
    )


def _store_private(identity: RNS.Identity, path: str) -> RNS.Identity:
    """Store the identity at path, or load the file that another process stored there first.

    The key goes only through the descriptor that created its file: a name opened again may
    have been swapped meanwhile (in a folder that others can write) for a link to someone
    else's file. The file is a private temporary one (mkstemp: O_EXCL, O_NOFOLLOW, 0600),
    and the descriptor's own file is then linked into place, so that the identity path
    appears with the whole key in it, and never replaces a file that is there.
    """
    key = identity.get_private_key()
    fd, temp_path = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".identity-")
    try:
        _write_all(fd, key)
        os.fsync(fd)
        try:
            _link_into_place(fd, path, key)
        except FileExistsError:
            return _load(path)
        return identity
    finally:
        os.close(fd)
        # By name, but only to remove it: whatever the name holds now is not followed.
        with contextlib.suppress(FileNotFoundError):
            os.remove(temp_path)


def _link_into_place(fd: int, path: str, key: bytes) -> None:
    """Give the file open at fd the name path; FileExistsError when the name is taken."""
    try:
        # Following the descriptor's entry in /proc links the very file it has open, whatever
        # became of its name.
        os.link(f"/proc/self/fd/{fd}", path, follow_symlinks=True)
    except FileExistsError:
        raise
    except OSError:
        # No /proc, or a file system without hard links: the file is made at path itself,
        # as exclusively (seen empty for a moment by a process that loads it just then).
        created = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        try:
            _write_all(created, key)
            os.fsync(created)
        except BaseException:
            # A short key left there would be refused by every later start: it goes, unless
            # the name no longer holds the file made here.
            _remove_if_same_file(path, created)
            raise
        finally:
            os.close(created)


def _remove_if_same_file(path: str, fd: int) -> None:
    with contextlib.suppress(OSError):
        if os.path.samestat(os.lstat(path), os.fstat(fd)):
            os.remove(path)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]
