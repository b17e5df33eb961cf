"""The serializer's native roads against the general road in the states that
decide between them: what json, base64, asdict and the enum module reach
beyond the names the module looks up, the module's own classes, values of
subclasses, and how often the record operations are read.

Each case runs in the state it sets up (where the native road may run) and
again with the general road forced by rebinding the module's json and base64
to modules of another identity holding the same attributes, and its asdict
and is_dataclass to callables of another identity that call the same
functions; both must give the same result, error and calls."""
import base64
import binascii
import collections
import copy
import copyreg
import dataclasses
import enum
import functools
import json
import sys
from datetime import datetime, timezone
from pathlib import Path

import pytest

from corvane.core.artifacts.artifact_schema import (
    EntitlementType, LicenseArtifact, LicenseEntitlement, LicenseMetadata)
from corvane.sdk.edge_client import HybridConfig
from corvane.serialization import serialization as s
from corvane.serialization.serialization import ArtifactDecoder, ArtifactEncoder, ArtifactSerializer

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from guard_helpers import module_proxy, python_calls  # noqa: E402

UTC = timezone.utc
T1 = datetime(2025, 6, 7, 8, 9, 10, 11, tzinfo=UTC)
KEY = b"watched-roads"


class Color(enum.Enum):
    RED = "red"


def grant():
    return LicenseEntitlement("seats", EntitlementType.QUANTITY, value=25, expires_at=T1)


def meta():
    return LicenseMetadata(product_name="P", tags=[Color.RED], custom={"at": T1})


def value():
    return {"when": T1, "blob": b"\x00\xfe\xff", "color": Color.RED, "grants": [grant()],
            "meta": [meta()], "text": "caf\u00e9"}


TEXT = ('{"when": {"$datetime": "2025-01-02T03:04:05+00:00"}, "blob": {"$bytes": "AP7/"},'
        ' "list": [{"k": 1}]}')


def outcome(f, *args, **kwargs):
    try:
        result = f(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return (type(e), str(e))
    return ("ok", repr(result))


def force_general(m):
    m.setattr(s, "json", module_proxy(json))
    m.setattr(s, "base64", module_proxy(base64))
    m.setattr(s, "asdict", functools.partial(dataclasses.asdict))
    m.setattr(s, "is_dataclass", functools.partial(dataclasses.is_dataclass))


class Spy:
    """Replaces functions by ones that note their names and may change
    their results; `calls` is what the operation made them do."""

    def __init__(self, m):
        self.m = m
        self.calls = []

    def on(self, owner, name, change=None):
        real = getattr(owner, name)

        def spy(*args, **kwargs):
            self.calls.append(name)
            result = real(*args, **kwargs)
            return change(result) if change else result

        self.m.setattr(owner, name, spy)


def observed(op, spy=None):
    if spy:
        spy.calls.clear()
    result = outcome(op, ArtifactSerializer(KEY))
    return result, list(spy.calls) if spy else []


# ---------------------------------------------------------------- states

def encoder_separator(m, spy):
    m.setattr(json.JSONEncoder, "item_separator", " ; ")


def own_encoder_separator(m, spy):
    # A class attribute the base encoder reads; no method of the class changes.
    m.setattr(ArtifactEncoder, "item_separator", " ; ", raising=False)


def encoder_string_writer(m, spy):
    spy.on(json.encoder, "encode_basestring_ascii", str.upper)


def own_decoder_hook_property(m, spy):
    # The base decoder's __init__ sets object_hook through the class's property.
    m.setattr(ArtifactDecoder, "object_hook",
              property(lambda self: (lambda obj: "hooked"), lambda self, v: None), raising=False)


def decoder_raw_decode(m, spy):
    spy.on(json.JSONDecoder, "raw_decode")


def b64encode_lower(m, spy):
    spy.on(base64, "b64encode", bytes.lower)


def b2a_base64_lower(m, spy):
    spy.on(binascii, "b2a_base64", bytes.lower)


def b64decode_spied(m, spy):
    spy.on(base64, "b64decode")


def a2b_base64_spied(m, spy):
    spy.on(binascii, "a2b_base64")


def datetime_copy_hook(m, spy):
    m.setitem(copyreg.dispatch_table, datetime, lambda dt: (datetime, (1999, 1, 1)))


def deepcopy_dispatch(m, spy):
    m.setitem(copy._deepcopy_dispatch, datetime, lambda dt, memo: dt.replace(year=1998))


def fields_spied(m, spy):
    spy.on(dataclasses, "fields")


def member_own_deepcopy(m, spy):
    m.setitem(vars(Color.RED), "__deepcopy__", lambda memo: "copied")


def enum_property_get(m, spy):
    real = enum.property.__get__

    def get(self, instance, ownerclass=None):
        found = real(self, instance, ownerclass)
        return f"via property: {found}" if instance is not None and self.name == "value" else found

    m.setattr(enum.property, "__get__", get)


def enum_value_getter(m, spy):
    m.setattr(vars(enum.Enum)["value"], "fget", lambda member: f"getter of {member._name_}")


def record_class_without_fields(m, spy):
    # No longer a dataclass: the data form is the value itself.
    m.delattr(HybridConfig, "__dataclass_fields__")


def enum_instance_check(m, spy):
    # isinstance(obj, Enum) asks the metaclass: here it claims the records.
    def check(cls, obj):
        return type(obj) is LicenseEntitlement or type.__instancecheck__(cls, obj)

    m.setattr(enum.EnumType, "__instancecheck__", check, raising=False)


# ---------------------------------------------------------------- operations

def to_json(ser):
    return ser.to_json(value())


def to_json_line(ser):
    return ser.to_json(value(), indent=None)


def to_json_bytes(ser):
    return ser.to_json([b"\x00\xfe\xff", b""], indent=None)


def to_json_records(ser):
    return ser.to_json([meta(), grant()], indent=None)


def to_json_members(ser):
    return ser.to_json([Color.RED, {"c": Color.RED}], indent=None)


def to_json_config(ser):
    return ser.to_json(HybridConfig(license_path="x"), indent=None)


def from_json(ser):
    return ser.from_json(TEXT)


def to_compact(ser):
    return ser.to_compact(value())


def from_compact(ser):
    return ser.from_compact(base64.urlsafe_b64encode(TEXT.encode()).decode().rstrip("="))


def encrypted_round_trip(ser):
    # Tokens are random: what is compared is what reading gives back.
    return ser.from_encrypted(ser.to_encrypted({"when": T1, "n": 1}))


ENCRYPTED = ArtifactSerializer(KEY).to_encrypted({"when": T1, "blob": b"\x01"})


def from_encrypted(ser):
    return ser.from_encrypted(ENCRYPTED)


def checksum(ser):
    return ser.compute_checksum(value())


STATES = [
    (encoder_separator, [to_json_line]),
    (own_encoder_separator, [to_json_line, to_compact, checksum]),
    (encoder_string_writer, [to_json, to_json_line]),
    (own_decoder_hook_property, [from_json, from_compact, from_encrypted]),
    (decoder_raw_decode, [from_json, from_compact]),
    (b64encode_lower, [to_json_bytes, to_compact, encrypted_round_trip]),
    (b2a_base64_lower, [to_json_bytes, to_json, to_compact]),
    (b64decode_spied, [from_json, from_compact, from_encrypted]),
    (a2b_base64_spied, [from_json, from_compact]),
    (datetime_copy_hook, [to_json_records, to_compact]),
    (deepcopy_dispatch, [to_json_records]),
    (fields_spied, [to_json_records, checksum]),
    (member_own_deepcopy, [to_json_records]),
    (enum_property_get, [to_json_members, to_json]),
    (enum_value_getter, [to_json_members, to_json_records]),
    (enum_instance_check, [to_json_records]),
    (record_class_without_fields, [to_json_config]),
]
CASES = [pytest.param(state, op, id=f"{state.__name__}-{op.__name__}")
         for state, ops in STATES for op in ops]


@pytest.mark.parametrize("state, op", CASES)
def test_changed_state_reads_as_the_general_road(monkeypatch, state, op):
    untouched = observed(op)
    with monkeypatch.context() as m:
        spy = Spy(m)
        state(m, spy)
        native = observed(op, spy)
        force_general(m)
        general = observed(op, spy)
    assert native == general
    # The state shows in the result or in the calls, so the case tells.
    assert native != untouched
    assert observed(op) == untouched


# ---------------------------------------------------------------- values beyond the plain types

class Items(list):
    def __iter__(self):
        return iter(["iterated"])

    def __len__(self):
        return 7


class Pair(tuple):
    def __iter__(self):
        return iter(["iterated"])


class Mapping(dict):
    def items(self):
        return [("from", "items")]


class Loud(str):
    def __deepcopy__(self, memo):
        return "copied"


class Count(int):
    def __deepcopy__(self, memo):
        return -1


class Stamp(datetime):
    pass


class Tupled(tuple, enum.Enum):
    AB = ("a", "b")


class Fielded(enum.Enum):
    X = 1
    __dataclass_fields__ = {}


class Posing(enum.Enum):
    """Members that tell isinstance they are date-times."""
    A = 1

    @property
    def __class__(self):
        return datetime


Point = collections.namedtuple("Point", "x y")


SUBCLASS_VALUES = [
    Items(), Items([1]), Pair(), Pair((1,)), Mapping(), Mapping(a=1), Loud("x"), Count(3),
    [Items(), Pair(), Mapping()], Stamp(2020, 1, 2, tzinfo=UTC),
    LicenseMetadata(tags=Items()), LicenseMetadata(tags=Pair()), LicenseMetadata(custom=Mapping()),
    [LicenseMetadata(tags=Items([1]), custom=Mapping(a=1))],
    [LicenseMetadata(tags=[Loud("x"), Count(3), Point(1, 2), Stamp(2020, 1, 2)])],
    [LicenseMetadata(tags=[Tupled.AB])], [LicenseMetadata(tags=[Fielded.X])], [Fielded.X],
    [Posing.A], [LicenseMetadata(tags=[Posing.A])],
]


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("item", SUBCLASS_VALUES,
                         ids=[f"{i}-{type(v).__name__}" for i, v in enumerate(SUBCLASS_VALUES)])
def test_values_beyond_the_plain_types_are_written_as_the_general_road(monkeypatch, item, indent):
    def write(ser):
        return ser.to_json(item, indent=indent)

    native = observed(write)
    with monkeypatch.context() as m:
        force_general(m)
        assert observed(write) == native


# ---------------------------------------------------------------- reads of record operations

class Reads:
    """Counts the reads of one attribute; each read gives a new function,
    which notes the read it came from when called."""

    def __init__(self, name, result):
        self.name, self.result, self.reads, self.called = name, result, 0, []

    def read(self):
        self.reads += 1
        n = self.reads
        return lambda *args: self.called.append(n) or self.result(*args)


def instance_with(reads):
    class Value:
        def __getattr__(self, name):
            if name == reads.name:
                return reads.read()
            raise AttributeError(name)

    return Value()


def class_with(reads):
    class Meta(type):
        def __getattr__(cls, name):
            if name == reads.name:
                return reads.read()
            raise AttributeError(name)

    return Meta("Target", (), {})


def instance_with_property(reads):
    return type("Value", (), {reads.name: property(lambda self: reads.read())})()


COMPACT = base64.urlsafe_b64encode(b'{"a": 1}').decode().rstrip("=")
BINARY = ArtifactSerializer().to_binary({"a": 1})
READ_CASES = [
    ("to_dict", lambda *a: {"a": 1}, instance_with, lambda ser, v: ser.to_json(v)),
    ("to_dict", lambda *a: {"a": 1}, instance_with_property, lambda ser, v: ser.to_json(v)),
    ("to_dict", lambda *a: {"a": 1}, instance_with, lambda ser, v: ser.to_json([v], indent=None)),
    ("to_dict", lambda *a: {"a": 1}, instance_with, lambda ser, v: ser.compute_checksum(v)),
    ("to_dict", lambda *a: {"a": 1}, instance_with, lambda ser, v: ser.to_binary(v)),
    ("to_compact", lambda *a: "own", instance_with, lambda ser, v: ser.to_compact(v)),
    ("to_compact", lambda *a: "own", instance_with_property, lambda ser, v: ser.to_compact(v)),
    ("from_dict", lambda d: ("made", d), class_with, lambda ser, c: ser.from_json('{"a": 1}', c)),
    ("from_dict", lambda d: ("made", d), class_with, lambda ser, c: ser.from_compact(COMPACT, c)),
    ("from_dict", lambda d: ("made", d), class_with, lambda ser, c: ser.from_binary(BINARY, c)),
    ("from_compact", lambda t: ("made", t), class_with, lambda ser, c: ser.from_compact("x.y", c)),
]


@pytest.mark.parametrize("name, result, make, op", READ_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(READ_CASES)])
def test_record_operations_are_tested_then_read_again(monkeypatch, name, result, make, op):
    def run():
        reads = Reads(name, result)
        target = make(reads)
        return outcome(op, ArtifactSerializer(KEY), target), reads.reads, reads.called

    native = run()
    # hasattr reads once, the call reads again and calls what that read gave.
    assert native[1:] == (2, [2])
    with monkeypatch.context() as m:
        force_general(m)
        assert run() == native


def test_a_second_read_that_fails_is_the_error():
    class Once:
        reads = 0

        def __getattr__(self, name):
            if name == "to_compact" and Once.reads == 0:
                Once.reads += 1
                return lambda: "first"
            raise AttributeError(name)

    with pytest.raises(AttributeError, match="to_compact"):
        ArtifactSerializer().to_compact(Once())


# ---------------------------------------------------------------- the native roads themselves

def test_unchanged_state_runs_no_python_code(artifact):
    ser = ArtifactSerializer(KEY)
    v = value()
    text = ser.to_json(v)
    compact = ser.to_compact(v)
    art_text, art_compact = ser.to_json(artifact), ser.to_compact(artifact)
    for fn, *args in [(ser.to_json, v), (ser.to_json, v, None), (ser.from_json, text),
                      (ser.to_compact, v), (ser.from_compact, compact),
                      (ser.compute_checksum, v), (ser.to_json, artifact),
                      (ser.from_json, art_text, LicenseArtifact), (ser.to_compact, artifact),
                      (ser.from_compact, art_compact, LicenseArtifact)]:
        assert python_calls(fn, *args) == [], (fn.__name__, args)
