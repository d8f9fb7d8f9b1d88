"""Writing the picture whole or not at all: into a new file beside it,
synced, then renamed onto it and the folder synced. On any failure the new
file goes and whatever stood at the picture's name stays."""

import contextlib
import errno
import os
import secrets

from .refusal import Refusal
from .termination import Held

TEMPORARY_PREFIX, TEMPORARY_SUFFIX = ".convergence_report-", ".incomplete"
ATTEMPTS = 100  # random names to try before giving up on a folder full of them


def temporary_name(folder):
    """A random name for the picture's temporary file in `folder`: short,
    so that it fits wherever the picture's name does."""
    return os.path.join(folder, f"{TEMPORARY_PREFIX}{secrets.token_hex(4)}{TEMPORARY_SUFFIX}")


def create_unnamed(folder):
    """A new file without a name in `folder`, open for writing, where the
    system has them (Linux); None where it or the file system does not."""
    if hasattr(os, "O_TMPFILE") and os.path.isdir("/proc/self/fd"):
        try:
            return os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
        except OSError as error:
            # A file system without unnamed files says EOPNOTSUPP; an old
            # kernel takes the flags for a directory's and says EISDIR.
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
    return None


def create_temporary(folder):
    """A new file in `folder` for the picture, open for writing, and its
    name: where the system has them (Linux) a file without a name (None),
    so that a killed report leaves nothing; elsewhere a new file under a
    random name, created with the picture's usual mode, so that nothing is
    left to do between creating it and knowing its name."""
    descriptor = create_unnamed(folder)
    if descriptor is not None:
        return descriptor, None
    flags = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
             | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0))
    for _ in range(ATTEMPTS):
        name = temporary_name(folder)
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))


def try_folder(folder):
    """Raises OSError with the reason where no picture can be made in
    `folder`: where it can, an unnamed file is made and closed at once,
    which leaves nothing; elsewhere the user's permissions are asked."""
    descriptor = create_unnamed(folder)
    if descriptor is not None:
        os.close(descriptor)
    elif not os.access(folder, os.W_OK | os.X_OK,
                       effective_ids=os.access in os.supports_effective_ids):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))


def name_temporary(descriptor, folder):
    """Gives the unnamed file open at `descriptor` a random name in
    `folder`, so that it can be renamed onto the picture."""
    # Through /proc, following its link to the file (os.link follows links
    # only where it is given a folder descriptor).
    descriptors = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for _ in range(ATTEMPTS):
            name = temporary_name(folder)
            try:
                os.link(str(descriptor), name, src_dir_fd=descriptors, follow_symlinks=True)
                return name
            except FileExistsError:
                continue
    finally:
        os.close(descriptors)
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))


def sync_folder(folder):
    """Makes a rename in `folder` durable, where folders can be synced (a
    file system that cannot sync a folder says EINVAL)."""
    if os.name == "posix":
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        except OSError as error:
            if error.errno != errno.EINVAL:
                raise
        finally:
            os.close(descriptor)


def write_picture(picture, write):
    """Puts at `picture` (a Path) what `write(stream)` writes to an open
    binary file, whole or not at all. A termination signal meanwhile is
    held: the picture is not put in place, and once the temporary file is
    gone the report ends by that signal."""
    try:
        if picture.is_dir() and not picture.is_symlink():
            raise Refusal(f"cannot write {picture}: Is a directory", picture)
    except OSError as error:  # a folder that may not be searched, a name too long
        raise Refusal(f"cannot write {picture}: {error.strerror}", picture) from None
    with Held() as held:
        temporary = None
        try:
            descriptor, temporary = create_temporary(picture.parent)
            with os.fdopen(descriptor, "wb") as stream:
                write(stream)
                stream.flush()
                os.fsync(stream.fileno())
                if temporary is None:  # named while open: closed, it would be gone
                    temporary = name_temporary(stream.fileno(), picture.parent)
            if held.came is None:
                os.replace(temporary, picture)
                temporary = None
        except OSError as error:
            raise Refusal(f"cannot write {picture}: {error.strerror or error}", picture) from None
        except MemoryError:
            raise Refusal(f"cannot draw {picture}: out of memory", picture) from None
        finally:
            if temporary is not None:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
    try:
        sync_folder(picture.parent)
    except OSError as error:
        raise Refusal(f"wrote {picture}, but could not sync its folder: {error.strerror}",
                      picture) from None
