"""A column of numbers as users hold it, one value per row: a sequence, a
numpy array (masked or not), or a pandas Series or Index (nullable dtypes
too), as an array of doubles and which of its rows are missing."""

import numpy as np


def real_column(values, name):
    """`values` as (a 1-D array of doubles, a mask of the rows missing:
    masked rows of a masked array, missing values of a pandas column), or
    a ValueError that says why not: booleans, complex numbers and text are
    not real numbers."""
    if hasattr(values, "isna") and hasattr(values, "to_numpy"):  # a pandas column
        if np.ndim(values) != 1:
            raise ValueError(f"{name} must be one column of numbers, one per row, not a table")
        # A nullable dtype (Float64, Int64, boolean) says what it holds in
        # numpy_dtype; an object column may hold numbers, or anything.
        kind = values.dtype if isinstance(values.dtype, np.dtype) else np.dtype(
            getattr(values.dtype, "numpy_dtype", None) or "O")
        missing = np.asarray(values.isna(), bool)
        if kind.kind == "O":
            try:
                return values.to_numpy(dtype=float, na_value=np.nan), missing
            except (TypeError, ValueError):
                pass
        checked_kind(kind, name, values.dtype)
        return values.to_numpy(dtype=float, na_value=np.nan), missing
    missing = np.ma.getmaskarray(values)
    array = np.asarray(np.ma.getdata(values))
    checked_kind(array.dtype, name, array.dtype)
    if array.ndim != 1:
        raise ValueError(f"{name} must be a sequence of numbers, one per row")
    return array.astype(float), missing


def checked_kind(kind, name, shown):
    """A ValueError unless the numpy dtype `kind` holds real numbers."""
    if kind.kind not in "iuf":
        kinds = {"b": "booleans", "c": "complex numbers"}
        raise ValueError(f"{name} must be real numbers, not "
                         f"{kinds.get(kind.kind, f'values of type {shown}')}")


def paired(h, values, name):
    """`h` and `values`, where both are pandas Series, paired by their index
    labels as pandas arithmetic pairs them: `values` in the order of `h`'s
    labels. A ValueError, naming both indexes, where the labels differ or
    repeat; anything else as it is, paired by place."""
    h_index, values_index = series_index(h), series_index(values)
    if h_index is None or values_index is None or h_index.equals(values_index):
        return h, values
    same = (len(h_index) == len(values_index) and h_index.is_unique and values_index.is_unique)
    places = values_index.get_indexer(h_index) if same else None
    if places is None or (places < 0).any():
        raise ValueError(f"h and {name} are pandas Series whose index labels differ: h's "
                         f"{index_text(h_index)}, {name}'s {index_text(values_index)}; pair "
                         f"them by label or by place first ({name}.reindex(h.index), or "
                         ".to_numpy())")
    return h, values.iloc[places]


def series_index(values):
    """The index of a pandas Series, else None."""
    index = getattr(values, "index", None)
    return index if hasattr(values, "iloc") and hasattr(index, "get_indexer") else None


def index_text(index):
    """A pandas index in a few words: its kind, size and first and last labels."""
    if not len(index):
        return f"empty {type(index).__name__}"
    labels = f"{str(index[0])[:20]!s} to {str(index[-1])[:20]!s}"
    repeats = ", labels repeated" if not index.is_unique else ""
    return f"{type(index).__name__} of {len(index)} labels, {labels}{repeats}"
