"""Tagged JSON: the encoder hook, the decoder's object hook, and their round trip."""
import binascii
import dataclasses
import enum
import json
import math
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal
from zoneinfo import ZoneInfo

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.serialization.serialization import ArtifactDecoder, ArtifactEncoder, ArtifactSerializer

UTC = timezone.utc


def dumps(value, **kw):
    return json.dumps(value, cls=ArtifactEncoder, **kw)


def loads(text, **kw):
    return json.loads(text, cls=ArtifactDecoder, **kw)


class Color(enum.Enum):
    RED = "red"
    PAIR = (1, 2)
    SEVEN = 7


class Label(str, enum.Enum):
    A = "a"


class Level(enum.IntEnum):
    HIGH = 3


class Bytes2(bytes):
    pass


class Stamp(datetime):
    pass


@dataclasses.dataclass
class Valued:
    value: list
    other: int = 1


@dataclasses.dataclass
class Record:
    when: datetime
    blob: bytes
    color: Color
    tags: tuple = ("x",)

    def to_dict(self):
        return {"never": "used inside a structure"}


class OnlyToDict:
    def to_dict(self):
        return {"b": b"\x01", "t": datetime(2025, 1, 1)}


class ClassValue:
    value = 5


class ValueAndToDict:
    value = 5

    def to_dict(self):
        return {"from": "to_dict"}


@dataclasses.dataclass
class DataclassWithClassToDict:
    x: int = 0

    @classmethod
    def to_dict(cls):
        return {"cls": cls.__name__}


@dataclasses.dataclass
class PlainDataclass:
    x: int = 0


WRITES = [
    (datetime(2025, 1, 2, 3, 4, 5, tzinfo=UTC), '{"$datetime": "2025-01-02T03:04:05+00:00"}'),
    (datetime(2025, 1, 2, 3, 4, 5, 7), '{"$datetime": "2025-01-02T03:04:05.000007"}'),
    (datetime(2025, 1, 2, tzinfo=timezone(timedelta(hours=-5, minutes=-30))),
     '{"$datetime": "2025-01-02T00:00:00-05:30"}'),
    (datetime(2025, 1, 2, tzinfo=timezone(timedelta(hours=1, seconds=30, microseconds=5))),
     '{"$datetime": "2025-01-02T00:00:00+01:00:30.000005"}'),
    (Stamp(2025, 1, 2), '{"$datetime": "2025-01-02T00:00:00"}'),
    (b"", '{"$bytes": ""}'),
    (b"\xfb\xff", '{"$bytes": "+/8="}'),
    (Bytes2(b"ab"), '{"$bytes": "YWI="}'),
    (Color.RED, '"red"'),
    (Color.PAIR, "[1, 2]"),
    (Color.SEVEN, "7"),
    (Label.A, '"a"'),
    (Level.HIGH, "3"),
    # Only enumeration members are written by their value: other objects with a
    # `value` attribute keep their fields.
    (Valued([1, 2]), '{"value": [1, 2], "other": 1}'),
    ([Valued(Color.RED, 2)], '[{"value": "red", "other": 2}]'),
    (ValueAndToDict(), '{"from": "to_dict"}'),
    ([Record(datetime(2025, 1, 2, tzinfo=UTC), b"x", Color.RED)],
     '[{"when": {"$datetime": "2025-01-02T00:00:00+00:00"}, "blob": {"$bytes": "eA=="}, '
     '"color": "red", "tags": ["x"]}]'),
    (OnlyToDict(), '{"b": {"$bytes": "AQ=="}, "t": {"$datetime": "2025-01-01T00:00:00"}}'),
    (DataclassWithClassToDict, '{"cls": "DataclassWithClassToDict"}'),
    ({"n": float("nan"), "i": float("-inf"), "t": (1, None, True)},
     '{"n": NaN, "i": -Infinity, "t": [1, null, true]}'),
]


@pytest.mark.parametrize("value, text", WRITES, ids=[repr(t) for _, t in WRITES])
def test_encoder_writes(value, text):
    assert dumps(value) == text


def test_tag_objects_follow_the_encoder_settings():
    value = {"z": OnlyToDict(), "a": datetime(2025, 1, 1)}
    assert dumps(value, sort_keys=True, indent=1) == (
        '{\n "a": {\n  "$datetime": "2025-01-01T00:00:00"\n },\n'
        ' "z": {\n  "b": {\n   "$bytes": "AQ=="\n  },\n'
        '  "t": {\n   "$datetime": "2025-01-01T00:00:00"\n  }\n }\n}')


UNWRITABLE = [date(2025, 1, 1), timedelta(1), bytearray(b"x"), memoryview(b"x"), {1, 2},
              frozenset(), object(), PlainDataclass, Decimal("1.5"), 1j, ClassValue()]


@pytest.mark.parametrize("value", UNWRITABLE, ids=lambda v: type(v).__name__)
def test_encoder_refuses_other_values(value):
    with pytest.raises(TypeError) as e:
        dumps([value])
    assert str(e.value) == f"Object of type {type(value).__name__} is not JSON serializable"


def test_writing_errors_of_the_base_encoder_pass_through():
    with pytest.raises(TypeError, match="keys must be str, int, float, bool or None, not datetime"):
        dumps({datetime(2025, 1, 1): 1})
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        dumps(loop)


class Loops:
    def to_dict(self):
        return {"again": self}


class Endless:
    def to_dict(self):
        return {"next": Endless()}


def test_records_that_never_end_are_refused():
    with pytest.raises(ValueError, match="Circular reference detected"):
        dumps(Loops())
    with pytest.raises(RecursionError):
        dumps(Endless())


class ValueProperty:
    def __init__(self, error):
        self.error = error

    @property
    def value(self):
        raise self.error

    def to_dict(self):
        return {"from": "to_dict"}


class Shade(enum.Enum):
    DARK = 1

    @property
    def value(self):
        raise KeyError("boom")


def test_value_is_read_only_from_enumeration_members():
    # Not a member: its `value` is never looked up.
    assert dumps(ValueProperty(KeyError("boom"))) == '{"from": "to_dict"}'
    # A member: its value's errors propagate.
    with pytest.raises(KeyError, match="boom"):
        dumps(Shade.DARK)


def test_errors_of_records_propagate():
    class Bad:
        def to_dict(self):
            raise ZeroDivisionError("inside")

    with pytest.raises(ZeroDivisionError, match="inside"):
        dumps({"x": Bad()})


def test_encoder_falls_back_through_the_class_hierarchy():
    class Mixin(json.JSONEncoder):
        def default(self, obj):
            return "mixin"

    class Both(ArtifactEncoder, Mixin):
        pass

    assert json.dumps({1, 2}, cls=Both) == '"mixin"'
    assert ArtifactEncoder().default(b"x") == {"$bytes": "eA=="}


READS = [
    ('{"$datetime": "2025-01-02T03:04:05+00:00"}', datetime(2025, 1, 2, 3, 4, 5, tzinfo=UTC)),
    ('{"$datetime": "2025-01-02T03:04:05Z"}', datetime(2025, 1, 2, 3, 4, 5, tzinfo=UTC)),
    ('{"$datetime": "2025-01-02"}', datetime(2025, 1, 2)),
    ('{"$datetime": "2025-01-02T00:00:00", "other": 1}', datetime(2025, 1, 2)),
    ('{"$bytes": "AA==", "$datetime": "2025-01-02T00:00:00"}', datetime(2025, 1, 2)),
    ('{"$bytes": ""}', b""),
    ('{"$bytes": "+/8=", "x": 1}', b"\xfb\xff"),
    ('{"$bytes": "+/\\n8="}', b"\xfb\xff"),
    ('[{"a": {"b": {"$bytes": "eA=="}}}, [{"$datetime": "2025-01-02"}]]',
     [{"a": {"b": b"x"}}, [datetime(2025, 1, 2)]]),
    ('{"$datetimes": 1, "bytes": 2}', {"$datetimes": 1, "bytes": 2}),
    ("NaN", "nan"),
]


@pytest.mark.parametrize("text, value", READS, ids=[t for t, _ in READS])
def test_decoder_reads(text, value):
    got = loads(text)
    if value == "nan":
        assert math.isnan(got)
        return
    assert got == value and type(got) is type(value)
    if isinstance(value, datetime):
        assert got.tzinfo == value.tzinfo


def test_naive_and_aware_come_back_as_written():
    naive, aware = datetime(2025, 1, 2, 3, 4, 5), datetime(2025, 1, 2, 3, 4, 5, 600, tzinfo=UTC)
    back = loads(dumps([naive, aware]))
    assert back == [naive, aware]
    assert back[0].tzinfo is None and back[1].utcoffset() == timedelta(0)


def test_named_zone_comes_back_as_fixed_offset():
    paris = datetime(2025, 1, 2, 12, tzinfo=ZoneInfo("Europe/Paris"))
    back = loads(dumps(paris))
    assert back == paris
    assert back.tzinfo == timezone(timedelta(hours=1)) and back.tzinfo is not paris.tzinfo


BAD_TAGS = [
    ('{"$datetime": 5}', TypeError, "fromisoformat: argument must be str"),
    ('{"$datetime": "nope"}', ValueError, "Invalid isoformat string: 'nope'"),
    ('{"$bytes": "abc"}', binascii.Error, "Incorrect padding"),
    ('{"$bytes": "\\u00e9"}', ValueError, "string argument should contain only ASCII characters"),
    ('{"$bytes": null}', TypeError, "argument should be a bytes-like object or ASCII string, not 'NoneType'"),
    ('{"$bytes": [1]}', TypeError, "argument should be a bytes-like object or ASCII string, not 'list'"),
]


@pytest.mark.parametrize("text, error, message", BAD_TAGS, ids=[t for t, _, _ in BAD_TAGS])
def test_bad_tags_raise_the_decoding_errors(text, error, message):
    with pytest.raises(error) as e:
        loads(text)
    assert str(e.value) == message


def test_decoder_construction():
    with pytest.raises(TypeError) as e:
        ArtifactDecoder(object_hook=dict)
    assert str(e.value) == ("json.decoder.JSONDecoder.__init__() got multiple values for "
                            "keyword argument 'object_hook'")
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 positional"):
        ArtifactDecoder(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'foo'"):
        ArtifactDecoder(foo=1)
    d = ArtifactDecoder(strict=False)
    assert d.decode('{"a": "x\ty", "b": {"$bytes": "eA=="}}') == {"a": "x\ty", "b": b"x"}
    assert d.object_hook == d._object_hook
    assert loads('[1.5, {"$bytes": ""}]', parse_float=Decimal) == [Decimal("1.5"), b""]


def test_object_pairs_hook_takes_over_from_the_tag_hook():
    got = loads('{"$bytes": "eA==", "a": {"$datetime": "2025-01-02"}}', object_pairs_hook=list)
    assert got == [("$bytes", "eA=="), ("a", [("$datetime", "2025-01-02")])]


def test_decoder_subclass_hook_is_used():
    class Upper(ArtifactDecoder):
        def _object_hook(self, obj):
            return {k.upper(): v for k, v in super()._object_hook(obj).items()}

    assert json.loads('{"a": {"b": 1}}', cls=Upper) == {"A": {"B": 1}}


# --- round trip of generated values -------------------------------------------

# Whole seconds: datetime.fromisoformat reads "+00:00:00.000001" as UTC.
offsets = st.integers(-86399, 86399).map(lambda s: timedelta(seconds=s))
zones = st.one_of(st.none(), st.just(UTC), offsets.map(timezone))
datetimes = st.builds(lambda d, z: d.replace(tzinfo=z), st.datetimes(), zones)
keys = st.text().filter(lambda k: k not in ("$datetime", "$bytes"))
scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False),
                    st.text(), st.binary(), datetimes)
values = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                       st.dictionaries(keys, inner, max_size=4)),
                      max_leaves=20)


def same(a, b, ordered=True):
    """Equal, of the same types, date-times with the same offset, and (when
    ordered) dictionaries in the same key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y, ordered) for x, y in zip(a, b))
    if isinstance(a, dict):
        keys_match = list(a) == list(b) if ordered else set(a) == set(b)
        return keys_match and all(same(a[k], b[k], ordered) for k in a)
    if isinstance(a, datetime):
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


@settings(max_examples=300, deadline=None)
@given(values)
def test_round_trip(value):
    text = dumps(value)
    assert text.isascii()
    assert same(loads(text), value)
    assert same(loads(dumps(value, indent=2, sort_keys=True)), value, ordered=False)
    ser = ArtifactSerializer()
    assert same(ser.from_json(ser.to_json(value)), value, ordered=False)
    assert same(ser.from_compact(ser.to_compact(value)), value, ordered=False)
