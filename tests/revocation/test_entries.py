"""The revocation module as loaded, revocation reasons and revocation entries."""
import dataclasses
import inspect
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, Optional

import pytest
from hypothesis import given, strategies as st

from corvane.core.revocation import denylist as dl
from corvane.core.revocation.denylist import RevocationEntry, RevocationReason

UTC = timezone.utc
PLUS2 = timezone(timedelta(hours=2))


def test_namespace_is_exactly_the_documented_names():
    names = {n for n in vars(dl) if not (n.startswith("__") and n.endswith("__"))}
    assert names == {
        "json", "hashlib", "dataclass", "field", "datetime", "timezone", "Optional", "List",
        "Dict", "Set", "Any", "Enum", "RevocationReason", "RevocationEntry", "Denylist",
        "RevocationDelta", "RevocationManager",
    }
    assert dl.datetime is datetime and dl.timezone is timezone
    assert "delta" in dl.__doc__ and "revocation" in dl.__doc__.lower()
    for name in ("RevocationEntry", "Denylist", "RevocationDelta"):
        cls = getattr(dl, name)
        assert dataclasses.is_dataclass(cls) and cls.__module__ == dl.__name__
        assert cls.__bases__ == (object,) and cls.__hash__ is None
    assert not dataclasses.is_dataclass(dl.RevocationManager)


def test_reasons():
    assert [(m.name, m.value) for m in RevocationReason] == [
        ("UNSPECIFIED", "unspecified"), ("KEY_COMPROMISE", "key_compromise"),
        ("AFFILIATION_CHANGED", "affiliation_changed"), ("SUPERSEDED", "superseded"),
        ("CESSATION_OF_OPERATION", "cessation_of_operation"),
        ("CERTIFICATE_HOLD", "certificate_hold"), ("PRIVILEGE_WITHDRAWN", "privilege_withdrawn"),
        ("LICENSE_VIOLATION", "license_violation"), ("PAYMENT_FAILURE", "payment_failure"),
        ("ABUSE_DETECTED", "abuse_detected")]
    assert RevocationReason.__mro__[1:] == (str, dl.Enum, object)
    assert RevocationReason.__doc__ == "Standard revocation reasons (RFC 5280 inspired)."
    assert RevocationReason("abuse_detected") is RevocationReason.ABUSE_DETECTED
    assert RevocationReason(RevocationReason.SUPERSEDED) is RevocationReason.SUPERSEDED
    assert RevocationReason.ABUSE_DETECTED == "abuse_detected"


def test_entry_record_shape():
    assert [f.name for f in dataclasses.fields(RevocationEntry)] == [
        "license_id", "revoked_at", "reason", "effective_until", "metadata"]
    assert RevocationEntry.__annotations__ == {
        "license_id": str, "revoked_at": datetime, "reason": RevocationReason,
        "effective_until": Optional[datetime], "metadata": Dict[str, Any]}
    assert RevocationEntry.is_active.__doc__ == "Check if revocation is currently active."
    assert RevocationEntry.is_active.fset is None and RevocationEntry.is_permanent.fset is None
    assert inspect.signature(RevocationEntry.from_dict).return_annotation == "RevocationEntry"
    assert isinstance(inspect.getattr_static(RevocationEntry, "from_dict"), classmethod)
    assert RevocationEntry.to_dict.__doc__ is None
    e = RevocationEntry("a", datetime(2030, 1, 1, tzinfo=UTC))
    assert repr(e) == ("RevocationEntry(license_id='a', revoked_at=datetime.datetime(2030, 1, 1, 0, 0, "
                       "tzinfo=datetime.timezone.utc), reason=<RevocationReason.UNSPECIFIED: "
                       "'unspecified'>, effective_until=None, metadata={})")
    with pytest.raises(TypeError):
        hash(e)
    assert e == RevocationEntry("a", datetime(2030, 1, 1, tzinfo=UTC))


def test_default_entry():
    before = datetime.now(UTC)
    e = RevocationEntry("lic-1")
    after = datetime.now(UTC)
    assert before <= e.revoked_at <= after and e.revoked_at.utcoffset() == timedelta(0)
    assert (e.reason, e.effective_until, e.metadata) == (RevocationReason.UNSPECIFIED, None, {})
    assert e.is_permanent is True and e.is_active is True
    assert RevocationEntry("lic-2").metadata is not e.metadata
    d = e.to_dict()
    assert list(d) == ["license_id", "revoked_at", "reason", "effective_until", "metadata"]
    assert d["reason"] == "unspecified" and d["effective_until"] is None
    assert d["metadata"] is e.metadata


def test_activity_follows_the_clock(clock):
    until = clock.at + timedelta(hours=1)
    e = RevocationEntry("x", effective_until=until)
    assert e.is_permanent is False and e.is_active is True
    clock.at = until - timedelta(microseconds=1)
    assert e.is_active is True
    clock.at = until  # the end instant itself is no longer in force
    assert e.is_active is False
    e.effective_until = until.astimezone(PLUS2)  # same instant, other offset
    assert e.is_active is False
    e.effective_until = (until + timedelta(seconds=1)).astimezone(PLUS2)
    assert e.is_active is True
    e.effective_until = datetime(1999, 1, 1, tzinfo=UTC)  # long past: not permanent
    assert e.is_permanent is False and e.is_active is False


def test_default_issue_time_reads_the_module_clock(clock):
    assert RevocationEntry("x").revoked_at == clock.at


@pytest.mark.parametrize("until", [datetime(2030, 1, 1), "2030-01-01", 5])
def test_activity_refuses_what_it_cannot_compare(until):
    # An end time without an offset is refused with the comparison's own error.
    e = RevocationEntry("x", effective_until=until)
    with pytest.raises(TypeError) as info:
        e.is_active
    if isinstance(until, datetime):
        assert "offset-naive and offset-aware" in str(info.value)


def test_from_dict_defaults(clock):
    e = RevocationEntry.from_dict({"license_id": "a"})
    assert (e.license_id, e.revoked_at, e.reason, e.effective_until, e.metadata) == (
        "a", clock.at, RevocationReason.UNSPECIFIED, None, {})
    for empty in ("", None):
        e = RevocationEntry.from_dict({"license_id": "a", "revoked_at": empty,
                                       "effective_until": empty})
        assert e.revoked_at == clock.at and e.effective_until is None


@pytest.mark.parametrize("data, field, expected", [
    ({"license_id": "a", "reason": "payment_failure"}, "reason", RevocationReason.PAYMENT_FAILURE),
    ({"license_id": "a", "reason": RevocationReason.SUPERSEDED}, "reason", RevocationReason.SUPERSEDED),
    ({"license_id": 42}, "license_id", 42),
    ({"license_id": "a", "metadata": None}, "metadata", None),
    ({"license_id": "a", "revoked_at": "2030-01-02T03:04:05.000006+02:00"}, "revoked_at",
     datetime(2030, 1, 2, 3, 4, 5, 6, tzinfo=PLUS2)),
    ({"license_id": "a", "effective_until": "2030-01-02T03:04:05"}, "effective_until",
     datetime(2030, 1, 2, 3, 4, 5)),
])
def test_from_dict_values(data, field, expected):
    e = RevocationEntry.from_dict(data)
    assert getattr(e, field) == expected and type(getattr(e, field)) is type(expected)


@pytest.mark.parametrize("data, error", [
    ({"reason": "nope"}, KeyError),
    ({"license_id": "a", "reason": "PAYMENT_FAILURE"}, ValueError),
    ({"license_id": "a", "reason": None}, ValueError),
    ({"license_id": "a", "revoked_at": "yesterday"}, ValueError),
    ({"license_id": "a", "effective_until": 12}, TypeError),
])
def test_from_dict_errors(data, error):
    with pytest.raises(error):
        RevocationEntry.from_dict(data)


def test_from_dict_keeps_objects_and_builds_the_subclass():
    class Sub(RevocationEntry):
        pass

    meta = {"note": "x"}
    e = Sub.from_dict({"license_id": "a", "metadata": meta, "extra": 1})
    assert type(e) is Sub and e.metadata is meta
    assert RevocationEntry.from_dict({"license_id": "a", "metadata": None}).to_dict()["metadata"] is None


def test_to_dict_errors():
    with pytest.raises(AttributeError, match="value"):
        RevocationEntry("a", reason="key_compromise").to_dict()
    with pytest.raises(AttributeError, match="isoformat"):
        RevocationEntry("a", revoked_at="2030").to_dict()


@given(st.datetimes(min_value=datetime(1, 1, 1), max_value=datetime(9999, 12, 31),
                    timezones=st.sampled_from([None, UTC, PLUS2, timezone(timedelta(seconds=-1))])),
       st.one_of(st.none(), st.datetimes(timezones=st.just(UTC))))
def test_round_trip_and_iso_text(revoked_at, until):
    e = RevocationEntry("id-é", revoked_at, RevocationReason.CERTIFICATE_HOLD, until, {"k": [1]})
    d = e.to_dict()
    assert d["revoked_at"] == revoked_at.isoformat()
    assert d["effective_until"] == (until.isoformat() if until else None)
    back = RevocationEntry.from_dict(d)
    assert back == e and back.metadata is e.metadata
    assert back.revoked_at.utcoffset() == revoked_at.utcoffset()


def test_iso_text_of_datetime_subclass_is_its_own():
    class Stamp(datetime):
        def isoformat(self, *a):
            return "stamp"

    assert RevocationEntry("a", Stamp(2030, 1, 1, tzinfo=UTC)).to_dict()["revoked_at"] == "stamp"
