#!/usr/bin/python3
"""Writes series_fit_table.inc: synthetic series with known terms, fitted by numpy's lstsq.

The test of the series models compares our fit with these numbers, so numpy is needed only to
re-make the table, never to build or run the tests:  /usr/bin/python3 gen_fit_table.py
"""
import math
import os

import numpy as np

DAY_MS = 86400000
YEAR_MS = 365.25 * DAY_MS
START_MS = 1514937600000  # 2018-01-03 00:00 UTC


def years(x_ms):
    return np.asarray(x_ms, dtype=float) / YEAR_MS


def design(x_ms, seasonal, step_ms, t0):
    t = years(x_ms)
    cols = [np.ones_like(t), t - t0]
    if seasonal:
        w = 2 * math.pi * t
        cols += [np.sin(w), np.cos(w), np.sin(2 * w), np.cos(2 * w)]
    if step_ms is not None:
        cols.append((np.asarray(x_ms, dtype=float) >= step_ms).astype(float))
    return np.column_stack(cols)


def make_case(name, seed, n_dates, spacing_days, truth, seasonal, step_ms, gaps, nodata, noise):
    rng = np.random.RandomState(seed)
    x = [START_MS + i * spacing_days * DAY_MS for i in range(n_dates)]
    t = years(x)
    v = truth["offset"] + truth["velocity"] * (t - t.mean())
    v = v + truth.get("a1", 0) * np.sin(2 * math.pi * t) + truth.get("b1", 0) * np.cos(2 * math.pi * t)
    v = v + truth.get("a2", 0) * np.sin(4 * math.pi * t) + truth.get("b2", 0) * np.cos(4 * math.pi * t)
    if "step" in truth:
        v = v + truth["step"] * (np.asarray(x, dtype=float) >= truth["step_ms"])
    v = v + noise * rng.standard_normal(n_dates)
    cells = [repr(float(val)) for val in v]
    for i in gaps:
        cells[i] = "GAP"
    for i in nodata:
        cells[i] = "NODATA"
    used = [i for i in range(n_dates) if i not in gaps and i not in nodata]
    xu = [x[i] for i in used]
    vu = v[used]
    t0 = years(xu).mean()
    a = design(xu, seasonal, step_ms, t0)
    coef, _, rank, _ = np.linalg.lstsq(a, vu, rcond=None)
    assert rank == a.shape[1]
    n, p = a.shape
    resid = vu - a @ coef
    s2 = float(resid @ resid) / (n - p)
    cov = s2 * np.linalg.inv(a.T @ a)
    sigma = np.sqrt(np.diag(cov))
    rms = math.sqrt(float(resid @ resid) / n)
    amps = []
    for k in (2, 4):
        if seasonal:
            amps.append(math.hypot(coef[k], coef[k + 1]))
        else:
            amps.append(0.0)
    kind = "SeriesModelKind::Seasonal" if seasonal else "SeriesModelKind::Linear"
    step = "NO_STEP" if step_ms is None else repr(float(step_ms))

    def lst(vals):
        return "{" + ", ".join(vals) + "}"

    return (
        f"    {{\"{name}\", {kind}, {step},\n"
        f"     {lst(str(xi) for xi in x)},\n"
        f"     {lst(cells)},\n"
        f"     {lst(repr(float(c)) for c in coef)},\n"
        f"     {lst(repr(float(s)) for s in sigma)},\n"
        f"     {repr(rms)}, {repr(amps[0])}, {repr(amps[1])}}},\n"
    )


def main():
    step_ms = START_MS + 400 * DAY_MS
    cases = [
        make_case("linear, no gaps", 1, 40, 12, {"offset": 0.4, "velocity": -1.3}, False, None, [], [], 0.25),
        make_case("linear, gaps and no-data", 2, 50, 12, {"offset": -2.0, "velocity": 2.7}, False, None,
                  [3, 4, 17, 30], [9, 41], 0.4),
        make_case("seasonal", 3, 90, 12, {"offset": 1.0, "velocity": -0.8, "a1": 0.9, "b1": -0.4, "a2": 0.25,
                                           "b2": 0.15}, True, None, [], [], 0.2),
        make_case("seasonal, gaps and no-data", 4, 100, 12,
                  {"offset": 0.2, "velocity": 1.6, "a1": -0.5, "b1": 1.1, "a2": -0.3, "b2": 0.2}, True, None,
                  [0, 1, 2, 50, 51, 52, 53, 54, 77], [10, 66, 99], 0.3),
        make_case("linear + step", 5, 70, 12, {"offset": 0.0, "velocity": -1.1, "step": -3.2, "step_ms": step_ms},
                  False, step_ms, [12], [40], 0.25),
        make_case("seasonal + step, gaps and no-data", 6, 100, 12,
                  {"offset": 0.5, "velocity": -2.2, "a1": 0.7, "b1": 0.3, "a2": 0.1, "b2": -0.2, "step": 4.5,
                   "step_ms": step_ms}, True, step_ms, [5, 6, 33, 34, 35, 80], [20, 95], 0.35),
    ]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "series_fit_table.inc")
    with open(out, "w", encoding="utf-8") as f:
        f.write("// Written by gen_fit_table.py (numpy lstsq); re-run it rather than editing by hand.\n")
        f.write("// name, model, step date (ms), dates (ms), values, coefficients, standard errors,\n")
        f.write("// residual RMS, annual and semi-annual amplitudes.\n")
        for c in cases:
            f.write(c)


if __name__ == "__main__":
    main()
