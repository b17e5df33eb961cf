"""Small timing helpers and the output layout shared by the benchmark scripts.

Every script prints a header (what is measured, what the baseline is) and then
one or more tables: per operation corvane's figure, the baseline's and their
ratio, corvane's speed over the baseline's, so that a ratio above 1 means
corvane is faster. A figure is operations per second (a number) or the time
one operation takes (Seconds).
"""
import time

RATIO_NOTE = "a ratio above 1 means corvane is faster"


class Seconds(float):
    """The time one operation takes: the smaller, the faster."""


def ops_per_second(fn, min_time=0.25, repeat=3):
    """Best-of-`repeat` operations per second of fn(), each run at least min_time."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 4:
            break
        n *= 4
    best = 0.0
    for _ in range(repeat):
        count = max(1, int(n * min_time / max(dt, 1e-9)))
        t0 = time.perf_counter()
        for _ in range(count):
            fn()
        dt2 = time.perf_counter() - t0
        best = max(best, count / dt2)
    return best


def header(title, baseline):
    """The lines every script starts with."""
    print(title)
    print(f"baseline: {baseline}; {RATIO_NOTE}")


def _figure(value):
    if value is None:
        return ""
    if isinstance(value, Seconds):
        return f"{value * 1e3:,.3f} ms" if value < 0.1 else f"{value:,.3f} s"
    return f"{value:,.0f}/s"


def _ratio(ours, base):
    if ours is None or base is None:
        return ""
    if isinstance(ours, Seconds) != isinstance(base, Seconds):
        raise TypeError("corvane's figure and the baseline's are of different kinds")
    return f"{base / ours if isinstance(ours, Seconds) else ours / base:.2f}"


class Table:
    """One table of the layout; rows are printed as they are given."""

    def __init__(self, title=None):
        print()
        if title:
            print(title)
        print(f"  {'operation':<36}{'corvane':>15}{'baseline':>15}{'ratio':>9}")

    def row(self, name, ours, base, note=""):
        """One operation. `base` is the baseline's figure, or a list of (figure, note)
        pairs where the operation has several baselines: corvane's figure is then
        printed once, each baseline on a line of its own."""
        pairs = base if isinstance(base, list) else [(base, note)]
        for i, (figure, text) in enumerate(pairs):
            shown_name, shown_ours = (name, ours) if i == 0 else ("", None)
            line = f"  {shown_name:<36}{_figure(shown_ours):>15}{_figure(figure):>15}{_ratio(ours, figure):>9}"
            print(f"{line}  {text}" if text else line.rstrip())

    def note(self, text):
        """A line under the rows given so far."""
        print(f"  {text}")


def report(rows, title, baseline):
    """A header and one table of (operation, corvane, baseline) rows."""
    header(title, baseline)
    table = Table()
    for row in rows:
        table.row(*row)
