"""Attestation.to_json and Denylist.to_json written natively equal json.dumps(to_dict(), indent=2),
errors included, and follow a replaced json.dumps."""
import json
import math
from datetime import datetime, timezone

from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.revocation import attestation as attestation_module
from corvane.core.revocation import denylist as denylist_module
from corvane.core.revocation.attestation import Attestation
from corvane.core.revocation.denylist import Denylist, RevocationEntry

T0 = datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone.utc)

texts = st.text(max_size=5) | st.sampled_from(["é", "\U0001f600", '"\\\n', "\x7f"])
odd = st.sampled_from([T0, b"b", {1}, math.nan, -math.inf, 2**64, (1, "t"), 1j])
values = st.recursive(
    st.none() | st.booleans() | st.integers(-2**63, 2**63 - 1) | st.floats(allow_nan=False) | texts | odd,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(texts, inner, max_size=3)
    | st.dictionaries(st.integers() | st.none() | st.floats(), inner, max_size=2),
    max_leaves=12)


def outcome(fn):
    try:
        return ("ok", fn())
    except (TypeError, ValueError, RecursionError) as exc:
        return (type(exc), str(exc))


def check(record):
    assert outcome(record.to_json) == outcome(lambda: json.dumps(record.to_dict(), indent=2))


def attestation(metadata, entitlements=()):
    return Attestation(license_id="L", checked_at=T0, valid_until=T0, metadata=metadata,
                       entitlements=list(entitlements), binding_hash="h", issuer_kid="k")


def denylist(metadata):
    return Denylist(4, [RevocationEntry("a", T0, metadata=metadata), RevocationEntry("b", T0)], T0,
                    issuer_kid="k", signature="s")


@settings(max_examples=150, deadline=None)
@given(values, st.lists(texts, max_size=3))
def test_attestation_to_json_equals_json_dumps(metadata, entitlements):
    check(attestation(metadata, entitlements))


@settings(max_examples=150, deadline=None)
@given(st.dictionaries(texts, values, max_size=3) | values)
def test_denylist_to_json_equals_json_dumps(metadata):
    check(denylist(metadata))


def test_shapes_and_nesting():
    loop = []
    loop.append(loop)
    deep = {}
    for _ in range(120):
        deep = {"d": deep}
    for metadata in ({}, {"e": [], "o": {}}, {"u": "é"}, loop, deep):
        check(attestation(metadata))
        check(denylist(metadata))
    assert Denylist(1, [], T0).to_json().endswith('"hash": "%s"\n}' % Denylist(1, [], T0).compute_hash())


def test_replaced_dumps_is_called(monkeypatch):
    calls = []
    real = json.dumps

    def spy(obj, **kw):
        calls.append(kw)
        return real(obj, **kw)
    for module, record in ((attestation_module, attestation({"k": 1})), (denylist_module, denylist({}))):
        assert module.json is json
        expected = real(record.to_dict(), indent=2)
        monkeypatch.setattr(json, "dumps", spy)
        assert record.to_json() == expected
        assert calls[-1] == {"indent": 2}  # (the hash inside to_dict may call it too)
        monkeypatch.undo()

        class OtherJson:
            @staticmethod
            def dumps(obj, indent=None, **kw):
                return real(obj, **kw) if indent is None else "other %d" % indent
        monkeypatch.setattr(module, "json", OtherJson)
        assert record.to_json() == "other 2"
        monkeypatch.undo()
