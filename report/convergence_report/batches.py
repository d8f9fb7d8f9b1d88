"""Many series in one call: a parameter sweep, or a whole field of points
computed on the same grids. observed_order() and extrapolate() take, in
place of one column of errors or values,

- a 2-D array, one column a series, with h shared (1-D) or one column a
  series too;
- a pandas DataFrame whose columns are the series, with h an array, a
  Series or Index (paired with each column by label, as pandas pairs
  them), or the name of one of its columns;
- a Dask array, chunked by columns of series, for a field larger than one
  machine's memory (dask_batch);

and fit_groups() takes a long table grouped by a column, each group with
step sizes of its own. Each series is fitted as a call on its rows alone
would fit it, the same rows kept, the same model and the same refusal: a
batch is the same decisions made for many series. One refused series
never stops the batch."""

from dataclasses import dataclass, fields

import numpy as np


@dataclass(frozen=True)
class Refused:
    """A series of a batch that could not be fitted, and why."""

    reason: str

    def __str__(self):
        return f"refused: {self.reason}"


@dataclass(frozen=True, repr=False)
class Batch:
    """The results of many series, in their order: `names` labels each,
    `results` holds its fit (an ObservedOrder or an Extrapolation) or a
    Refused. len(), iteration and indexing (by place, or by name) give each
    series' own result."""

    names: tuple
    results: tuple
    kind: type  # the fits' own type: order.ObservedOrder or extrapolation.Extrapolation

    def __len__(self):
        return len(self.results)

    def __iter__(self):
        return iter(self.results)

    def __getitem__(self, key):
        if isinstance(key, (int, np.integer)):
            return self.results[key]
        try:
            return self.results[self.names.index(key)]
        except ValueError:
            raise KeyError(key) from None

    @property
    def refused(self):
        """How many series were refused."""
        return sum(isinstance(result, Refused) for result in self.results)

    def __repr__(self):
        return (f"<Batch of {len(self)} series of {self.kind.__name__}: "
                f"{len(self) - self.refused} answered, {self.refused} refused>")

    def to_frame(self):
        """A pandas DataFrame, one row per series (indexed by its name):
        the single result's fields as columns, NaN (or "") where a series
        was refused, and `refusal`, its one-line reason ("" where
        answered)."""
        from . import libraries

        libraries.load(["pandas"])
        import pandas

        return pandas.DataFrame(rows_of(self.kind, self.results),
                                index=pandas.Index(list(self.names), name="series"))

    def _repr_html_(self):
        """How Jupyter shows it: its table."""
        try:
            return self.to_frame()._repr_html_()
        except Exception:  # no pandas: the text instead
            return None


def field_names(kind):
    """The fields of a fit of type `kind` a table shows (not its rows)."""
    return [one.name for one in fields(kind) if one.name != "given"]


def rows_of(kind, results):
    """Each result as a row (a dict) of field_names(kind) and `refusal`."""
    names = field_names(kind)
    kinds = {one.name: one.type for one in fields(kind)}
    rows = []
    for result in results:
        if isinstance(result, Refused):
            row = {name: "" if kinds[name] in (str, "str") else np.nan for name in names}
            row["refusal"] = result.reason
        else:
            row = {name: getattr(result, name) for name in names}
            row["refusal"] = ""
        rows.append(row)
    return rows


def is_batch(values):
    """Whether `values` hold many series: a 2-D array (a Dask one too) or
    a DataFrame."""
    return np.ndim(values) == 2 if not hasattr(values, "isna") else (
        getattr(values, "ndim", 1) == 2)


def is_dask(values):
    return type(values).__module__.split(".")[0] == "dask"


def fitted_batch(fit, kind, h, values):
    """`fit` (observed_order or extrapolate) of each series of `values`
    against `h`: a Batch (a DaskBatch for a Dask array)."""
    if is_dask(values):
        return dask_batch(fit, kind, h, values)
    if hasattr(values, "columns"):  # a DataFrame: its columns are the series
        if isinstance(h, str):
            if h not in values.columns:
                raise ValueError(f"h names no column of the table (its columns: "
                                 f"{', '.join(map(str, list(values.columns)[:8]))})")
            values, h = values.drop(columns=[h]), values[h]
        names = tuple(values.columns)
        series = [values[name] for name in names]
        steps = [h] * len(series)
    else:
        array = np.ma.asanyarray(values) if np.ma.isMaskedArray(values) else np.asarray(values)
        names = tuple(range(array.shape[1]))
        series = [array[:, column] for column in names]
        steps = step_columns(h, array.shape)
    return Batch(names, tuple(one_fit(fit, step, column) for step, column in zip(steps, series)),
                 kind)


def step_columns(h, shape):
    """The step sizes of each of `shape[1]` series of `shape[0]` rows: `h`
    shared (1-D) or one column a series (2-D)."""
    if is_dask(h):
        h = h.compute()
    steps = np.ma.asanyarray(h) if np.ma.isMaskedArray(h) else np.asarray(h)
    if steps.ndim == 1:
        if steps.shape[0] != shape[0]:
            raise ValueError(f"h has {steps.shape[0]} rows where each series has {shape[0]}")
        return [steps] * shape[1]
    if steps.shape != shape:
        raise ValueError(f"h of shape {steps.shape} for series of shape {shape}: give one "
                         "column of h, or one a series")
    return [steps[:, column] for column in range(shape[1])]


def one_fit(fit, h, values):
    """`fit` of one series, or Refused with its reason."""
    try:
        return fit(h, values)
    except ValueError as refused:
        return Refused(str(refused))


def fit_groups(table, by, h, fit, kind, column):
    """`fit` of each group of the long table `table` (a DataFrame) by its
    column `by`: the step sizes `h` against `column`, each group its own
    rows; a Batch named by the groups' values, in their sorted order."""
    for name in (by, h, column):
        if name not in table.columns:
            raise ValueError(f"the table has no column {name!r} (its columns: "
                             f"{', '.join(map(str, list(table.columns)[:8]))})")
    names, results = [], []
    for name, group in table.groupby(by, sort=True):
        names.append(name)
        results.append(one_fit(fit, group[h], group[column]))
    return Batch(tuple(names), tuple(results), kind)


@dataclass(frozen=True, repr=False)
class DaskBatch:
    """A batch of a Dask array's series, computed where Dask computes: each
    chunk of series fitted as a Batch, lazily."""

    frame: object  # a dask.dataframe.DataFrame, one row per series
    kind: type

    def to_frame(self):
        """The Dask DataFrame of the results, one row per series, as
        Batch.to_frame's (indexed by each series' place among the
        array's columns)."""
        return self.frame

    def compute(self):
        """The results, computed: a Batch."""
        frame = self.frame.compute()
        return Batch(tuple(frame.index), tuple(result_of(self.kind, row)
                                               for _, row in frame.iterrows()), self.kind)

    def __repr__(self):
        return (f"<DaskBatch of {self.kind.__name__}: {self.frame.npartitions} chunks of "
                "series, not yet computed>")


def result_of(kind, row):
    """A row of a batch's table as the result it was: Refused, or a fit of
    type `kind` (without its rows as given)."""
    if row["refusal"]:
        return Refused(row["refusal"])
    values = {}
    for one in fields(kind):
        if one.name == "given":
            continue
        value = row[one.name]
        values[one.name] = value.item() if hasattr(value, "item") else value
    return kind(**values)


def dask_batch(fit, kind, h, values):
    """A DaskBatch of the Dask array `values` (rows by series), its chunks
    of series fitted where Dask computes them, each as a pandas table."""
    from . import libraries

    libraries.load(["pandas", "dask"])
    import dask
    import dask.dataframe
    import pandas

    if values.ndim != 2:
        raise ValueError("a Dask array of series must be 2-D: rows by series")
    values = values.rechunk({0: -1})  # each chunk every row of its series
    steps = h.rechunk({0: -1}) if is_dask(h) and np.ndim(h) == 2 else (
        h.compute() if is_dask(h) else np.asarray(h))
    starts = np.r_[0, np.cumsum(values.chunks[1])]
    meta = pandas.DataFrame({name: pandas.Series(dtype=object)
                             for name in field_names(kind) + ["refusal"]})

    def chunk_frame(chunk_h, chunk, start):
        batch = fitted_batch(fit, kind, chunk_h, chunk)
        frame = pandas.DataFrame(rows_of(kind, batch.results),
                                 index=range(start, start + chunk.shape[1]))
        return frame.astype(object)

    blocks = values.to_delayed()[0]
    frames = []
    for place, block in enumerate(blocks):
        start, stop = int(starts[place]), int(starts[place + 1])
        chunk_h = (steps[:, start:stop] if np.ndim(steps) == 2 else steps)
        frames.append(dask.delayed(chunk_frame)(chunk_h, block, start))
    return DaskBatch(dask.dataframe.from_delayed(frames, meta=meta), kind)
