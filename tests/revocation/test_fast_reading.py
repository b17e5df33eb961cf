"""Reading entries and sets: the native road against the defined one.

The defined road is spelled out here in Python: the generated constructor
called by keyword and datetime.fromisoformat for every date-time text.
"""
import sys
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import given, settings, strategies as st

from corvane.core.revocation import denylist as dl
from corvane.core.revocation.denylist import Denylist, RevocationDelta, RevocationEntry

UTC = timezone.utc
NOW = datetime(2031, 1, 1, tzinfo=UTC)


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return "error", (type(exc), str(exc))


def reference_entry(cls, data):
    lid = data["license_id"]
    revoked_at = datetime.fromisoformat(data["revoked_at"]) if data.get("revoked_at") else NOW
    reason = dl.RevocationReason(data.get("reason", "unspecified"))
    until = datetime.fromisoformat(data["effective_until"]) if data.get("effective_until") else None
    return cls(license_id=lid, revoked_at=revoked_at, reason=reason, effective_until=until,
               metadata=data.get("metadata", {}))


def same_entries(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert type(g) is type(e) and g == e
        assert list(vars(g)) == list(vars(e))  # fields set in declaration order
        for name in ("revoked_at", "effective_until"):
            a, b = getattr(g, name), getattr(e, name)
            assert type(a) is type(b)
            if getattr(b, "tzinfo", None) is UTC:
                assert a.tzinfo is UTC
        # The input's own object, or a new empty dictionary for an absent key.
        assert g.metadata is e.metadata or g.metadata == e.metadata == {}


# Texts of the system's own form, and the same with one part changed: a
# field out of range (a day past its month's end, hour 24, second 60, year
# 0), another separator, fraction length, offset or character.
PARTS = ("year", "month", "day", "sep", "hour", "minute", "second", "fraction", "zone")
BROKEN = {"year": ["0000", "20x4", "999"], "month": ["00", "13"], "day": ["00", "32"],
          "sep": [" ", "t", "_"], "hour": ["24", "1a"], "minute": ["60"], "second": ["60", "61"],
          "fraction": [".5", ".1234567", ".12a456", ".", ",123456"],
          "zone": ["-00:00", "+01:00", "Z", "", "+00:00:00", "+0000", "+00:00 "]}


@st.composite
def own_form(draw):
    dt = draw(st.datetimes(min_value=datetime(1, 1, 1), max_value=datetime(9999, 12, 31)))
    day = draw(st.sampled_from([dt.day, 28, 29, 30, 31]))
    parts = {"year": f"{dt.year:04d}", "month": f"{dt.month:02d}", "day": f"{day:02d}",
             "sep": "T", "hour": f"{dt.hour:02d}", "minute": f"{dt.minute:02d}",
             "second": f"{dt.second:02d}",
             "fraction": draw(st.sampled_from(["", f".{dt.microsecond:06d}", ".000000"])),
             "zone": "+00:00"}
    broken = draw(st.sampled_from(PARTS + (None,) * 4))
    if broken:
        parts[broken] = draw(st.sampled_from(BROKEN[broken]))
    p = parts
    return (f"{p['year']}-{p['month']}-{p['day']}{p['sep']}{p['hour']}:{p['minute']}:"
            f"{p['second']}{p['fraction']}{p['zone']}")


iso_texts = st.one_of(own_form(), st.text(max_size=32),
                      st.datetimes(timezones=st.just(UTC)).map(datetime.isoformat))


@settings(max_examples=1500, deadline=None)
@given(iso_texts.filter(bool))
def test_iso_text_reads_as_fromisoformat(text):
    got = outcome(lambda: RevocationEntry.from_dict({"license_id": "x", "revoked_at": text}))
    expected = outcome(lambda: reference_entry(RevocationEntry,
                                               {"license_id": "x", "revoked_at": text}))
    if got[0] == "ok" and expected[0] == "ok":
        same_entries([got[1]], [expected[1]])
    else:
        assert got == expected


def test_iso_reading_goes_through_a_rebound_datetime(monkeypatch):
    class Stamp(datetime):
        pass

    monkeypatch.setattr(dl, "datetime", Stamp)
    e = RevocationEntry.from_dict({"license_id": "x", "revoked_at": "2030-01-02T03:04:05+00:00"})
    assert type(e.revoked_at) is Stamp


values = st.one_of(st.none(), st.integers(), st.text(max_size=3), iso_texts)
# "revoked_at" is always given and true: its default, now, is not compared.
stamps = st.one_of(st.integers(1), iso_texts.filter(bool))
entry_dicts = st.one_of(
    st.fixed_dictionaries(
        {"license_id": st.one_of(st.text(max_size=4), st.integers()), "revoked_at": stamps},
        optional={"effective_until": values,
                  "reason": st.sampled_from(["unspecified", "payment_failure", "PAYMENT_FAILURE",
                                             None, 3]),
                  "metadata": st.one_of(st.none(), st.dictionaries(st.text(max_size=2),
                                                                   st.integers(), max_size=2))}),
    st.fixed_dictionaries({"revoked_at": stamps}, optional={"reason": values}))


@settings(max_examples=400, deadline=None)
@given(st.lists(entry_dicts, max_size=5))
def test_set_and_delta_read_entries_as_defined(items):
    for read in (lambda: Denylist.from_dict({"epoch": 3, "entries": items}).entries,
                 lambda: RevocationDelta.from_dict({"from_epoch": 1, "to_epoch": 2,
                                                    "added": items}).added):
        got = outcome(read)
        expected = outcome(lambda: [reference_entry(RevocationEntry, d) for d in items])
        if got[0] == "ok" and expected[0] == "ok":
            same_entries(got[1], expected[1])
        else:
            assert got == expected


ITEM = {"license_id": "a", "revoked_at": "2030-01-02T03:04:05.000006+00:00",
        "reason": "superseded", "metadata": {"k": 1}}


def test_subclass_bound_to_the_module_name_runs_its_constructor(monkeypatch):
    made = []

    class Sub(RevocationEntry):
        def __init__(self, **kw):
            made.append(kw["license_id"])
            super().__init__(**kw)

    monkeypatch.setattr(dl, "RevocationEntry", Sub)
    [e] = Denylist.from_dict({"epoch": 1, "entries": [ITEM]}).entries
    assert type(e) is Sub and made == ["a"]
    same_entries([e], [reference_entry(Sub, ITEM)])


def test_replaced_reader_is_called(monkeypatch):
    read = []

    def reader(cls, d):
        read.append(d)
        return RevocationEntry("other", NOW)

    monkeypatch.setattr(RevocationEntry, "from_dict", classmethod(reader))
    s = Denylist.from_dict({"epoch": 1, "entries": [ITEM]})
    assert read == [ITEM] and [e.license_id for e in s.entries] == ["other"]


def test_own_setattr_sends_construction_back(monkeypatch):
    seen = []

    def setattr_(self, name, value):
        seen.append(name)
        object.__setattr__(self, name, value)

    monkeypatch.setattr(RevocationEntry, "__setattr__", setattr_, raising=False)
    RevocationEntry.from_dict(ITEM)
    assert seen == ["license_id", "revoked_at", "reason", "effective_until", "metadata"]


def test_reading_is_unchanged_in_memory():
    # Entries made natively hold their fields as the constructor's do.
    e = RevocationEntry.from_dict(ITEM)
    r = reference_entry(RevocationEntry, ITEM)
    assert sys.getsizeof(vars(e)) == sys.getsizeof(vars(r))


def test_a_suspension_read_back_ends_when_its_text_says(clock):
    clock.at = NOW
    until = NOW + timedelta(seconds=1)
    s = Denylist.from_dict({"epoch": 1, "entries": [dict(ITEM, effective_until=until.isoformat())]})
    assert s.is_revoked("a") and s.entries[0].effective_until == until
