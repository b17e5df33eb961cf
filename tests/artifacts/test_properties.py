"""Round trips keep the canonical bytes; readers given anything raise only their errors."""
import json
from datetime import datetime, timedelta, timezone

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane.core.artifacts.artifact_schema import (
    BindingType,
    EntitlementType,
    LicenseArtifact,
    LicenseBinding,
    LicenseEntitlement,
    LicenseMetadata,
)

UTC = timezone.utc
json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-2**63, 2**63) | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=10)
times = st.datetimes(min_value=datetime(1900, 1, 1), max_value=datetime(2200, 1, 1),
                     timezones=st.just(UTC))
# A payload time of 0 reads as missing, so the epoch's own second cannot round-trip.
whole_seconds = times.map(lambda t: t.replace(microsecond=0)).filter(
    lambda t: int(t.timestamp()) != 0)
texts = st.text(max_size=20)

entitlements = st.builds(
    LicenseEntitlement, id=texts, type=st.sampled_from(EntitlementType), name=texts,
    value=json_values, expires_at=st.none() | times,
    metadata=st.dictionaries(st.text(), json_values, max_size=3))
bindings = st.none() | st.builds(
    LicenseBinding, type=st.sampled_from(BindingType), value=texts, algorithm=texts, salt=texts,
    properties=st.lists(texts, max_size=3))
metadata = st.builds(
    LicenseMetadata, product_name=texts, customer_email=texts, notes=texts,
    tags=st.lists(texts, max_size=3), custom=st.dictionaries(st.text(), json_values, max_size=3))
artifacts = st.builds(
    LicenseArtifact, jti=texts, sub=texts, iss=texts, iat=whole_seconds, nbf=whole_seconds,
    exp=whole_seconds, grace_until=whole_seconds, kid=texts, binding=bindings,
    entitlements=st.lists(entitlements, max_size=4), metadata=metadata,
    revocation_epoch=st.integers(0, 2**40),
    sig_classic=st.text(alphabet="ABCxyz+/=", max_size=12), sig_pqc=st.text(alphabet="ABCxyz+/=", max_size=12))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(artifacts)
def test_round_trips_keep_canonical_bytes(a):
    data = a.get_canonical_bytes()
    for back in (LicenseArtifact.from_dict(a.to_dict()),
                 LicenseArtifact.from_json(a.to_json()),
                 LicenseArtifact.from_compact(a.to_compact())):
        assert back.get_canonical_bytes() == data
        assert back.compute_hash() == a.compute_hash()
        assert (back.sig_classic, back.sig_pqc) == (a.sig_classic, a.sig_pqc)


READER_ERRORS = (ValueError, TypeError, KeyError, AttributeError, OverflowError, OSError)


@settings(max_examples=300, deadline=None)
@given(st.text() | st.binary().map(lambda b: b.decode("latin-1")))
def test_compact_reader_on_random_text(text):
    try:
        LicenseArtifact.from_compact(text)
    except READER_ERRORS:
        pass


@settings(max_examples=300, deadline=None)
@given(st.binary())
def test_readers_on_random_bytes(data):
    for fn in (LicenseArtifact.from_json, LicenseArtifact.from_compact):
        try:
            fn(data)
        except READER_ERRORS:
            pass


parts = st.dictionaries(st.sampled_from(["jti", "iat", "nbf", "exp", "grace_until", "kid", "ver",
                                         "entitlements", "binding", "metadata", "classic", "pqc",
                                         "type", "id", "expires_at"]),
                        json_values, max_size=6)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.sampled_from(["header", "payload", "signatures", "hash"]),
                       parts | json_values, max_size=4))
def test_dict_reader_on_random_dicts(data):
    try:
        LicenseArtifact.from_dict(data)
    except READER_ERRORS:
        pass


def test_dict_reader_on_random_compact_payloads():
    import base64
    enc = lambda obj: base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")
    for payload in ({"iat": 1e20}, {"exp": -1e20}, {"entitlements": [{"id": 1, "expires_at": "x"}]},
                    {"metadata": [1]}, {"binding": "x"}):
        try:
            LicenseArtifact.from_compact(f"{enc({})}.{enc(payload)}")
        except READER_ERRORS:
            pass
