"""Binary form: MessagePack with a date-time tag, JSON bytes without msgpack."""
import dataclasses
import enum
import json
import sys
import types
from datetime import datetime, timedelta, timezone

import msgpack
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.artifacts.artifact_schema import LicenseArtifact
from corvane.serialization import serialization as s
from corvane.serialization.serialization import ArtifactSerializer

UTC = timezone.utc
AWARE = datetime(2025, 6, 7, 8, 9, 10, 123456, tzinfo=UTC)
NAIVE = datetime(2025, 6, 7, 8, 9, 10)


class Color(enum.Enum):
    RED = "red"


@dataclasses.dataclass
class Point:
    x: int = 1


class Plain:
    pass


def test_packed_round_trip_of_date_times():
    value = {"a": AWARE, "n": NAIVE, "deep": [{"x": [AWARE]}, (NAIVE,)], "b": b"\x00", "s": "é"}
    ser = ArtifactSerializer()
    data = ser.to_binary(value)
    assert data == msgpack.packb({"a": {"$datetime": AWARE.isoformat()},
                                  "n": {"$datetime": NAIVE.isoformat()},
                                  "deep": [{"x": [{"$datetime": AWARE.isoformat()}]},
                                           [{"$datetime": NAIVE.isoformat()}]],
                                  "b": b"\x00", "s": "é"})
    back = ser.from_binary(data)
    assert back == {"a": AWARE, "n": NAIVE, "deep": [{"x": [AWARE]}, [NAIVE]], "b": b"\x00", "s": "é"}
    assert back["a"].utcoffset() == timedelta(0) and back["n"].tzinfo is None
    assert back["a"].microsecond == 123456


def test_record_with_to_dict(artifact):
    ser = ArtifactSerializer()
    data = ser.to_binary(artifact)
    assert data == msgpack.packb(artifact.to_dict())
    assert ser.from_binary(data, LicenseArtifact) == artifact
    assert ser.from_binary(data) == artifact.to_dict()
    assert ser.from_binary(data, int) == artifact.to_dict()


def test_top_level_dataclass_by_its_fields():
    @dataclasses.dataclass
    class Event:
        when: datetime
        n: int = 2

    ser = ArtifactSerializer()
    assert ser.from_binary(ser.to_binary(Event(AWARE))) == {"when": AWARE, "n": 2}


@pytest.mark.parametrize("packed, value", [
    ({"$datetime": "2025-01-02", "other": 1}, datetime(2025, 1, 2)),
    ({"$bytes": "eA=="}, {"$bytes": "eA=="}),
    ([{"k": {"$datetime": "2025-01-02T00:00:00+00:00"}}], [{"k": datetime(2025, 1, 2, tzinfo=UTC)}]),
])
def test_unpacking_hook(packed, value):
    assert ArtifactSerializer().from_binary(msgpack.packb(packed)) == value


@pytest.mark.parametrize("value, shown", [
    ({1, 2}, "<class 'set'>"),
    ({"p": Point()}, f"<class '{__name__}.Point'>"),
    ([Color.RED], "<enum 'Color'>"),
    ({"o": Plain()}, f"<class '{__name__}.Plain'>"),
    ({"c": 1j}, "<class 'complex'>"),
])
def test_unpackable_values(value, shown):
    with pytest.raises(TypeError) as e:
        ArtifactSerializer().to_binary(value)
    assert str(e.value) == "Cannot serialize " + shown


@pytest.mark.parametrize("data, error", [
    (b"\x81", ValueError),                          # truncated
    (b"\x01\x02", msgpack.exceptions.ExtraData),    # surplus bytes
    (msgpack.packb({"$datetime": 5}), TypeError),
    (msgpack.packb({"$datetime": "later"}), ValueError),
    (b'{"a": 1}', ValueError),                      # JSON bytes read where msgpack is present
])
def test_unpacking_errors_pass_through(data, error):
    with pytest.raises(error):
        ArtifactSerializer().from_binary(data)


def test_unpacker_defaults_hold():
    ser = ArtifactSerializer()
    data = ser.to_binary({1: "int key"})
    with pytest.raises(ValueError, match="int is not allowed for map key"):
        ser.from_binary(data)
    assert ser.from_binary(ser.to_binary({b"k": 1})) == {b"k": 1}


def test_errors_of_the_reader_class_pass_through():
    class Strict:
        @classmethod
        def from_dict(cls, data):
            raise LookupError(data)

    with pytest.raises(LookupError):
        ArtifactSerializer().from_binary(msgpack.packb({}), Strict)


def test_package_calls_and_fresh_hooks(monkeypatch):
    calls = []

    def packb(*args, **kw):
        calls.append(("packb", args, kw))
        return b"packed"

    def unpackb(*args, **kw):
        calls.append(("unpackb", args, kw))
        return {"unpacked": True}

    fake = types.SimpleNamespace(packb=packb, unpackb=unpackb)
    monkeypatch.setitem(sys.modules, "msgpack", fake)
    ser = ArtifactSerializer()
    assert ser.to_binary([1]) == b"packed"
    assert ser.to_binary([2]) == b"packed"
    assert ser.from_binary(b"x") == {"unpacked": True}
    assert ser.from_binary(b"y") == {"unpacked": True}
    (_, a1, k1), (_, a2, k2), (_, a3, k3), (_, a4, k4) = calls
    assert a1 == ([1],) and list(k1) == ["default"]
    assert a3 == (b"x",) and list(k3) == ["object_hook", "raw"] and k3["raw"] is False
    pack_hook, unpack_hook = k1["default"], k3["object_hook"]
    assert pack_hook is not k2["default"] and unpack_hook is not k4["object_hook"]
    assert pack_hook.__qualname__ == "ArtifactSerializer.to_binary.<locals>.default"
    assert unpack_hook.__qualname__ == "ArtifactSerializer.from_binary.<locals>.object_hook"
    assert pack_hook(AWARE) == {"$datetime": AWARE.isoformat()}
    assert unpack_hook({"$datetime": "2025-01-02"}) == datetime(2025, 1, 2)
    assert unpack_hook([("$datetime", 1)]) == [("$datetime", 1)]   # not a dict: unchanged
    with pytest.raises(TypeError, match="Cannot serialize <class 'int'>"):
        pack_hook(5)


def test_hooks_use_the_module_datetime(monkeypatch):
    class Clock(datetime):
        @classmethod
        def fromisoformat(cls, text):
            return ("parsed", text)

    monkeypatch.setattr(s, "datetime", Clock)
    ser = ArtifactSerializer()
    # A real datetime is no Clock: the hook refuses it.
    with pytest.raises(TypeError, match="Cannot serialize <class 'datetime.datetime'>"):
        ser.to_binary([AWARE])
    assert ser.from_binary(ser.to_binary([Clock(2025, 1, 2)])) == [("parsed", "2025-01-02T00:00:00")]


# --- without msgpack ---------------------------------------------------------------

def test_json_fallback(no_msgpack, artifact):
    ser = ArtifactSerializer()
    value = {"z": [AWARE, b"\xff"], "a": "é"}
    data = ser.to_binary(value)
    assert data == ser.to_json(value, indent=None).encode("utf-8")
    assert data == b'{"a": "\\u00e9", "z": [{"$datetime": "2025-06-07T08:09:10.123456+00:00"}, {"$bytes": "/w=="}]}'
    assert ser.from_binary(data) == {"a": "é", "z": [AWARE, b"\xff"]}
    art = ser.to_binary(artifact)
    assert art == ser.to_json(artifact, indent=None).encode()
    assert ser.from_binary(art, LicenseArtifact) == artifact
    assert ser.from_binary(art, int) == json.loads(art)
    # What the packed path refuses, the JSON path writes.
    assert ser.to_binary({"p": Point()}) == b'{"p": {"x": 1}}'


def test_each_call_decides_by_the_import(monkeypatch):
    ser = ArtifactSerializer()
    packed = ser.to_binary({"a": 1})
    monkeypatch.setitem(sys.modules, "msgpack", None)
    with pytest.raises(UnicodeDecodeError):
        ser.from_binary(packed)
    with pytest.raises(json.JSONDecodeError):
        ser.from_binary(msgpack.packb(127))   # b"\x7f": UTF-8, but no JSON
    assert ser.to_binary({"a": 1}) == b'{"a": 1}'
    monkeypatch.undo()
    assert ser.to_binary({"a": 1}) == packed


def test_fallback_calls_the_instance_methods(no_msgpack):
    class Own(ArtifactSerializer):
        def to_json(self, artifact, indent=2, sort_keys=True):
            return f"to_json({artifact!r}, indent={indent!r}, sort_keys={sort_keys!r})"

        def from_json(self, json_str, cls=None):
            return ("from_json", json_str, cls)

    ser = Own()
    assert ser.to_binary(1) == b"to_json(1, indent=None, sort_keys=True)"
    assert ser.from_binary(b"text", int) == ("from_json", "text", int)


def test_import_error_inside_to_dict_selects_json():
    class Once:
        calls = 0

        def to_dict(self):
            Once.calls += 1
            if Once.calls == 1:
                raise ImportError("optional part missing")
            return {"n": Once.calls}

    assert ArtifactSerializer().to_binary(Once()) == b'{"n": 2}'

    class Always:
        def to_dict(self):
            raise ImportError("still missing")

    with pytest.raises(ImportError, match="still missing") as e:
        ArtifactSerializer().to_binary(Always())
    # Raised while the first ImportError was being handled.
    assert isinstance(e.value.__context__, ImportError)


def test_import_error_from_the_reader_class_selects_json():
    class Reader:
        @classmethod
        def from_dict(cls, data):
            raise ImportError("reader needs a package")

    with pytest.raises(UnicodeDecodeError):
        ArtifactSerializer().from_binary(msgpack.packb({"a": b"\xff"}), Reader)


@settings(max_examples=200, deadline=None)
@given(st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-2**63, 2**64 - 1), st.floats(allow_nan=False),
              st.text(), st.binary(),
              st.datetimes(timezones=st.one_of(st.none(), st.just(UTC)))),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(
        st.text().filter(lambda k: k != "$datetime"), inner, max_size=4)),
    max_leaves=20))
def test_packed_round_trip(value):
    ser = ArtifactSerializer()
    assert ser.from_binary(ser.to_binary(value)) == value
