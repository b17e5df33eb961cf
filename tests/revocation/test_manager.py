"""The revocation manager: epochs, history, full sets and deltas for holders."""
import inspect
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import given, settings, strategies as st

from corvane.core.revocation.denylist import (
    Denylist,
    RevocationDelta,
    RevocationEntry,
    RevocationManager,
    RevocationReason,
)

UTC = timezone.utc


def test_interface():
    sig = inspect.signature(RevocationManager.revoke)
    assert str(sig) == (
        "(self, license_id: str, reason: corvane.core.revocation.denylist.RevocationReason = "
        "<RevocationReason.UNSPECIFIED: 'unspecified'>, effective_until: "
        "Optional[datetime.datetime] = None, **metadata) -> "
        "corvane.core.revocation.denylist.RevocationEntry")
    assert RevocationManager.revoke.__doc__ == (
        "Revoke a license.\n\nCreates new entry and increments epoch.")
    assert RevocationManager.get_delta.__doc__ == (
        "Get delta from a previous epoch to current.\n\nArgs:\n    from_epoch: Client's current "
        "epoch\n\nReturns:\n    Delta containing all changes since from_epoch")
    assert inspect.signature(RevocationManager.get_delta).return_annotation is RevocationDelta
    assert inspect.signature(RevocationManager).parameters["issuer_kid"].default == ""
    m = RevocationManager()
    with pytest.raises(AttributeError):
        m.current_epoch = 3
    assert vars(m) == {"_current_epoch": 0, "_entries": {}, "_history": [], "_issuer_kid": ""}


def test_new_manager():
    m = RevocationManager("kid-7")
    assert m.current_epoch == 0
    s = m.get_current_set()
    assert (s.epoch, s.entries, s.issuer_kid, s.signature) == (0, [], "kid-7", "")
    d = m.get_delta(0)
    assert (d.from_epoch, d.to_epoch, d.added, d.removed, d.signature) == (0, 0, [], [], "")


def test_revoke_records_and_stores(clock):
    m = RevocationManager()
    e = m.revoke("A", RevocationReason.KEY_COMPROMISE, ticket=12, metadata="x")
    assert m.current_epoch == 1 and m._entries["A"] is e
    assert (e.revoked_at, e.reason, e.metadata) == (clock.at, RevocationReason.KEY_COMPROMISE,
                                                    {"ticket": 12, "metadata": "x"})
    assert m._history == [{"epoch": 0, "action": "add", "license_id": "A",
                           "timestamp": clock.at.isoformat()}]
    assert list(m._history[0]) == ["epoch", "action", "license_id", "timestamp"]
    assert m.is_revoked("A") is True and m.is_revoked("B") is False
    assert m.revoke("B").metadata == {} and m.revoke("C").metadata is not m._entries["B"].metadata


def test_revoke_again_replaces_in_place():
    m = RevocationManager()
    m.revoke("A")
    m.revoke("B")
    new = m.revoke("A", RevocationReason.SUPERSEDED)
    assert list(m._entries) == ["A", "B"] and m._entries["A"] is new
    assert m.current_epoch == 3 and [r["action"] for r in m._history] == ["add"] * 3
    assert [r["epoch"] for r in m._history] == [0, 1, 2]


def test_end_time_already_passed(clock):
    m = RevocationManager()
    e = m.revoke("A", effective_until=clock.at - timedelta(seconds=1))
    assert m.current_epoch == 1 and len(m._history) == 1 and m.is_revoked("A") is False
    s = m.get_current_set()
    assert s.entries == [e] and not s.is_revoked("A")
    assert m.unrevoke("A") is True  # a lapsed entry is still withdrawable


def test_suspension_ends_by_itself(clock):
    m = RevocationManager()
    m.revoke("A", effective_until=clock.at + timedelta(hours=1))
    assert m.is_revoked("A") is True
    clock.at += timedelta(hours=1)
    assert m.is_revoked("A") is False and len(m.get_current_set().entries) == 1


def test_unrevoke():
    m = RevocationManager()
    assert m.unrevoke("A") is False and m.current_epoch == 0 and m._history == []
    m.revoke("A")
    assert m.unrevoke("A") is True
    assert m.current_epoch == 2 and m._history[-1]["action"] == "remove"
    assert m._history[-1]["epoch"] == 1 and m.is_revoked("A") is False and m._entries == {}
    m.revoke("B")
    m.revoke("A")
    assert list(m._entries) == ["B", "A"]


@pytest.mark.parametrize("given_reason, stored", [
    ("payment_failure", RevocationReason.PAYMENT_FAILURE),
    (RevocationReason.ABUSE_DETECTED, RevocationReason.ABUSE_DETECTED),
])
def test_revoke_takes_a_reason_or_its_value_text(given_reason, stored):
    m = RevocationManager()
    e = m.revoke("A", given_reason)
    assert e.reason is stored
    assert m.get_current_set().to_dict()["entries"][0]["reason"] == stored.value


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.revoke("A", "PAYMENT_FAILURE"), ValueError, "is not a valid RevocationReason"),
    (lambda m: m.revoke("A", None), ValueError, "is not a valid RevocationReason"),
    (lambda m: m.revoke("A", effective_until=datetime(2099, 1, 1)), TypeError, "offset-naive"),
    (lambda m: m.revoke("A", effective_until="tomorrow"), TypeError, "not supported"),
    (lambda m: m.revoke(["A"]), TypeError, "unhashable type: 'list'"),
])
def test_refused_revocation_records_nothing(call, error, message):
    m = RevocationManager()
    m.revoke("keep")
    with pytest.raises(error, match=message):
        call(m)
    assert m.current_epoch == 1 and len(m._history) == 1 and list(m._entries) == ["keep"]
    assert m.get_current_set().to_dict()["count"] == 1


def test_changes_go_through_record_change():
    seen = []

    class Audited(RevocationManager):
        def _record_change(self, action, license_id):
            seen.append((action, license_id, self.current_epoch))
            super()._record_change(action, license_id)

    m = Audited()
    m.revoke("A")
    m.unrevoke("A")
    assert seen == [("add", "A", 0), ("remove", "A", 1)] and len(m._history) == 2


def test_snapshots_share_entries_but_not_lists():
    m = RevocationManager()
    e = m.revoke("A")
    s = m.get_current_set()
    m.revoke("B")
    assert s.entries == [e] and s.entries[0] is e and s.epoch == 1


# -- deltas -----------------------------------------------------------------

def by_id(s):
    out = {}
    for e in s.entries:
        out.setdefault(e.license_id, []).append(id(e))
    return out


def test_delta_of_revoke_revoke_withdraw():
    m = RevocationManager()
    m.revoke("A")
    at1 = m.get_current_set()
    b = m.revoke("B")
    m.unrevoke("A")
    for start in (1, 0):
        d = m.get_delta(start)
        assert (d.from_epoch, d.to_epoch, d.added, d.removed) == (start, 3, [b], ["A"])
        assert d.added[0] is b
    new = m.get_delta(1).apply_to(at1)
    assert new.epoch == 3 and new.entries == [b] and new.entries[0] is b


def test_delta_replaces_the_holders_older_entry():
    m = RevocationManager()
    old = m.revoke("A")
    at1 = m.get_current_set()
    new = m.revoke("A", RevocationReason.SUPERSEDED)
    d = m.get_delta(1)
    assert d.added == [new] and d.removed == ["A"]
    got = d.apply_to(at1)
    assert got.entries == [new] and got.entries[0] is new and old not in got.entries
    assert by_id(got) == by_id(m.get_current_set())


def test_delta_carries_each_current_entry_once():
    m = RevocationManager()
    m.revoke("A")
    m.revoke("B")
    latest = m.revoke("A")
    d = m.get_delta(0)
    assert d.added == [latest, m._entries["B"]] and d.removed == []
    assert [e is latest for e in d.added] == [True, False]


def test_delta_withdraw_then_revoke_again():
    m = RevocationManager()
    m.revoke("A")
    at1 = m.get_current_set()
    m.unrevoke("A")
    again = m.revoke("A")
    d = m.get_delta(1)
    assert d.removed == ["A"] and d.added == [again]
    assert d.apply_to(at1).entries == [again]


@pytest.mark.parametrize("start, records", [(3, 0), (10, 0), (0, 3), (-5, 3), (2, 1)])
def test_delta_bounds(start, records):
    m = RevocationManager()
    m.revoke("A")
    m.revoke("B")
    m.revoke("C")
    d = m.get_delta(start)
    assert d.to_epoch == 3 and d.from_epoch == start
    assert len(d.added) == records and d.removed == []


def test_delta_epoch_must_be_comparable():
    m = RevocationManager()
    m.revoke("A")
    with pytest.raises(TypeError):
        m.get_delta("0")


IDS = ["A", "B", "C", "é"]
operations = st.lists(
    st.tuples(st.sampled_from(["revoke", "unrevoke"]), st.sampled_from(IDS),
              st.sampled_from([None, 1, -1]), st.sampled_from(list(RevocationReason)[:3])),
    max_size=25)


@settings(max_examples=300, deadline=None)
@given(operations, st.data())
def test_applying_the_delta_brings_a_holder_up_to_date(ops, data):
    m = RevocationManager("kid")
    now = datetime.now(UTC)
    snapshots = {0: m.get_current_set()}
    for action, lid, days, reason in ops:
        if action == "revoke":
            until = None if days is None else now + timedelta(days=days)
            m.revoke(lid, reason, until, op=len(snapshots))
        else:
            m.unrevoke(lid)
        snapshots.setdefault(m.current_epoch, m.get_current_set())
    epoch = data.draw(st.sampled_from(sorted(snapshots)), label="holder epoch")
    want = m.get_current_set()
    delta = m.get_delta(epoch)

    got = delta.apply_to(snapshots[epoch])
    assert by_id(got) == by_id(want)
    assert got.epoch == want.epoch and got._revoked_ids == want._revoked_ids
    got.issued_at, got.expires_at = want.issued_at, want.expires_at
    assert got.get_canonical_bytes() == want.get_canonical_bytes()

    # The same through the dictionary and JSON forms of the delta and the set.
    travelled = RevocationDelta.from_dict(delta.to_dict()).apply_to(
        Denylist.from_json(snapshots[epoch].to_json()))
    travelled.issued_at, travelled.expires_at = want.issued_at, want.expires_at
    assert travelled.get_canonical_bytes() == want.get_canonical_bytes()
    assert travelled.compute_hash() == want.compute_hash()


def test_holder_epoch_snapshot_is_what_the_manager_had():
    m = RevocationManager()
    m.revoke("A")
    m.revoke("B")
    s = m.get_current_set()
    assert [e.license_id for e in s.entries] == ["A", "B"] and s._revoked_ids == {"A", "B"}
    assert isinstance(s.entries[0], RevocationEntry)
