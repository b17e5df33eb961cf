"""Status attestations: the module, the record and its forms, the receipt, the cache, the issuer."""
import ast
import base64
import binascii
import dataclasses
import hashlib
import inspect
import json
import typing
from datetime import datetime, timedelta, timezone

import pytest
from cryptography.hazmat.primitives.asymmetric import rsa
from hypothesis import given, settings, strategies as st

from corvane.core.pqc.hybrid import HybridSignature, HybridSigner
from corvane.core.pqc.pqsig import PqsigLevel, PqsigSigner, PqsigVerifier
from corvane.core.revocation import attestation
from corvane.core.revocation.attestation import (
    Attestation,
    AttestationCache,
    AttestationIssuer,
    LicenseStatus,
    ValidationReceipt,
)

UTC = timezone.utc
T0 = datetime(2031, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)


class FrozenClock:
    """Stands in for the module's `datetime`: `now` gives a set instant."""

    fromisoformat = staticmethod(datetime.fromisoformat)

    def __init__(self, at):
        self.at = at
        self.reads = 0

    def now(self, tz=None):
        self.reads += 1
        return self.at.astimezone(tz) if tz is not None else self.at.replace(tzinfo=None)


@pytest.fixture
def clock(monkeypatch):
    c = FrozenClock(T0)
    monkeypatch.setattr(attestation, "datetime", c)
    return c


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="module")
def pq_signer():
    return PqsigSigner.generate(PqsigLevel.LEVEL_65)


def canonical_reference(a):
    """The canonical bytes by their definition, written with the standard library."""
    status = a.status.value if isinstance(a.status, LicenseStatus) else a.status
    obj = {
        "version": a.version, "type": "Attestation", "license_id": a.license_id,
        "status": status, "checked_at": a.checked_at.isoformat(),
        "valid_until": a.valid_until.isoformat(), "revocation_epoch": a.revocation_epoch,
        "binding_hash": a.binding_hash, "entitlements": sorted(a.entitlements),
        "metadata": a.metadata, "issuer_kid": a.issuer_kid,
    }
    return json.dumps(obj, sort_keys=True, separators=(",", ":")).encode("utf-8")


def sample(**kw):
    fields = dict(license_id="LIC-1", status=LicenseStatus.VALID, checked_at=T0,
                  valid_until=T0 + timedelta(hours=24), revocation_epoch=7, binding_hash="bh",
                  entitlements=["b", "a"], metadata={"z": 1, "a": [1, 2]}, signature="sig",
                  issuer_kid="kid-1")
    fields.update(kw)
    return Attestation(**fields)


# ---------------------------------------------------------------------------
# Module
# ---------------------------------------------------------------------------

def test_module_namespace_and_definitions():
    names = {k for k in vars(attestation) if not k.startswith("__")}
    assert names == {"json", "hashlib", "base64", "dataclass", "field", "datetime", "timezone",
                     "timedelta", "Optional", "Dict", "Any", "List", "Enum", "LicenseStatus",
                     "ValidationReceipt", "Attestation", "AttestationCache", "AttestationIssuer"}
    assert not hasattr(attestation, "__all__")
    assert "offline" in attestation.__doc__ and "audit" in attestation.__doc__
    assert attestation.json is json and attestation.timedelta is timedelta
    for cls in (LicenseStatus, ValidationReceipt, Attestation, AttestationCache, AttestationIssuer):
        assert cls.__module__ == attestation.__name__ and cls.__doc__
    assert AttestationCache.__bases__ == (object,) and AttestationIssuer.__bases__ == (object,)
    ns = {}
    exec("from corvane.core.revocation.attestation import *", ns)
    assert {"json", "Enum", "Attestation"} <= set(ns)


def test_license_status():
    assert LicenseStatus.__bases__ == (str, attestation.Enum)
    assert [(m.name, m.value) for m in LicenseStatus] == [
        ("VALID", "valid"), ("EXPIRED", "expired"), ("REVOKED", "revoked"),
        ("SUSPENDED", "suspended"), ("GRACE_PERIOD", "grace_period"), ("NOT_FOUND", "not_found"),
        ("INVALID_SIGNATURE", "invalid_signature"), ("BINDING_MISMATCH", "binding_mismatch")]
    assert LicenseStatus.VALID == "valid" and isinstance(LicenseStatus.VALID, str)
    assert hash(LicenseStatus.VALID) == hash("valid")
    assert LicenseStatus("revoked") is LicenseStatus.REVOKED
    assert str(LicenseStatus.VALID) == "LicenseStatus.VALID" == f"{LicenseStatus.VALID}"
    assert json.dumps(LicenseStatus.EXPIRED) == '"expired"'
    with pytest.raises(ValueError):
        LicenseStatus("bogus")


def test_records_are_plain_dataclasses():
    for cls in (ValidationReceipt, Attestation):
        assert dataclasses.is_dataclass(cls) and cls.__hash__ is None
        assert not hasattr(cls, "__post_init__") and not hasattr(cls, "__slots__")
        assert "__lt__" not in vars(cls)
    assert [(f.name, f.type) for f in dataclasses.fields(Attestation)] == [
        ("version", str), ("license_id", str), ("status", LicenseStatus),
        ("checked_at", datetime), ("valid_until", datetime), ("revocation_epoch", int),
        ("binding_hash", str), ("entitlements", typing.List[str]),
        ("metadata", typing.Dict[str, typing.Any]), ("signature", str), ("issuer_kid", str)]
    assert [(f.name, f.type) for f in dataclasses.fields(ValidationReceipt)] == [
        ("request_id", str), ("license_id", str), ("device_fingerprint", str),
        ("validated_at", datetime), ("status", LicenseStatus),
        ("next_check", typing.Optional[datetime]), ("details", typing.Dict[str, typing.Any])]
    a, b = sample(), sample()
    assert a == b and a is not b
    with pytest.raises(TypeError):
        hash(a)
    a.signature = "other"
    assert a != b
    # Three separate factories; the container factories are the types themselves.
    af = {f.name: f for f in dataclasses.fields(Attestation)}
    rf = {f.name: f for f in dataclasses.fields(ValidationReceipt)}
    factories = [af["checked_at"].default_factory, af["valid_until"].default_factory,
                 rf["validated_at"].default_factory]
    assert len({id(f) for f in factories}) == 3
    assert af["entitlements"].default_factory is list and af["metadata"].default_factory is dict
    assert rf["details"].default_factory is dict
    assert af["status"].default is LicenseStatus.VALID is rf["status"].default


def test_signatures_defaults_annotations_docs():
    sig = inspect.signature
    assert str(sig(AttestationIssuer.issue)) == (
        "(self, license_id: str, status: corvane.core.revocation.attestation.LicenseStatus, "
        "binding_hash: str = '', entitlements: Optional[List[str]] = None, "
        "ttl: Optional[datetime.timedelta] = None, revocation_epoch: int = 0, **metadata) -> "
        "corvane.core.revocation.attestation.Attestation")
    assert AttestationIssuer.issue.__defaults__ == ("", None, None, 0)
    assert AttestationIssuer.issue.__kwdefaults__ is None
    assert str(sig(AttestationIssuer.__init__)) == (
        "(self, issuer_kid: str, signer=None, default_ttl: datetime.timedelta = "
        "datetime.timedelta(days=1))")
    d = AttestationIssuer.__init__.__defaults__
    assert d[0] is None and d[1] == timedelta(hours=24)
    assert AttestationIssuer("a")._default_ttl is AttestationIssuer("b")._default_ttl is d[1]
    assert AttestationCache.__init__.__defaults__ == (1000,)
    assert AttestationCache.__init__.__annotations__ == {"max_entries": int}
    assert Attestation.from_dict.__annotations__ == {
        "data": typing.Dict[str, typing.Any], "return": "Attestation"}
    assert Attestation.from_json.__annotations__["return"] == "Attestation"
    assert Attestation.from_compact.__annotations__ == {"compact": str, "return": "Attestation"}
    assert AttestationCache.get.__annotations__ == {
        "license_id": str, "return": typing.Optional[Attestation]}
    assert AttestationCache.put.__annotations__ == {"proof": Attestation, "return": None}
    assert AttestationCache.get_valid_count.__annotations__ == {"return": int}
    assert ValidationReceipt.to_dict.__annotations__ == {"return": typing.Dict[str, typing.Any]}
    assert Attestation.get_canonical_bytes.__annotations__ == {"return": bytes}
    assert isinstance(vars(Attestation)["is_valid"], property)
    assert vars(Attestation)["is_valid"].fget.__annotations__ == {"return": bool}
    assert isinstance(vars(Attestation)["from_dict"], classmethod)
    undocumented = [ValidationReceipt.to_dict, Attestation.to_dict, Attestation.from_dict,
                    AttestationCache.__init__, AttestationIssuer.__init__]
    assert all(f.__doc__ is None for f in undocumented)
    documented = [Attestation.get_canonical_bytes, Attestation.compute_hash, Attestation.to_json,
                  Attestation.from_json, Attestation.to_compact, Attestation.from_compact,
                  vars(Attestation)["ttl_seconds"].fget, AttestationCache.get,
                  AttestationCache.put, AttestationCache.invalidate, AttestationCache.clear,
                  AttestationCache._evict_expired, AttestationCache.get_valid_count,
                  AttestationIssuer.issue]
    assert all(f.__doc__ for f in documented)
    assert Attestation.to_compact.__qualname__ == "Attestation.to_compact"
    with pytest.raises(AttributeError):
        sample().is_valid = False


# ---------------------------------------------------------------------------
# Attestation record
# ---------------------------------------------------------------------------

def test_defaults(clock):
    a = Attestation()
    assert (a.version, a.license_id, a.status, a.revocation_epoch, a.binding_hash,
            a.entitlements, a.metadata, a.signature, a.issuer_kid) == (
        "1.0", "", LicenseStatus.VALID, 0, "", [], {}, "", "")
    assert a.checked_at == T0 and a.valid_until == T0 + timedelta(hours=24)
    assert clock.reads == 2
    b = Attestation()
    assert a.entitlements is not b.entitlements and a.metadata is not b.metadata
    # Real clock: two separate readings.
    real = attestation.Attestation.__dataclass_fields__["valid_until"].default_factory
    assert real().tzinfo is UTC


@pytest.mark.parametrize("offset, valid, ttl", [
    (timedelta(0), False, 0),
    (timedelta(seconds=0.5), True, 0),
    (timedelta(seconds=90.9), True, 90),
    (timedelta(seconds=1), True, 1),
    (timedelta(hours=-1), False, 0),
    (timedelta(seconds=-3.7), False, 0),
    (timedelta(days=400), True, 400 * 86400),
])
def test_freshness(clock, offset, valid, ttl):
    a = sample(valid_until=T0 + offset)
    assert a.is_valid is valid and a.ttl_seconds == ttl
    reads = clock.reads
    a.is_valid, a.ttl_seconds
    assert clock.reads == reads + 2  # the clock is read on every access


@pytest.mark.parametrize("until", [datetime(2031, 5, 7), "2031-05-07", None, 5])
def test_freshness_refuses_what_cannot_be_compared(clock, until):
    a = sample(valid_until=until)
    with pytest.raises(TypeError):
        a.is_valid
    with pytest.raises(TypeError):
        a.ttl_seconds


def test_canonical_bytes_by_default():
    a = Attestation(checked_at=T0.replace(microsecond=0), valid_until=T0)
    raw = a.get_canonical_bytes()
    assert raw == (b'{"binding_hash":"","checked_at":"2031-05-06T07:08:09+00:00","entitlements":[],'
                   b'"issuer_kid":"","license_id":"","metadata":{},"revocation_epoch":0,'
                   b'"status":"valid","type":"Attestation",'
                   b'"valid_until":"2031-05-06T07:08:09.123456+00:00","version":"1.0"}')
    assert list(json.loads(raw)) == ["binding_hash", "checked_at", "entitlements", "issuer_kid",
                                     "license_id", "metadata", "revocation_epoch", "status",
                                     "type", "valid_until", "version"]
    assert a.compute_hash() == hashlib.sha256(raw).hexdigest()
    assert len(a.compute_hash()) == 64 and a.compute_hash() == a.compute_hash().lower()


def test_canonical_bytes_cover_what_is_signed():
    a = sample()
    ents = a.entitlements
    assert sample(signature="x").get_canonical_bytes() == a.get_canonical_bytes()
    assert sample(signature="x").compute_hash() == a.compute_hash()
    assert sample(issuer_kid="kid-2").get_canonical_bytes() != a.get_canonical_bytes()
    assert sample(entitlements=["a", "b"]).get_canonical_bytes() == a.get_canonical_bytes()
    assert b'"entitlements":["a","a","b"]' in sample(entitlements=["b", "a", "a"]).get_canonical_bytes()
    assert ents == ["b", "a"]  # the record's own list is untouched
    assert sample(status="revoked").get_canonical_bytes() == \
        sample(status=LicenseStatus.REVOKED).get_canonical_bytes()
    raw = sample(license_id="caf\u00e9\U0001f600", metadata={"n": {"b": 1, "a": "\n/"}}).get_canonical_bytes()
    assert b'"license_id":"caf\\u00e9\\ud83d\\ude00"' in raw and raw.isascii()
    assert b'"metadata":{"n":{"a":"\\n/","b":1}}' in raw
    assert b'"checked_at":"2031-05-06T07:08:09.000500+00:00"' in \
        sample(checked_at=T0.replace(microsecond=500)).get_canonical_bytes()
    assert b'"checked_at":"2031-05-06T07:08:09"' in \
        sample(checked_at=datetime(2031, 5, 6, 7, 8, 9)).get_canonical_bytes()


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(), inner, max_size=4),
    max_leaves=12)


@settings(max_examples=200, deadline=None)
@given(license_id=st.text(), entitlements=st.lists(st.text(), max_size=5),
       metadata=st.dictionaries(st.text(), json_values, max_size=5),
       epoch=st.integers(), kid=st.text(),
       status=st.sampled_from(list(LicenseStatus)) | st.text(max_size=5))
def test_canonical_bytes_match_their_definition(license_id, entitlements, metadata, epoch, kid,
                                                 status):
    a = sample(license_id=license_id, entitlements=entitlements, metadata=metadata,
               revocation_epoch=epoch, issuer_kid=kid, status=status)
    assert a.get_canonical_bytes() == canonical_reference(a)
    assert a.compute_hash() == hashlib.sha256(canonical_reference(a)).hexdigest()


@pytest.mark.parametrize("change, error", [
    ({"entitlements": None}, TypeError),
    ({"entitlements": ["a", 1]}, TypeError),
    ({"metadata": {"when": T0}}, TypeError),
    ({"metadata": {"b": b"x"}}, TypeError),
    ({"metadata": {"s": {1}}}, TypeError),
    ({"metadata": {1: "x", "a": "y"}}, TypeError),
    ({"binding_hash": object()}, TypeError),
    ({"checked_at": "2031-05-06"}, AttributeError),
    ({"valid_until": None}, AttributeError),
])
def test_canonical_bytes_errors(change, error):
    a = sample(**change)
    with pytest.raises(error) as got:
        a.get_canonical_bytes()
    with pytest.raises(error) as ref:
        canonical_reference(a)
    assert str(got.value) == str(ref.value)
    with pytest.raises(error):
        a.compute_hash()
    with pytest.raises(error):
        a.to_dict()


def test_canonical_bytes_refuse_a_circular_metadata():
    m = {}
    m["self"] = m
    with pytest.raises(ValueError, match="Circular reference detected"):
        sample(metadata=m).get_canonical_bytes()


# ---------------------------------------------------------------------------
# Dictionary, JSON and compact forms
# ---------------------------------------------------------------------------

def test_to_dict():
    a = sample()
    d = a.to_dict()
    assert list(d) == ["version", "type", "license_id", "status", "checked_at", "valid_until",
                       "revocation_epoch", "binding_hash", "entitlements", "metadata",
                       "signature", "issuer_kid", "hash"]
    assert d == {"version": "1.0", "type": "Attestation", "license_id": "LIC-1",
                 "status": "valid", "checked_at": "2031-05-06T07:08:09.123456+00:00",
                 "valid_until": "2031-05-07T07:08:09.123456+00:00", "revocation_epoch": 7,
                 "binding_hash": "bh", "entitlements": ["b", "a"],
                 "metadata": {"z": 1, "a": [1, 2]}, "signature": "sig", "issuer_kid": "kid-1",
                 "hash": a.compute_hash()}
    assert type(d["status"]) is str
    assert d["entitlements"] is a.entitlements and d["metadata"] is a.metadata
    assert a.to_dict() is not d
    assert sample(status="expired").to_dict()["status"] == "expired"


def test_round_trips():
    a = sample()
    assert Attestation.from_dict(a.to_dict()) == a
    assert Attestation.from_json(a.to_json()) == a
    assert Attestation.from_compact(a.to_compact()) == a
    b = Attestation.from_dict(sample(status="expired").to_dict())
    assert b.status is LicenseStatus.EXPIRED


plain_json = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=10)


@settings(max_examples=150, deadline=None)
@given(license_id=st.text(), entitlements=st.lists(st.text(), max_size=4),
       metadata=st.dictionaries(st.text(), plain_json, max_size=4),
       status=st.sampled_from(list(LicenseStatus)),
       checked=st.datetimes(timezones=st.just(UTC)))
def test_forms_round_trip(license_id, entitlements, metadata, status, checked):
    a = sample(license_id=license_id, entitlements=entitlements, metadata=metadata,
               status=status, checked_at=checked)
    d = a.to_dict()
    assert Attestation.from_dict(d) == a
    assert a.to_json() == json.dumps(d, indent=2) and Attestation.from_json(a.to_json()) == a
    assert a.to_compact() == base64.urlsafe_b64encode(
        json.dumps(d, separators=(",", ":")).encode()).decode().rstrip("=")
    assert Attestation.from_compact(a.to_compact()) == a


def test_from_dict_minimal(clock):
    a = Attestation.from_dict({"license_id": "L"})
    assert (a.version, a.license_id, a.status, a.revocation_epoch, a.binding_hash,
            a.entitlements, a.metadata, a.signature, a.issuer_kid) == (
        "1.0", "L", LicenseStatus.VALID, 0, "", [], {}, "", "")
    assert a.checked_at == T0 and a.valid_until == T0 + timedelta(hours=24)
    assert clock.reads == 2


def test_from_dict_reads_what_it_finds(clock):
    ents, meta = ["x"], {"k": "v"}
    data = {"license_id": "L", "status": "grace_period", "checked_at": None, "valid_until": "",
            "entitlements": ents, "metadata": meta, "binding_hash": None,
            "type": "Other", "hash": "0" * 64, "extra": 1}
    a = Attestation.from_dict(data)
    assert a.status is LicenseStatus.GRACE_PERIOD
    assert a.checked_at == T0 and a.valid_until == T0 + timedelta(hours=24)
    assert a.entitlements is ents and a.metadata is meta and a.binding_hash is None
    assert a.to_dict()["hash"] == a.compute_hash() != "0" * 64
    b = Attestation.from_dict({"license_id": "L", "entitlements": None})
    assert b.entitlements is None
    with pytest.raises(TypeError):
        b.to_dict()
    naive = Attestation.from_dict({"license_id": "L", "valid_until": "2031-05-07"})
    assert naive.valid_until == datetime(2031, 5, 7)
    with pytest.raises(TypeError):
        naive.is_valid
    z = Attestation.from_dict({"license_id": "L", "checked_at": "2031-05-06T07:08:09Z"})
    assert z.checked_at == T0.replace(microsecond=0)


@pytest.mark.parametrize("data, error", [
    ({"status": "valid"}, KeyError),
    ({}, KeyError),
    ({"license_id": "L", "status": "bogus"}, ValueError),
    ({"license_id": "L", "checked_at": "yesterday"}, ValueError),
    ({"license_id": "L", "valid_until": 1700000000}, TypeError),
    (["license_id"], AttributeError),
])
def test_from_dict_errors(data, error):
    with pytest.raises(error):
        Attestation.from_dict(data)
    with pytest.raises(error):
        Attestation.from_json(json.dumps(data))


def test_to_json():
    a = sample(metadata={})
    text = a.to_json()
    assert text == json.dumps(a.to_dict(), indent=2)
    lines = text.splitlines()
    assert lines[0] == "{" and lines[1] == '  "version": "1.0",' and lines[-1] == "}"
    assert lines[-2].startswith('  "hash": "') and '  "metadata": {},' in lines
    with pytest.raises(ValueError):
        Attestation.from_json("not json")


def test_compact_form():
    for n in range(6):
        a = sample(license_id="x" * n)
        text = a.to_compact()
        assert text == base64.urlsafe_b64encode(
            json.dumps(a.to_dict(), separators=(",", ":")).encode()).decode().rstrip("=")
        assert not set(text) & set("=+/") and len(text) % 4 != 1
        padded = text + "=" * (-len(text) % 4)
        assert Attestation.from_compact(text) == a == Attestation.from_compact(padded)
    # The lenient decoder of the standard library: characters outside the
    # alphabet are skipped.
    text = sample().to_compact()
    assert Attestation.from_compact(text[:8] + "!" + text[8:] + "!") == sample()


@pytest.mark.parametrize("text", ["abcde", "\u00e9\u00e9\u00e9\u00e9", "bm90IGpzb24", "a"])
def test_from_compact_errors(text):
    with pytest.raises(ValueError):
        Attestation.from_compact(text)


def test_from_compact_of_a_list_fails_like_from_dict():
    with pytest.raises(AttributeError):
        Attestation.from_compact(base64.urlsafe_b64encode(b"[1]").decode())
    assert isinstance(binascii.Error("x"), ValueError)


def test_readers_build_the_class_they_are_called_on():
    class Sub(Attestation):
        pass

    a = sample()
    for made in (Sub.from_dict(a.to_dict()), Sub.from_json(a.to_json()),
                 Sub.from_compact(a.to_compact())):
        assert type(made) is Sub and made.license_id == "LIC-1"

    class Reader(Attestation):
        seen = []

        @classmethod
        def from_dict(cls, data):
            cls.seen.append(data)
            return "read"

    assert Reader.from_json(a.to_json()) == "read" == Reader.from_compact(a.to_compact())
    assert Reader.seen[0]["license_id"] == "LIC-1"


def test_writers_use_the_record_methods():
    class Odd(Attestation):
        def compute_hash(self):
            return "H"

        def to_dict(self):
            return {"license_id": self.license_id, "odd": True}

    o = Odd(license_id="L")
    assert json.loads(o.to_json()) == {"license_id": "L", "odd": True}
    assert Attestation.from_compact(o.to_compact()).license_id == "L"
    assert Attestation.to_dict(o)["hash"] == "H"


def test_module_names_are_looked_up_at_each_call(monkeypatch):
    a = sample()
    calls = []

    class JsonSpy:
        loads = staticmethod(json.loads)

        @staticmethod
        def dumps(obj, **kw):
            calls.append(sorted(kw))
            return json.dumps(obj, **kw)

    monkeypatch.setattr(attestation, "json", JsonSpy)
    assert a.get_canonical_bytes() == canonical_reference(a)
    assert a.to_compact() == base64.urlsafe_b64encode(
        json.dumps(a.to_dict(), separators=(",", ":")).encode()).decode().rstrip("=")
    a.to_json()
    assert ["separators", "sort_keys"] in calls and ["indent"] in calls and ["separators"] in calls

    class B64Spy:
        @staticmethod
        def urlsafe_b64encode(b):
            calls.append("enc")
            return base64.urlsafe_b64encode(b)

        @staticmethod
        def urlsafe_b64decode(s):
            calls.append(("dec", s[-2:]))
            return base64.urlsafe_b64decode(s)

    monkeypatch.setattr(attestation, "base64", B64Spy)
    text = sample(license_id="xy").to_compact()
    assert Attestation.from_compact(text) == sample(license_id="xy")
    assert "enc" in calls and ("dec", (text + "=" * (-len(text) % 4))[-2:]) in calls

    class HashSpy:
        @staticmethod
        def sha256(b):
            calls.append("sha")
            return hashlib.sha256(b)

    monkeypatch.setattr(attestation, "hashlib", HashSpy)
    expected = hashlib.sha256(a.get_canonical_bytes()).hexdigest()
    calls.clear()
    assert a.compute_hash() == expected and calls[-1] == "sha"

    # json.dumps patched on the json module itself is honoured too.
    monkeypatch.setattr(attestation, "json", json)
    monkeypatch.setattr(json, "dumps", lambda obj, **kw: "{}")
    assert a.get_canonical_bytes() == b"{}"

    class Status(str):
        pass

    monkeypatch.setattr(attestation, "LicenseStatus", Status)
    monkeypatch.setattr(attestation, "json", JsonSpy)
    assert Attestation.from_dict({"license_id": "L", "status": "anything"}).status == "anything"
    monkeypatch.setattr(attestation, "Attestation", None)
    with pytest.raises(TypeError):
        AttestationIssuer("k").issue("L", "valid")


# ---------------------------------------------------------------------------
# Validation receipt
# ---------------------------------------------------------------------------

def test_receipt(clock):
    r = ValidationReceipt("req-1", "LIC-1", "fp")
    d = r.to_dict()
    assert d == {"request_id": "req-1", "license_id": "LIC-1", "device_fingerprint": "fp",
                 "validated_at": "2031-05-06T07:08:09.123456+00:00", "status": "valid",
                 "next_check": None, "details": {}}
    assert list(d) == ["request_id", "license_id", "device_fingerprint", "validated_at",
                       "status", "next_check", "details"]
    d["details"]["k"] = 1
    assert r.details == {"k": 1}
    r2 = ValidationReceipt("r", "l", "f", T0, LicenseStatus.BINDING_MISMATCH,
                           T0 + timedelta(days=1))
    assert r2.to_dict()["status"] == "binding_mismatch"
    assert r2.to_dict()["next_check"] == "2031-05-07T07:08:09.123456+00:00"
    assert ValidationReceipt("a", "b", "c") == ValidationReceipt("a", "b", "c")


@pytest.mark.parametrize("change", [{"status": "valid"}, {"validated_at": "now"},
                                    {"next_check": "tomorrow"}])
def test_receipt_errors(change):
    r = ValidationReceipt("r", "l", "f", **change)
    with pytest.raises(AttributeError):
        r.to_dict()
    with pytest.raises(TypeError, match="device_fingerprint"):
        ValidationReceipt("r", "l")


# ---------------------------------------------------------------------------
# Cache
# ---------------------------------------------------------------------------

def proof(lid, seconds):
    return sample(license_id=lid, valid_until=T0 + timedelta(seconds=seconds))


def test_cache_empty(clock):
    c = AttestationCache()
    assert vars(c) == {"_cache": {}, "_max_entries": 1000}
    assert c.get("x") is None and c.get_valid_count() == 0
    assert c.invalidate("x") is None and c.clear() is None and c._evict_expired() is None


def test_cache_get_put(clock):
    c = AttestationCache()
    p = proof("A", 10)
    assert c.put(p) is None
    assert c.get("A") is p and c.get_valid_count() == 1
    clock.at = T0 + timedelta(seconds=10)  # valid_until reached
    assert c.get_valid_count() == 0 and "A" in c._cache
    assert c.get("A") is None and c._cache == {}
    c.put(p)
    c.invalidate("A")
    assert c._cache == {}
    c.put(p)
    p.license_id = "B"
    assert list(c._cache) == ["A"]
    inner = c._cache
    c.clear()
    assert c._cache is inner and inner == {}


def test_cache_threshold(clock):
    c = AttestationCache(max_entries=2)
    c.put(proof("A", 10))
    c.put(proof("B", 10))
    c.put(proof("C", 10))  # nothing expired: grows past the threshold
    assert list(c._cache) == ["A", "B", "C"]
    clock.at = T0 + timedelta(seconds=20)
    c.put(proof("D", 100))
    assert list(c._cache) == ["D"]

    clock.at = T0
    c = AttestationCache(max_entries=2)
    c.put(proof("A", 0))
    c.put(proof("B", 10))
    c.put(proof("B", 30))  # at the threshold: purge first, then replace
    assert list(c._cache) == ["B"] and c._cache["B"].valid_until == T0 + timedelta(seconds=30)

    clock.at = T0
    c = AttestationCache(max_entries=5)
    c.put(proof("A", -1))
    c.put(proof("B", 10))
    assert list(c._cache) == ["A", "B"] and c.get_valid_count() == 1 and len(c._cache) == 2


def test_cache_purges_every_put_at_zero(clock, monkeypatch):
    c = AttestationCache(max_entries=0)
    purges = []
    monkeypatch.setattr(c, "_evict_expired", lambda: purges.append(1))
    c.put(proof("A", 10))
    c.put(proof("B", 10))
    assert len(purges) == 2 and list(c._cache) == ["A", "B"]


def test_cache_failures(clock):
    c = AttestationCache(max_entries=1)
    c.put(sample(license_id="N", valid_until=datetime(2040, 1, 1)))  # no zone
    with pytest.raises(TypeError):
        c.get("N")
    assert "N" in c._cache
    with pytest.raises(TypeError):
        c.put(proof("A", 10))
    assert list(c._cache) == ["N"]
    with pytest.raises(TypeError):
        c.get_valid_count()
    c = AttestationCache(max_entries=None)
    with pytest.raises(TypeError):
        c.put(proof("A", 10))
    assert c._cache == {}
    c = AttestationCache()
    with pytest.raises(AttributeError):
        c.put(object())
    assert c._cache == {}


class Items(dict):
    """A cache whose items() hands out the given elements."""

    def __init__(self, elements):
        super().__init__()
        self.elements = elements

    def items(self):
        return iter(self.elements)


def endless():
    while True:
        yield "k"


@pytest.mark.parametrize("element, error, text", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
    (("A",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([], ValueError, "not enough values to unpack (expected 2, got 0)"),
    (("A", 1, 2), ValueError, "too many values to unpack (expected 2)"),
    ("abc", ValueError, "too many values to unpack (expected 2)"),
    (endless(), ValueError, "too many values to unpack (expected 2)"),  # reads three, no more
])
def test_cache_purge_unpacks_as_a_for_statement(clock, element, error, text):
    c = AttestationCache()
    c._cache = Items([element])
    with pytest.raises(error) as e:
        c._evict_expired()
    assert str(e.value) == text


def test_cache_purge_takes_any_pair(clock):
    c = AttestationCache()
    old = proof("A", -5)
    c._cache = Items([["A", old], iter(["B", proof("B", 5)])])
    c._cache["A"] = old
    c._evict_expired()
    assert "A" not in c._cache


# ---------------------------------------------------------------------------
# Issuer
# ---------------------------------------------------------------------------

def test_issue_defaults(clock):
    issuer = AttestationIssuer("kid-9")
    assert vars(issuer) == {"_issuer_kid": "kid-9", "_signer": None,
                            "_default_ttl": timedelta(hours=24)}
    a = issuer.issue("LIC-1", LicenseStatus.VALID)
    assert type(a) is Attestation
    assert (a.version, a.license_id, a.status, a.checked_at, a.valid_until, a.revocation_epoch,
            a.binding_hash, a.entitlements, a.metadata, a.signature, a.issuer_kid) == (
        "1.0", "LIC-1", LicenseStatus.VALID, T0, T0 + timedelta(hours=24), 0, "", [], {}, "",
        "kid-9")
    assert clock.reads == 1


@pytest.mark.parametrize("kwargs, window", [
    ({}, timedelta(hours=24)),
    ({"ttl": None}, timedelta(hours=24)),
    ({"ttl": timedelta(0)}, timedelta(0)),  # a zero window, not the default one
    ({"ttl": timedelta(minutes=5)}, timedelta(minutes=5)),
    ({"ttl": timedelta(hours=-1)}, timedelta(hours=-1)),
])
def test_issue_window(clock, kwargs, window):
    a = AttestationIssuer("k").issue("L", "valid", **kwargs)
    assert a.valid_until - a.checked_at == window
    assert a.is_valid is (window > timedelta(0))
    assert a.metadata == {}
    if window <= timedelta(0):
        assert a.ttl_seconds == 0


def test_issue_zero_default_and_bad_ttls(clock):
    a = AttestationIssuer("k", default_ttl=timedelta(0)).issue("L", "valid")
    assert a.valid_until == a.checked_at and a.is_valid is False
    # Only None selects the default: a false-valued ttl of another type is added too.
    for ttl, name in [(3600, "int"), (0, "int"), ("", "str"), (0.0, "float")]:
        with pytest.raises(TypeError) as e:
            AttestationIssuer("k").issue("L", "valid", ttl=ttl)
        assert str(e.value) == (
            f"unsupported operand type(s) for +: 'datetime.datetime' and '{name}'")
    with pytest.raises(TypeError):
        AttestationIssuer("k", default_ttl=3600).issue("L", "valid")


def test_issue_arguments(clock):
    issuer = AttestationIssuer("k")
    mine = ["b", "a"]
    a = issuer.issue("L", "revoked", "bh", mine, None, 4, region="eu", seats=5)
    assert a.status == "revoked" and type(a.status) is str
    assert (a.binding_hash, a.revocation_epoch) == ("bh", 4)
    assert a.entitlements is mine and list(a.metadata.items()) == [("region", "eu"), ("seats", 5)]
    before = a.get_canonical_bytes()
    mine.append("c")
    assert a.entitlements == ["b", "a", "c"] and a.get_canonical_bytes() != before
    empty = []
    assert issuer.issue("L", "valid", entitlements=empty).entitlements is not empty
    b = issuer.issue("L", "valid", ttl=timedelta(hours=1), binding_hash="x")
    assert b.metadata == {} and b.valid_until == T0 + timedelta(hours=1)
    assert issuer.issue("L", "valid").metadata is not issuer.issue("L", "valid").metadata
    assert issuer.issue("L", "valid", metadata=1, self_=2).metadata == {"metadata": 1, "self_": 2}
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'status'"):
        issuer.issue("L")
    with pytest.raises(TypeError, match="multiple values for argument 'ttl'"):
        issuer.issue("L", "valid", "", None, None, ttl=None)


def test_issue_calls_the_class_bound_at_call_time(clock, monkeypatch):
    seen = []

    def record(**kw):
        seen.append(list(kw.items()))
        return Attestation(**kw)

    monkeypatch.setattr(attestation, "Attestation", record)
    a = AttestationIssuer("kid").issue("L", "valid", "bh", ["e"], None, 3, note=1)
    assert [k for k, _ in seen[0]] == ["license_id", "status", "checked_at", "valid_until",
                                       "revocation_epoch", "binding_hash", "entitlements",
                                       "metadata", "issuer_kid"]
    assert dict(seen[0])["metadata"] == {"note": 1} and a.issuer_kid == "kid"


class TextSigner:
    def __init__(self, result):
        self.result = result
        self.messages = []

    def sign(self, message):
        self.messages.append(message)
        return self.result


class Falsy:
    def __bool__(self):
        return False

    def sign(self, message):  # never called
        raise AssertionError


class Result:
    def __str__(self):
        return "as text"


class RaisingSigPqc:
    @property
    def sig_pqc(self):
        raise ValueError("broken")


class MissingSigPqc:
    @property
    def sig_pqc(self):
        raise AttributeError("none here")

    def __str__(self):
        return "missing"


class BadStr:
    def __str__(self):
        return 5


@pytest.mark.parametrize("result, signature", [
    ("sig-text", "sig-text"),
    (Result(), "as text"),
    (b"a'b\\\n\x00\xff", repr(b"a'b\\\n\x00\xff")),
    (7, "7"),
    (MissingSigPqc(), "missing"),
    (HybridSignature("c", "p", "a", "b", "k"), "p"),
    (type("WithBytes", (), {"sig_pqc": b"raw"})(), b"raw"),
])
def test_issue_with_a_plain_signer(clock, result, signature):
    signer = TextSigner(result)
    a = AttestationIssuer("kid", signer).issue("L", LicenseStatus.VALID, region="eu")
    assert a.signature == signature
    assert signer.messages == [a.get_canonical_bytes()]


@pytest.mark.parametrize("result, error", [(RaisingSigPqc(), ValueError), (BadStr(), TypeError)])
def test_issue_signer_result_errors(clock, result, error):
    with pytest.raises(error):
        AttestationIssuer("kid", TextSigner(result)).issue("L", "valid")


def test_issue_without_usable_signer(clock):
    for signer in (None, Falsy(), 0, ""):
        a = AttestationIssuer("k", signer).issue("L", "valid", when=T0)
        assert a.signature == "" and a.metadata == {"when": T0}

    class Boom:
        def sign(self, message):
            raise RuntimeError("hsm offline")

    with pytest.raises(RuntimeError, match="hsm offline"):
        AttestationIssuer("k", Boom()).issue("L", "valid")
    with pytest.raises(TypeError, match="not JSON serializable"):
        AttestationIssuer("k", TextSigner("s")).issue("L", "valid", when=T0)


@pytest.mark.requires_engine
def test_issue_with_hybrid_signer(clock, rsa_key, pq_signer):
    signer = HybridSigner(rsa_key, pq_signer._private_key, PqsigLevel.LEVEL_65, "hk")
    a = AttestationIssuer("issuer-1", signer).issue("LIC-1", LicenseStatus.VALID,
                                                    entitlements=["pro"])
    raw = base64.b64decode(a.signature, validate=True)
    verifier = PqsigVerifier(pq_signer.public_key, PqsigLevel.LEVEL_65)
    assert verifier.verify(a.get_canonical_bytes(), raw) is True
    full = signer.sign(a.get_canonical_bytes())
    assert full.sig_classic not in a.signature
    # Round trip through the compact form keeps what was signed.
    back = Attestation.from_compact(a.to_compact())
    assert verifier.verify(back.get_canonical_bytes(), base64.b64decode(back.signature))
    a.issuer_kid = "other"
    assert verifier.verify(a.get_canonical_bytes(), raw) is False


def test_issue_with_hybrid_signer_without_lattice_half(clock, rsa_key):
    signer = HybridSigner(rsa_key, key_id="hk")
    a = AttestationIssuer("issuer-1", signer).issue("LIC-1", LicenseStatus.VALID)
    assert len(a.signature) == 88
    assert a.signature == base64.b64encode(
        hashlib.sha3_512(a.get_canonical_bytes()).digest()).decode()


@pytest.mark.requires_engine
def test_issue_with_pqsig_signer(clock, pq_signer):
    a = AttestationIssuer("issuer-1", pq_signer).issue("LIC-1", LicenseStatus.REVOKED)
    assert a.signature.startswith(("b'", 'b"'))
    raw = ast.literal_eval(a.signature)
    verifier = PqsigVerifier(pq_signer.public_key, PqsigLevel.LEVEL_65)
    assert verifier.verify(a.get_canonical_bytes(), raw) is True
