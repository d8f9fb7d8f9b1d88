"""What the report says: standard output and standard error, written as
bytes, with every name shown so that it stays on its line and sends the
terminal no command, the same way under any locale."""

import contextlib
import errno
import os
import sys

PROGRAM = "convergence_report"


def name_bytes(text):
    """The bytes that `text` stands for: a name's own bytes (as the file
    system gave them, under any locale), and our own text as UTF-8."""
    try:
        return os.fsencode(text)
    except UnicodeEncodeError:  # text of ours that the locale cannot encode
        return text.encode("utf-8", "surrogatepass")


def escaped(text):
    """`text` as it may reach a terminal, on one line, decided on its bytes
    as the study decides: valid UTF-8 of printable characters stays;
    control characters (C0, DEL and C1, which some terminals obey), other
    characters that are not printable, and bytes that are not valid UTF-8
    are shown as \\xNN of their bytes."""
    def shown(character):
        if character.isprintable():
            return character
        return "".join(f"\\x{byte:02x}"
                       for byte in character.encode("utf-8", "surrogateescape"))

    if text.isascii() and text.isprintable():  # most messages: nothing to allocate
        return text
    decoded = name_bytes(text).decode("utf-8", "surrogateescape")
    return "".join(shown(character) for character in decoded)


def write(stream, text):
    """Writes `text` to `stream` as UTF-8, whatever the stream's encoding;
    returns the error if it cannot take it."""
    if stream is None:  # started with it closed
        return OSError(errno.EBADF, os.strerror(errno.EBADF))
    data = text.encode("utf-8", "backslashreplace")
    try:
        stream.flush()
        if hasattr(stream, "buffer"):
            stream.buffer.write(data)
            stream.buffer.flush()
        else:
            stream.write(text)
            stream.flush()
    except OSError as error:
        with contextlib.suppress(OSError, ValueError, AttributeError):
            # Later writes, and Python's flush at exit, go nowhere.
            os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
        return error
    return None


def write_console(text):
    """Writes to standard output; returns the error if it cannot take it."""
    return write(sys.stdout, text)


def write_error(text):
    """Writes to standard error, where there is one to write to."""
    write(sys.stderr, text)


def say_error(message):
    try:
        write_error(f"{PROGRAM}: {escaped(message)}\n")
    except MemoryError:  # out of memory, and a name to escape on top
        write_error(f"{PROGRAM}: {message.encode('ascii', 'backslashreplace').decode()}\n")
