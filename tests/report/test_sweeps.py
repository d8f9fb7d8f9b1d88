"""The study's arithmetic as the report does it again: the same doubles,
rounded in the same order, for every row of both tables at once."""

import functools
import math
import os
import subprocess
from dataclasses import replace

import numpy as np
import pytest
from conftest import TABLES

from convergence_report import analysis, order, sweeps
from convergence_report import tables as table_rules
from convergence_report.methods import HEUN, METHODS, RK4


def scalar_sweep(method, n):
    """One sweep, one double at a time, written from the study's order of
    operations: the yardstick for the vectorised sweeps. exp is numpy's, as
    theirs, so that the comparison is bit for bit."""
    def rhs(x, y):
        t = 0.8 * x
        e = float(np.exp(t))
        return e * 4 - 0.5 * y

    x, y, h = 0.0, 2.0, 4.0 / n
    for _ in range(n):
        if method is RK4:
            k1 = rhs(x, y)
            k2 = rhs(x + h / 2, y + (k1 * h) / 2)
            k3 = rhs(x + h / 2, y + (k2 * h) / 2)
            k4 = rhs(x + h, y + k3 * h)
            s = k1 + 2 * k2
            s = s + 2 * k3
            s = s + k4
            y = y + (s * h) / 6
        else:
            k1 = rhs(x, y)
            k2 = rhs(x + h, y + k1 * h)
            y = y + ((k1 + k2) * h) / 2
        x = x + h
    return y


def test_the_model_problem():
    assert sweeps.rhs(0.0, 2.0) == 3.0
    # The closed form at x = 4, within a few units in the last place.
    closed_form = (4 / 1.3) * (math.exp(3.2) - math.exp(-2)) + 2 * math.exp(-2)
    assert sweeps.reference_value() == pytest.approx(closed_form, rel=4e-16)


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_every_sweep_is_the_studys_bit_for_bit(method):
    # Every n: a change of rounding order shows at some n only (moving RK4's
    # division by 6 onto h changes 41 of these 300, none of n = 1, 2, 3, 10).
    values = sweeps.end_values(method, 300)
    different = [n for n in range(1, 301) if values[n - 1] != scalar_sweep(method, n)]
    assert different == []


def test_the_quick_heun_sweeps_are_the_stepped_ones_bit_for_bit():
    quick = sweeps.heun_end_values(HEUN.n_limit - 1)
    stepped = sweeps.stepped_end_values(sweeps.heun_step, HEUN.n_limit - 1)
    assert np.array_equal(quick, stepped)


@pytest.mark.parametrize("method, y_1, error_1, error_2", [
    (RK4, 89.8, 14.5, 1.4),
    (HEUN, 190.3, 115, None),
], ids=["RK4", "HEUN"])
def test_one_and_two_steps_give_what_the_study_prints(method, y_1, error_1, error_2):
    values = sweeps.end_values(method, 2)
    errors = np.abs(sweeps.reference_value() - values)
    assert values[0] == pytest.approx(y_1, abs=0.05)
    assert errors[0] == pytest.approx(error_1, abs=0.5)
    if error_2 is not None:
        assert errors[1] == pytest.approx(error_2, abs=0.05)


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_the_real_tables_are_within_their_printing_of_the_sweeps(study_tables, method):
    table = study_tables / TABLES[METHODS.index(method)]
    printed = np.loadtxt(table, usecols=1)
    computed = sweeps.end_values(method, printed.size)
    # Printed to 8 decimals from the study's doubles, which differ from
    # these at most in the last bits of exp.
    assert np.abs(printed - computed).max() <= 0.5e-8 + 1e-12


def study_doubles(exp):
    """Every row's y and error as the built study computes them, unrounded,
    by table, and its reference value, with the C library's `exp` named in
    C_LIBRARY_EXPS."""
    program = os.environ.get("STUDY_DOUBLES")
    if not program:
        pytest.skip("STUDY_DOUBLES does not name the program that prints the study's doubles")
    return printed_doubles(program, exp)


@functools.lru_cache(maxsize=None)
def printed_doubles(program, exp):
    """What `program` prints under `exp`, read: once per test run."""
    output = subprocess.run([program], check=True, capture_output=True, text=True,
                            env={**os.environ, **(C_LIBRARY_EXPS[exp] or {})}).stdout
    reference, *rows = [line.split() for line in output.splitlines()]
    by_table = {}
    for table, _, y, error in rows:
        by_table.setdefault(table, []).append((float.fromhex(y), float.fromhex(error)))
    return float.fromhex(reference[1]), {table: np.array(values).T
                                         for table, values in by_table.items()}


# glibc picks its exp by processor; this asks for its variant without AVX2
# and FMA, which may give other last bits (elsewhere it changes nothing).
C_LIBRARY_EXPS = {"default": None, "glibc_without_avx2_fma":
                  {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX"}}


@pytest.mark.parametrize("exp", C_LIBRARY_EXPS, ids=list(C_LIBRARY_EXPS))
def test_the_room_is_ten_times_what_exp_moves_any_value(exp):
    """The room that tables.ROOM gives a printed value for the last bits of
    exp, measured: numpy's sweeps against the study's own doubles, every y
    and every error of both tables (2.9e-14 at most here)."""
    reference, by_table = study_doubles(exp)
    assert sweeps.reference_value() == pytest.approx(reference, abs=table_rules.ROOM / 10)
    for method, table in zip(METHODS, TABLES):
        study_y, study_error = by_table[table]
        y, error = table_rules.recomputed_values(method, study_y.size)
        assert np.abs(y - study_y).max() <= table_rules.ROOM / 10
        assert np.abs(error - study_error).max() <= table_rules.ROOM / 10


@pytest.mark.parametrize("direction", [np.inf, -np.inf], ids=["up", "down"])
def test_an_exp_one_unit_off_everywhere_moves_y_by_two_units_at_most(monkeypatch, direction):
    """Why the room is as wide as it is: y(4) sums the forcing, 4 e^(0.8 x),
    over the steps, and an exp off by one unit in its last place at every
    step, in the same direction, moves it by no more than two units of y's
    last place, 2.9e-14. The room allows 35 times that."""
    plain = {method.name: sweeps.end_values(method, method.n_limit - 1) for method in METHODS}
    exp = np.exp
    monkeypatch.setattr(np, "exp", lambda t, **options: np.nextafter(exp(t), direction))
    for method in METHODS:
        moved = sweeps.stepped_end_values(sweeps.STEPS[method.name], method.n_limit - 1)
        assert np.abs(moved - plain[method.name]).max() <= 2 * np.spacing(75.0)
    assert 35 * 2 * np.spacing(75.0) <= table_rules.ROOM


@pytest.mark.parametrize("exp", C_LIBRARY_EXPS, ids=list(C_LIBRARY_EXPS))
def test_the_printed_order_and_constant_are_those_of_the_studys_own_doubles(exp, study_tables):
    """The report fits its recomputation; fitted to the study's own errors
    instead, under either exp, the law prints the same, and its estimate
    lies within the printed uncertainty."""
    _, by_table = study_doubles(exp)
    for result, table in zip(analysis.read(study_tables), TABLES):
        study_error = by_table[table][1][result.fit_n - 1]
        law = order.observed_order(4 / result.fit_n, study_error, analysis.DOUBLES_APART)
        own = replace(result, order=law.order, order_uncertainty=law.uncertainty,
                      error_constant=law.constant,
                      error_constant_uncertainty=law.constant_uncertainty)
        assert analysis.order_text(own) == analysis.order_text(result)
        assert analysis.constant_text(own) == analysis.constant_text(result)
        printed, bound = map(float, analysis.order_text(result).split(" +/- "))
        assert abs(law.order - printed) <= bound
