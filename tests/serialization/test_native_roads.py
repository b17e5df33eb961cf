"""The serializer's native roads against the general one: the same texts and
the same errors, and the general road whenever what they stand for changes."""
import dataclasses
import enum
import json
import types
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.artifacts.artifact_schema import (
    BindingType, EntitlementType, LicenseBinding, LicenseEntitlement, LicenseMetadata)
from corvane.serialization import serialization as s
from corvane.serialization.serialization import ArtifactEncoder, ArtifactSerializer

UTC = timezone.utc
T1 = datetime(2025, 6, 7, 8, 9, 10, 11, tzinfo=UTC)


class Color(enum.Enum):
    RED = "red"
    PAIR = (1, 2)


class Label(str, enum.Enum):
    A = "a\u00e9"


class Level(enum.IntEnum):
    HIGH = 3


class Shout(str, enum.Enum):
    """Members whose text is not their value."""
    def __new__(cls, value):
        member = str.__new__(cls, value.upper())
        member._value_ = value
        return member

    LOW = "low"


class Half(float, enum.Enum):
    HALF = 0.5


class Odd(enum.Enum):
    X = 1

    @property
    def value(self):
        return "odd"


@dataclasses.dataclass
class Event:
    name: str
    when: datetime = T1


class Stamp(datetime):
    def isoformat(self, sep="T", timespec="auto"):
        return "stamp"


class Items(list):
    def __iter__(self):
        return iter(["iterated"])


class Ratio(float):
    pass


def outcome(f, *args, **kw):
    try:
        return ("ok", f(*args, **kw))
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return (type(e), str(e))


def general_json(value, indent=2, sort_keys=True):
    """to_json as the serializer defines it, through json.dumps."""
    if hasattr(value, "to_dict"):
        data = value.to_dict()
    elif dataclasses.is_dataclass(value):
        data = dataclasses.asdict(value)
    else:
        data = value
    return json.dumps(data, cls=ArtifactEncoder, indent=indent, sort_keys=sort_keys)


def same_as_general(value, indent=2, sort_keys=True):
    ours = outcome(ArtifactSerializer().to_json, value, indent=indent, sort_keys=sort_keys)
    assert ours == outcome(general_json, value, indent, sort_keys)
    return ours


zones = st.sampled_from([None, UTC, timezone(timedelta(hours=-3, minutes=-30))])
leaves = (st.none() | st.booleans() | st.integers() | st.integers(-2**70, 2**70)
          | st.floats(allow_nan=True) | st.text() | st.binary(max_size=12)
          | st.datetimes(timezones=zones)
          | st.sampled_from([Color.RED, Color.PAIR, Label.A, Level.HIGH, Odd.X, Shout.LOW, Half.HALF,
                             EntitlementType.QUANTITY, BindingType.DOMAIN]))


def records(children):
    return (st.builds(LicenseMetadata, product_name=st.text(max_size=5),
                      tags=st.lists(children, max_size=3),
                      custom=st.dictionaries(st.text(max_size=4), children, max_size=3))
            | st.builds(Event, name=st.text(max_size=4), when=children)
            | st.builds(LicenseEntitlement, id=st.text(max_size=4), value=children,
                        expires_at=st.none() | st.datetimes(timezones=zones)))


values = st.recursive(
    leaves,
    lambda ch: (st.lists(ch, max_size=4) | st.tuples(ch, ch)
                | st.dictionaries(st.text(max_size=6), ch, max_size=4)
                | st.dictionaries(st.integers(-3, 3) | st.text(max_size=2), ch, max_size=3)
                | st.builds(Items, st.lists(ch, max_size=2))
                | records(ch)),
    max_leaves=25)


@settings(max_examples=400, deadline=None)
@given(values, st.sampled_from([None, 0, 2, 3, -1]), st.booleans())
def test_to_json_is_the_general_road(value, indent, sort_keys):
    same_as_general(value, indent, sort_keys)


@settings(max_examples=100, deadline=None)
@given(records(leaves) | st.builds(dataclasses.replace, st.just(LicenseBinding()),
                                   salt=st.text(max_size=3)))
def test_top_level_records_are_the_general_road(record):
    same_as_general(record)
    same_as_general(record, indent=None)


def test_plain_values_and_their_errors():
    loop = [1]
    loop.append(loop)
    nested = {"x": 0}
    for _ in range(300):
        nested = {"x": [nested]}
    cases = [
        {"when": T1, "blob": b"\x00\xff", "kind": EntitlementType.FEATURE, "c": Color.PAIR,
         "meta": LicenseMetadata(product_name="P", custom={"at": T1})},
        [Ratio(0.5), Items([1, 2]), Stamp(2020, 1, 1), {1: "a", "b": 2}, Shout.LOW, Half.HALF],
        LicenseMetadata(tags=[Shout.LOW, Half.HALF, Level.HIGH]),
        {(1, 2): "tuple key"}, {1: "a", "b": 2}, loop, {"s": {1, 2}}, nested,
        [float("nan"), float("inf"), -0.0, 10**30, "\u2603\U0001f600\n\"\\"],
    ]
    for value in cases:
        for indent in (None, 2):
            same_as_general(value, indent)
            same_as_general(value, indent, sort_keys=False)
    assert same_as_general(loop) == (ValueError, "Circular reference detected")


def test_odd_indents_and_sort_flags_take_the_general_road():
    value = {"b": [1, {"a": T1}]}
    for indent, sort_keys in [(True, True), ("\t", True), (2.0, True), (2, 1), (2, None),
                              (5000, True)]:
        same_as_general(value, indent, sort_keys)


# ---------------------------------------------------------------- triggers

VALUE = {"when": T1, "blob": b"ab", "meta": LicenseMetadata(product_name="P"), "c": Color.RED}


def test_replaced_json_dumps_is_called(monkeypatch):
    calls = []

    def dumps(*args, **kw):
        calls.append(kw)
        return "replaced"

    monkeypatch.setattr(json, "dumps", dumps)
    assert ArtifactSerializer().to_json(VALUE) == "replaced"
    monkeypatch.setattr(s, "json", types.SimpleNamespace(dumps=dumps))
    assert ArtifactSerializer().to_json(VALUE, indent=None) == "replaced"
    assert [kw["cls"] for kw in calls] == [ArtifactEncoder] * 2


def test_a_changed_encoder_is_used(monkeypatch):
    class Loud(ArtifactEncoder):
        def default(self, obj):
            return "loud" if isinstance(obj, datetime) else super().default(obj)

    monkeypatch.setattr(s, "ArtifactEncoder", Loud)
    assert '"when": "loud"' in ArtifactSerializer().to_json(VALUE)
    monkeypatch.undo()
    monkeypatch.setattr(ArtifactEncoder, "default", lambda self, obj: "patched")
    assert ArtifactSerializer().to_json({"b": b"x"}, indent=None) == '{"b": "patched"}'


def test_rebound_module_names_are_used(monkeypatch):
    ser = ArtifactSerializer()
    monkeypatch.setattr(s, "datetime", Stamp)
    with pytest.raises(TypeError, match="Object of type datetime is not JSON serializable"):
        ser.to_json({"when": T1})
    monkeypatch.undo()

    monkeypatch.setattr(s, "base64", types.SimpleNamespace(b64encode=lambda b: b"QQ=="))
    assert ser.to_json(b"zz", indent=None) == '{"$bytes": "QQ=="}'
    monkeypatch.undo()

    seen = []
    monkeypatch.setattr(s, "asdict", lambda obj: seen.append(obj) or {"via": "asdict"})
    meta = LicenseMetadata(product_name="P")
    assert ser.to_json([meta], indent=None) == '[{"via": "asdict"}]'
    assert seen == [meta]
    # No longer a dataclass: the record's to_dict is next.
    monkeypatch.setattr(s, "is_dataclass", lambda obj: False)
    assert ser.to_json([meta], indent=None) == json.dumps([meta.to_dict()], sort_keys=True)


def test_values_that_run_code_take_the_general_road(monkeypatch):
    ser = ArtifactSerializer()
    assert ser.to_json([Odd.X, Stamp(2020, 1, 1)], indent=None) == '["odd", {"$datetime": "stamp"}]'
    assert ser.to_json(Items([1]), indent=2) == '[\n  "iterated"\n]'
    assert ser.to_json(Items([1]), indent=None) == '["iterated"]'
    # A field that a property now stands for is read through it.
    meta = LicenseMetadata(notes="from the instance")
    monkeypatch.setattr(LicenseMetadata, "notes", property(lambda self: "from property"))
    assert '"notes": "from property"' in ser.to_json([meta], indent=None)


# ---------------------------------------------------------------- reading

def general_read(text):
    return json.loads(text, cls=s.ArtifactDecoder)


def read_outcome(f, text):
    kind, result = outcome(f, text)
    return (kind, repr(result)) if kind == "ok" else (kind, result)


@settings(max_examples=300, deadline=None)
@given(values, st.sampled_from([None, 2]))
def test_from_json_is_the_general_road(value, indent):
    text = outcome(ArtifactSerializer().to_json, value, indent=indent)[1]
    if isinstance(text, str):
        assert read_outcome(ArtifactSerializer().from_json, text) == read_outcome(general_read, text)


def test_texts_and_their_errors_read_as_the_general_road():
    texts = [
        '{"$datetime": "2025-01-02T03:04:05+00:00", "x": 1}', '{"$bytes": "YWI=", "$datetime": 1}',
        '[{"$bytes": ""}, {"$datetime": "2025-01-02"}, {"$datetime": "2025-01-02T03:04:05Z"}]',
        '{"a": {"$datetime": "bad"}, "a": 1}', '{"a": {"$bytes": "YWI"}}', '{"$bytes": "\u00e9"}',
        '{"$bytes": 5}', '{"$datetime": null}', '{"k": [1, 2.5, -0, 1e400, NaN, 12345678901234567890]}',
        b'{"$bytes": "YWI="}', '{"a": 1} x', "", "\ufeff{}", '"\ud800"', bytearray(b"[1]"), 5,
        '{"a": "\\u00e9\\ud83d\\ude00"}', '{"' + "k" * 40 + '": {}}',
    ]
    for text in texts:
        assert read_outcome(ArtifactSerializer().from_json, text) == read_outcome(general_read, text)


def test_reading_takes_the_general_road_when_its_parts_change(monkeypatch):
    ser = ArtifactSerializer()
    text = '{"when": {"$datetime": "2025-01-02T03:04:05+00:00"}, "blob": {"$bytes": "YWI="}}'

    class Late(datetime):
        @classmethod
        def fromisoformat(cls, text):
            return "late"

    monkeypatch.setattr(s, "datetime", Late)
    assert ser.from_json(text)["when"] == "late"
    monkeypatch.undo()
    monkeypatch.setattr(s, "base64", types.SimpleNamespace(b64decode=lambda t: "decoded"))
    assert ser.from_json(text)["blob"] == "decoded"
    monkeypatch.undo()
    monkeypatch.setattr(json, "loads", lambda *a, **kw: ("replaced", kw["cls"]))
    assert ser.from_json(text) == ("replaced", s.ArtifactDecoder)
    monkeypatch.undo()
    monkeypatch.setattr(s.ArtifactDecoder, "_object_hook", lambda self, obj: len(obj))
    assert ser.from_json(text) == 2

    class Counting(s.ArtifactDecoder):
        made = 0

        def __init__(self, *args, **kw):
            Counting.made += 1
            super().__init__(*args, **kw)

    monkeypatch.undo()
    monkeypatch.setattr(s, "ArtifactDecoder", Counting)
    assert ser.from_json(text)["blob"] == b"ab" and Counting.made == 1
    monkeypatch.undo()

    # The base decoder's own constructor, which the decoder's calls.
    real_init = json.JSONDecoder.__init__

    def init(self, *args, **kw):
        real_init(self, *args, **dict(kw, object_hook=lambda obj: "base"))

    monkeypatch.setattr(json.JSONDecoder, "__init__", init)
    assert ser.from_json(text) == "base"


# ---------------------------------------------------------------- base64 and digests

def general_compact(value):
    text = general_json(value, None)
    return __import__("base64").urlsafe_b64encode(text.encode("utf-8")).decode("utf-8").rstrip("=")


def general_from_compact(text):
    padding = 4 - len(text) % 4
    if padding != 4:
        text += "=" * padding
    return general_read(__import__("base64").urlsafe_b64decode(text).decode("utf-8"))


@settings(max_examples=150, deadline=None)
@given(values)
def test_compact_and_checksum_are_the_general_road(value):
    ser = ArtifactSerializer()
    assert outcome(ser.to_compact, value) == outcome(general_compact, value)
    text = outcome(general_json, value, None)
    for algorithm in ("sha256", "sha512"):
        expected = (outcome(lambda: getattr(__import__("hashlib"), algorithm)(
            text[1].encode()).hexdigest()) if text[0] == "ok" else text)
        assert outcome(ser.compute_checksum, value, algorithm) == expected


b64_texts = st.text(alphabet="AQIgw+/-_=\u00e9.", max_size=14)


@settings(max_examples=300, deadline=None)
@given(b64_texts)
def test_base64_texts_decode_as_the_general_road(text):
    tagged = json.dumps({"$bytes": text})
    assert read_outcome(ArtifactSerializer().from_json, tagged) == read_outcome(general_read, tagged)
    compact = general_compact({"k": "v\u00e9"})
    for mutated in (text, compact[:3] + text + compact[3:], compact + text):
        assert (read_outcome(ArtifactSerializer().from_compact, mutated)
                == read_outcome(general_from_compact, mutated))


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=80))
def test_base64_of_any_bytes_reads_back(raw):
    import base64
    ser = ArtifactSerializer()
    for text in (base64.b64encode(raw).decode(), base64.b64encode(raw).decode().rstrip("=")):
        assert read_outcome(ser.from_json, json.dumps({"$bytes": text})) == \
            read_outcome(general_read, json.dumps({"$bytes": text}))
    assert ser.from_json(json.dumps({"$bytes": base64.b64encode(raw).decode()})) == raw


def test_base64_and_hashlib_are_looked_up_at_each_call(monkeypatch):
    import base64
    import hashlib
    ser = ArtifactSerializer(b"k")
    value = {"a": T1}
    calls = []

    def spy(name):
        real = getattr(base64, name)
        return lambda data: calls.append(name) or real(data)

    fake = types.SimpleNamespace(**{n: spy(n) for n in (
        "urlsafe_b64encode", "urlsafe_b64decode", "b64encode", "b64decode")})
    monkeypatch.setattr(s, "base64", fake)
    compact = ser.to_compact(value)
    assert ser.from_compact(compact) == value
    assert ser.from_encrypted(ser.to_encrypted(value)) == value
    enc, dec = "urlsafe_b64encode", "urlsafe_b64decode"
    assert calls == [enc, dec] + [enc, enc] + [enc, dec]
    monkeypatch.undo()

    monkeypatch.setattr(s, "hashlib", types.SimpleNamespace(
        sha256=lambda data: types.SimpleNamespace(hexdigest=lambda: "spied")))
    assert ser.compute_checksum(value) == "spied"
    monkeypatch.undo()
    monkeypatch.setattr(hashlib, "sha256", lambda data: types.SimpleNamespace(hexdigest=lambda: "x"))
    assert ser.compute_checksum(value) == "x"
