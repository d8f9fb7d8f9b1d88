"""What the tables show: each method's observed order of convergence, the
work it needs to get below an error of 1e-5, and the report's text, all
from the study's own doubles behind the checked rows."""

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import sweeps, tables
from .methods import Method
from .refusal import Refusal

RESOLVED_ERROR = 1e-5  # the work is counted to the first error below this
RESOLVED_ERROR_TEXT = "1e-5"
# Fitted and tabulated: n = 10, 20, 40, ..., evenly spaced in log h; from
# n = 10 on each method is in its asymptotic range. Only errors from 1e-7
# up: there the room for exp (tables.ROOM, 1e-12) is at most 1e-5 of an
# error, so each is known to 5 significant digits, and the round-off of the
# study's own arithmetic (at most 4.2e-11 in any row, 1.3e-11 in a fitted
# one) is further below still.
FIRST_FIT_N = 10
FIT_FLOOR = 1e-7
FIT_FLOOR_TEXT = "1e-7"
FEWEST_FIT_ROWS = 3
SIGNIFICANT_DIGITS = 5  # of a fitted error, as the convergence tables show it


@dataclass(frozen=True, repr=False)
class Convergence:
    """What the report says of one method, from its checked table. Its
    arrays are read-only: they are what the tables and the study hold."""

    method: Method
    n: np.ndarray  # the rows' step counts, 1, 2, 3, ...
    y: np.ndarray  # y(4) as printed
    error: np.ndarray  # its error as printed
    study_y: np.ndarray  # y(4) as the study computed it, unrounded
    study_error: np.ndarray  # |exact - y(4)| as the study computed it
    fit_n: np.ndarray  # the rows n = 10, 20, 40, ... with an error of 1e-7 or more
    fit_error: np.ndarray  # their study_error
    order: float  # slope of log(error) against log(h) over those rows
    first_resolved_n: "int | None"  # the first n with an error below 1e-5, or None

    def __post_init__(self):
        for array in (self.n, self.y, self.error, self.study_y, self.study_error, self.fit_n,
                      self.fit_error):
            array.flags.writeable = False

    def __repr__(self):
        return (f"<Convergence {self.method.name}: {self.n.size} rows, observed order "
                f"{self.order:.4f}, work to {RESOLVED_ERROR_TEXT} {self.work}>")

    @property
    def work(self):
        """Slope evaluations to the first error below 1e-5, or None."""
        if self.first_resolved_n is None:
            return None
        return self.method.evaluations_per_step * self.first_resolved_n


def analyse(method, table):
    """The observed order and the work of a checked table, from the study's
    doubles behind it."""
    error = table.study_error
    # Rows are n = 1, 2, 3, ..., so n = 10, 20, 40, ... is row index n - 1.
    doubling = (FIRST_FIT_N * 2**k for k in range(error.size.bit_length()))
    fit_n = np.array([n for n in doubling if n <= error.size and error[n - 1] >= FIT_FLOOR],
                     dtype=np.int64)
    if fit_n.size < FEWEST_FIT_ROWS:
        raise Refusal(f"{table.path} has fewer than {FEWEST_FIT_ROWS} rows with n = 10, 20, 40, "
                      f"... and error >= {FIT_FLOOR_TEXT} to fit", table.path)
    fit_error = error[fit_n - 1]
    order = np.polyfit(np.log(sweeps.INTERVAL_LENGTH / fit_n), np.log(fit_error), 1)[0]
    below = np.flatnonzero(error < RESOLVED_ERROR)
    first_resolved_n = int(below[0]) + 1 if below.size else None
    return Convergence(method, np.arange(1, error.size + 1, dtype=np.int64), table.y,
                       table.error, table.study_y, error, fit_n, fit_error, float(order),
                       first_resolved_n)


def results(contents):
    """The results of tables read by tables.read_all: each checked, then
    analysed."""
    return [analyse(method, tables.check_table(data, path, method))
            for method, path, data in contents]


def read(folder):
    """Both tables of `folder`, checked and analysed: RK4's result, then
    Heun's."""
    return results(tables.read_all(Path(folder)))


def two_decimals(value):
    """`value` to two decimals, without the sign of a value that rounds to
    zero: a flat error column's order is 0.00, not -0.00."""
    text = f"{value:.2f}"
    return "0.00" if text == "-0.00" else text


def report_text(results):
    lines = [f"{r.method.name} observed order: {two_decimals(r.order)} "
             f"(fit over n = {FIRST_FIT_N} to {r.fit_n[-1]}, doubling)" for r in results]
    for r in results:
        if r.work:
            lines.append(f"{r.method.name} reaches an error below {RESOLVED_ERROR_TEXT} at "
                         f"n = {r.first_resolved_n}: {r.work} slope evaluations")
        else:
            lines.append(f"{r.method.name} does not reach an error below {RESOLVED_ERROR_TEXT} "
                         f"within its {r.error.size} rows")
    # The fitted rows as a numerical analyst tabulates them: each error's
    # ratio to the one before and the local order, log2 of that ratio.
    for r in results:
        lines += ["", f"{r.method.name} convergence",
                  f"{'n':>6}  {'h':>10}  {'error':>11}  {'ratio':>8}  {'order':>6}"]
        for row, (n, error) in enumerate(zip(r.fit_n, r.fit_error)):
            line = (f"{n:>6}  {sweeps.INTERVAL_LENGTH / n:>10.8f}  "
                    f"{error:>11.{SIGNIFICANT_DIGITS - 1}e}")
            if row > 0:
                ratio = r.fit_error[row - 1] / error
                line += f"  {ratio:>8.3f}  {np.log2(ratio):>6.3f}"
            lines.append(line)
    return "\n".join(lines) + "\n"
