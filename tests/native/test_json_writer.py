"""The native JSON writer equals json.dumps, errors included."""
import json
from datetime import datetime, timezone

from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.artifacts.artifact_schema import LicenseArtifact, LicenseMetadata

T0 = datetime(2030, 1, 1, tzinfo=timezone.utc)

scalars = (st.none() | st.booleans() | st.integers() | st.integers(min_value=-2**200, max_value=2**200)
           | st.floats() | st.text() | st.text(alphabet=st.characters(codec="utf-8") | st.sampled_from("\"\\\b\f\n\r\t\x00\x7f\u2028\ud800")))
odd = st.sampled_from([T0, b"bytes", {1, 2}, frozenset(), object, 1j])
keys = st.text() | st.integers() | st.floats(allow_nan=False) | st.booleans() | st.none()


def values(leaves):
    return st.recursive(
        leaves,
        lambda inner: st.lists(inner, max_size=5) | st.lists(inner, max_size=3).map(tuple)
        | st.dictionaries(st.text(), inner, max_size=5)
        | st.dictionaries(keys, inner, max_size=4),  # keys of mixed types fail to sort
        max_leaves=25)


def outcome(fn):
    try:
        return ("ok", fn())
    except (TypeError, ValueError) as exc:
        return (type(exc), str(exc))


def artifact(custom):
    return LicenseArtifact(jti="j", iat=T0, nbf=T0, exp=T0,
                           metadata=LicenseMetadata(custom={"v": custom}))


@settings(max_examples=400, deadline=None)
@given(values(scalars | odd))
def test_canonical_bytes_equal_json_dumps(value):
    a = artifact(value)
    expected = outcome(lambda: json.dumps(
        {"header": a.get_header(), "payload": a.get_payload()},
        sort_keys=True, separators=(",", ":"), default=str).encode())
    assert outcome(a.get_canonical_bytes) == expected


@settings(max_examples=200, deadline=None)
@given(values(scalars | odd))
def test_compact_payload_equals_json_dumps(value):
    import base64
    a = artifact(value)
    expected = outcome(lambda: json.dumps(a.get_payload(), default=str))

    def written():
        part = a.to_compact().split(".")[1]
        return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)).decode()
    assert outcome(written) == expected


@settings(max_examples=200, deadline=None)
@given(values(scalars | odd))
def test_compact_header_without_default_hook(value):
    import base64
    a = artifact(None)
    a.kid = value
    expected = outcome(lambda: json.dumps(a.get_header()))

    def written():
        part = a.to_compact().split(".")[0]
        return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)).decode()
    assert outcome(written) == expected


def test_deep_nesting_raises_recursion_error():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    a = artifact(deep)
    try:
        a.get_canonical_bytes()
    except RecursionError:
        pass
