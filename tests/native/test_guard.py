"""The guard of the fast paths: a change of anything the standard code reaches
turns the fast road off; putting it back turns it on again."""
import base64
import binascii
import builtins
import copy
import copyreg
import dataclasses
import datetime
import hashlib
import json
import json.decoder
import json.encoder
import json.scanner
import subprocess
import sys
import textwrap
from functools import partial

import pytest

from corvane.core.artifacts import artifact_schema as a
from corvane.sdk import edge_client
from corvane.serialization import serialization
from guard_helpers import python_calls

ART = a.LicenseArtifact(sub="cust", entitlements=[a.LicenseEntitlement(id="e1", name="n")])
TEXT = ART.to_json()


def wrap(f):
    def spy(*args, **kwargs):
        return f(*args, **kwargs)

    return spy


def dumps_road():
    return python_calls(ART.to_json)


def loads_road():
    return python_calls(a.LicenseArtifact.from_json, TEXT)


def json_frames(calls):
    return [c for c in calls if c in ("dumps", "loads") or c.startswith(("JSONEncoder", "JSONDecoder"))]


class Sub(json.JSONEncoder):
    pass


# (what changes, how, which road shows it)
CHANGES = [
    ("json.dumps", lambda mp: mp.setattr(json, "dumps", wrap(json.dumps)), dumps_road),
    ("json.JSONEncoder", lambda mp: mp.setattr(json, "JSONEncoder", Sub), dumps_road),
    ("a new name in json.encoder shadowing a built-in",
     lambda mp: mp.setattr(json.encoder, "float", float, raising=False), dumps_road),
    ("json.encoder.c_make_encoder", lambda mp: mp.setattr(json.encoder, "c_make_encoder", None), dumps_road),
    ("json.encoder.encode_basestring_ascii",
     lambda mp: mp.setattr(json.encoder, "encode_basestring_ascii",
                           wrap(json.encoder.encode_basestring_ascii)), dumps_road),
    ("JSONEncoder.encode", lambda mp: mp.setattr(json.JSONEncoder, "encode", wrap(json.JSONEncoder.encode)),
     dumps_road),
    ("JSONEncoder.default", lambda mp: mp.setattr(json.JSONEncoder, "default", wrap(json.JSONEncoder.default)),
     dumps_road),
    ("a new JSONEncoder attribute", lambda mp: mp.setattr(json.JSONEncoder, "extra", 1, raising=False),
     dumps_road),
    ("json._default_encoder's own attribute",
     lambda mp: mp.setattr(json._default_encoder, "skipkeys", True), dumps_road),
    ("a built-in", lambda mp: mp.setattr(builtins, "isinstance", wrap(isinstance)), dumps_road),
    ("json.loads", lambda mp: mp.setattr(json, "loads", wrap(json.loads)), loads_road),
    ("JSONDecoder.decode", lambda mp: mp.setattr(json.JSONDecoder, "decode", wrap(json.JSONDecoder.decode)),
     loads_road),
    ("json._default_decoder.decode",
     lambda mp: mp.setattr(json._default_decoder, "decode", wrap(json._default_decoder.decode), raising=False),
     loads_road),
    ("json.decoder.scanstring", lambda mp: mp.setattr(json.decoder, "scanstring", wrap(json.decoder.scanstring)),
     loads_road),
    ("json.scanner.make_scanner",
     lambda mp: mp.setattr(json.scanner, "make_scanner", json.scanner.py_make_scanner), loads_road),
]


@pytest.mark.parametrize("what,change,road", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_watched_change_turns_the_fast_road_off_until_undone(monkeypatch, what, change, road):
    assert json_frames(road()) == []
    change(monkeypatch)
    assert json_frames(road()) != []
    monkeypatch.undo()
    assert json_frames(road()) == []


SER = serialization.ArtifactSerializer()
CONFIG = edge_client.HybridConfig()


def reducer(d):
    return (datetime.datetime.fromisoformat, (d.isoformat(),))


# (what changes, how, the operation, a Python function only its general road runs)
OTHER_CHANGES = [
    ("base64.b64encode", lambda mp: mp.setattr(base64, "b64encode", wrap(base64.b64encode)),
     partial(SER.to_compact, {"a": 1}), "urlsafe_b64encode"),
    ("base64 gains a name shadowing a built-in", lambda mp: mp.setattr(base64, "len", len, raising=False),
     partial(SER.to_compact, {"a": 1}), "urlsafe_b64encode"),
    ("binascii.b2a_base64", lambda mp: mp.setattr(binascii, "b2a_base64", wrap(binascii.b2a_base64)),
     partial(SER.to_compact, {"a": 1}), "urlsafe_b64encode"),
    ("binascii.a2b_base64", lambda mp: mp.setattr(binascii, "a2b_base64", wrap(binascii.a2b_base64)),
     partial(serialization.from_compact, "eyJhIjoxfQ"), "urlsafe_b64decode"),
    ("hashlib.sha256", lambda mp: mp.setattr(hashlib, "sha256", wrap(hashlib.sha256)),
     partial(SER.compute_checksum, {"a": 1}), "wrap.<locals>.spy"),
    ("hashlib gains a name shadowing a built-in", lambda mp: mp.setattr(hashlib, "len", len, raising=False),
     ART.compute_hash, None),
    ("copy.deepcopy", lambda mp: mp.setattr(copy, "deepcopy", wrap(copy.deepcopy)),
     partial(SER.to_json, CONFIG), "asdict"),
    ("copy's dispatch table", lambda mp: mp.setitem(copy._deepcopy_dispatch, datetime.datetime, copy._deepcopy_atomic),
     partial(SER.to_json, CONFIG), "asdict"),
    ("copyreg's dispatch table, for datetime",
     lambda mp: mp.setitem(copyreg.dispatch_table, datetime.datetime, reducer),
     partial(SER.to_json, CONFIG), "asdict"),
    ("dataclasses.fields", lambda mp: mp.setattr(dataclasses, "fields", wrap(dataclasses.fields)),
     partial(SER.to_json, CONFIG), "asdict"),
    ("a package class", lambda mp: mp.setattr(serialization.ArtifactEncoder, "extra", 1, raising=False),
     partial(SER.to_json, {"a": 1}), "dumps"),
]


@pytest.mark.parametrize("what,change,op,marker", OTHER_CHANGES, ids=[c[0] for c in OTHER_CHANGES])
def test_the_other_groups(monkeypatch, what, change, op, marker):
    assert python_calls(op) == []
    change(monkeypatch)
    calls = python_calls(op)
    if marker is not None:  # else the general road runs C code only: only the result shows
        assert marker in calls
    monkeypatch.undo()
    assert python_calls(op) == []


def test_a_dispatch_entry_for_another_type_keeps_the_fast_road(monkeypatch):
    class Other:
        pass

    monkeypatch.setitem(copyreg.dispatch_table, Other, lambda o: (Other, ()))
    assert python_calls(SER.to_json, CONFIG) == []


def test_a_new_submodule_name_keeps_the_fast_road():
    # json.tool, once imported, is a new name of the json namespace.
    import json.tool  # noqa: F401
    assert json_frames(dumps_road()) == []


def test_a_replaced_instance_dictionary_is_seen():
    dec = json._default_decoder
    old = dec.__dict__
    dec.__dict__ = dict(old)
    try:
        assert json_frames(loads_road()) != []
    finally:
        dec.__dict__ = old
    assert json_frames(loads_road()) == []


class DecoderSub(json.JSONDecoder):
    pass


class ModuleSub(type(json)):
    pass


@pytest.mark.parametrize("obj,cls,road", [
    (json._default_decoder, DecoderSub, loads_road),
    (json, ModuleSub, dumps_road),
    (json, ModuleSub, loads_road),
], ids=["default decoder", "json module (dumps)", "json module (loads)"])
def test_an_assigned_class_is_seen(obj, cls, road):
    old = obj.__class__
    obj.__class__ = cls
    try:
        assert json_frames(road()) != []
    finally:
        obj.__class__ = old
    assert json_frames(road()) == []


def test_a_changed_package_enumeration_is_seen(monkeypatch):
    data = {"id": "e", "name": "n", "type": "feature"}
    road = lambda: python_calls(a.LicenseEntitlement.from_dict, data)  # noqa: E731
    enum_frames = lambda calls: [c for c in calls if c.startswith(("EnumType", "Enum"))]  # noqa: E731
    assert enum_frames(road()) == []
    # A value map changed in place, then the class itself.
    monkeypatch.setitem(a.EntitlementType._value2member_map_, "extra", a.EntitlementType.FEATURE)
    assert enum_frames(road()) != []
    monkeypatch.undo()
    assert enum_frames(road()) == []
    monkeypatch.setattr(a.EntitlementType, "_missing_", classmethod(lambda cls, v: None))
    assert enum_frames(road()) != []
    monkeypatch.undo()
    assert enum_frames(road()) == []


def test_a_change_made_before_the_first_load_keeps_the_fast_road_off():
    code = textwrap.dedent("""
        import json, sys
        sys.path.insert(0, sys.argv[1])
        from guard_helpers import python_calls
        real = json.dumps
        json.dumps = lambda *a, **k: real(*a, **k)
        from corvane.core.artifacts import artifact_schema as a
        art = a.LicenseArtifact()
        json.dumps = real
        calls = python_calls(art.to_json)
        assert "dumps" in calls, calls
    """)
    tests_dir = str(__import__("pathlib").Path(__file__).parent.parent)
    subprocess.run([sys.executable, "-c", code, tests_dir], check=True)
