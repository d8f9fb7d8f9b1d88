"""What the tables show: each method's observed order of convergence, the
work it needs to get below an error of 1e-5, and the report's text, all
from the report's recomputation of the study's doubles behind the checked
rows."""

import dataclasses
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import sweeps, tables
from .methods import Method
from .refusal import Refusal

RESOLVED_ERROR = 1e-5  # the work is counted to the first error below this
RESOLVED_ERROR_TEXT = "1e-5"
# Tabulated: n = 10, 20, 40, ..., evenly spaced in log h, while the error
# is at least 1e-7. From 1e-7 up the room for exp (tables.ROOM, 1e-12) is
# at most 1e-5 of an error, so each is known to 5 significant digits, and
# the round-off of the study's own arithmetic (at most 4.2e-11 in any row,
# 1.3e-11 in a tabulated one) is further below still.
FIRST_DOUBLING_N = 10
FIT_FLOOR = 1e-7
FIT_FLOOR_TEXT = "1e-7"
FEWEST_FIT_ROWS = 3
# Fitted: the tabulated rows from which on every local order lies within
# half a unit of the second decimal of the finest pair's. The coarse rows'
# local orders still carry the higher-order terms of the error; a fit over
# them would report their bias, not the method's order.
SETTLED = 0.005
ORDER_DECIMALS = 2  # what the settled window supports: SETTLED is half a unit
SIGNIFICANT_DIGITS = 5  # of a tabulated error, as the convergence tables show it


def read_only(array):
    """`array` in memory that nothing can write to, not even after setting
    its flags back: a view of immutable bytes."""
    array = np.ascontiguousarray(array)
    return np.frombuffer(array.tobytes(), dtype=array.dtype)


@dataclass(frozen=True, repr=False, eq=False)
class Convergence:
    """What the report says of one method, from its checked table. Its
    arrays are read-only; two results are equal when every field is, arrays
    element by element."""

    method: Method
    n: np.ndarray  # the rows' step counts, 1, 2, 3, ...
    y: np.ndarray  # y(4) as printed
    error: np.ndarray  # its error as printed
    # The report's recomputation of the study's doubles behind the rows:
    # within 2 units of the last place of y(4) (2.9e-14) of them.
    recomputed_y: np.ndarray
    recomputed_error: np.ndarray  # |exact - recomputed_y|
    doubling_n: np.ndarray  # the rows n = 10, 20, 40, ... while the error is at least 1e-7
    doubling_error: np.ndarray  # their recomputed_error
    fit_n: np.ndarray  # the last of them, where the local order has settled
    fit_error: np.ndarray  # their recomputed_error
    order: float  # slope of log(error) against log(h) over the fitted rows
    settled: bool  # whether at least 3 rows had settled; else the last 3 are fitted
    first_resolved_n: "int | None"  # the first n with an error below 1e-5, or None

    def __post_init__(self):
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, np.ndarray):
                object.__setattr__(self, field.name, read_only(value))

    def __eq__(self, other):
        if not isinstance(other, Convergence):
            return NotImplemented
        return all(np.array_equal(mine, theirs) if isinstance(mine, np.ndarray)
                   else mine == theirs
                   for mine, theirs in zip(self._values(), other._values()))

    def __hash__(self):
        return hash((self.method, self.n.size, self.order, self.first_resolved_n))

    def __repr__(self):
        return (f"<Convergence {self.method.name}: {self.n.size} rows, observed order "
                f"{order_text(self.order)}, work to {RESOLVED_ERROR_TEXT} {self.work}>")

    def _values(self):
        return [getattr(self, field.name) for field in dataclasses.fields(self)]

    @property
    def local_order(self):
        """The order seen between n and 2 n, one for each pair of doubling
        rows."""
        return local_orders(self.doubling_error)

    @property
    def work(self):
        """Slope evaluations to the first error below 1e-5, or None."""
        if self.first_resolved_n is None:
            return None
        return self.method.evaluations_per_step * self.first_resolved_n


def doubling_rows(error):
    """The step counts n = 10, 20, 40, ... of the rows, up to the first
    whose error is below 1e-7 or the table's end."""
    rows = []
    n = FIRST_DOUBLING_N
    while n <= error.size and error[n - 1] >= FIT_FLOOR:
        rows.append(n)
        n *= 2
    return np.array(rows, dtype=np.int64)


def local_orders(doubling_error):
    """log2 of each doubling row's error over the next one's."""
    return np.log2(doubling_error[:-1] / doubling_error[1:])


def settled_start(local_order):
    """The index of the first doubling row from which on every local order
    lies within SETTLED of the finest pair's, and whether that leaves at
    least FEWEST_FIT_ROWS rows (else the last FEWEST_FIT_ROWS)."""
    off = np.flatnonzero(np.abs(local_order - local_order[-1]) > SETTLED)
    start = int(off[-1]) + 1 if off.size else 0
    last_start = local_order.size + 1 - FEWEST_FIT_ROWS
    return min(start, last_start), start <= last_start


def analyse(method, table):
    """The observed order and the work of a checked table, from the
    recomputed doubles behind it."""
    error = table.recomputed_error
    doubling_n = doubling_rows(error)
    if doubling_n.size < FEWEST_FIT_ROWS:
        raise Refusal(f"{table.path} has fewer than {FEWEST_FIT_ROWS} rows with n = 10, 20, 40, "
                      f"... and error >= {FIT_FLOOR_TEXT} to fit", table.path)
    doubling_error = error[doubling_n - 1]
    start, settled = settled_start(local_orders(doubling_error))
    fit_n, fit_error = doubling_n[start:], doubling_error[start:]
    order = np.polyfit(np.log(sweeps.INTERVAL_LENGTH / fit_n), np.log(fit_error), 1)[0]
    below = np.flatnonzero(error < RESOLVED_ERROR)
    first_resolved_n = int(below[0]) + 1 if below.size else None
    return Convergence(method, np.arange(1, error.size + 1, dtype=np.int64), table.y,
                       table.error, table.recomputed_y, error, doubling_n, doubling_error,
                       fit_n, fit_error, float(order), settled, first_resolved_n)


def results(contents):
    """The results of tables read by tables.read_all: each checked, then
    analysed."""
    return [analyse(method, tables.check_table(data, path, method))
            for method, path, data in contents]


def read(folder):
    """Both tables of `folder`, checked and analysed: RK4's result, then
    Heun's."""
    return results(tables.read_all(Path(folder)))


def order_text(value):
    """An observed order to the decimals the fit supports, without the sign
    of a value that rounds to zero: a flat error column's order is 0.00,
    not -0.00."""
    text = f"{value:.{ORDER_DECIMALS}f}"
    return text.lstrip("-") if float(text) == 0 else text


def doubling_end(result):
    """Why the doubling rows, and so the fit, end where they do."""
    following = 2 * int(result.doubling_n[-1])
    rows, method = result.n.size, result.method
    if following > rows and rows == method.n_limit - 1:
        return f"n = {following} is past the study's bound, n < {method.n_limit}"
    if following > rows:
        return f"the table ends at n = {rows}, below 1e-8"
    return f"at n = {following} the error is below {FIT_FLOOR_TEXT}"


def report_text(results):
    lines = []
    for r in results:
        window = (", local order settled" if r.settled
                  else f"; local order not settled to {SETTLED}")
        lines.append(f"{r.method.name} observed order: {order_text(r.order)} "
                     f"(fit over n = {r.fit_n[0]} to {r.fit_n[-1]}{window})")
    for r in results:
        if r.work:
            lines.append(f"{r.method.name} reaches an error below {RESOLVED_ERROR_TEXT} at "
                         f"n = {r.first_resolved_n}: {r.work} slope evaluations")
        else:
            lines.append(f"{r.method.name} does not reach an error below {RESOLVED_ERROR_TEXT} "
                         f"within its {r.error.size} rows")
    # The tabulated rows as a numerical analyst shows them: each error's
    # ratio to the one before and the local order, log2 of that ratio.
    for r in results:
        lines += ["", f"{r.method.name} convergence to n = {r.doubling_n[-1]} "
                  f"({doubling_end(r)})",
                  f"{'n':>6}  {'h':>10}  {'error':>11}  {'ratio':>8}  {'order':>6}"]
        for row, (n, error) in enumerate(zip(r.doubling_n, r.doubling_error)):
            line = (f"{n:>6}  {sweeps.INTERVAL_LENGTH / n:>10.8f}  "
                    f"{error:>11.{SIGNIFICANT_DIGITS - 1}e}")
            if row > 0:
                ratio = r.doubling_error[row - 1] / error
                line += f"  {ratio:>8.3f}  {np.log2(ratio):>6.3f}"
            lines.append(line)
    return "\n".join(lines) + "\n"
