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
