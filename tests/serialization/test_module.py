"""The module: namespace, classes, signatures, loading without optional packages."""
import base64
import dataclasses
import datetime as datetime_module
import hashlib
import inspect
import json
import subprocess
import sys
import typing
from typing import Any, Dict, Optional, Type

import pytest

from corvane.serialization import serialization as s

ENTRY = {"__name__", "__file__", "__loader__", "__package__", "__spec__"}
NAMES = ["__doc__", "json", "base64", "hashlib", "datetime", "Any", "Dict", "Optional", "Type",
         "TypeVar", "asdict", "is_dataclass", "T", "ArtifactEncoder", "ArtifactDecoder",
         "ArtifactSerializer", "to_json", "from_json", "to_compact", "from_compact"]


def test_namespace_in_binding_order():
    assert [n for n in vars(s) if n not in ENTRY] == NAMES
    assert s.json is json and s.base64 is base64 and s.hashlib is hashlib
    assert s.datetime is datetime_module.datetime
    for name in ["Any", "Dict", "Optional", "Type", "TypeVar"]:
        assert getattr(s, name) is getattr(typing, name)
    assert s.asdict is dataclasses.asdict and s.is_dataclass is dataclasses.is_dataclass
    assert isinstance(s.T, typing.TypeVar) and s.T.__name__ == "T"
    assert s.T.__bound__ is None and s.T.__constraints__ == () and s.T.__module__ == s.__name__
    for form in ["JSON", "compact", "binary", "encrypted"]:
        assert form in s.__doc__


def test_classes():
    assert s.ArtifactEncoder.__bases__ == (json.JSONEncoder,)
    assert s.ArtifactDecoder.__bases__ == (json.JSONDecoder,)
    assert s.ArtifactSerializer.__mro__ == (s.ArtifactSerializer, object)
    members = {
        s.ArtifactEncoder: ["default"],
        s.ArtifactDecoder: ["__init__", "_object_hook"],
        s.ArtifactSerializer: ["__init__", "to_json", "from_json", "to_compact", "from_compact",
                               "to_binary", "from_binary", "to_encrypted", "from_encrypted",
                               "compute_checksum"],
    }
    for cls, names in members.items():
        own = [n for n in vars(cls) if n not in ("__dict__", "__weakref__")]
        assert own == ["__module__", "__doc__"] + names
        assert cls.__module__ == s.__name__ and cls.__qualname__ == cls.__name__
        assert cls.__doc__
    ser = s.ArtifactSerializer()
    assert vars(ser) == {"_encryption_key": None}
    assert vars(s.ArtifactSerializer(b"k")) == {"_encryption_key": b"k"}
    assert s.ArtifactSerializer(encryption_key="not checked")._encryption_key == "not checked"


OT = Optional[Type[s.T]]
# owner (None: module), name, signature, annotations, defaults, has doc
DEFINITIONS = [
    (s.ArtifactEncoder, "default", "(self, obj: Any) -> Any", {"obj": Any, "return": Any}, None, False),
    (s.ArtifactDecoder, "__init__", "(self, *args, **kwargs)", {}, None, False),
    (s.ArtifactDecoder, "_object_hook", "(self, obj: Dict) -> Any", {"obj": Dict, "return": Any}, None, False),
    (s.ArtifactSerializer, "__init__", "(self, encryption_key: Optional[bytes] = None)",
     {"encryption_key": Optional[bytes]}, (None,), True),
    (s.ArtifactSerializer, "to_json", "(self, artifact: Any, indent: int = 2, sort_keys: bool = True) -> str",
     {"artifact": Any, "indent": int, "sort_keys": bool, "return": str}, (2, True), True),
    (s.ArtifactSerializer, "from_json", "(self, json_str: str, cls: Optional[Type[~T]] = None) -> ~T",
     {"json_str": str, "cls": OT, "return": s.T}, (None,), True),
    (s.ArtifactSerializer, "to_compact", "(self, artifact: Any) -> str",
     {"artifact": Any, "return": str}, None, True),
    (s.ArtifactSerializer, "from_compact", "(self, compact: str, cls: Optional[Type[~T]] = None) -> ~T",
     {"compact": str, "cls": OT, "return": s.T}, (None,), True),
    (s.ArtifactSerializer, "to_binary", "(self, artifact: Any) -> bytes",
     {"artifact": Any, "return": bytes}, None, True),
    (s.ArtifactSerializer, "from_binary", "(self, data: bytes, cls: Optional[Type[~T]] = None) -> ~T",
     {"data": bytes, "cls": OT, "return": s.T}, (None,), True),
    (s.ArtifactSerializer, "to_encrypted", "(self, artifact: Any) -> str",
     {"artifact": Any, "return": str}, None, True),
    (s.ArtifactSerializer, "from_encrypted", "(self, encrypted: str, cls: Optional[Type[~T]] = None) -> ~T",
     {"encrypted": str, "cls": OT, "return": s.T}, (None,), True),
    (s.ArtifactSerializer, "compute_checksum", "(self, artifact: Any, algorithm: str = 'sha256') -> str",
     {"artifact": Any, "algorithm": str, "return": str}, ("sha256",), True),
    (None, "to_json", "(artifact: Any, **kwargs) -> str", {"artifact": Any, "return": str}, None, True),
    (None, "from_json", "(json_str: str, cls: Optional[Type[~T]] = None) -> ~T",
     {"json_str": str, "cls": OT, "return": s.T}, (None,), True),
    (None, "to_compact", "(artifact: Any) -> str", {"artifact": Any, "return": str}, None, True),
    (None, "from_compact", "(compact: str, cls: Optional[Type[~T]] = None) -> ~T",
     {"compact": str, "cls": OT, "return": s.T}, (None,), True),
]


@pytest.mark.parametrize("owner, name, sig, annotations, defaults, doc", DEFINITIONS,
                         ids=[f"{o.__name__ if o else 'module'}.{n}" for o, n, *_ in DEFINITIONS])
def test_definitions(owner, name, sig, annotations, defaults, doc):
    f = vars(owner)[name] if owner else getattr(s, name)
    assert str(inspect.signature(f)).replace("typing.", "") == sig
    assert f.__annotations__ == annotations and list(f.__annotations__) == list(annotations)
    assert f.__defaults__ == defaults and f.__kwdefaults__ is None
    assert f.__qualname__ == (f"{owner.__name__}.{name}" if owner else name)
    assert f.__module__ == s.__name__
    assert (f.__doc__ is not None) == doc
    for p in inspect.signature(f).parameters.values():
        assert p.kind not in (p.POSITIONAL_ONLY, p.KEYWORD_ONLY)


def test_defaults_are_the_values_themselves():
    to_json = vars(s.ArtifactSerializer)["to_json"]
    assert type(to_json.__defaults__[0]) is int and to_json.__defaults__[1] is True


def test_decoder_accepts_any_arguments_at_its_signature():
    sig = inspect.signature(s.ArtifactDecoder)
    sig.bind(1, 2, a=3)
    assert str(sig) == "(*args, **kwargs)"


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_loads_and_works_without_optional_packages():
    r = run("import sys\n"
            "sys.modules['msgpack'] = None\n"
            "sys.modules['cryptography'] = None\n"
            "sys.modules['cryptography.fernet'] = None\n"
            "from corvane.serialization import serialization as s\n"
            "ser = s.ArtifactSerializer(b'k')\n"
            "v = {'a': [1, b'x']}\n"
            "assert s.from_json(s.to_json(v)) == v\n"
            "assert s.from_compact(s.to_compact(v)) == v\n"
            "assert ser.to_binary(v) == b'{\"a\": [1, {\"$bytes\": \"eA==\"}]}'\n"
            "assert ser.from_binary(ser.to_binary(v)) == v\n"
            "try:\n"
            "    ser.to_encrypted(v)\n"
            "except RuntimeError as e:\n"
            "    print(e)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "cryptography package required for encryption\n"


def test_loading_imports_no_optional_package():
    r = run("import sys\n"
            "from corvane.serialization import serialization\n"
            "print(sorted(n for n in ('msgpack', 'cryptography', 'cryptography.fernet') if n in sys.modules))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[]\n"
