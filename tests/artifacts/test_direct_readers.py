"""The artifact reader runs the part readers directly while they are the module's
own: results and errors equal the road through the class methods, and a replaced
reader, constructor or attribute store is used as soon as it is in place."""
from datetime import datetime, timezone

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.artifacts import artifact_schema
from corvane.core.artifacts.artifact_schema import (
    LicenseArtifact, LicenseBinding, LicenseEntitlement, LicenseMetadata)

PARTS = (LicenseEntitlement, LicenseBinding, LicenseMetadata)


def outcome(fn):
    try:
        a = fn()
    except (TypeError, ValueError, AttributeError, KeyError, OverflowError, OSError) as exc:
        return (type(exc), str(exc))
    return ("ok", repr(a), type(a), [type(e) for e in a.entitlements],
            type(a.binding), type(a.metadata))


def through_methods(monkeypatch):
    """Puts Python class methods that call the module's own readers in place,
    so that the artifact reader calls the part readers through Python."""
    for cls in PARTS:
        own = cls.__dict__["from_dict"].__func__
        monkeypatch.setattr(cls, "from_dict", classmethod(lambda c, d, own=own: own(c, d)))


scalar = st.none() | st.booleans() | st.integers(-3, 3) | st.text(max_size=3) | st.just({})
iso = st.sampled_from(["2031-01-01T00:00:00+00:00", "2031-01-01T00:00:00.5", "x", "", None, 7])
entitlement = st.fixed_dictionaries(
    {}, optional={"id": st.text(max_size=3), "type": st.sampled_from(
        ["feature", "module", "quantity", "tier", "FEATURE", None, 3]),
        "name": scalar, "value": scalar, "expires_at": iso, "metadata": scalar})
binding = st.fixed_dictionaries({}, optional={
    "type": st.sampled_from(["hardware", "user", "HARDWARE", None]), "value": scalar,
    "salt": scalar, "properties": scalar}) | scalar
metadata = st.fixed_dictionaries({}, optional={
    "product_name": scalar, "tags": scalar, "custom": scalar, "qrng_seed": scalar}) | scalar
data = st.fixed_dictionaries({"header": st.just({"kid": "k"}), "payload": st.fixed_dictionaries(
    {"jti": st.just("j"), "iat": st.just(1), "nbf": st.just(2), "exp": st.just(3)},
    optional={"entitlements": st.lists(entitlement, max_size=4) | scalar,
              "binding": binding, "metadata": metadata})})


@settings(max_examples=200, deadline=None)
@given(data)
def test_direct_readers_equal_the_class_methods(d):
    direct = outcome(lambda: LicenseArtifact.from_dict(d))
    with pytest.MonkeyPatch.context() as mp:
        through_methods(mp)
        general = outcome(lambda: LicenseArtifact.from_dict(d))
    assert direct == general


class Sub(LicenseArtifact):
    pass


@pytest.mark.parametrize("on", [LicenseArtifact, Sub])
def test_parts_keep_the_base_classes_and_their_objects(on):
    tags, props = ["t"], ["cpu"]
    d = {"payload": {"entitlements": [{"id": "a", "type": "module"}],
                     "binding": {"type": "user", "properties": props},
                     "metadata": {"tags": tags}}}
    a = on.from_dict(d)
    assert type(a) is on and type(a.entitlements[0]) is LicenseEntitlement
    assert a.binding.properties is props and a.metadata.tags is tags
    assert list(vars(a.entitlements[0])) == ["id", "type", "name", "value", "expires_at",
                                             "metadata"]


@pytest.mark.parametrize("part, key, value", [
    (LicenseEntitlement, "entitlements", [{"id": "a"}]),
    (LicenseBinding, "binding", {"type": "user"}),
    (LicenseMetadata, "metadata", {"notes": "n"}),
])
def test_replaced_or_rebound_reader_is_called(monkeypatch, part, key, value):
    LicenseArtifact.from_dict({"payload": {key: value}})  # the direct road first
    seen = []
    made = object()
    monkeypatch.setattr(part, "from_dict", classmethod(lambda cls, d: seen.append(d) or made))
    a = LicenseArtifact.from_dict({"payload": {key: value}})
    raw = value[0] if key == "entitlements" else value
    assert seen == [raw] and seen[0] is raw
    assert (a.entitlements[0] if key == "entitlements" else getattr(a, key)) is made
    monkeypatch.undo()

    class Rebound(part):
        pass

    monkeypatch.setattr(artifact_schema, part.__name__, Rebound)
    a = LicenseArtifact.from_dict({"payload": {key: value}})
    got = a.entitlements[0] if key == "entitlements" else getattr(a, key)
    assert type(got) is Rebound


def test_class_changed_after_first_use_is_seen(monkeypatch):
    d = {"payload": {"entitlements": [{"id": "a"}], "binding": {"type": "user"}}}
    LicenseArtifact.from_dict(d)
    stored = []

    def setattr_(self, name, value):
        stored.append(name)
        object.__setattr__(self, name, value)

    monkeypatch.setattr(LicenseBinding, "__setattr__", setattr_, raising=False)
    LicenseArtifact.from_dict(d)
    assert stored == ["type", "value", "algorithm", "salt", "properties"]
    monkeypatch.undo()
    stored.clear()
    LicenseArtifact.from_dict(d)
    assert stored == []

    original = LicenseEntitlement.__init__

    def init(self, *args, **kwargs):
        stored.append(kwargs["id"])
        original(self, *args, **kwargs)

    monkeypatch.setattr(LicenseEntitlement, "__init__", init)
    LicenseArtifact.from_dict(d)
    assert stored == ["a"]


def test_errors_of_a_part_in_the_reading_order():
    with pytest.raises(KeyError, match="'id'"):
        LicenseArtifact.from_dict({"payload": {"entitlements": [{"id": "a"}, {}],
                                               "binding": {"type": "nope"}}})
    with pytest.raises(ValueError, match="'nope' is not a valid BindingType"):
        LicenseArtifact.from_dict({"payload": {"binding": {"type": "nope"}, "metadata": 5}})
    with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
        LicenseArtifact.from_dict({"payload": {"metadata": 5}})
    when = LicenseArtifact.from_dict({"payload": {"entitlements": [
        {"id": "a", "expires_at": "2031-01-01T00:00:00+00:00"}]}}).entitlements[0].expires_at
    assert when == datetime(2031, 1, 1, tzinfo=timezone.utc)
