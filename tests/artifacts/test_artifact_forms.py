"""Header, payload, canonical bytes, hash, dictionary, JSON and compact forms."""
import base64
import hashlib
import json
from datetime import datetime, timedelta, timezone

import pytest

from corvane.core.artifacts.artifact_schema import (
    EntitlementType,
    LicenseArtifact,
    LicenseBinding,
    LicenseEntitlement,
    LicenseMetadata,
)

UTC = timezone.utc
T0 = datetime(2030, 1, 2, 3, 4, 5, tzinfo=UTC)


def canonical(a):
    obj = {"header": a.get_header(), "payload": a.get_payload()}
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), default=str).encode()


@pytest.fixture
def full():
    return LicenseArtifact(
        jti="j-1", sub="cust-é", iat=T0, nbf=T0, exp=T0 + timedelta(days=30), kid="k1",
        binding=LicenseBinding(value="abc", properties=["cpu"]),
        entitlements=[LicenseEntitlement.feature("export"), LicenseEntitlement.quantity("seats", 5),
                      LicenseEntitlement("tier", EntitlementType.TIER, "gold",
                                         expires_at=T0, metadata={"x": 1})],
        metadata=LicenseMetadata(product_name="P", tags=["a"], custom={"n": 1.5}),
        revocation_epoch=3, sig_classic="c+/=", sig_pqc="p+/=")


def test_header_and_default_payload():
    a = LicenseArtifact()
    h = a.get_header()
    assert h == {"typ": "CV-LICENSE", "ver": "1.0", "alg": "RSA-PSS-SHA256",
                 "alg_pqc": "ML-DSA-65", "kid": ""}
    assert list(h) == ["typ", "ver", "alg", "alg_pqc", "kid"]
    assert len(json.dumps(h, sort_keys=True, separators=(",", ":"))) == 86
    p = a.get_payload()
    assert list(p) == ["jti", "sub", "iss", "iat", "nbf", "exp", "grace_until",
                       "revocation_epoch", "entitlements"]
    assert p["grace_until"] - p["exp"] == 7 * 86400 and p["entitlements"] == []


def test_payload_optional_members(full):
    p = full.get_payload()
    assert list(p)[-2:] == ["binding", "metadata"]
    assert p["metadata"] == {"product_name": "P", "tags": ["a"], "custom": {"n": 1.5}}
    full.binding = None
    full.metadata = None
    full.grace_until = None
    p = full.get_payload()
    assert "binding" not in p and "metadata" not in p and p["grace_until"] is None
    assert b'"grace_until":null' in full.get_canonical_bytes()
    full.binding = LicenseBinding()
    assert len(full.get_payload()["binding"]) == 5


@pytest.mark.parametrize("when, seconds", [
    (datetime(1970, 1, 1, 0, 0, 0, 750000, tzinfo=UTC), 0),
    (datetime(1970, 1, 1, 0, 0, 1, 750000, tzinfo=UTC), 1),
    (datetime(1969, 12, 31, 23, 59, 58, 100000, tzinfo=UTC), -1),
    (datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC), -1),
])
def test_unix_seconds_truncate_toward_zero(when, seconds):
    assert LicenseArtifact(iat=when).get_payload()["iat"] == seconds


def test_canonical_bytes_and_hash(full):
    data = full.get_canonical_bytes()
    assert data == canonical(full)
    assert data.startswith(b'{"header":{"alg":')
    assert b"cust-\\u00e9" in data and full.to_dict()["payload"]["sub"] == "cust-é"
    assert full.compute_hash() == hashlib.sha256(data).hexdigest()
    d = full.to_dict()
    assert list(d) == ["header", "payload", "signatures", "hash"]
    assert d["signatures"] == {"classic": "c+/=", "pqc": "p+/="}
    assert d["hash"] == full.compute_hash()
    assert list(d["header"])[0] == "typ" and list(d["payload"])[0] == "jti"


def test_what_changes_the_hash(full):
    h = full.compute_hash()
    full.sig_classic, full.sig_pqc = "other", "other"
    assert full.compute_hash() == h
    full.iat = full.iat + timedelta(microseconds=500)
    full.metadata.notes = None  # one falsy value for another
    assert full.compute_hash() == h
    full.sub = "someone else"
    assert full.compute_hash() != h


def test_canonical_bytes_write_odd_values():
    a = LicenseArtifact(jti="j", iat=T0, nbf=T0, exp=T0, metadata=LicenseMetadata(
        custom={1: "int", 1.5: "float", True: "bool", None: "none", "t": (1, 2),
                "d": T0, "s": "\x00\x1f\x7f\U0001f600/", "nan": float("nan")}))
    with pytest.raises(TypeError):  # text beside numbers cannot be sorted
        a.get_canonical_bytes()
    a.metadata.custom = {1: "int", 1.5: "float", True: "bool", 2: (1, 2), 3: T0,
                         4: float("inf"), 5: "\x00\x1f\x7f\U0001f600/", 6: b"x", 7: {3, }}
    assert a.get_canonical_bytes() == canonical(a)
    a.metadata.custom = {(1,): 1}
    with pytest.raises(TypeError, match="keys must be str, int, float, bool or None, not tuple"):
        a.get_canonical_bytes()
    loop = []
    loop.append(loop)
    a.metadata.custom = {"x": loop}
    with pytest.raises(ValueError, match="Circular reference detected"):
        a.get_canonical_bytes()


def test_get_entitlement():
    first, second = LicenseEntitlement("a", value=1), LicenseEntitlement("a", value=2)
    expired = LicenseEntitlement("old", expires_at=datetime(2000, 1, 1, tzinfo=UTC))
    a = LicenseArtifact(entitlements=[first, second, expired])
    assert a.get_entitlement("a") is first
    assert a.get_entitlement("old") is expired
    assert a.get_entitlement("none") is None
    assert LicenseArtifact().get_entitlement("a") is None


def test_errors_propagate():
    with pytest.raises(AttributeError):
        LicenseArtifact(iat="2030").get_payload()
    with pytest.raises(AttributeError):
        LicenseArtifact(entitlements=[{"id": "x"}]).get_payload()


def test_subclass_overrides_are_used():
    class Mine(LicenseArtifact):
        def get_header(self):
            return {"custom": True}

    m = Mine(jti="j")
    assert m.get_canonical_bytes().startswith(b'{"header":{"custom":true}')
    assert m.to_dict()["header"] == {"custom": True}
    assert base64.urlsafe_b64decode(m.to_compact().split(".")[0] + "==") == b'{"custom": true}'


# ----------------------------------------------------------------- reader

def test_reader_defaults():
    a = LicenseArtifact.from_dict({})
    assert len(a.jti) == 36 and a.iss == "license.corvane.example"
    assert a.grace_until == a.exp + timedelta(days=7)
    assert (a.version, a.kid, a.alg, a.alg_pqc, a.binding, a.entitlements,
            a.metadata, a.revocation_epoch, a.sig_classic, a.sig_pqc) == (
        "1.0", "", "RSA-PSS-SHA256", "ML-DSA-65", None, [], LicenseMetadata(), 0, "", "")
    assert LicenseArtifact.from_json("{}").iss == a.iss


@pytest.mark.parametrize("payload, field, iso", [
    ({"iat": 1}, "iat", "1970-01-01T00:00:01+00:00"),
    ({"iat": 1.5}, "iat", "1970-01-01T00:00:01.500000+00:00"),
    ({"exp": 1}, "grace_until", "1970-01-08T00:00:01+00:00"),
    ({"exp": 1, "grace_until": None}, "grace_until", "1970-01-08T00:00:01+00:00"),
    ({"exp": 1, "grace_until": 0}, "grace_until", "1970-01-08T00:00:01+00:00"),
])
def test_reader_times(payload, field, iso):
    assert getattr(LicenseArtifact.from_dict({"payload": payload}), field).isoformat() == iso


def test_reader_missing_vs_null():
    now = datetime.now(UTC)
    a = LicenseArtifact.from_dict({"header": {"kid": None}, "payload": {
        "exp": 0, "iat": 0, "binding": {}, "metadata": {}, "revocation_epoch": "7"}})
    assert a.kid is None and a.binding is None and a.metadata == LicenseMetadata()
    assert a.revocation_epoch == "7"
    assert abs(a.exp - now - timedelta(days=365)) < timedelta(seconds=5)
    assert abs(a.iat - now) < timedelta(seconds=5)
    b = LicenseArtifact.from_dict({"signatures": {"pqc": "P"}, "hash": "wrong",
                                   "header": {"typ": "OTHER"}})
    assert (b.sig_classic, b.sig_pqc) == ("", "P")


@pytest.mark.parametrize("data, exc", [
    (None, AttributeError),
    ([], AttributeError),
    ({"header": None}, AttributeError),
    ({"payload": []}, AttributeError),
    ({"payload": {"entitlements": None}}, TypeError),
    ({"payload": {"entitlements": [{}]}}, KeyError),
    ({"payload": {"entitlements": [{"id": "x", "type": "nope"}]}}, ValueError),
    ({"payload": {"binding": {"type": "nope"}}}, ValueError),
    ({"payload": {"iat": "2030-01-01"}}, TypeError),
    ({"payload": {"iat": 1e300}}, (ValueError, OverflowError, OSError)),
])
def test_reader_errors(data, exc):
    with pytest.raises(exc):
        LicenseArtifact.from_dict(data)


def test_json_text(full):
    text = full.to_json()
    assert text == json.dumps(full.to_dict(), indent=2, default=str)
    assert not text.endswith("\n") and "\n  " in text
    assert "\n" not in full.to_json(None)
    back = LicenseArtifact.from_json(text)
    assert back.get_canonical_bytes() == full.get_canonical_bytes()
    assert (back.sig_classic, back.sig_pqc) == (full.sig_classic, full.sig_pqc)
    with pytest.raises(json.JSONDecodeError):
        LicenseArtifact.from_json("not json")
    with pytest.raises(AttributeError):
        LicenseArtifact.from_json("[]")


def test_fresh_artifact_json_round_trip_truncates_times():
    a = LicenseArtifact()
    b = LicenseArtifact.from_json(a.to_json())
    for name in ("iat", "nbf", "exp", "grace_until"):
        assert getattr(b, name) == getattr(a, name).replace(microsecond=0)
        setattr(b, name, getattr(a, name))
    assert b == a


# ----------------------------------------------------------------- compact

@pytest.mark.parametrize("classic, pqc, dots", [
    ("", "", 1), ("C", "", 2), ("C", "P", 3), ("", "P", 3)])
def test_compact_parts(classic, pqc, dots, full):
    full.sig_classic, full.sig_pqc = classic, pqc
    text = full.to_compact()
    assert text.count(".") == dots
    back = LicenseArtifact.from_compact(text)
    assert (back.sig_classic, back.sig_pqc) == (classic, pqc)
    assert back.get_canonical_bytes() == full.get_canonical_bytes()
    if classic == "" and pqc:
        assert ".." in text


def test_compact_header_and_payload_text(full):
    head, body = full.to_compact().split(".")[:2]
    assert "=" not in head + body and "+" not in head + body and "/" not in head + body
    pad = lambda t: t + "=" * (-len(t) % 4)
    assert base64.urlsafe_b64decode(pad(head)).decode() == json.dumps(full.get_header())
    assert base64.urlsafe_b64decode(pad(body)).decode() == json.dumps(full.get_payload(), default=str)


def test_compact_reader_rules(full):
    text = full.to_compact()
    head, body = text.split(".")[:2]
    assert LicenseArtifact.from_compact(f"{head}.{body}.").sig_classic == ""
    extra = LicenseArtifact.from_compact(f"{head}.{body}.C.P.more.parts")
    assert (extra.sig_classic, extra.sig_pqc) == ("C", "P")
    std = head.replace("-", "+").replace("_", "/")
    assert LicenseArtifact.from_compact(f"{std}.{body}").get_header() == full.get_header()
    empty = base64.urlsafe_b64encode(b"{}").decode().rstrip("=")
    e = LicenseArtifact.from_compact(f"{empty}.{empty}")
    assert len(e.jti) == 36 and e.entitlements == []

    class Mine(LicenseArtifact):
        pass
    assert type(Mine.from_compact(text)) is Mine
    assert type(Mine.from_json(full.to_json())) is Mine


@pytest.mark.parametrize("text, exc, message", [
    ("", ValueError, "Invalid compact format"),
    ("nodot", ValueError, "Invalid compact format"),
    ("é.e30", ValueError, None),
    ("abcde.e30", ValueError, None),  # 4k+1 characters cannot be padded
    ("bm90IGpzb24.e30", json.JSONDecodeError, None),
    ("e30.bm90IGpzb24", json.JSONDecodeError, None),
    ("W10.e30", AttributeError, None),  # header "[]"
])
def test_compact_reader_errors(text, exc, message):
    with pytest.raises(exc) as info:
        LicenseArtifact.from_compact(text)
    if message:
        assert str(info.value) == message


def test_compact_writer_errors():
    with pytest.raises(TypeError):
        LicenseArtifact(kid=datetime.now()).to_compact()  # header has no default hook
    assert LicenseArtifact(sub=datetime(2030, 1, 1)).to_compact()  # payload has one
    with pytest.raises(TypeError):
        LicenseArtifact(sig_classic=5).to_compact()


def test_compact_equals_json_round_trip(full):
    a = LicenseArtifact.from_compact(full.to_compact())
    b = LicenseArtifact.from_json(full.to_json())
    assert a == b and a.iat.tzinfo is UTC


def test_readers_build_records_as_the_constructor_does(full):
    back = LicenseArtifact.from_dict(full.to_dict())
    normal = LicenseArtifact(**{k: getattr(back, k) for k in vars(back)})
    assert list(vars(back)) == list(vars(normal))
    assert back == normal and back.grace_until == full.grace_until
    e = back.entitlements[2]
    assert list(vars(e)) == ["id", "type", "name", "value", "expires_at", "metadata"]
    assert LicenseArtifact.from_dict({"payload": {"exp": 1}}).grace_until.isoformat() == \
        "1970-01-08T00:00:01+00:00"  # __post_init__ ran


def test_readers_respect_a_replaced_init(monkeypatch):
    calls = []
    original = LicenseEntitlement.__init__

    def spy(self, *args, **kwargs):
        calls.append(kwargs["id"])
        original(self, *args, **kwargs)

    monkeypatch.setattr(LicenseEntitlement, "__init__", spy)
    LicenseEntitlement.from_dict({"id": "a"})
    LicenseArtifact.from_dict({"payload": {"entitlements": [{"id": "b"}]}})
    assert calls == ["a", "b"]
