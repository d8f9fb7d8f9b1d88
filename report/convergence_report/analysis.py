"""What the tables show: each method's observed order of convergence, the
work it needs to get below an error of 1e-5, and the report's text, all
from the report's recomputation of the study's doubles behind the checked
rows."""

import dataclasses
import functools
from dataclasses import dataclass

import numpy as np

from . import extrapolation, formatting, order, sweeps, tables
from .methods import Method
from .refusal import Refusal

RESOLVED_ERROR = 1e-5  # the work is counted to the first error below this
RESOLVED_ERROR_TEXT = "1e-5"
# Fitted: every row from n = 10 (h = 0.4) up to the first whose error is
# below 1e-7. From 1e-7 up the room for exp (tables.ROOM, 1e-12) is at most
# 1e-5 of an error, and the round-off of the study's own arithmetic
# (measured against 80-bit sweeps: 4.2e-11 at most, in Heun's n = 9928) at
# most 3.7e-5 of a fitted error, 3.1e-6 of a tabulated one. Tabulated: the
# rows n = 10, 20, 40, ... of that window, evenly spaced in log h.
FIRST_FIT_N = 10
FIT_FLOOR = 1e-7
# How far apart the recomputed errors and the study's may be (tables.py:
# exp one unit off at every step moves y(4) by two units of its last place):
# the fit's uncertainty includes what that can move, so that the figures
# stated hold for the study's own doubles.
DOUBLES_APART = 2.9e-14
FIT_FLOOR_TEXT = "1e-7"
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
    fit_n: np.ndarray  # the fitted rows: n = 10, 11, ... while the error is at least 1e-7
    fit_error: np.ndarray  # their recomputed_error
    doubling_n: np.ndarray  # the rows n = 10, 20, 40, ... among them
    doubling_error: np.ndarray  # their recomputed_error
    # error = C h^p (1 + D h + ...) fitted to the rows with the corrections
    # they support, each figure with its uncertainty (order.py).
    order: float
    order_uncertainty: float
    error_constant: float
    error_constant_uncertainty: float
    corrections: int  # the powers h, h^2, ... the rows support, fitted beside p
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

    def __reduce__(self):
        # Copies and pickles are rebuilt through the constructor, so that
        # their arrays are read-only too.
        return type(self), tuple(self._values())

    def __repr__(self):
        return (f"<Convergence {self.method.name}: {self.n.size} rows, observed order "
                f"{order_text(self)}, work to {RESOLVED_ERROR_TEXT} {self.work}>")

    def _repr_html_(self):
        """How Jupyter shows it: a small table of what the report says, and
        the convergence table as the command prints it, a click away."""
        work = (f"{self.work} slope evaluations (n = {self.first_resolved_n})" if self.work
                else f"not reached in {self.n.size} rows")
        h = sweeps.INTERVAL_LENGTH / self.fit_n
        summary = formatting.html_table([
            ("method", self.method.name),
            ("observed order", formatting.plus_minus(order_text(self))),
            ("error constant", formatting.plus_minus(constant_text(self))),
            ("model", order.law_text(self.corrections)),
            ("rows fitted", f"{self.fit_n.size}: n = {self.fit_n[0]} to {self.fit_n[-1]}, "
                            f"{formatting.step_range(h.min(), h.max())}"),
            (f"work to {RESOLVED_ERROR_TEXT}", work),
            ("y(4) from its values alone", formatting.plus_minus(limit_text(self))
             + (f", {'holding' if self.holds_closed_form else 'missing'} the closed form "
                f"{closed_form([self])}" if self.limit == self.limit else ""))])
        table = formatting.html_grid(["n", "h", "error", "ratio from n/2", "order from n/2"],
                                     [(line.split() + ["", ""])[:5]
                                      for line in convergence_lines(self)])
        return (f"<div>{summary}"
                + formatting.html_details(convergence_title(self), table) + "</div>")

    def to_frame(self):
        """A pandas DataFrame of every row, indexed by n: h, y and the error
        as printed, their recomputation, the ratio and the order from n/2 to
        n (for even n), and whether the row was fitted. Raises Refusal for a
        Python without pandas."""
        from . import libraries

        libraries.load(["pandas"])
        import pandas

        error = self.recomputed_error
        ratio = np.full(error.size, np.nan)
        ratio[1::2] = error[:error.size // 2] / error[1::2]
        fitted = np.zeros(error.size, dtype=bool)
        fitted[self.fit_n - 1] = True
        return pandas.DataFrame({
            "h": sweeps.INTERVAL_LENGTH / self.n, "y": self.y, "error": self.error,
            "recomputed_y": self.recomputed_y, "recomputed_error": error,
            "ratio": ratio, "order": np.log2(ratio), "fitted": fitted},
            index=pandas.Index(self.n, name="n"))

    def _values(self):
        return [getattr(self, field.name) for field in dataclasses.fields(self)]

    @property
    def local_order(self):
        """The order seen between n and 2 n, one for each pair of doubling
        rows (read-only)."""
        return read_only(local_orders(self.doubling_error))

    @functools.cached_property
    def values_limit(self):
        """y(4) from the recomputed values of every row from n = 10 alone,
        without the closed form (extrapolation.py): an Extrapolation, or
        None where they give no measured band. Fitted when first asked
        for: checking a table needs none of it."""
        return limit_of(self.recomputed_y)

    @property
    def limit(self):
        """y(4) from the values alone (NaN where they give none)."""
        return self.values_limit.limit if self.values_limit else float("nan")

    @property
    def limit_uncertainty(self):
        """Its uncertainty (NaN where they give none)."""
        return self.values_limit.limit_uncertainty if self.values_limit else float("nan")

    @property
    def holds_closed_form(self):
        """Whether the closed form of y(4) lies within the limit of the
        values alone and its uncertainty."""
        return bool(abs(self.limit - sweeps.reference_value()) <= self.limit_uncertainty)

    @property
    def work(self):
        """Slope evaluations to the first error below 1e-5, or None."""
        if self.first_resolved_n is None:
            return None
        return self.method.evaluations_per_step * self.first_resolved_n


def fit_rows(error):
    """The step counts n = 10, 11, 12, ... of the rows, up to the first
    whose error is below 1e-7 or the table's end."""
    below = np.flatnonzero(error[FIRST_FIT_N - 1:] < FIT_FLOOR)
    last = FIRST_FIT_N - 1 + below[0] if below.size else error.size
    return np.arange(FIRST_FIT_N, last + 1, dtype=np.int64)


def doubling_rows(fit_n):
    """n = 10, 20, 40, ... among the fitted rows."""
    return fit_n[np.log2(fit_n / FIRST_FIT_N) % 1 == 0] if fit_n.size else fit_n


def local_orders(doubling_error):
    """log2 of each doubling row's error over the next one's."""
    return np.log2(doubling_error[:-1] / doubling_error[1:])


def analyse(method, table):
    """The observed order, its constant and the work of a checked table,
    from the recomputed doubles behind it."""
    error = table.recomputed_error
    fit_n = fit_rows(error)
    fit_error = error[fit_n - 1]
    try:
        law = order.observed_order(sweeps.INTERVAL_LENGTH / fit_n, fit_error, DOUBLES_APART)
    except order.TooFewRows:
        raise Refusal(f"{table.path} has fewer than {order.FEWEST_ROWS} rows from n = "
                      f"{FIRST_FIT_N} with error >= {FIT_FLOOR_TEXT} to fit", table.path) from None
    except order.NarrowSpan:
        raise Refusal(f"{table.path}'s rows from n = {FIRST_FIT_N} with error >= "
                      f"{FIT_FLOOR_TEXT} end at n = {fit_n[-1]}: less than the "
                      f"{order.FEWEST_OCTAVES} octaves of h a fit needs", table.path) from None
    except ValueError as reason:  # the rows level off, or no fit holds them
        raise Refusal(f"{table.path}'s order cannot be measured: {reason}", table.path) from None
    doubling_n = doubling_rows(fit_n)
    below = np.flatnonzero(error < RESOLVED_ERROR)
    first_resolved_n = int(below[0]) + 1 if below.size else None
    return Convergence(method, np.arange(1, error.size + 1, dtype=np.int64), table.y,
                       table.error, table.recomputed_y, error, fit_n, fit_error, doubling_n,
                       error[doubling_n - 1], law.order, law.uncertainty, law.constant,
                       law.constant_uncertainty, law.corrections, first_resolved_n)


def limit_of(y):
    """y(4) from the values of every row from n = 10 alone, each known to
    within DOUBLES_APART of the study's: an Extrapolation with a measured
    band, or None where the rows give none."""
    n = np.arange(FIRST_FIT_N, y.size + 1)
    try:
        limit = extrapolation.extrapolate(sweeps.INTERVAL_LENGTH / n, y[FIRST_FIT_N - 1:],
                                          DOUBLES_APART)
    except ValueError:
        return None
    return limit if limit.measured else None


def results(contents):
    """The results of tables read by tables.read_all: each checked, then
    analysed."""
    return [analyse(method, tables.check_table(data, path, method))
            for method, path, data in contents]


def read(folder):
    """Both tables of `folder`, checked and analysed: RK4's result, then
    Heun's."""
    return results(tables.read_all(folder))


def order_text(result):
    """The observed order with its uncertainty, to the decimals it
    supports: 4.00001 +/- 0.00005."""
    return formatting.rounded(result.order, result.order_uncertainty)


def limit_text(result):
    """y(4) from the values alone with its uncertainty, to every digit it
    supports; "not told" where the values give none."""
    if result.limit != result.limit:
        return "not told"
    return extrapolation.limit_text(result.limit, result.limit_uncertainty)


def closed_form(results):
    """The closed form of y(4) to as many decimals as the limits are
    printed to: its last bits are the C library's exp's."""
    decimals = max((len(limit_text(r).split(" +/- ")[0].partition(".")[2]) for r in results
                    if r.limit == r.limit), default=8)
    return f"{sweeps.reference_value():.{decimals}f}"


def closed_form_text(results):
    """Which results' limits hold the closed form of y(4), in words (of
    those whose values tell one)."""
    told = [r for r in results if r.limit == r.limit]
    holding = [r.method.name for r in told if r.holds_closed_form]
    missing = [r.method.name for r in told if not r.holds_closed_form]
    if not told:
        return "which the values alone do not tell"
    if not missing:
        return "which both hold" if len(holding) == 2 else f"which {' and '.join(holding)} holds"
    if not holding:
        return "which neither holds" if len(missing) == 2 else f"which {missing[0]} misses"
    return f"which {' and '.join(holding)} holds and {' and '.join(missing)} misses"


def constant_text(result):
    """The error constant with its uncertainty, likewise."""
    return formatting.rounded(result.error_constant, result.error_constant_uncertainty)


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
    lines = [f"{r.method.name} observed order {order_text(r)}, "
             f"error constant {constant_text(r)}" for r in results]
    lines.append(f"  error = constant h^order (1 + a h + ...) fitted to every row from "
                 f"n = {FIRST_FIT_N}")
    lines.append(f"  with error >= {FIT_FLOOR_TEXT}: "
                 + ", ".join(f"{r.method.name} n = {r.fit_n[0]} to {r.fit_n[-1]}"
                             for r in results))
    lines.append("  with as many corrections as the rows support: "
                 + ", ".join(f"{r.method.name} {r.corrections}" for r in results))
    lines += [f"{r.method.name} y(4) from its values alone {limit_text(r)}" for r in results]
    lines.append(f"  fitted as y(4) + C h^p (1 + a h + ...) to every row from n = {FIRST_FIT_N}, "
                 "without")
    lines.append(f"  the closed form {closed_form(results)}, {closed_form_text(results)}")
    for r in results:
        if r.work:
            lines.append(f"{r.method.name} reaches an error below {RESOLVED_ERROR_TEXT} at "
                         f"n = {r.first_resolved_n}: {r.work} slope evaluations")
        else:
            lines.append(f"{r.method.name} does not reach an error below {RESOLVED_ERROR_TEXT} "
                         f"within its {r.error.size} rows")
    for r in results:
        lines += ["", convergence_title(r),
                  f"{'':>33}{'from n/2 to n':>17}",
                  f"{'n':>6}  {'h':>10}  {'error':>11}  {'ratio':>8}  {'order':>6}"]
        lines += convergence_lines(r)
    return "\n".join(lines) + "\n"


def convergence_title(result):
    """The convergence table's title: up to which n, and why it ends there."""
    return (f"{result.method.name} convergence to n = {result.doubling_n[-1]} "
            f"({doubling_end(result)})")


def convergence_lines(result):
    """The tabulated rows as a numerical analyst shows them, one line each:
    n, h, the error, and from the second row on each error's ratio to the
    one before and the local order, log2 of that ratio, both of the pair
    (n/2, n)."""
    lines = []
    for row, (n, error) in enumerate(zip(result.doubling_n, result.doubling_error)):
        line = (f"{n:>6}  {sweeps.INTERVAL_LENGTH / n:>10.8f}  "
                f"{error:>11.{SIGNIFICANT_DIGITS - 1}e}")
        if row > 0:
            ratio = result.doubling_error[row - 1] / error
            line += f"  {ratio:>8.3f}  {np.log2(ratio):>6.3f}"
        lines.append(line)
    return lines


def summary(results):
    """A pandas DataFrame of `results`, one row per method (indexed by its
    name): what the report's headlines say, as numbers. Raises Refusal for a
    Python without pandas."""
    from . import libraries

    libraries.load(["pandas"])
    import pandas

    columns = {
        "order": [r.order for r in results],
        "order_uncertainty": [r.order_uncertainty for r in results],
        "error_constant": [r.error_constant for r in results],
        "error_constant_uncertainty": [r.error_constant_uncertainty for r in results],
        "rows_fitted": [r.fit_n.size for r in results],
        "first_fitted_n": [r.fit_n[0] for r in results],
        "last_fitted_n": [r.fit_n[-1] for r in results],
        "largest_h": [sweeps.INTERVAL_LENGTH / r.fit_n[0] for r in results],
        "smallest_h": [sweeps.INTERVAL_LENGTH / r.fit_n[-1] for r in results],
        "first_resolved_n": pandas.array([r.first_resolved_n for r in results], dtype="Int64"),
        "work": pandas.array([r.work for r in results], dtype="Int64"),
        "limit": [r.limit for r in results],
        "limit_uncertainty": [r.limit_uncertainty for r in results],
        "holds_closed_form": pandas.array([r.holds_closed_form if r.limit == r.limit else None
                                           for r in results], dtype="boolean"),
    }
    names = pandas.Index([r.method.name for r in results], name="method")
    return pandas.DataFrame(columns, index=names)
