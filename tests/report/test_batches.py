"""Many series in one call: a batch equals the calls one by one, whatever
form the series come in (a 2-D array, h shared or a column a series, a
DataFrame, a long table by groups, a Dask array on a cluster), a refused
series never stops it, and the fit command fits one series per group."""

import csv
import io
import json
import os

import numpy as np
import pytest
from conftest import SCRIPT

import convergence_report
from convergence_report import cli, extrapolate, fit_groups, observed_order
from convergence_report.batches import Refused

N = np.arange(10, 120)
H = 4 / N
ROUND_OFF = np.random.default_rng(63).uniform(0.5, 1.5, N.size) * 1e-13

# (name, fit, one column of the batch): the kinds a batch must keep apart.
KINDS = [
    ("errors", observed_order, 0.1 * H**4 * (1 + 0.3 * H)),
    ("errors on a floor", observed_order, 0.1 * H**4 + ROUND_OFF * (H < 0.06)),
    ("errors that grow", observed_order, 1 / H),
    ("values", extrapolate, 3 + 0.7 * H**2 * (1 + 0.2 * H)),
    ("values that never change", extrapolate, np.full(N.size, 2.5)),
    ("values that oscillate", extrapolate, 3 + (-1.0) ** N * 0.1),
]


def single(fit, h, column):
    try:
        return fit(h, column)
    except ValueError as refused:
        return Refused(str(refused))


def kinds_of(fit):
    return [(name, column) for name, one_fit, column in KINDS if one_fit is fit]


@pytest.mark.parametrize("fit", [observed_order, extrapolate], ids=["errors", "values"])
@pytest.mark.parametrize("form", ["array, h shared", "array, h a column a series",
                                  "DataFrame, h a column", "DataFrame, h its index",
                                  "long table by groups"])
def test_a_batch_equals_the_calls_one_by_one(fit, form):
    pandas = pytest.importorskip("pandas")
    names, columns = zip(*kinds_of(fit))
    stacked = np.column_stack(columns)
    if form == "array, h shared":
        batch = fit(H, stacked)
    elif form == "array, h a column a series":
        batch = fit(np.column_stack([H] * len(columns)), stacked)
    elif form == "DataFrame, h a column":
        batch = fit("h", pandas.DataFrame({"h": H, **dict(zip(names, columns))}))
    elif form == "DataFrame, h its index":
        frame = pandas.DataFrame(dict(zip(names, columns)), index=H)[::-1]
        batch = fit(pandas.Series(H, index=H), frame)
    else:
        table = pandas.DataFrame({"kind": np.repeat(names, N.size), "h": np.tile(H, len(names)),
                                  "y": np.concatenate(columns)})
        batch = fit_groups(table, by="kind", h="h",
                           **({"error": "y"} if fit is observed_order else {"value": "y"}))
    expected = {name: single(fit, H, column) for name, column in zip(names, columns)}
    assert len(batch) == len(names)
    for place, name in enumerate(names):
        key = name if "DataFrame" in form or "groups" in form else place
        assert batch[key] == expected[name], name
    assert list(batch) == [batch[key] for key in batch.names]
    assert batch.refused == sum(isinstance(one, Refused) for one in expected.values()) >= 1


def test_a_refused_series_is_said_in_its_row_and_the_others_answered():
    pandas = pytest.importorskip("pandas")
    names, columns = zip(*kinds_of(observed_order))
    frame = observed_order(H, np.column_stack(columns)).to_frame()
    fields = [name for name in convergence_report.ObservedOrder.__dataclass_fields__
              if name != "given"]
    assert list(frame.columns) == fields + ["refusal"]
    assert isinstance(frame, pandas.DataFrame) and list(frame.index) == [0, 1, 2]
    assert frame["refusal"][2].startswith("the errors grow as h shrinks")
    assert np.isnan(frame["order"][2]) and frame["refusal"][0] == ""
    assert frame["order"][0] == observed_order(H, columns[0]).order


@pytest.mark.parametrize("h, message", [
    (H[:50], "h has 50 rows where each series has 110"),
    (np.ones((110, 3)), "h of shape (110, 3) for series of shape (110, 2)"),
])
def test_step_sizes_of_another_shape_are_refused(h, message):
    with pytest.raises(ValueError) as refused:
        observed_order(h, np.column_stack([H**2, H**3]))
    assert str(refused.value).startswith(message)


def test_a_dask_array_on_a_local_cluster_equals_the_batch_in_memory(monkeypatch):
    dask_array = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    # The workers import the package as the tests do.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        [str(SCRIPT.parent), os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep))
    rng = np.random.default_rng(63)
    orders = rng.uniform(1, 5, 40)
    field = 3 + 0.7 * H[:, None] ** orders * (1 + 0.2 * H[:, None])
    field[:, 7] = 3 + (-1.0) ** N * 0.1  # one refused
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster):
        lazy = extrapolate(H, dask_array.from_array(field, chunks=(N.size, 4)))
        assert lazy.to_frame().npartitions == 10
        computed = lazy.compute()
    in_memory = extrapolate(H, field)
    assert list(computed) == list(in_memory)
    assert isinstance(computed[7], Refused) and computed.refused == 1


def groups_file(folder):
    rows = ["grid,h,drag"]
    # In the file's order, which is not the groups' sorted order.
    for grid, law in (("fine", 3 + 0.2 * H**3), ("coarse", 3 + 0.7 * H**2),
                      ("wobbly", 3 + (-1.0) ** N * 0.1)):
        rows += [f"{grid},{h!r},{y!r}" for h, y in zip(H, law)]
    path = folder / "groups.csv"
    path.write_text("\n".join(rows) + "\n")
    return path


def test_the_command_fits_one_series_per_group(tmp_path, capsys):
    path = groups_file(tmp_path)
    assert cli.run(["fit", str(path), "--h", "h", "--value", "drag", "--by", "grid"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"{path}, grid = fine: {extrapolate(H, 3 + 0.2 * H**3)}",
                     f"{path}, grid = coarse: {extrapolate(H, 3 + 0.7 * H**2)}",
                     f"{path}, grid = wobbly: refused: "
                     f"{single(extrapolate, H, 3 + (-1.0) ** N * 0.1).reason}"]


def test_the_groups_as_csv_and_as_json_lines(tmp_path, capsys):
    path = groups_file(tmp_path)
    assert cli.run(["fit", str(path), "--h", "h", "--value", "drag", "--by", "grid",
                    "--csv"]) == 0
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert [row["group"] for row in rows] == ["fine", "coarse", "wobbly"]
    assert float(rows[0]["order"]) == extrapolate(H, 3 + 0.2 * H**3).order
    assert rows[2]["refusal"].startswith("the values oscillate") and rows[2]["limit"] == ""
    assert cli.run(["fit", str(path), "--h", "h", "--value", "drag", "--by", "grid",
                    "--json"]) == 0
    records = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [record["group"] for record in records] == ["fine", "coarse", "wobbly"]
    assert records[1]["limit"] == extrapolate(H, 3 + 0.7 * H**2).limit
    assert records[2]["refusal"] and "limit" not in records[2]
