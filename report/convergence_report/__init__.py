"""The convergence report: reads the convergence study's tables RK4.txt and
HEUN.txt, believes them only where every row is what the study computes,
and tells how fast each method converges.

As a library::

    import convergence_report

    results = convergence_report.read("run")  # RK4's, then Heun's
    for result in results:
        print(result.method.name, result.order, result.order_uncertainty, result.work)
    convergence_report.figure(results).savefig("convergence.png")
    convergence_report.summary(results)  # a pandas DataFrame, one row per method
    results[0].to_frame()  # every row of RK4's table

    # Any method's errors: the order and the constant of error = C h^p
    law = convergence_report.observed_order(h, error)
    # Computed values alone, no exact answer: the limit of y(h) = y0 + C h^p
    fit = convergence_report.extrapolate(h, value)

Importing the package loads nothing else: numpy and matplotlib load when
they are first needed, and no signal handler or setting is changed.
"""

__all__ = ["Batch", "Convergence", "Extrapolation", "ObservedOrder", "Refusal", "__version__",
           "extrapolate", "figure", "fit_groups", "observed_order", "plot", "read", "summary",
           "version"]

from .refusal import Refusal

# The copy that cmake --install installs carries the project's version
# here; from the source tree it is read from the VERSION file at the top of
# the repository, and pip's install records it in its metadata.
VERSION = None


def version():
    """The project's version: the installed copy's, the source tree's, or
    that of the distribution pip installed; "unknown" where none is at
    hand."""
    from pathlib import Path

    if VERSION:
        return VERSION
    version_file = Path(__file__).resolve().parent.parent.parent / "VERSION"
    if version_file.is_file():
        return version_file.read_text().strip()
    from importlib import metadata

    try:
        return metadata.version("convergence-report")
    except metadata.PackageNotFoundError:
        return "unknown"


def read(folder):
    """The study's two tables in `folder`, checked row by row against the
    methods: RK4's and Heun's results (analysis.Convergence), in that order.
    Raises Refusal, whose text says why, for anything the study could not
    have written, and for a Python without numpy."""
    from . import libraries, tables

    contents = tables.read_all(folder)  # a missing table is told before numpy loads
    libraries.load(["numpy"])
    from .analysis import results

    return results(contents)


def observed_order(h, error, error_bound=0.0):
    """The order p and the constant C of error = C h^p (1 + D h + ...),
    fitted to the step sizes `h` and the positive errors `error` (real
    numbers, one per row, at least 6 rows whose h span at least two
    octaves) with as many corrections as the rows support, each with an
    uncertainty measured from the rows; where each error is known only to
    within `error_bound`, that too. On the model's own kind its interval
    holds p and C in 99.97% of 3,000 random laws (docs/report.md, "How
    often it holds the truth", has every family). An ObservedOrder with
    `order`, `uncertainty`, `constant`, `constant_uncertainty`, the model
    (`corrections`) and the rows fitted. Raises ValueError, in one line,
    for what cannot be fitted (its subclasses order.TooFewRows and
    order.NarrowSpan for too few rows or too short a span of h), and
    Refusal for a Python without numpy. Where `error` holds many series
    (a 2-D array, one column a series; a DataFrame; a Dask array), a
    Batch of their fits, each as a call on its rows alone would give it
    (docs/library.md, "Many series at once")."""
    from . import libraries

    libraries.load(["numpy"])
    from .batches import fitted_batch, is_batch
    from .order import ObservedOrder
    from .order import observed_order as fit

    if is_batch(error):
        return fitted_batch(lambda h, one: fit(h, one, error_bound), ObservedOrder, h, error)
    return fit(h, error, error_bound)


def extrapolate(h, value):
    """The limit y0, the order p and the constant C of y(h) = y0 + C h^p
    (1 + a h + ...), with C of either sign, fitted to step sizes `h` and
    computed values `value` alone (real numbers, one per row, in any
    order; masked rows and missing values of a pandas column left out),
    with as many corrections as the rows support. From 4 distinct step
    sizes over two octaves or more, each figure comes with its uncertainty
    measured from the rows, and the rows that follow the law are found at
    both ends; from 3, Roache's grid convergence index, labelled as the
    convention's band (docs/report.md says how often each holds). An
    Extrapolation with `limit`, `limit_uncertainty`, `order`,
    `order_uncertainty`, `constant`, `constant_uncertainty`, the model
    (`corrections`) and the rows fitted. Raises ValueError, in one line,
    for rows that cannot be fitted (too few, or values that oscillate or
    diverge as h shrinks), and Refusal for a Python without numpy. Where
    `value` holds many series, a Batch of their fits, as observed_order's."""
    from . import libraries

    libraries.load(["numpy"])
    from .batches import fitted_batch, is_batch
    from .extrapolation import Extrapolation
    from .extrapolation import extrapolate as fit

    if is_batch(value):
        return fitted_batch(fit, Extrapolation, h, value)
    return fit(h, value)


def fit_groups(table, by, h, error=None, value=None):
    """One fit a group of the long table `table` (a pandas DataFrame), its
    rows grouped by the values of its column `by`: of the errors in column
    `error` (observed_order's) or the values in column `value`
    (extrapolate's) against the step sizes in column `h`, each group its own
    rows. A Batch named by the groups' values, in their sorted order;
    ValueError for a column the table lacks, or for naming both or neither
    of `error` and `value`."""
    from . import libraries

    libraries.load(["numpy", "pandas"])
    from . import batches
    from .extrapolation import Extrapolation
    from .extrapolation import extrapolate as fit_values
    from .order import ObservedOrder
    from .order import observed_order as fit_errors

    if (error is None) == (value is None):
        raise ValueError("fit_groups() fits one column: name error= or value=, not both")
    if error is not None:
        return batches.fit_groups(table, by, h, fit_errors, ObservedOrder, error)
    return batches.fit_groups(table, by, h, fit_values, Extrapolation, value)


def checked_results(results, function):
    """`results` as a list of results (read() gives them), each method once;
    TypeError for anything else, Refusal for none or a method twice."""
    from .analysis import Convergence

    not_results = TypeError(f"{function}() takes a list of results as read() gives them, not "
                            f"{results!r:.60}")
    if isinstance(results, (str, bytes)) or not hasattr(results, "__iter__"):
        raise not_results
    results = list(results)  # once: a generator is used up by reading it
    if not all(isinstance(result, Convergence) for result in results):
        raise not_results
    names = [result.method.name for result in results]
    if not names:
        raise Refusal(f"{function}() needs at least one result")
    if len(set(names)) < len(names):
        twice = next(name for name in names if names.count(name) > 1)
        raise Refusal(f"{function}() got {twice} twice; give each method's result once")
    return results


def figure(results):
    """The matplotlib Figure of `results` (a list of results as read() gives
    them, one per method): the error against the step size and against the
    work, the command's picture. In a notebook it shows as the picture.
    Raises TypeError for anything but a list of results, and Refusal for no
    results, a method given twice, or a Python without numpy or
    matplotlib."""
    from . import libraries

    libraries.load(libraries.PACKAGES)
    results = checked_results(results, "figure")
    from .picture import figure as make_figure

    return make_figure(results)


def plot(results, axes=None):
    """Draws the picture's two panels, the error against the step size and
    against the work, into `axes` (two matplotlib Axes, such as
    pyplot.subplots(1, 2)[1] gives) or, where None, into a new pyplot
    figure, and returns the two Axes. Each panel has its legend. Raises as
    figure() does, and TypeError for anything but two Axes."""
    from . import libraries

    libraries.load(libraries.PACKAGES)
    results = checked_results(results, "plot")
    from .picture import plot as draw

    return draw(results, axes)


def summary(results):
    """A pandas DataFrame with one row per result (indexed by the method's
    name): the order and the error constant with their uncertainties, the
    rows fitted and their step sizes, and the work to an error below 1e-5.
    Raises as figure() does, and Refusal for a Python without pandas."""
    from . import libraries

    libraries.load(["numpy"])
    results = checked_results(results, "summary")
    from .analysis import summary as frame

    return frame(results)


def __dir__():
    """The public names, as `from convergence_report import *` gives them."""
    return sorted(__all__)


def __getattr__(name):
    """__version__, Convergence (the type of read()'s results),
    ObservedOrder (observed_order()'s) and Extrapolation (extrapolate()'s),
    loaded when first asked for: they need numpy."""
    if name == "__version__":
        return version()
    if name == "Convergence":
        from .analysis import Convergence

        return Convergence
    if name == "ObservedOrder":
        from .order import ObservedOrder

        return ObservedOrder
    if name == "Extrapolation":
        from .extrapolation import Extrapolation

        return Extrapolation
    if name == "Batch":
        from .batches import Batch

        return Batch
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
