"""Dictionary forms of entitlements, bindings and metadata; named constructors."""
from datetime import datetime, timedelta, timezone

import pytest

from corvane.core.artifacts.artifact_schema import (
    BindingType,
    EntitlementType,
    LicenseBinding,
    LicenseEntitlement,
    LicenseMetadata,
)


@pytest.mark.parametrize("make, expected", [
    (lambda: LicenseEntitlement.feature("export"),
     {"id": "feature:export", "type": "feature", "name": "export", "value": True}),
    (lambda: LicenseEntitlement.feature("export", False),
     {"id": "feature:export", "type": "feature", "name": "export", "value": False}),
    (lambda: LicenseEntitlement.module("reports"),
     {"id": "module:reports", "type": "module", "name": "reports", "value": True}),
    (lambda: LicenseEntitlement.quantity("seats", 10),
     {"id": "quantity:seats", "type": "quantity", "name": "seats", "value": 10}),
    (lambda: LicenseEntitlement.quantity(7, limit=3),
     {"id": "quantity:7", "type": "quantity", "name": 7, "value": 3}),
    (lambda: LicenseEntitlement.feature(""),
     {"id": "feature:", "type": "feature", "name": "", "value": True}),
])
def test_named_constructors(make, expected):
    e = make()
    d = e.to_dict()
    assert d == expected and list(d) == ["id", "type", "name", "value"]
    assert type(d["type"]) is str
    assert e.expires_at is None and e.metadata == {}


def test_named_constructors_build_cls():
    class Mine(LicenseEntitlement):
        pass
    for e in (Mine.feature("a"), Mine.module("b"), Mine.quantity("c", 1),
              Mine.from_dict({"id": "x"})):
        assert type(e) is Mine


def test_entitlement_full_dict_and_round_trip():
    when = datetime(2031, 5, 6, 7, 8, 9, 123456, tzinfo=timezone(timedelta(hours=2)))
    meta = {"k": [1, 2]}
    e = LicenseEntitlement("tier:gold", EntitlementType.TIER, "gold", {"a": 1}, when, meta)
    d = e.to_dict()
    assert list(d) == ["id", "type", "name", "value", "expires_at", "metadata"]
    assert d["expires_at"] == "2031-05-06T07:08:09.123456+02:00"
    assert d["metadata"] is meta
    back = LicenseEntitlement.from_dict(d)
    assert back == e and back.metadata is meta


def test_entitlement_plain_text_type_round_trip():
    e = LicenseEntitlement("t", "tier")
    assert e.to_dict()["type"] == "tier"
    back = LicenseEntitlement.from_dict(e.to_dict())
    assert back.type is EntitlementType.TIER and back == e


@pytest.mark.parametrize("data, exc", [
    ({}, KeyError),
    ({"type": "feature"}, KeyError),
    ({"id": "x", "type": "FEATURE"}, ValueError),
    ({"id": "x", "type": None}, ValueError),
    ({"id": "x", "expires_at": "tomorrow"}, ValueError),
    ({"id": "x", "expires_at": 5}, TypeError),
    ([("id", "x")], TypeError),
    ("text", TypeError),
])
def test_entitlement_reader_errors(data, exc):
    with pytest.raises(exc):
        LicenseEntitlement.from_dict(data)


def test_entitlement_reader_defaults_and_nulls():
    e = LicenseEntitlement.from_dict({"id": "x", "expires_at": "", "extra": 1})
    assert (e.type, e.name, e.value, e.expires_at, e.metadata) == (
        EntitlementType.FEATURE, "", True, None, {})
    n = LicenseEntitlement.from_dict({"id": "x", "name": None, "value": None,
                                      "metadata": None, "expires_at": None})
    assert (n.name, n.value, n.metadata, n.expires_at) == (None, None, None, None)
    a, b = LicenseEntitlement.from_dict({"id": "a"}), LicenseEntitlement.from_dict({"id": "b"})
    a.metadata["k"] = 1
    assert b.metadata == {}
    with pytest.raises(KeyError) as info:
        LicenseEntitlement.from_dict({"type": "bogus"})  # "id" is read first
    assert info.value.args == ("id",)


def test_entitlement_to_dict_bad_expiry():
    with pytest.raises(AttributeError):
        LicenseEntitlement("x", expires_at="2030-01-01").to_dict()


def test_binding_forms():
    d = LicenseBinding().to_dict()
    assert d == {"type": "hardware", "value": "", "algorithm": "SHA-256", "salt": "",
                 "properties": []}
    assert list(d) == ["type", "value", "algorithm", "salt", "properties"]
    assert LicenseBinding.from_dict({}) == LicenseBinding()
    props = ["cpu", "mac"]
    b = LicenseBinding.from_dict({"type": "node_locked", "value": "ab", "properties": props})
    assert b.type is BindingType.NODE_LOCKED and b.properties is props
    assert b.to_dict()["properties"] is props
    with pytest.raises(ValueError):
        LicenseBinding.from_dict({"type": "HARDWARE"})


def test_metadata_forms():
    tags = ["a"]
    m = LicenseMetadata(customer_id="c1", tags=tags)
    d = m.to_dict()
    assert d == {"customer_id": "c1", "tags": tags} and list(d) == ["customer_id", "tags"]
    assert d["tags"] is tags
    assert LicenseMetadata().to_dict() == {}
    assert LicenseMetadata.from_dict({}) == LicenseMetadata()
    assert LicenseMetadata(notes=None, custom=None).to_dict() == {}
    assert LicenseMetadata.from_dict(LicenseMetadata(notes=None).to_dict()).notes == ""
    full = LicenseMetadata(*"abcdefg", ["t"], {"k": 1}, "seed")
    assert list(full.to_dict()) == [
        "product_name", "product_version", "customer_name", "customer_email", "customer_id",
        "order_id", "notes", "tags", "custom", "qrng_seed"]
    assert LicenseMetadata.from_dict(full.to_dict()) == full
