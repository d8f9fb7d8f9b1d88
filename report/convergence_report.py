#!/usr/bin/env python3
"""convergence_report: reads the convergence study's tables RK4.txt and
HEUN.txt, checks every row against the methods, prints each method's
observed order of convergence and draws the errors (--help says more).

This file only starts it: the report is the package convergence_report,
found beside this file or, installed, where the build put it."""

import os
import sys

# Installed, the package's folder relative to this file's; beside it else.
PACKAGE_FOLDER = None

try:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                    PACKAGE_FOLDER or "."))
    if PACKAGE_FOLDER:
        # Nothing is written beside an installed package: its uninstall, or
        # its package manager, removes exactly what was installed.
        sys.dont_write_bytecode = True
    # First thing: from here on a termination signal ends the report as it
    # should, in the middle of an import too.
    from convergence_report import termination

    termination.end_at_once()
    from convergence_report.cli import main
except MemoryError:
    if sys.stderr is not None:
        sys.stderr.write("convergence_report: out of memory while loading Python's own modules\n")
    sys.exit(1)

if __name__ == "__main__":
    main()
