"""ISO text and Unix seconds of date-times equal the interpreter's own."""
from datetime import datetime, timedelta, timezone

from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.artifacts.artifact_schema import LicenseArtifact, LicenseEntitlement

zones = st.sampled_from([None, timezone.utc, timezone(timedelta(hours=5, minutes=30)),
                         timezone(timedelta(hours=-8))])


class Stamp(datetime):
    def isoformat(self, *args):
        return "subclass"

    def timestamp(self):
        return 42.9


@settings(max_examples=500, deadline=None)
@given(st.datetimes(min_value=datetime(1, 1, 2), max_value=datetime(9999, 12, 30), timezones=zones))
def test_iso_text_and_unix_seconds(dt):
    d = LicenseEntitlement("x", expires_at=dt).to_dict()
    assert d["expires_at"] == dt.isoformat()
    try:
        expected = int(dt.timestamp())
    except (OverflowError, ValueError, OSError) as exc:
        expected = type(exc)
    try:
        got = LicenseArtifact(iat=dt, nbf=dt, exp=dt, grace_until=dt).get_payload()["iat"]
    except (OverflowError, ValueError, OSError) as exc:
        got = type(exc)
    assert got == expected


def test_subclass_methods_are_used():
    s = Stamp(2030, 1, 1, tzinfo=timezone.utc)
    assert LicenseEntitlement("x", expires_at=s).to_dict()["expires_at"] == "subclass"
    assert LicenseArtifact(iat=s).get_payload()["iat"] == 42


class Names:
    """Stands in for a module's `datetime` and `timezone`; logs each attribute read."""

    def __init__(self, log, name, real):
        self._log, self._name, self._real = log, name, real

    def __getattr__(self, attr):
        self._log.append(f"{self._name}.{attr}")
        return getattr(self._real, attr)


def test_clock_reads_look_the_callee_up_before_the_zone(monkeypatch):
    """datetime.now(timezone.utc) and datetime.fromtimestamp(v, timezone.utc) in the
    interpreter's order of evaluation: the callee first, then the argument."""
    from corvane.core.artifacts import artifact_schema
    from corvane.core.revocation import attestation
    log = []
    for module in (attestation, artifact_schema):
        monkeypatch.setattr(module, "datetime", Names(log, "datetime", datetime))
        monkeypatch.setattr(module, "timezone", Names(log, "timezone", timezone))
    assert attestation.AttestationCache().get_valid_count() == 0
    assert log == ["datetime.now", "timezone.utc"]
    log.clear()
    art = LicenseArtifact.from_dict({"header": {}, "payload": {"iat": 5, "nbf": 6, "exp": 7}})
    assert art.iat == datetime.fromtimestamp(5, timezone.utc)
    assert log == ["datetime.fromtimestamp", "timezone.utc"] * 3
