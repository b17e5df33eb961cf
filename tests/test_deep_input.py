"""Deeply nested input never kills the interpreter.

Every writer and reader of every module (tests/deep_cases.py) runs in a child interpreter per
shape and depth, the children side by side; inside one, each case runs in a fork made before
any case was built, so each meets the runtime as a fresh interpreter would. Each case ends with its result or the interpreter's
own error: the outcome of the Python road where the case names one (json, msgpack, hashlib on
the same data), else a result or RecursionError (or, for objects that JSON cannot hold, the
TypeError of the json module or of the packing hook).
"""
import json
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("deep_cases.py")
SHAPES = ("list", "dict", "record")
DEPTHS = (1_000, 10_000, 100_000)
# The errors of the json module and of the binary form's packing hook for a Node.
NOT_JSON = (["TypeError", "Object of type Node is not JSON serializable"],
            ["TypeError", "Cannot serialize <class '__main__.Node'>"])


@pytest.fixture(scope="module")
def children():
    procs = {(shape, depth): subprocess.Popen(
        [sys.executable, str(SCRIPT), shape, str(depth)], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True) for shape in SHAPES for depth in DEPTHS}
    done = {}
    for key, p in procs.items():
        try:
            out, err = p.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        done[key] = (p.returncode, out, err)
    return done


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("shape", SHAPES)
def test_every_case_ends_with_a_result_or_the_interpreters_error(children, shape, depth):
    returncode, out, err = children[(shape, depth)]
    started, ended, died, wrong = [], [], [], []
    for line in out.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "start":
            started.append(rest)
            continue
        if kind == "died":
            died.append(tuple(json.loads(rest)))
            continue
        name, got, want = json.loads(rest)
        ended.append(name)
        if want is not None:
            ok = got == want
        else:
            ok = got[0] in ("result", "RecursionError") or (shape == "record" and got in NOT_JSON)
        if not ok:
            wrong.append((name, got, want))
    unfinished = [n for n in started if n not in ended]
    assert returncode == 0 and not died and not unfinished, (
        f"died (case, wait status): {died}; unfinished: {unfinished}; {err[-2000:]}")
    assert len(ended) >= 20
    assert wrong == []
