"""Canonical bytes, content hash and compact text written straight from the fields
equal what the methods and json.dumps give, errors included, and every change that
the direct writers cannot see sends them back to the methods."""
import base64
import hashlib
import json
import math
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.artifacts import artifact_schema
from corvane.core.artifacts.artifact_schema import (
    BindingType, EntitlementType, LicenseArtifact, LicenseBinding, LicenseEntitlement,
    LicenseMetadata)

UTC = timezone.utc
T0 = datetime(2030, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)


def outcome(fn):
    try:
        return ("ok", fn())
    except (TypeError, ValueError, AttributeError, RecursionError, OverflowError, OSError) as exc:
        return (type(exc), str(exc))


def canonical_by_methods(a):
    obj = {"header": a.get_header(), "payload": a.get_payload()}
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), default=str).encode()


def b64url(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def compact_by_methods(a):
    parts = [b64url(json.dumps(a.get_header())), b64url(json.dumps(a.get_payload(), default=str))]
    if a.sig_pqc:
        parts += [a.sig_classic or "", a.sig_pqc]
    elif a.sig_classic:
        parts.append(a.sig_classic)
    return ".".join(parts)


def check(a):
    want = outcome(lambda: canonical_by_methods(a))
    assert outcome(a.get_canonical_bytes) == want
    want_hash = (want[0], hashlib.sha256(want[1]).hexdigest()) if want[0] == "ok" else want
    assert outcome(a.compute_hash) == want_hash
    assert outcome(a.to_compact) == outcome(lambda: compact_by_methods(a))


# Values of every kind the fields may hold: plain JSON and what is not.
class Text(str):
    pass


naive = datetime(2030, 1, 2, 3, 4, 5)
other_zone = datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(hours=2)))
texts = st.text(max_size=6) | st.sampled_from(["é", "\u2028", "\U0001f600", '"\\', "\x00"])
odd = st.sampled_from([naive, other_zone, T0, b"raw", {1}, 1j, math.nan, math.inf, 2**64, -2**63 - 1,
                       (1, 2), Text("sub"), 10**20, EntitlementType.TIER])
leaf = st.none() | st.booleans() | st.integers(-2**63, 2**63 - 1) | st.floats(allow_nan=False) | texts


def nested(leaves):
    return st.recursive(
        leaves,
        lambda inner: st.lists(inner, max_size=3) | st.dictionaries(texts, inner, max_size=3)
        | st.dictionaries(st.integers() | st.none() | texts, inner, max_size=2),
        max_leaves=10)


@st.composite
def artifacts(draw, plain):
    # plain: every value plain JSON and every date-time in UTC, so that the direct
    # writers run; otherwise anything goes, and most artifacts send them back.
    values = nested(leaf) if plain else nested(leaf | odd)
    utc_times = [T0, T0 + timedelta(days=400), datetime(1969, 12, 31, 23, 59, 58, 100000, tzinfo=UTC)]
    times = st.sampled_from(utc_times if plain else utc_times + [naive, other_zone, "x", 0])
    expiries = [None, T0, naive, ""] + ([] if plain else [other_zone, 0, "2030"])
    ent_types = st.sampled_from(list(EntitlementType)) | values

    def entitlement():
        return LicenseEntitlement(
            id=draw(texts | values), type=draw(ent_types), name=draw(texts), value=draw(values),
            expires_at=draw(st.sampled_from(expiries)), metadata=draw(st.sampled_from([{}, None]) | values))
    binding = draw(st.none() | st.builds(
        LicenseBinding, type=st.sampled_from(list(BindingType)) | values, value=texts,
        algorithm=texts | values, salt=texts, properties=st.lists(texts, max_size=3) | values))
    metadata = draw(st.none() | st.builds(
        LicenseMetadata, product_name=texts, customer_email=texts | values,
        tags=st.lists(texts, max_size=2), custom=st.dictionaries(texts, values, max_size=3) | values,
        qrng_seed=texts))
    a = LicenseArtifact(
        jti=draw(texts), version=draw(texts | values), sub=draw(texts), iss=draw(texts),
        iat=draw(times), nbf=T0, exp=draw(st.sampled_from([T0, naive])), kid=draw(texts | values),
        binding=binding,
        entitlements=[entitlement() for _ in range(draw(st.integers(0, 4)))], metadata=metadata,
        revocation_epoch=draw(st.integers(0, 10**6) | values),
        sig_classic=draw(st.sampled_from(["", "c2ln", None] + ([] if plain else ["é", 5]))),
        sig_pqc=draw(st.sampled_from(["", "cHFj+/=", None])))
    a.grace_until = draw(st.none() | times)
    return a


@settings(max_examples=150, deadline=None)
@given(artifacts(plain=True))
def test_direct_forms_equal_the_methods_for_plain_values(a):
    check(a)


@settings(max_examples=150, deadline=None)
@given(artifacts(plain=False))
def test_direct_forms_equal_the_methods_for_any_values(a):
    check(a)



def full_artifact():
    return LicenseArtifact(
        jti="j-1", sub="s", iat=T0, nbf=T0, exp=T0 + timedelta(days=30), kid="k",
        binding=LicenseBinding(value="v", salt="s", properties=["cpu"]),
        entitlements=[LicenseEntitlement.feature("a"), LicenseEntitlement.quantity("q", 5),
                      LicenseEntitlement(id="m", expires_at=T0, metadata={"x": [1, 2.5]})],
        metadata=LicenseMetadata(product_name="P", tags=["t"], custom={"b": 1, "a": {"z": None}}),
        revocation_epoch=3, sig_classic="c", sig_pqc="p")


def test_direct_forms_of_a_full_and_a_default_artifact():
    for a in (full_artifact(), LicenseArtifact()):
        check(a)
    a = full_artifact()
    a.metadata = LicenseMetadata()  # only falsy fields: no "metadata"
    check(a)
    a.entitlements = (LicenseEntitlement.feature("t"),)  # a tuple, not a list
    check(a)


def test_circular_and_unsortable_values():
    a = full_artifact()
    loop = {}
    loop["self"] = loop
    a.metadata.custom = loop
    check(a)
    a.metadata.custom = {1: "x", "y": 2}
    check(a)
    deep = []
    for _ in range(150):
        deep = [deep]
    a.metadata.custom = {"d": deep}
    check(a)


class TestSentBack:
    """Each of these is seen: the forms follow the methods."""

    def test_subclass_overriding_a_method(self):
        class Mine(LicenseArtifact):
            def get_header(self):
                return {"mine": True}
        a = Mine()
        assert json.loads(a.get_canonical_bytes())["header"] == {"mine": True}
        check(a)

    def test_plain_subclass(self):
        class Same(LicenseArtifact):
            pass
        check(Same(**{f: getattr(full_artifact(), f) for f in ("jti", "iat", "nbf", "exp")}))

    def test_instance_attribute_shadows_a_method(self):
        a = full_artifact()
        a.get_payload = lambda: {"p": 1}
        assert json.loads(a.get_canonical_bytes())["payload"] == {"p": 1}
        check(a)
        b = full_artifact()
        b.get_canonical_bytes = lambda: b"abc"
        assert b.compute_hash() == hashlib.sha256(b"abc").hexdigest()

    def test_class_method_replaced(self, monkeypatch):
        a = full_artifact()
        before = a.compute_hash()
        monkeypatch.setattr(LicenseArtifact, "get_canonical_bytes", lambda self: b"x")
        assert a.compute_hash() == hashlib.sha256(b"x").hexdigest()
        monkeypatch.undo()
        assert a.compute_hash() == before

    def test_part_record_to_dict_replaced(self, monkeypatch):
        a = full_artifact()
        for cls in (LicenseEntitlement, LicenseBinding, LicenseMetadata):
            with monkeypatch.context() as m:
                m.setattr(cls, "to_dict", lambda self: {"replaced": cls.__name__})
                assert cls.__name__.encode() in a.get_canonical_bytes()
                check(a)

    def test_part_record_subclass_and_extra_attribute(self):
        class Ent(LicenseEntitlement):
            def to_dict(self):
                return {"sub": 1}
        a = full_artifact()
        a.entitlements.append(Ent(id="e"))
        assert b'{"sub":1}' in a.get_canonical_bytes()
        check(a)
        b = full_artifact()
        b.entitlements[0].to_dict = lambda: {"own": 2}
        assert b'{"own":2}' in b.get_canonical_bytes()
        check(b)

    def test_field_property_on_the_class(self, monkeypatch):
        a = full_artifact()
        monkeypatch.setattr(LicenseArtifact, "sub", property(lambda self: "from-property"), raising=False)
        assert b"from-property" in a.get_canonical_bytes()
        check(a)

    def test_rebound_enumeration_and_hashlib(self, monkeypatch):
        a = full_artifact()
        monkeypatch.setattr(artifact_schema, "EntitlementType", None)
        assert outcome(a.get_canonical_bytes) == outcome(lambda: canonical_by_methods(a))
        monkeypatch.undo()

        class FakeHashlib:
            @staticmethod
            def sha256(data):
                class H:
                    def hexdigest(self):
                        return "fake:%d" % len(data)
                return H()
        monkeypatch.setattr(artifact_schema, "hashlib", FakeHashlib)
        assert a.compute_hash() == "fake:%d" % len(a.get_canonical_bytes())
        monkeypatch.setattr(artifact_schema, "hashlib", hashlib)
        monkeypatch.setattr(hashlib, "sha256", lambda data: FakeHashlib.sha256(data))
        assert a.compute_hash().startswith("fake:")



def test_content_hash_at_every_length_modulo_the_block():
    # Lengths of the canonical bytes run through two whole blocks of SHA-256 and beyond.
    for n in list(range(1, 140)) + [1000, 4099]:
        a = LicenseArtifact(jti="j", iat=T0, nbf=T0, exp=T0, metadata=LicenseMetadata(notes="x" * n))
        assert a.compute_hash() == hashlib.sha256(canonical_by_methods(a)).hexdigest(), n


@settings(max_examples=300, deadline=None)
@given((st.integers(-62135596800, 253402300799) | st.sampled_from(
    [-1, 86399, -86401, 951782400, -62135596801, 253402300800, 2**63, -2**64, 1.5, -0.5, True])
).filter(bool))  # a false claim is missing and reads as now
def test_unix_seconds_read_as_fromtimestamp(seconds):
    got = outcome(lambda: LicenseArtifact.from_dict({"payload": {"iat": seconds}}).iat)
    want = outcome(lambda: datetime.fromtimestamp(seconds, timezone.utc))
    assert got == want
    if got[0] == "ok":
        assert type(got[1]) is datetime and got[1].tzinfo is timezone.utc


def test_unix_seconds_follow_a_rebound_datetime(monkeypatch):
    class Stamp(datetime):
        pass
    monkeypatch.setattr(artifact_schema, "datetime", Stamp)
    assert type(LicenseArtifact.from_dict({"payload": {"iat": 5, "nbf": 5, "exp": 5}}).iat) is Stamp
