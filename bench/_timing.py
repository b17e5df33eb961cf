"""Small timing helpers shared by the benchmark scripts."""
import time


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


def report(rows, title):
    print(title)
    print(f"  {'operation':<34}{'corvane ops/s':>16}{'baseline ops/s':>16}{'ratio':>8}")
    for name, ours, base in rows:
        if base:
            print(f"  {name:<34}{ours:>16,.0f}{base:>16,.0f}{ours / base:>8.2f}")
        else:
            print(f"  {name:<34}{ours:>16,.0f}{'':>16}{'':>8}")
