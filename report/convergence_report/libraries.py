"""Loading numpy and matplotlib, and pandas for a notebook's tables, or a
refusal that says which interpreter cannot load which, why, and what to
install."""

import errno
import importlib.util
import sys

from .refusal import Refusal

# Each package the report needs, with the modules it loads of it.
PACKAGES = {"numpy": ["numpy"], "matplotlib": ["matplotlib.figure", "matplotlib.font_manager"]}
# Loaded only for the tables a notebook shows, and for a batch of series
# that comes as a Dask array: the report runs without them.
OPTIONAL = {"pandas": ["pandas"], "dask": ["dask", "dask.dataframe"]}


# What Python says where a C function failed, typically an allocation, and
# lost its MemoryError on the way: under a memory limit the import machinery
# says it of _handle_fromlist.
LOST_ERROR = ("returned NULL without setting an exception", "error return without exception set")


def out_of_memory(error):
    """Whether loading failed for want of memory: a MemoryError or ENOMEM,
    an import that failed over a shared library that could not be mapped or
    over a MemoryError, or a SystemError for a failure whose error was
    lost."""
    if isinstance(error, MemoryError) or getattr(error, "errno", None) == errno.ENOMEM:
        return True
    text = str(error)
    return ("failed to map segment" in text or "Cannot allocate memory" in text
            or (isinstance(error, SystemError) and any(lost in text for lost in LOST_ERROR))
            or isinstance(error.__cause__ or error.__context__, MemoryError))


def first_line(error):
    """The first line of what an error says, or of what caused it where that
    is more to the point (numpy wraps its import failures in advice)."""
    while (error.__cause__ or error.__context__) is not None:
        error = error.__cause__ or error.__context__
    return next((line for line in str(error).splitlines() if line.strip()), type(error).__name__)


def load(packages):
    """Imports the modules of each of `packages` (names in PACKAGES, numpy
    first), or raises a Refusal that names the package that failed, why,
    and what to install."""
    failures = []
    for package in packages:
        try:
            if failures:  # matplotlib needs numpy: say only whether it is there at all
                if importlib.util.find_spec(package) is None:
                    raise ImportError(f"No module named '{package}'")
                continue
            for module in {**PACKAGES, **OPTIONAL}[package]:
                __import__(module)  # as an import statement does, audit event and all
        except Exception as error:
            if out_of_memory(error):
                cause = f" ({first_line(error)})" if isinstance(error, ImportError) else ""
                raise Refusal(f"out of memory while loading {package}{cause}") from None
            if isinstance(error, ImportError):
                failures.append((package, error))
                continue
            # For matplotlib: no usable cache or temporary folder.
            advice = (" (set MPLCONFIGDIR to a writable folder)" if isinstance(error, OSError)
                      else "")
            raise Refusal(f"{package} cannot start: {first_line(error)}{advice}") from None
    if failures:
        missing = [package for package, _ in failures]
        them = "them" if len(missing) > 1 else "it"
        raise Refusal(
            f"{sys.executable} cannot import "
            + " and ".join(f"{package} ({error})" for package, error in failures)
            + f"; install {them} for that interpreter (Debian: apt-get install "
            + " ".join(f"python3-{package}" for package in missing)
            + f", for /usr/bin/python3; elsewhere: {sys.executable} -m pip install "
            + " ".join(missing) + f") or run the report with a Python that has {them}")
