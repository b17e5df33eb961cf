"""The serializer's JSON and compact forms and the module functions."""
import base64
import binascii
import dataclasses
import enum
import json
from datetime import datetime, timezone

import pytest

from corvane.core.artifacts.artifact_schema import LicenseArtifact
from corvane.serialization import serialization as s
from corvane.serialization.serialization import ArtifactSerializer

UTC = timezone.utc
T1 = datetime(2025, 6, 7, 8, 9, 10, 11, tzinfo=UTC)


class Color(enum.Enum):
    RED = "red"


@dataclasses.dataclass
class Event:
    name: str
    when: datetime
    blob: bytes = b""
    color: Color = Color.RED


@dataclasses.dataclass
class WithToDict:
    x: int = 1

    def to_dict(self):
        return {"via": "to_dict"}


@dataclasses.dataclass
class Holder:
    value: int = 9


class OnlyFromDict:
    def __init__(self, data):
        self.data = data

    @classmethod
    def from_dict(cls, data):
        return cls(data)


class Spy:
    """A class with both readers, recording what they are given."""
    seen = []

    @classmethod
    def from_compact(cls, text):
        cls.seen.append(("compact", text))
        return "from_compact"

    @classmethod
    def from_dict(cls, data):
        cls.seen.append(("dict", data))
        return "from_dict"


class RaisingMeta(type):
    @property
    def from_dict(cls):
        raise KeyError("lookup")

    @property
    def from_compact(cls):
        raise KeyError("lookup")


class Raising(metaclass=RaisingMeta):
    pass


# --- to_json ---------------------------------------------------------------------

NESTED = {"b": {"d": 1, "c": [1, {}, []]}, "a": "é😀"}


def test_layout_and_key_order():
    ser = ArtifactSerializer()
    assert ser.to_json(NESTED) == (
        '{\n  "a": "\\u00e9\\ud83d\\ude00",\n  "b": {\n    "c": [\n      1,\n      {},\n'
        '      []\n    ],\n    "d": 1\n  }\n}')
    assert ser.to_json(NESTED, indent=None, sort_keys=False) == (
        '{"b": {"d": 1, "c": [1, {}, []]}, "a": "\\u00e9\\ud83d\\ude00"}')
    assert ser.to_json([1, [2]], indent=0) == "[\n1,\n[\n2\n]\n]"
    assert ser.to_json({"k": 1}, indent="\t") == '{\n\t"k": 1\n}'
    assert ser.to_json({2: 1, None: 0, True: 3, 1.5: 2}, indent=None, sort_keys=False) == (
        '{"2": 1, "null": 0, "true": 3, "1.5": 2}')


def test_keys_that_cannot_be_sorted():
    with pytest.raises(TypeError, match="'<' not supported between instances of"):
        ArtifactSerializer().to_json({"a": 1, 2: 3})
    assert ArtifactSerializer().to_json({"a": 1, 2: 3}, sort_keys=False) == '{\n  "a": 1,\n  "2": 3\n}'


def test_artifact_is_written_through_its_to_dict(artifact):
    text = ArtifactSerializer().to_json(artifact)
    assert text == json.dumps(artifact.to_dict(), indent=2, sort_keys=True)
    assert list(json.loads(text)) == ["hash", "header", "payload", "signatures"]
    back = ArtifactSerializer().from_json(text, LicenseArtifact)
    assert type(back) is LicenseArtifact and back == artifact

    class Sub(LicenseArtifact):
        pass

    assert type(s.from_json(text, Sub)) is Sub


def test_top_level_records():
    ser = ArtifactSerializer()
    assert json.loads(ser.to_json(WithToDict())) == {"via": "to_dict"}
    event = Event("e", T1, b"\x00", Color.RED)
    assert json.loads(ser.to_json(event)) == {
        "name": "e", "when": {"$datetime": "2025-06-07T08:09:10.000011+00:00"},
        "blob": {"$bytes": "AA=="}, "color": "red"}
    assert ser.from_json(ser.to_json(event)) == {"name": "e", "when": T1, "blob": b"\x00",
                                                 "color": "red"}
    # A record with a field named value keeps its fields.
    assert json.loads(ser.to_json(Holder())) == {"value": 9}


def test_records_with_a_value_field_keep_every_field():
    from corvane.core.artifacts.artifact_schema import (
        BindingType, EntitlementType, LicenseBinding, LicenseEntitlement)
    ent = LicenseEntitlement("seats", EntitlementType.QUANTITY, value=25)
    binding = LicenseBinding(BindingType.HARDWARE, value="abc")
    data = json.loads(ArtifactSerializer().to_json({"e": [ent], "b": binding}))
    assert data == {"e": [{"expires_at": None, "id": "seats", "metadata": {}, "name": "",
                           "type": "quantity", "value": 25}],
                    "b": {"algorithm": "SHA-256", "properties": [], "salt": "",
                          "type": "hardware", "value": "abc"}}


def test_records_inside_a_list_reach_the_encoder_hook(artifact):
    data = json.loads(ArtifactSerializer().to_json([WithToDict(), Holder(), artifact]))
    assert data[0] == {"x": 1}
    assert data[1] == {"value": 9}
    fields = data[2]
    assert list(fields) == sorted(f.name for f in dataclasses.fields(LicenseArtifact))
    assert fields["iat"] == {"$datetime": "2030-01-02T03:04:05+00:00"}
    assert fields["entitlements"][0]["type"] == "feature"
    assert fields["binding"]["type"] == "hardware"


def test_to_json_errors():
    ser = ArtifactSerializer()
    with pytest.raises(TypeError, match="asdict\\(\\) should be called on dataclass instances"):
        ser.to_json(Event)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'self'"):
        ser.to_json(WithToDict)

    class Inner:
        def to_dict(self):
            raise AttributeError("raised by to_dict itself")

    with pytest.raises(AttributeError, match="raised by to_dict itself"):
        ser.to_json(Inner())
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        ser.to_json({"s": {1}})


# --- from_json -------------------------------------------------------------------

def test_from_json_without_a_usable_class():
    text = '{"a": [{"$bytes": "eA=="}], "t": {"$datetime": "2025-01-02"}}'
    expected = {"a": [b"x"], "t": datetime(2025, 1, 2)}
    ser = ArtifactSerializer()
    assert ser.from_json(text) == expected
    assert ser.from_json(text, int) == expected
    assert ser.from_json(text.encode("utf-16")) == expected
    assert ser.from_json(bytearray(text.encode())) == expected
    got = ser.from_json('[1, {"$bytes": ""}]', OnlyFromDict)
    assert isinstance(got, OnlyFromDict) and got.data == [1, b""]


def test_from_json_errors():
    ser = ArtifactSerializer()
    with pytest.raises(json.JSONDecodeError):
        ser.from_json("{")
    with pytest.raises(TypeError, match="the JSON object must be str, bytes or bytearray, not int"):
        ser.from_json(5)
    with pytest.raises(KeyError, match="lookup"):
        ser.from_json("{}", Raising)
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        ser.from_json("[]", LicenseArtifact)


# --- compact form ----------------------------------------------------------------

def test_record_with_its_own_compact_form(artifact):
    ser = ArtifactSerializer()
    text = ser.to_compact(artifact)
    assert text == artifact.to_compact() and text.count(".") >= 2
    assert ser.from_compact(text, LicenseArtifact) == artifact


@pytest.mark.parametrize("value", [
    {"a": 1}, [], "é", None, 1.5, {"t": T1, "b": b"\xff\x00", "n": [(1, 2)]},
    {"k": "xx"}, {"k": "xxx"}, {"k": "xxxx"}])
def test_compact_fallback_round_trip(value):
    ser = ArtifactSerializer()
    text = ser.to_compact(value)
    line = ser.to_json(value, indent=None)
    assert text == base64.urlsafe_b64encode(line.encode()).decode().rstrip("=")
    assert set(text) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    expected = json.loads(json.dumps(value, default=lambda o: "x"))  # tuples as lists
    back = ser.from_compact(text)
    if isinstance(value, dict) and "t" in value:
        assert back == {"t": T1, "b": b"\xff\x00", "n": [[1, 2]]}
    else:
        assert back == expected


@pytest.mark.parametrize("text, value", [
    ("e30", {}),             # length 3 -> one "="
    ("WzFd", [1]),           # multiple of four -> nothing added
    ("MQ", 1),               # length 2 -> "=="
    ("MQ==", 1),
    ("eyJhIjoiPz8_In0", {"a": "??\x3f"}),
    ("eyJhIjoiPz8/In0", {"a": "??\x3f"}),   # the standard alphabet is accepted too
    (b"WzFd", [1]),
])
def test_from_compact_padding(text, value):
    assert ArtifactSerializer().from_compact(text) == value


@pytest.mark.parametrize("text, error, message", [
    ("WzFdW", binascii.Error, "cannot be 1 more than a multiple of 4"),
    ("_w", UnicodeDecodeError, "can't decode byte 0xff"),
    ("e3", json.JSONDecodeError, "Expecting property name"),
    (5, TypeError, "object of type 'int' has no len()"),
    (b"e30", TypeError, "can't concat str to bytes"),
])
def test_from_compact_errors(text, error, message):
    with pytest.raises(error, match=message.replace("(", "\\(").replace(")", "\\)")):
        ArtifactSerializer().from_compact(text)


def test_from_compact_does_not_change_its_argument():
    arg = ["e", "3", "0"]
    with pytest.raises(TypeError):
        ArtifactSerializer().from_compact(arg)
    assert arg == ["e", "3", "0"]


def test_from_compact_class_choice():
    Spy.seen.clear()
    ser = ArtifactSerializer()
    assert ser.from_compact("not decoded here", Spy) == "from_compact"
    assert Spy.seen == [("compact", "not decoded here")]
    got = ser.from_compact(ser.to_compact({"b": b"1"}), OnlyFromDict)
    assert isinstance(got, OnlyFromDict) and got.data == {"b": b"1"}
    with pytest.raises(KeyError, match="lookup"):
        ser.from_compact("e30", Raising)


def test_key_changes_nothing_in_json_and_compact():
    value = {"t": T1, "b": b"k"}
    with_key, without = ArtifactSerializer(b"secret"), ArtifactSerializer()
    assert with_key.to_json(value) == without.to_json(value)
    assert with_key.to_compact(value) == without.to_compact(value)


# --- overrides and call-time lookups ----------------------------------------------

def test_forms_use_the_instance_to_json_and_from_json():
    class Shouting(ArtifactSerializer):
        def to_json(self, artifact, indent=2, sort_keys=True):
            return super().to_json(artifact, indent, sort_keys).upper()

        def from_json(self, json_str, cls=None):
            return ("read", json_str)

    ser = Shouting()
    text = ser.to_compact({"a": "b"})
    assert base64.urlsafe_b64decode(text + "==") == b'{"A": "B"}'
    assert ser.from_compact(text) == ("read", '{"A": "B"}')


def test_module_names_are_looked_up_at_call_time(monkeypatch):
    calls = []

    class JsonShim:
        loads = staticmethod(json.loads)

        @staticmethod
        def dumps(data, **kw):
            calls.append((data, kw))
            return "shim"

    monkeypatch.setattr(s, "json", JsonShim)
    assert s.to_json({"a": 1}) == "shim"
    assert calls == [({"a": 1}, {"cls": s.ArtifactEncoder, "indent": 2, "sort_keys": True})]
    assert list(calls[0][1]) == ["cls", "indent", "sort_keys"]
    monkeypatch.undo()

    class Marked(json.JSONEncoder):
        def default(self, obj):
            return "marked"

    monkeypatch.setattr(s, "ArtifactEncoder", Marked)
    assert s.to_json([{1}], indent=None) == '["marked"]'
    monkeypatch.setattr(s, "is_dataclass", lambda obj: False)
    assert s.to_json(Event("e", T1), indent=None) == '"marked"'


# --- module functions -------------------------------------------------------------

def test_module_functions():
    value = {"b": [1], "a": T1}
    assert s.to_json(value) == ArtifactSerializer().to_json(value)
    assert s.to_json(value, indent=None) == (
        '{"a": {"$datetime": "2025-06-07T08:09:10.000011+00:00"}, "b": [1]}')
    assert s.to_json(value, indent=4, sort_keys=False) == ArtifactSerializer().to_json(value, 4, False)
    assert s.from_json(s.to_json(value)) == value
    assert s.from_compact(s.to_compact(value)) == value
    got = s.from_compact(s.to_compact(value), OnlyFromDict)
    assert got.data == value
    assert isinstance(s.from_json("{}", OnlyFromDict), OnlyFromDict)


def test_module_function_errors():
    with pytest.raises(TypeError) as e:
        s.to_json(1, separators=(",", ":"))
    assert str(e.value) == "ArtifactSerializer.to_json() got an unexpected keyword argument 'separators'"
    with pytest.raises(TypeError) as e:
        s.to_json(1, artifact=2)
    # The function's own parameter is named artifact too.
    assert str(e.value) == "to_json() got multiple values for argument 'artifact'"
    with pytest.raises(TypeError) as e:
        s.to_json(1, 2)
    assert str(e.value) == "to_json() takes 1 positional argument but 2 were given"


def test_module_functions_make_a_new_serializer_each_call(monkeypatch):
    made = []

    class Counting(ArtifactSerializer):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(s, "ArtifactSerializer", Counting)
    s.to_json(1)
    s.from_json("1")
    s.to_compact(1)
    s.from_compact("MQ")
    assert made == [(), (), (), ()]
