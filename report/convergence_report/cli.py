"""The command line: convergence_report [FOLDER] [-o PICTURE], its answers
and its exit statuses (0 done, 1 refused or failed, 2 a wrong command
line)."""

import argparse
import errno
import logging
import os
import signal
import stat
import sys
import warnings
from pathlib import Path

from . import libraries, output, tables, termination, version
from .console import PROGRAM, escaped, say_error, write_console, write_error
from .refusal import Refusal

PICTURE_FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}


class ArgumentParser(argparse.ArgumentParser):
    """argparse's, with its messages escaped, and exit status 2 for a wrong
    command line even where there is no standard error to say so."""

    def error(self, message):
        write_error(self.format_usage() + f"{self.prog}: error: {escaped(message)}\n")
        sys.exit(2)


class Answer(argparse.Action):
    """--help and --version: the answer on standard output, exit 0, or,
    where it cannot be written, one line saying why, exit 1; a reader that
    has gone ends it quietly by SIGPIPE."""

    def __init__(self, option_strings, dest, text=None, **options):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **options)
        self.text = text

    def __call__(self, parser, namespace, values, option_string=None):
        error = write_console(self.text or parser.format_help())
        if error is not None and error.errno == errno.EPIPE:
            termination.end_as_reader_gone()
        if error is not None:
            say_error(f"cannot write to standard output: {error.strerror}")
            sys.exit(1)
        sys.exit(0)


def parse_arguments(argv):
    parser = ArgumentParser(
        prog=PROGRAM, add_help=False,
        description="Reads the convergence study's tables RK4.txt and HEUN.txt from FOLDER, "
        "checks every row's y and error against the methods, computed again, to within half "
        "a unit of the 8th decimal (and 1e-12 for the last bits of exp), "
        "prints each method's observed order of convergence to two decimals (least-squares "
        "slope of log error against log h over the rows n = 10, 20, 40, ... with an error of "
        "at least 1e-7 from which on every local order lies within 0.005 of the finest "
        "pair's), the work each method needs to get below 1e-5 and a convergence table per "
        "method, and draws the error against the step size and against the work into "
        "PICTURE, all from its unrounded recomputation of the study's doubles (within "
        "2.9e-14 of them), which the rows confirm.",
        epilog="Exit status: 0 when the report and the picture are complete; 1 when a table "
        "is refused or the picture cannot be written (the message names the file; an earlier "
        "picture is left as it was), or when standard output cannot take the report (the "
        "picture is still written) or the answer to --help or --version; 2 for a wrong "
        "command line. A reader that has gone (convergence_report | head) ends it quietly by "
        "SIGPIPE, as GNU tools end, once the picture is written: status 141 in a shell. "
        "SIGINT, SIGTERM and SIGHUP end it as signals do; an earlier picture stays.")
    parser.add_argument("folder", nargs="?", default=".", metavar="FOLDER",
                        help="folder holding RK4.txt and HEUN.txt (default: the current folder)")
    parser.add_argument("-h", "--help", action=Answer, help="show this help message and exit")
    parser.add_argument("-o", "--output", metavar="PICTURE",
                        help="picture to write (default: FOLDER/convergence.svg); its suffix "
                        "picks the format: .svg, .png or .pdf")
    parser.add_argument("--version", action=Answer, text=f"{PROGRAM} {version()}\n",
                        help="show program's version number and exit")
    arguments = parser.parse_args(argv)
    if not arguments.folder:
        parser.error("FOLDER is empty; say . for the current folder")
    if arguments.output == "":
        parser.error("argument -o/--output: PICTURE is empty")
    picture = arguments.output or os.path.join(arguments.folder, "convergence.svg")
    if picture.endswith(tuple(filter(None, (os.sep, os.altsep)))):
        parser.error(f"argument -o/--output: {picture} names a folder, not a picture")
    arguments.format = next((picture_format for suffix, picture_format in PICTURE_FORMATS.items()
                             if picture.lower().endswith(suffix)), None)
    if arguments.format is None:
        parser.error(f"argument -o/--output: {picture} does not end in "
                     + ", ".join(PICTURE_FORMATS))
    arguments.folder, arguments.output = Path(arguments.folder), Path(picture)
    return arguments


def import_libraries():
    """numpy and matplotlib with its font cache, then the report's modules
    that need them, or a refusal that names the package that failed (never
    the picture), why, and what to install."""
    # matplotlib's notes (a font cache it could not save, a temporary cache
    # folder it made) are not the report's business: they cost no picture.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    # The report draws without a backend; a backend named for other
    # programs must not stop matplotlib from starting.
    os.environ.pop("MPLBACKEND", None)
    libraries.load(libraries.PACKAGES)
    try:
        from . import analysis, picture  # noqa: F401
    except MemoryError:
        raise Refusal("out of memory while loading the report's own modules") from None


def refuse_missing_picture_folder(picture):
    """Refuses a PICTURE whose folder is not there, or is no folder, before
    anything is computed or printed."""
    folder = picture.parent
    try:
        is_folder = stat.S_ISDIR(os.stat(folder).st_mode)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            raise Refusal(f"cannot write {picture}: {error.strerror}", picture) from None
        return  # what else is wrong with it, writing the picture tells
    if not is_folder:
        raise Refusal(f"cannot write {picture}: {os.strerror(errno.ENOTDIR)}", picture)


def report(argv):
    """The whole report for the command line `argv`; raises Refusal."""
    try:
        arguments = parse_arguments(argv)
    except MemoryError:
        raise Refusal("out of memory while reading the command line") from None
    contents = tables.read_all(arguments.folder)
    refuse_missing_picture_folder(arguments.output)
    import_libraries()
    from . import analysis, picture

    results = analysis.results(contents)
    try:
        text = analysis.report_text(results)
    except MemoryError:
        raise Refusal("out of memory while writing the report") from None
    console_error = write_console(text)
    output.write_picture(arguments.output,
                         lambda stream: picture.draw(results, stream, arguments.format))
    console_error = (write_console(f"\nPicture written to {escaped(str(arguments.output))}\n")
                     or console_error)
    if console_error is not None and console_error.errno == errno.EPIPE:
        termination.end_as_reader_gone()  # as `... | head` expects: quietly, picture and all
    if console_error is not None:
        raise Refusal(f"cannot write the report to standard output: {console_error.strerror}")


def run(argv):
    """Runs the report on `argv`: its exit status, 0 or 1, having said why
    in one line where it is 1. (A wrong command line exits with 2.)"""
    try:
        report(argv)
    except Refusal as refusal:
        say_error(str(refusal))
        return 1
    except MemoryError:
        say_error("out of memory while running the report")
        return 1
    except Exception as error:  # whatever else matplotlib or the system throws
        say_error(f"{type(error).__name__}: {error}")
        return 1
    return 0


def main():
    """The command: expects the termination signals set up first thing
    (termination.end_at_once)."""
    # The libraries' warnings are not the report's to give, even where the
    # environment turns warnings into errors (PYTHONWARNINGS=error).
    warnings.simplefilter("ignore")
    # A file-size limit ends in a reported write error, not a killed report.
    if hasattr(signal, "SIGXFSZ"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    sys.exit(run(sys.argv[1:]))
