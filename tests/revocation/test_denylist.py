"""The revocation set: index, queries, changes, expiry, canonical bytes, hash and text forms."""
import dataclasses
import hashlib
import inspect
import json
from datetime import datetime, timedelta, timezone
from typing import List, Optional, Set

import pytest
from hypothesis import given, settings, strategies as st

from corvane.core.revocation import denylist as dl
from corvane.core.revocation.denylist import Denylist, RevocationEntry, RevocationReason

UTC = timezone.utc
PLUS2 = timezone(timedelta(hours=2))
T0 = datetime(2030, 1, 2, 3, 4, 5, 6, tzinfo=UTC)


def entry(lid, until=None, **kw):
    return RevocationEntry(lid, T0, effective_until=until, **kw)


def reference_bytes(s):
    """The canonical bytes as the set's definition states them."""
    ordered = sorted(s.entries, key=lambda e: e.license_id)
    obj = {"version": "1.0", "type": "Denylist", "epoch": s.epoch,
           "issued_at": s.issued_at.isoformat(),
           "expires_at": s.expires_at.isoformat() if s.expires_at else None,
           "entries": [e.to_dict() for e in ordered]}
    return json.dumps(obj, sort_keys=True, separators=(",", ":")).encode("utf-8")


# -- record and construction ------------------------------------------------

def test_record_shape():
    assert [f.name for f in dataclasses.fields(Denylist)] == [
        "epoch", "entries", "issued_at", "expires_at", "issuer_kid", "signature", "_revoked_ids"]
    ann = Denylist.__annotations__
    assert ann["entries"] == List[RevocationEntry] and ann["_revoked_ids"] == Set[str]
    assert ann["expires_at"] == Optional[datetime]
    ids_field = dataclasses.fields(Denylist)[-1]
    assert ids_field.repr is False and ids_field.compare is True
    assert inspect.signature(Denylist.from_json).return_annotation == "Denylist"
    assert Denylist.get_canonical_bytes.__doc__ == (
        "Get canonical byte representation for signing.\n\nUses deterministic JSON serialization.")
    assert Denylist.is_expired.__doc__ == "Check if this set needs refresh."


def test_construction_builds_index_and_expiry(clock):
    lapsed = entry("old", until=clock.at - timedelta(seconds=1))
    suspended = entry("sus", until=clock.at + timedelta(hours=1))
    entries = [entry("a"), lapsed, suspended]
    s = Denylist(4, entries, _revoked_ids={"bogus"})
    assert s.entries is entries
    assert s._revoked_ids == {"a", "sus"}
    assert s.issued_at == clock.at and s.expires_at == clock.at + timedelta(hours=24)
    assert s.get_revocation("old") is lapsed and s.is_revoked("old") is False
    # The index is not re-evaluated as time passes.
    clock.at += timedelta(hours=2)
    assert suspended.is_active is False and s.is_revoked("sus") is True
    assert "_revoked_ids" not in repr(s)


def test_expiry_given_is_kept_and_follows_issue_offset():
    issued = T0.astimezone(PLUS2)
    s = Denylist(1, issued_at=issued)
    assert s.expires_at == issued + timedelta(hours=24) and s.expires_at.tzinfo is PLUS2
    early = T0 - timedelta(days=3)
    assert Denylist(1, issued_at=T0, expires_at=early).expires_at is early
    with pytest.raises(TypeError):
        Denylist(1, issued_at="now")
    with pytest.raises(TypeError):
        Denylist(1, entries=None)


def test_equality_includes_the_index(clock):
    mk = lambda: [entry("a"), entry("b", until=clock.at + timedelta(minutes=1))]  # noqa: E731
    first = Denylist(1, mk(), T0)
    clock.at += timedelta(minutes=2)
    assert Denylist(1, mk(), T0) != first
    clock.at -= timedelta(minutes=2)
    assert Denylist(1, mk(), T0) == first


def test_is_expired(clock):
    s = Denylist(1, issued_at=clock.at - timedelta(hours=24))
    assert s.expires_at == clock.at and s.is_expired is False
    clock.at += timedelta(microseconds=1)
    assert s.is_expired is True
    s.expires_at = None
    assert s.is_expired is False
    s.expires_at = datetime(2030, 1, 1)  # no offset: refused by the comparison
    with pytest.raises(TypeError, match="offset-naive"):
        s.is_expired


def test_naive_end_time_is_refused_at_construction():
    with pytest.raises(TypeError, match="offset-naive"):
        Denylist(1, [entry("a", until=datetime(2099, 1, 1))])


# -- queries and changes ----------------------------------------------------

def test_add_revocation_rules(clock):
    s = Denylist(1, [entry("a", reason=RevocationReason.SUPERSEDED)])
    s.add_revocation(entry("a", reason=RevocationReason.KEY_COMPROMISE, until=clock.at))
    assert len(s.entries) == 1 and s.entries[0].reason is RevocationReason.SUPERSEDED

    inactive = entry("b", until=clock.at)
    assert s.add_revocation(inactive) is None
    assert s.entries[-1] is inactive and not s.is_revoked("b")
    active = entry("b")
    s.add_revocation(active)
    assert s.entries[-2:] == [inactive, active] and s.is_revoked("b")
    assert s.get_revocation("b") is inactive


def test_add_revocation_refusing_an_entry_leaves_the_set_alone():
    s = Denylist(1, [entry("a")])
    before = list(s.entries)
    with pytest.raises(TypeError, match="offset-naive"):
        s.add_revocation(entry("b", until=datetime(2099, 1, 1)))
    assert s.entries == before and s._revoked_ids == {"a"}


def test_remove_revocation_removes_every_entry_of_the_licence(clock):
    first, second = entry("a", until=clock.at), entry("a")
    keep = entry("b")
    entries = [first, keep, second]
    s = Denylist(1, entries)
    assert s.is_revoked("a")
    assert s.remove_revocation("a") is True
    assert s.entries is entries and entries == [keep]
    assert not s.is_revoked("a") and s.get_revocation("a") is None
    # Read back, the set does not revoke the licence again.
    assert not Denylist.from_dict(s.to_dict()).is_revoked("a")
    assert s.remove_revocation("a") is False
    assert s.remove_revocation("zzz") is False and entries == [keep] and s._revoked_ids == {"b"}


def test_remove_revocation_of_an_unindexed_entry(clock):
    s = Denylist(1, [entry("old", until=clock.at)])
    assert s.remove_revocation("old") is True and s.entries == []


def test_queries_compare_the_stored_identifier():
    class Loose(str):
        def __eq__(self, other):
            return True
        __hash__ = str.__hash__

    s = Denylist(1, [entry(Loose("x"))])
    assert s.get_revocation("anything") is s.entries[0]
    with pytest.raises(TypeError):
        s.is_revoked(["unhashable"])


# -- canonical bytes, hash, dictionary and JSON -----------------------------

def test_canonical_bytes_and_hash():
    s = Denylist(7, [entry("b", metadata={"z": 1, "a": "é"}), entry("a", until=T0)], T0,
                 issuer_kid="kid", signature="sig")
    b = s.get_canonical_bytes()
    assert b == reference_bytes(s)
    assert b.startswith(b'{"entries":[{"effective_until":"2030-01-02T03:04:05.000006+00:00",'
                        b'"license_id":"a"')
    assert b.endswith(b'"epoch":7,"expires_at":"2030-01-03T03:04:05.000006+00:00",'
                      b'"issued_at":"2030-01-02T03:04:05.000006+00:00","type":"Denylist",'
                      b'"version":"1.0"}')
    assert b'"a":"\\u00e9","z":1' in b
    assert s.compute_hash() == hashlib.sha256(b).hexdigest()
    assert [e.license_id for e in s.entries] == ["b", "a"]  # not reordered
    h = s.compute_hash()
    s.issuer_kid, s.signature = "other", "other"
    assert s.compute_hash() == h
    for change in (lambda: setattr(s, "epoch", 8), lambda: setattr(s.entries[0], "reason",
                                                                 RevocationReason.SUPERSEDED)):
        change()
        assert s.compute_hash() != h


def test_entry_order_does_not_change_the_bytes():
    a, b, b2 = entry("a"), entry("b"), entry("b", reason=RevocationReason.SUPERSEDED)
    one = Denylist(1, [b, a, b2], T0)
    two = Denylist(1, [a, b, b2], T0)
    assert one.get_canonical_bytes() == two.get_canonical_bytes() == reference_bytes(one)
    assert one.to_dict()["hash"] == two.to_dict()["hash"]
    # Entries sharing an identifier keep their stored order.
    assert one.get_canonical_bytes().index(b'"superseded"') > one.get_canonical_bytes().index(
        b'"unspecified","revoked_at":"2030-01-02T03:04:05.000006+00:00"},{"effective_until":null,'
        b'"license_id":"b"')


def test_canonical_bytes_errors():
    with pytest.raises(TypeError, match="Object of type datetime is not JSON serializable"):
        Denylist(1, [entry("a", metadata={"when": T0})]).get_canonical_bytes()
    with pytest.raises(TypeError, match="not supported between instances"):
        Denylist(1, [entry("a"), entry(1)]).get_canonical_bytes()
    s = Denylist(1, [entry("a")])
    s.issued_at = None
    with pytest.raises(AttributeError, match="isoformat"):
        s.to_dict()


def test_entries_that_write_themselves():
    own = entry("c")
    own.to_dict = lambda: {"license_id": "c", "own": True}
    s = Denylist(1, [Tagged("b", T0), entry("a"), own, entry(RevocationReason.SUPERSEDED)], T0)
    b = s.get_canonical_bytes()
    assert b == reference_bytes(s)
    assert b'"tag":"b"' in b and b'{"license_id":"c","own":true}' in b


def test_canonical_bytes_do_not_need_the_entry_class_name(monkeypatch):
    s = Denylist(1, [entry("b"), entry("a")], T0)
    expected = s.get_canonical_bytes()
    monkeypatch.delattr(dl, "RevocationEntry")
    assert s.get_canonical_bytes() == expected
    monkeypatch.setattr(dl, "RevocationEntry", 5, raising=False)
    assert s.get_canonical_bytes() == expected


def test_numeric_identifiers_sort_as_numbers():
    s = Denylist(1, [entry(10), entry(9), entry(9.5)], T0)
    assert s.get_canonical_bytes() == reference_bytes(s)
    assert [e["license_id"] for e in json.loads(s.get_canonical_bytes())["entries"]] == [9, 9.5, 10]


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return ("error", type(e), str(e))


class Tagged(RevocationEntry):
    def to_dict(self):
        d = super().to_dict()
        d["tag"] = self.license_id
        return d


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.tuples(inner) |
    st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=8)
zones = st.sampled_from([None, UTC, PLUS2])
entries = st.sampled_from([RevocationEntry, Tagged]).flatmap(lambda cls: st.builds(
    cls,
    license_id=st.text(max_size=6),
    revoked_at=st.datetimes(timezones=zones),
    reason=st.sampled_from(list(RevocationReason)),
    effective_until=st.none() | st.datetimes(timezones=zones),
    metadata=st.dictionaries(st.text(max_size=4), json_values, max_size=3)))
# Values that make to_dict or the JSON writer fail.
spoilers = st.sampled_from([
    ("reason", "key_compromise"), ("revoked_at", "2030-01-01"), ("metadata", {"t": T0}),
    ("metadata", {1: "x", "a": 2}), ("metadata", {(1,): 2}), ("license_id", 7),
    ("effective_until", 3), ("metadata", {"big": 10 ** 5000})])


@settings(max_examples=200)
@given(st.lists(st.tuples(entries, st.none() | spoilers), max_size=8), st.integers(),
       st.datetimes(timezones=zones))
def test_canonical_bytes_match_their_definition(items, epoch, issued):
    # Sets holding zone-less end times or spoilt entries cannot be built;
    # give them to a set built empty.
    s = Denylist(epoch, [], issued)
    for e, spoil in items:
        if spoil:
            setattr(e, *spoil)
        s.entries.append(e)
    assert outcome(s.get_canonical_bytes) == outcome(lambda: reference_bytes(s))


class OddText(datetime):
    """A date-time whose isoformat() returns what it is given."""

    def isoformat(self, *args):
        return self.text


def odd(text):
    d = OddText(2030, 1, 2, tzinfo=UTC)
    d.text = text
    return d


class Meddler(RevocationEntry):
    """An entry whose to_dict changes the entries it is handed."""

    def to_dict(self):
        for victim in self.victims:
            victim.metadata["changed"] = True
            victim.revoked_at = T0 + timedelta(days=1)
        return super().to_dict()


class MeddlingStamp(datetime):
    def isoformat(self, *args):
        for victim in self.victims:
            victim.metadata["changed"] = True
            victim.reason = RevocationReason.SUPERSEDED
        return super().isoformat(*args)


def meddled(kind):
    plain = [entry("b"), entry("c")]
    if kind == "entry":
        m = Meddler("a", T0)
        m.victims = plain
        return Denylist(1, [plain[1], m, plain[0]], T0)
    MeddlingStamp.victims = plain  # also the end time's, made from this one
    return Denylist(1, plain, MeddlingStamp(2030, 1, 1, tzinfo=UTC))


@pytest.mark.parametrize("make", [
    # isoformat() results that are not text are written as they are, or refused.
    lambda: Denylist(1, [RevocationEntry("a", odd(5))], T0),
    lambda: Denylist(1, [RevocationEntry("a", odd(None)), entry("b")], T0),
    lambda: Denylist(1, [entry("b"), entry("a", until=odd(["x", 1.5]))], T0),
    lambda: Denylist(1, [entry("a", until=odd(T0))], T0),  # a date-time: not JSON
    lambda: Denylist(1, [entry("a", until=odd(object()))], T0),
    # Code that runs while the bytes are made sees and changes the entries in the
    # defined order.
    lambda: meddled("entry"),
    lambda: meddled("issued_at"),
], ids=["int", "none", "list", "datetime", "object", "to_dict", "issued_at"])
def test_canonical_bytes_follow_the_definition_where_code_runs(make):
    # Each set made twice: the reference's side effects must not reach the other.
    got = outcome(make().get_canonical_bytes)
    assert got == outcome(lambda: reference_bytes(make()))
    assert got[0] == "ok" or got[1] is TypeError


def test_to_dict_errors_come_before_writer_errors():
    for order in ([0, 1], [1, 0]):
        bad_json = entry("a", metadata={"when": T0})
        bad_reason = entry("b", reason="superseded")
        pair = [bad_json, bad_reason]
        s = Denylist(1, [pair[i] for i in order])
        with pytest.raises(AttributeError, match="value"):
            s.get_canonical_bytes()
    circular = []
    circular.append(circular)
    with pytest.raises(ValueError, match="Circular reference detected"):
        Denylist(1, [entry("a", metadata={"c": circular})]).get_canonical_bytes()


@pytest.mark.parametrize("epoch", [3, "3"])
def test_dictionary_and_json_round_trip(clock, epoch):
    s = Denylist(epoch, [entry("b", metadata={"n": "ü"}), entry("a", until=T0.astimezone(PLUS2)),
                         entry("b")], T0, issuer_kid="kid-1", signature="s")
    d = s.to_dict()
    assert list(d) == ["version", "type", "epoch", "issued_at", "expires_at", "issuer_kid",
                       "signature", "entries", "count", "hash"]
    assert d["count"] == 3 and d["hash"] == s.compute_hash()
    assert [e["license_id"] for e in d["entries"]] == ["b", "a", "b"]
    assert d["entries"][0]["metadata"] is s.entries[0].metadata
    text = s.to_json()
    assert text == json.dumps(d, indent=2) and "\\u00fc" in text
    for back in (Denylist.from_dict(d), Denylist.from_json(text)):
        assert back.epoch == epoch and back.entries == s.entries
        assert (back.issued_at, back.expires_at) == (s.issued_at, s.expires_at)
        assert back.entries[1].effective_until.tzinfo == PLUS2
        assert (back.issuer_kid, back.signature) == ("kid-1", "s")
        assert back.get_canonical_bytes() == s.get_canonical_bytes()
        assert back.compute_hash() == s.compute_hash()


def test_from_dict_defaults_and_ignored_keys(clock):
    s = Denylist.from_dict({"epoch": 2, "hash": "wrong", "count": 99, "type": "Other"})
    assert (s.entries, s.issued_at, s.expires_at, s.issuer_kid, s.signature) == (
        [], clock.at, clock.at + timedelta(hours=24), "", "")
    assert s.to_dict()["count"] == 0 and s.to_dict()["hash"] == s.compute_hash()
    for empty in ("", None):
        assert Denylist.from_dict({"epoch": 2, "issued_at": empty}).issued_at == clock.at
    s = Denylist.from_dict({"epoch": 2, "issuer_kid": None, "signature": None})
    assert s.issuer_kid is None and s.signature is None

    class Sub(Denylist):
        pass

    assert type(Sub.from_json('{"epoch": 1}')) is Sub


def test_none_expiry_is_written_as_null_and_read_as_a_day():
    s = Denylist(1, [], T0)
    s.expires_at = None
    d = s.to_dict()
    assert d["expires_at"] is None and b'"expires_at":null' in s.get_canonical_bytes()
    back = Denylist.from_dict(d)
    assert back.expires_at == T0 + timedelta(hours=24) and back.compute_hash() != d["hash"]


def test_lapsed_entry_leaves_the_index_when_read_again(clock):
    s = Denylist(1, [entry("a", until=clock.at + timedelta(seconds=5))])
    text = s.to_json()
    clock.at += timedelta(seconds=10)
    assert Denylist.from_json(text).is_revoked("a") is False and s.is_revoked("a") is True


@pytest.mark.parametrize("data, error", [
    ({"entries": [{"license_id": "a"}]}, KeyError),
    ({"epoch": 1, "entries": [{"license_id": "a"}, {}]}, KeyError),
    ({"epoch": 1, "issued_at": "soon"}, ValueError),
    ({"epoch": 1, "expires_at": 5}, TypeError),
    ({"epoch": 1, "entries": None}, TypeError),
    ([("epoch", 1)], AttributeError),
])
def test_from_dict_errors(data, error):
    with pytest.raises(error):
        Denylist.from_dict(data)


def test_from_json_errors():
    with pytest.raises(ValueError):
        Denylist.from_json("{nope")
    with pytest.raises(AttributeError):
        Denylist.from_json("[1]")


def test_module_clock_is_read_at_call_time(clock):
    assert Denylist(1).issued_at == clock.at
    assert dl.Denylist.from_dict({"epoch": 1}).issued_at == clock.at
