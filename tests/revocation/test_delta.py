"""Revocation deltas: applying them to a set and their dictionary form."""
import dataclasses
import inspect
from datetime import datetime, timedelta, timezone

import pytest

from corvane.core.revocation import denylist as dl
from corvane.core.revocation.denylist import Denylist, RevocationDelta, RevocationEntry

UTC = timezone.utc
T0 = datetime(2030, 1, 2, 3, 4, 5, tzinfo=UTC)


def entry(lid, until=None):
    return RevocationEntry(lid, T0, effective_until=until)


@pytest.fixture
def base():
    return Denylist(5, [entry("a"), entry("b"), entry("a"), entry("c")], T0 - timedelta(days=1),
                    issuer_kid="kid", signature="old-sig")


def test_record_shape():
    assert [f.name for f in dataclasses.fields(RevocationDelta)] == [
        "from_epoch", "to_epoch", "added", "removed", "issued_at", "signature"]
    sig = inspect.signature(RevocationDelta.apply_to)
    assert sig.parameters["revset"].annotation is Denylist and sig.return_annotation is Denylist
    assert RevocationDelta.apply_to.__doc__ == (
        "Apply delta to a Denylist to get updated set.\n\nArgs:\n    revset: Base Denylist "
        "(must be at from_epoch)\n\nReturns:\n    Updated Denylist at to_epoch")
    d = RevocationDelta(1, 2)
    assert d.added == [] and d.removed == [] and d.signature == ""
    assert RevocationDelta(1, 2).added is not d.added


def test_empty_delta(base):
    new = RevocationDelta(5, 6, issued_at=T0).apply_to(base)
    assert type(new) is Denylist and new.epoch == 6
    assert all(x is y for x, y in zip(new.entries, base.entries)) and len(new.entries) == 4
    assert new.entries is not base.entries
    assert (new.issued_at, new.expires_at) == (T0, T0 + timedelta(hours=24))
    assert (new.signature, new.issuer_kid) == ("", "kid")


@pytest.mark.parametrize("removed, added_ids, expected", [
    (["zzz"], [], ["a", "b", "a", "c"]),
    (["a"], [], ["b", "c"]),                  # every entry of a removed licence goes
    (["b"], ["b"], ["a", "a", "c", "b"]),     # removal comes before addition
    ([], ["c"], ["a", "b", "a", "c", "c"]),   # duplicates are not merged
    (("a", "c"), [], ["b"]),
])
def test_apply_to(base, removed, added_ids, expected):
    added = [entry(x) for x in added_ids]
    new = RevocationDelta(5, 9, added, list(removed) if isinstance(removed, list) else removed,
                          T0).apply_to(base)
    assert [e.license_id for e in new.entries] == expected
    for a in added:
        assert any(e is a for e in new.entries)
    assert len(base.entries) == 4  # the base set is untouched


def test_epoch_mismatch(base):
    with pytest.raises(ValueError) as info:
        RevocationDelta(3, 7).apply_to(base)
    assert str(info.value) == "Epoch mismatch: delta from 3, but revset at 5"
    with pytest.raises(ValueError, match=r"^Epoch mismatch: delta from 5, but revset at 5$"):
        RevocationDelta("5", 7).apply_to(base)
    assert RevocationDelta(5, 6).apply_to(Denylist(5.0)).epoch == 6  # 5.0 == 5: no mismatch
    assert RevocationDelta(5, 2).apply_to(base).epoch == 2  # to_epoch is taken as given


def test_inactive_added_entry_is_stored_but_not_indexed(base):
    lapsed = entry("x", until=datetime(2001, 1, 1, tzinfo=UTC))
    new = RevocationDelta(5, 6, [lapsed]).apply_to(base)
    assert new.entries[-1] is lapsed and not new.is_revoked("x") and new.is_revoked("a")


def test_removed_membership_uses_equality():
    class Loose:
        """An identifier equal to one text only."""
        def __init__(self, text):
            self.text = text

        def __eq__(self, other):
            return other == self.text

        def __hash__(self):
            return 0

    class Text(str):
        def __eq__(self, other):
            if not isinstance(other, str):
                return NotImplemented
            return str.__eq__(self.lower(), other.lower())
        __hash__ = str.__hash__

    base = Denylist(1, [entry("A"), entry(Text("B")), entry(Loose("c")), entry(42)], T0)
    base_ids = [e.license_id for e in base.entries]
    new = RevocationDelta(1, 2, [], ["a", "b", "c", "42"]).apply_to(base)
    # Only the text-subclass and the loose identifier match by their own equality.
    assert [e.license_id for e in new.entries] == [base_ids[0], base_ids[3]]
    new = RevocationDelta(1, 2, [], [Text("a")]).apply_to(base)
    assert [e.license_id for e in new.entries] == base_ids[1:]


def test_removed_that_is_not_a_list(base):
    assert len(RevocationDelta(5, 6, [], {"a"}).apply_to(base).entries) == 2
    with pytest.raises(TypeError):
        RevocationDelta(5, 6, [], None).apply_to(base)
    assert RevocationDelta(5, 6, [], None).apply_to(Denylist(5)).entries == []
    with pytest.raises(TypeError):
        RevocationDelta(5, 6, None).apply_to(base)


def test_dictionary_round_trip():
    removed = ["x", "y"]
    d = RevocationDelta(2, 4, [entry("a"), entry("b", until=T0)], removed, T0, "sig")
    data = d.to_dict()
    assert list(data) == ["type", "from_epoch", "to_epoch", "added", "removed", "issued_at",
                          "signature"]
    assert data["type"] == "RevocationDelta" and data["removed"] is removed
    assert data["added"][1]["effective_until"] == T0.isoformat()
    back = RevocationDelta.from_dict(data)
    assert back == d and back.removed is removed
    data["removed"].append("z")
    assert d.removed == ["x", "y", "z"]


def test_from_dict_defaults(clock):
    class Sub(RevocationDelta):
        pass

    d = Sub.from_dict({"from_epoch": 1, "to_epoch": 2, "type": "Denylist"})
    assert type(d) is Sub
    assert (d.added, d.removed, d.issued_at, d.signature) == ([], [], clock.at, "")
    for empty in ("", None):
        assert RevocationDelta.from_dict({"from_epoch": 1, "to_epoch": 2,
                                          "issued_at": empty}).issued_at == clock.at
    assert RevocationDelta.from_dict({"from_epoch": 1, "to_epoch": 2,
                                      "signature": None}).signature is None


@pytest.mark.parametrize("data, error", [
    ({"to_epoch": 2}, KeyError),
    ({"from_epoch": 1}, KeyError),
    ({"from_epoch": 1, "to_epoch": 2, "added": [{"reason": "x"}]}, KeyError),
    ({"from_epoch": 1, "to_epoch": 2, "added": None}, TypeError),
    ({"from_epoch": 1, "to_epoch": 2, "issued_at": "later"}, ValueError),
])
def test_from_dict_errors(data, error):
    with pytest.raises(error):
        RevocationDelta.from_dict(data)


def test_apply_to_builds_the_module_set(monkeypatch, base):
    built = []

    class Recording(Denylist):
        def __post_init__(self):
            built.append(self)
            super().__post_init__()

    monkeypatch.setattr(dl, "Denylist", Recording)
    new = RevocationDelta(5, 6).apply_to(base)
    assert built == [new] and type(new) is Recording
