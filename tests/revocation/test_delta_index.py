"""Deltas from the manager's side index against deltas by replay of the history.

An epoch of a subclass of int is not one the index reads, so the same call
with it replays the whole history: the two must agree, errors included.
"""
import gc
import weakref

import pytest
from hypothesis import given, settings, strategies as st

from corvane.core.revocation.denylist import RevocationManager


class Epoch(int):
    pass


def outcome(fn):
    try:
        d = fn()
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return "error", type(exc), str(exc)
    return "ok", d.from_epoch, d.to_epoch, [id(e) for e in d.added], d.removed


def assert_same(m, from_epoch):
    indexed = outcome(lambda: m.get_delta(from_epoch))
    replayed = outcome(lambda: m.get_delta(Epoch(from_epoch)))
    assert indexed == replayed


IDS = st.sampled_from("ABCD")
OPS = st.lists(st.one_of(
    st.tuples(st.just("revoke"), IDS),
    st.tuples(st.just("unrevoke"), IDS),
    st.tuples(st.just("record"), st.sampled_from(["add", "remove", "audit"]), IDS)),
    max_size=30)


def run(m, ops):
    for op in ops:
        if op[0] == "revoke":
            m.revoke(op[1])
        elif op[0] == "unrevoke":
            m.unrevoke(op[1])
        else:
            m._record_change(op[1], op[2])  # a record of its own, the map unchanged
            m._current_epoch += 1


def from_epochs(m):
    n = m.current_epoch
    return list(range(-2, n + 3)) + [2**70, -2**70]


@settings(max_examples=300, deadline=None)
@given(OPS, OPS)
def test_index_equals_replay(first, then):
    m = RevocationManager()
    run(m, first)
    for f in from_epochs(m):
        assert_same(m, f)
    run(m, then)  # indexed as they are recorded, after deltas were served
    for f in from_epochs(m):
        assert_same(m, f)


def foreign(m, **fields):
    return dict({"epoch": m.current_epoch, "action": "add", "license_id": "Z"}, **fields)


# Changes of `_history` by others: each must leave the delta the replay's.
MUTATIONS = {
    "list replaced": lambda m: setattr(m, "_history", list(m._history)),
    "plain record appended": lambda m: m._history.append(foreign(m)),
    "last record dropped": lambda m: m._history.pop(),
    "first record dropped": lambda m: m._history.pop(0),
    "last record replaced": lambda m: m._history.__setitem__(-1, dict(m._history[-1],
                                                                        license_id="Z")),
    "first record replaced": lambda m: m._history.__setitem__(0, foreign(m, epoch=0)),
    "last two swapped": lambda m: m._history.__setitem__(slice(-2, None), m._history[:-3:-1]),
    "record put in front, last dropped": lambda m: (m._history.insert(0, foreign(m, epoch=0)),
                                                    m._history.pop()),
    "first record changed in place": lambda m: m._history[0].__setitem__("action", "remove"),
    "first identifier changed in place": lambda m: m._history[0].__setitem__("license_id", "B"),
    "record without epoch": lambda m: m._history.append({"action": "add", "license_id": "Z"}),
    "epoch of another type": lambda m: m._history.append(foreign(m, epoch=float(m.current_epoch))),
    "identifier of another type": lambda m: m._history.append(foreign(m, license_id=7)),
    "record of another type": lambda m: m._history.append(("epoch", 3)),
    "epoch going down": lambda m: (setattr(m, "_current_epoch", 0), m.revoke("A")),
    "list of another type": lambda m: setattr(m, "_history", tuple(m._history)),
}


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.just("revoke"), IDS) | st.tuples(st.just("unrevoke"), IDS),
                min_size=3, max_size=20),
       st.sampled_from(sorted(MUTATIONS)), OPS, st.booleans())
def test_changed_history_is_replayed(ops, mutation, then, served_between):
    m = RevocationManager()
    run(m, [("revoke", "A")] + ops)
    m.get_delta(0)  # the index is in use
    MUTATIONS[mutation](m)
    # Deltas served right after the change, or only after further changes
    # recorded on top of it (records the index takes as they come).
    if served_between:
        for f in from_epochs(m):
            assert_same(m, f)
    if isinstance(m._history, list):
        run(m, then)
    for f in from_epochs(m):
        assert_same(m, f)


def test_index_goes_with_its_manager():
    m = RevocationManager()
    for i in range(50):
        m.revoke(f"id-{i}")
    record = m._history[0]
    m.get_delta(10)
    gone = weakref.ref(m)
    del m
    gc.collect()
    assert gone() is None
    # Only the record's own holders remain: the index let it go.
    import sys
    assert sys.getrefcount(record) == 2


def test_manager_without_weak_references_replays():
    class Bare:  # the manager's methods called on an object of another class
        __slots__ = ("_current_epoch", "_entries", "_history", "_issuer_kid")
        _record_change = RevocationManager._record_change

    m = Bare()
    RevocationManager.__init__(m)
    for lid in "ABA":
        RevocationManager.revoke(m, lid)
    RevocationManager.unrevoke(m, "B")
    indexed = outcome(lambda: RevocationManager.get_delta(m, 1))
    assert indexed == outcome(lambda: RevocationManager.get_delta(m, Epoch(1)))
    assert indexed[4] == ["A", "B"]


@pytest.mark.parametrize("from_epoch", [1, Epoch(1)])
def test_delta_of_a_large_history_reads_only_its_changes(from_epoch):
    m = RevocationManager()
    for i in range(2000):
        m.revoke(f"id-{i % 300}")
    d = m.get_delta(1990 if type(from_epoch) is int else Epoch(1990))
    assert [e.license_id for e in d.added] == [f"id-{i % 300}" for i in range(1990, 2000)]
    assert d.removed == [f"id-{i % 300}" for i in range(1990, 2000)]
