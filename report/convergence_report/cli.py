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

from . import fit_command, libraries, output, tables, termination, version
from .console import PROGRAM, escaped, say_error, write_console, write_error
from .refusal import Refusal

PICTURE_FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
# The checking and fitting of both tables hold up to 7 MB at once. Asked for
# first, that room turns a shortage into a MemoryError raised here, with
# memory to spare, not deep in numpy, where Python can crash raising it.
ANALYSIS_ROOM = 16 * 2**20
# The same words as the manual page's and docs/report.md's.
EXIT_STATUSES = """\
Exit status:
  0      the report printed and the picture written
  1      FOLDER missing or unreadable, a table refused, numpy or matplotlib
         missing, or the picture not written, an earlier one left as it
         was; or the picture written but its folder not synced; or the
         report, this help or the version not shown
  2      a wrong command line; nothing written
  141    its reader went away (convergence_report | head); the picture written
  128+N  ended by signal N as the first process of a PID namespace; an
         earlier picture left as it was (elsewhere it ends by the signal)
"""


class ArgumentParser(argparse.ArgumentParser):
    """argparse's, with a wrong command line told in one escaped line that
    points to --help, and exit status 2 even where there is no standard
    error to say so."""

    def error(self, message):
        write_error(f"{self.prog}: {escaped(message)} (try --help)\n")
        sys.exit(2)

    def parse_args(self, args=None, namespace=None):
        # --help and --version win wherever they stand before "--", as in
        # GNU tools: the first of them answers.
        for argument in args:
            if argument == "--":
                break
            for action in self._actions:
                if isinstance(action, Answer) and argument in action.option_strings:
                    action(self, namespace, None, argument)
        return super().parse_args(args, namespace)


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Each option and what it does on one line of 80 columns, as GNU tools
    give them; the description and the exit statuses as written."""

    def __init__(self, prog):
        super().__init__(prog, max_help_position=32, width=80)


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


def parse_fit_arguments(argv):
    parser = ArgumentParser(prog=f"{PROGRAM} fit", add_help=False, formatter_class=HelpFormatter,
                            description=fit_command.DESCRIPTION,
                            epilog=fit_command.EXIT_STATUSES
                            + "\nFull documentation: man convergence_report")
    fit_command.add_arguments(parser)
    parser.add_argument("-h", "--help", action=Answer, help="show this help and exit")
    parser.add_argument("--version", action=Answer, text=f"{PROGRAM} {version()}\n",
                        help="show the version and exit")
    arguments = parser.parse_args(argv)
    fit_command.checked_interval(parser, arguments)
    fit_command.checked_columns(parser, arguments)
    return arguments


def fit(argv):
    """convergence_report fit ...: raises Refusal."""
    arguments = parse_fit_arguments(argv)
    console_error = write_console(fit_command.fit_with_notice(arguments))
    if console_error is not None and console_error.errno == errno.EPIPE:
        termination.end_as_reader_gone()
    if console_error is not None:
        raise Refusal(f"cannot write the fit to standard output: {console_error.strerror}")


def parse_arguments(argv):
    parser = ArgumentParser(
        prog=PROGRAM, add_help=False, formatter_class=HelpFormatter,
        description="Check the study's tables in FOLDER, print each method's order, draw "
        "PICTURE.\n\nconvergence_report fit FILE ... fits any program's table instead (see\n"
        "convergence_report fit --help); a folder named fit is reached as ./fit.",
        epilog=EXIT_STATUSES + "\nFull documentation: man convergence_report")
    parser.add_argument("folder", nargs="?", default=".", metavar="FOLDER",
                        help="folder with RK4.txt and HEUN.txt (default: .)")
    parser.add_argument("-h", "--help", action=Answer, help="show this help and exit")
    parser.add_argument("-o", "--output", metavar="PICTURE",
                        help=".svg, .png, .pdf; default FOLDER/convergence.svg")
    parser.add_argument("--version", action=Answer, text=f"{PROGRAM} {version()}\n",
                        help="show the version and exit")
    arguments = parser.parse_args(argv)
    if not arguments.folder:
        parser.error(tables.EMPTY_FOLDER)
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


def refuse_unwritable_picture_folder(picture):
    """Refuses a PICTURE whose folder is not there, is no folder, or takes
    no new file (output.try_folder), before anything is computed or
    printed."""
    hint = " (choose another picture with -o)"
    folder = picture.parent
    try:
        is_folder = stat.S_ISDIR(os.stat(folder).st_mode)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            raise Refusal(f"cannot write {picture}: {error.strerror}{hint}", picture) from None
        return  # what else is wrong with it, writing the picture tells
    if not is_folder:
        raise Refusal(f"cannot write {picture}: {os.strerror(errno.ENOTDIR)}{hint}", picture)
    try:
        output.try_folder(folder)
    except OSError as error:
        raise Refusal(f"cannot write {picture}: {error.strerror or error}{hint}",
                      picture) from None


def report(argv):
    """The whole report for the command line `argv` (or the fit command's,
    where it starts with "fit"); raises Refusal."""
    if argv[:1] == ["fit"]:
        return fit(argv[1:])
    try:
        arguments = parse_arguments(argv)
    except MemoryError:
        raise Refusal("out of memory while reading the command line") from None
    contents = tables.read_all(arguments.folder)
    refuse_unwritable_picture_folder(arguments.output)
    import_libraries()
    from . import analysis, picture

    bytearray(ANALYSIS_ROOM)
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
