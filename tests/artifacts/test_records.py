"""Records and enumerations of the licence artifact schema."""
import dataclasses
import re
from datetime import datetime, timedelta, timezone

import pytest

from corvane.core.artifacts import artifact_schema as s
from corvane.core.artifacts.artifact_schema import (
    BindingType,
    EntitlementType,
    LicenseArtifact,
    LicenseBinding,
    LicenseEntitlement,
    LicenseMetadata,
)

UTC = timezone.utc


def test_namespace_is_exactly_the_documented_names():
    names = {n for n in vars(s) if not (n.startswith("__") and n.endswith("__"))}
    assert names == {
        "json", "hashlib", "base64", "uuid", "dataclass", "field", "datetime", "timezone",
        "timedelta", "Optional", "List", "Dict", "Any", "Union", "Enum",
        "BindingType", "EntitlementType", "LicenseEntitlement", "LicenseBinding",
        "LicenseMetadata", "LicenseArtifact",
    }
    assert s.__doc__.startswith("Licence artifact, version 1.")
    assert s.datetime is datetime and s.json is __import__("json")


def test_enumerations():
    assert [m.value for m in BindingType] == [
        "hardware", "domain", "user", "org", "floating", "node_locked"]
    assert [m.value for m in EntitlementType] == [
        "feature", "module", "quantity", "tier", "api_quota", "storage", "custom"]
    assert BindingType.__mro__[1:] == (str, s.Enum, object)
    assert EntitlementType("api_quota") is EntitlementType.API_QUOTA
    assert BindingType.NODE_LOCKED == "node_locked"
    assert BindingType.__doc__ == "Types of license binding."
    assert EntitlementType.__doc__ == "Types of entitlements."
    assert BindingType.__module__ == s.__name__
    with pytest.raises(ValueError):
        BindingType("HARDWARE")


def test_records_are_real_dataclasses():
    for cls in (LicenseEntitlement, LicenseBinding, LicenseMetadata, LicenseArtifact):
        assert dataclasses.is_dataclass(cls)
        assert cls.__module__ == s.__name__
        assert cls.__hash__ is None
        assert cls.__doc__
    assert [f.name for f in dataclasses.fields(LicenseArtifact)] == [
        "jti", "version", "sub", "iss", "iat", "nbf", "exp", "grace_until", "kid", "alg",
        "alg_pqc", "binding", "entitlements", "metadata", "revocation_epoch", "sig_classic",
        "sig_pqc"]
    from typing import Any, Dict, List, Optional, Union
    ann = LicenseEntitlement.__annotations__
    assert ann == {"id": str, "type": EntitlementType, "name": str,
                   "value": Union[bool, int, float, str, Dict], "expires_at": Optional[datetime],
                   "metadata": Dict[str, Any]}
    assert LicenseArtifact.__annotations__["binding"] == Optional[LicenseBinding]
    assert LicenseArtifact.__annotations__["entitlements"] == List[LicenseEntitlement]
    assert LicenseArtifact.__annotations__["metadata"] is LicenseMetadata
    with pytest.raises(TypeError):
        hash(LicenseMetadata())


def test_default_artifact():
    before = datetime.now(UTC)
    a = LicenseArtifact()
    after = datetime.now(UTC)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", a.jti)
    assert (a.version, a.sub, a.kid, a.alg, a.alg_pqc) == ("1.0", "", "", "RSA-PSS-SHA256", "ML-DSA-65")
    assert a.iss == "license.corvane.example"
    assert before <= a.iat <= a.nbf <= after
    assert a.iat.tzinfo is UTC
    assert before + timedelta(days=365) <= a.exp <= after + timedelta(days=365)
    assert a.grace_until == a.exp + timedelta(days=7)
    assert a.binding is None and a.entitlements == [] and a.metadata == LicenseMetadata()
    assert (a.revocation_epoch, a.sig_classic, a.sig_pqc) == (0, "", "")


def test_defaults_are_not_shared():
    a, b = LicenseArtifact(), LicenseArtifact()
    assert a.jti != b.jti
    a.entitlements.append(LicenseEntitlement("x"))
    assert b.entitlements == [] and a.metadata is not b.metadata
    e1, e2 = LicenseEntitlement("a"), LicenseEntitlement("b")
    assert e1.metadata is not e2.metadata
    m1, m2 = LicenseMetadata(), LicenseMetadata()
    assert m1.tags is not m2.tags and m1.custom is not m2.custom
    assert LicenseBinding().properties is not LicenseBinding().properties


@pytest.mark.parametrize("exp", [
    datetime(2030, 1, 1, tzinfo=UTC),
    datetime(2030, 1, 1),  # naive stays naive
])
def test_post_init_grace_period(exp):
    a = LicenseArtifact(exp=exp)
    assert a.grace_until == exp + timedelta(days=7)
    assert a.grace_until.tzinfo is exp.tzinfo


def test_post_init_rules():
    early = datetime(2000, 1, 1, tzinfo=UTC)
    assert LicenseArtifact(grace_until=early).grace_until is early
    with pytest.raises(TypeError):
        LicenseArtifact(exp=None)
    assert LicenseArtifact(exp=None, grace_until=early).exp is None
    a = LicenseArtifact()
    a.exp = early
    assert a.grace_until != early + timedelta(days=7)  # derived once


def test_entitlement_construction():
    e = LicenseEntitlement("x")
    assert (e.type, e.name, e.value, e.expires_at, e.metadata) == (
        EntitlementType.FEATURE, "", True, None, {})
    assert LicenseEntitlement("x", "module").type == EntitlementType.MODULE
    assert type(LicenseEntitlement("x", "module").type) is str
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'id'"):
        LicenseEntitlement()


def test_equality_and_repr():
    assert LicenseMetadata() == LicenseMetadata()
    assert LicenseMetadata(notes="n") != LicenseMetadata()
    assert repr(LicenseBinding()) == (
        "LicenseBinding(type=<BindingType.HARDWARE: 'hardware'>, value='', "
        "algorithm='SHA-256', salt='', properties=[])")

    class Sub(LicenseMetadata):
        pass
    assert Sub() != LicenseMetadata()
