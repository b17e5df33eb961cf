"""Serializer: operations per second against a plain-Python baseline.

The baseline is the same serializer written in plain Python (tagged JSON
encoder and decoder, JSON, compact, binary, encrypted forms and checksum),
run on the plain-Python artifact of bench_artifacts.py and on a plain value
with the same content. Every form is checked to give identical output first."""
import base64
import dataclasses
import hashlib
import json
import os
import sys
from dataclasses import asdict, is_dataclass
from datetime import datetime, timezone
from enum import Enum
from typing import Any, Dict

sys.path.insert(0, os.path.dirname(__file__))
from _timing import Table, header, ops_per_second  # noqa: E402
from bench_artifacts import (  # noqa: E402
    PyArtifact, PyBinding, PyEntitlement, PyEntitlementType, PyMetadata, build)

from corvane.core.artifacts.artifact_schema import (  # noqa: E402
    EntitlementType, LicenseArtifact, LicenseBinding, LicenseEntitlement, LicenseMetadata)
from corvane.serialization.serialization import ArtifactSerializer  # noqa: E402

UTC = timezone.utc
KEY = b"bench-key"


# ---------------------------------------------------------------- baseline

class PyEncoder(json.JSONEncoder):
    def default(self, obj: Any) -> Any:
        if isinstance(obj, datetime):
            return {"$datetime": obj.isoformat()}
        if isinstance(obj, bytes):
            return {"$bytes": base64.b64encode(obj).decode("ascii")}
        if isinstance(obj, Enum):
            return obj.value
        if is_dataclass(obj) and not isinstance(obj, type):
            return asdict(obj)
        if hasattr(obj, "to_dict"):
            return obj.to_dict()
        return super().default(obj)


class PyDecoder(json.JSONDecoder):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, object_hook=self._object_hook, **kwargs)

    def _object_hook(self, obj: Dict) -> Any:
        if "$datetime" in obj:
            return datetime.fromisoformat(obj["$datetime"])
        if "$bytes" in obj:
            return base64.b64decode(obj["$bytes"])
        return obj


def data_form(artifact):
    if hasattr(artifact, "to_dict"):
        return artifact.to_dict()
    if is_dataclass(artifact):
        return asdict(artifact)
    return artifact


class PySerializer:
    def __init__(self, encryption_key=None):
        self._encryption_key = encryption_key

    def to_json(self, artifact, indent=2, sort_keys=True):
        data = data_form(artifact)
        return json.dumps(data, cls=PyEncoder, indent=indent, sort_keys=sort_keys)

    def from_json(self, json_str, cls=None):
        data = json.loads(json_str, cls=PyDecoder)
        if cls is not None and hasattr(cls, "from_dict"):
            return cls.from_dict(data)
        return data

    def to_compact(self, artifact):
        if hasattr(artifact, "to_compact"):
            return artifact.to_compact()
        json_str = self.to_json(artifact, indent=None, sort_keys=True)
        return base64.urlsafe_b64encode(json_str.encode("utf-8")).decode("utf-8").rstrip("=")

    def from_compact(self, compact, cls=None):
        if cls is not None and hasattr(cls, "from_compact"):
            return cls.from_compact(compact)
        padding = 4 - len(compact) % 4
        if padding != 4:
            compact += "=" * padding
        json_str = base64.urlsafe_b64decode(compact).decode("utf-8")
        return self.from_json(json_str, cls)

    def to_binary(self, artifact):
        try:
            import msgpack
            data = data_form(artifact)

            def default(obj):
                if isinstance(obj, datetime):
                    return {"$datetime": obj.isoformat()}
                raise TypeError(f"Cannot serialize {type(obj)}")

            return msgpack.packb(data, default=default)
        except ImportError:
            return self.to_json(artifact, indent=None).encode("utf-8")

    def from_binary(self, data, cls=None):
        try:
            import msgpack

            def ext_hook(code, data):
                return data

            def object_hook(obj):
                if isinstance(obj, dict) and "$datetime" in obj:
                    return datetime.fromisoformat(obj["$datetime"])
                return obj

            decoded = msgpack.unpackb(data, object_hook=object_hook, raw=False)
            if cls is not None and hasattr(cls, "from_dict"):
                return cls.from_dict(decoded)
            return decoded
        except ImportError:
            return self.from_json(data.decode("utf-8"), cls)

    def to_encrypted(self, artifact):
        if self._encryption_key is None:
            raise ValueError("Encryption key not set")
        try:
            from cryptography.fernet import Fernet
            key = base64.urlsafe_b64encode(hashlib.sha256(self._encryption_key).digest())
            f = Fernet(key)
            token = f.encrypt(self.to_json(artifact, indent=None).encode("utf-8"))
            return base64.urlsafe_b64encode(token).decode()
        except ImportError:
            raise RuntimeError("cryptography package required for encryption")

    def from_encrypted(self, encrypted, cls=None):
        if self._encryption_key is None:
            raise ValueError("Encryption key not set")
        try:
            from cryptography.fernet import Fernet
            key = base64.urlsafe_b64encode(hashlib.sha256(self._encryption_key).digest())
            f = Fernet(key)
            plaintext = f.decrypt(base64.urlsafe_b64decode(encrypted))
            return self.from_json(plaintext.decode("utf-8"), cls)
        except ImportError:
            raise RuntimeError("cryptography package required for encryption")

    def compute_checksum(self, artifact, algorithm="sha256"):
        data = self.to_json(artifact, indent=None, sort_keys=True).encode("utf-8")
        if algorithm == "sha256":
            return hashlib.sha256(data).hexdigest()
        if algorithm == "sha384":
            return hashlib.sha384(data).hexdigest()
        if algorithm == "sha512":
            return hashlib.sha512(data).hexdigest()
        raise ValueError(f"Unsupported algorithm: {algorithm}")


# ---------------------------------------------------------------- workload

class Color(Enum):
    RED = "red"
    GREEN = "green"


T1 = datetime(2026, 12, 1, 9, 30, 15, 250000, tzinfo=UTC)


def plain_value(meta, kinds, with_records=True, ent=None):
    """A dict holding lists, date-times, bytes, enumeration members and records."""
    value = {
        "name": "renewal-2026", "count": 42, "ratio": 0.75, "active": True, "gone": None,
        "tags": ["pro", "eu", "beta", "caf\u00e9"],
        "matrix": [[1, 2, 3], [4, 5, 6], [7, 8, 9]],
        "issued": T1,
        "seen": [datetime(2026, 11, d, 8, 0, tzinfo=UTC) for d in range(1, 9)],
        "local": datetime(2026, 1, 1, 12, 0, 0, 123456),
        "blob": bytes(range(48)),
        "kind": kinds.QUANTITY,
        "nested": {"a": {"b": {"c": [1.5, "x", False]}}},
    }
    if with_records:
        value["color"] = Color.GREEN
        value["record"] = meta(product_name="Corvane Studio", product_version="4.2",
                               customer_name="Ada", tags=["pro", "eu"], custom={"seats": 25})
        value["grants"] = [ent("seats", kinds.QUANTITY, "Seats", 25, T1, {"unit": "seat"}),
                           ent("export", kinds.FEATURE, "Export")]
    return value


def make_artifacts():
    ours = build(LicenseArtifact, LicenseEntitlement, LicenseBinding, LicenseMetadata,
                 EntitlementType)()
    base = build(PyArtifact, PyEntitlement, PyBinding, PyMetadata, PyEntitlementType)()
    return ours, base


def check_same(ours_ser, base_ser, ours_v, base_v, cls_ours=None, cls_base=None, binary=True):
    """The two serializers give identical texts and equal read-backs."""
    assert ours_ser.to_json(ours_v) == base_ser.to_json(base_v)
    assert ours_ser.to_json(ours_v, indent=None) == base_ser.to_json(base_v, indent=None)
    assert ours_ser.to_compact(ours_v) == base_ser.to_compact(base_v)
    assert ours_ser.compute_checksum(ours_v) == base_ser.compute_checksum(base_v)
    if binary:
        assert ours_ser.to_binary(ours_v) == base_ser.to_binary(base_v)
    text = ours_ser.to_json(ours_v)
    read_ours = ours_ser.from_json(text, cls_ours)
    read_base = base_ser.from_json(text, cls_base)
    if cls_ours is not None:
        read_ours, read_base = read_ours.to_dict(), read_base.to_dict()
    assert read_ours == read_base
    enc = ours_ser.to_encrypted(ours_v)
    assert ours_ser.from_encrypted(enc) == base_ser.from_encrypted(enc)


def measure(name, f_ours, f_base, rounds=3):
    """Best ops/s of each side over rounds taken in turn, so that a burst of
    load on the machine does not fall on one side only."""
    ours = base = 0.0
    for _ in range(rounds):
        ours = max(ours, ops_per_second(f_ours, min_time=0.15, repeat=2))
        base = max(base, ops_per_second(f_base, min_time=0.15, repeat=2))
    return name, ours, base


def form_rows(label, ser, ours_v, base_ser, base_v, cls_ours=None, cls_base=None, binary=True):
    text_o, text_b = ser.to_json(ours_v), base_ser.to_json(base_v)
    comp_o, comp_b = ser.to_compact(ours_v), base_ser.to_compact(base_v)
    enc_o, enc_b = ser.to_encrypted(ours_v), base_ser.to_encrypted(base_v)
    cases = [
        ("to_json", lambda: ser.to_json(ours_v), lambda: base_ser.to_json(base_v)),
        ("to_json indent=None", lambda: ser.to_json(ours_v, indent=None),
         lambda: base_ser.to_json(base_v, indent=None)),
        ("from_json", lambda: ser.from_json(text_o, cls_ours),
         lambda: base_ser.from_json(text_b, cls_base)),
        ("to_compact", lambda: ser.to_compact(ours_v), lambda: base_ser.to_compact(base_v)),
        ("from_compact", lambda: ser.from_compact(comp_o, cls_ours),
         lambda: base_ser.from_compact(comp_b, cls_base)),
    ]
    if binary:
        bin_o, bin_b = ser.to_binary(ours_v), base_ser.to_binary(base_v)
        cases += [
            ("to_binary", lambda: ser.to_binary(ours_v), lambda: base_ser.to_binary(base_v)),
            ("from_binary", lambda: ser.from_binary(bin_o, cls_ours),
             lambda: base_ser.from_binary(bin_b, cls_base)),
        ]
    cases += [
        ("to_encrypted", lambda: ser.to_encrypted(ours_v), lambda: base_ser.to_encrypted(base_v)),
        ("from_encrypted", lambda: ser.from_encrypted(enc_o, cls_ours),
         lambda: base_ser.from_encrypted(enc_b, cls_base)),
        ("compute_checksum", lambda: ser.compute_checksum(ours_v),
         lambda: base_ser.compute_checksum(base_v)),
    ]
    return [measure(f"{label} {name}", fo, fb) for name, fo, fb in cases]


def main():
    ser, base_ser = ArtifactSerializer(KEY), PySerializer(KEY)
    art_o, art_b = make_artifacts()
    check_same(ser, base_ser, art_o, art_b, LicenseArtifact, PyArtifact)
    val_o = plain_value(LicenseMetadata, EntitlementType, ent=LicenseEntitlement)
    val_b = plain_value(PyMetadata, PyEntitlementType, ent=PyEntitlement)
    check_same(ser, base_ser, val_o, val_b, binary=False)
    bin_o = plain_value(LicenseMetadata, EntitlementType, with_records=False)
    bin_b = plain_value(PyMetadata, PyEntitlementType, with_records=False)
    assert ser.to_binary(bin_o) == base_ser.to_binary(bin_b)
    assert ser.from_binary(ser.to_binary(bin_o)) == base_ser.from_binary(ser.to_binary(bin_o))

    header("serializer forms",
           "the same serializer in plain Python (bench_serialization.py) on the plain-Python "
           "artifact of bench_artifacts.py and on a plain value with the same content")
    rows = form_rows("artifact", ser, art_o, base_ser, art_b, LicenseArtifact, PyArtifact)
    table = Table("a licence artifact (20 entitlements, binding, metadata)")
    for row in rows:
        table.row(*row)
    rows = form_rows("value", ser, val_o, base_ser, val_b, binary=False)
    rows += [measure(name, fo, fb) for name, fo, fb in [
        ("value to_binary", lambda: ser.to_binary(bin_o), lambda: base_ser.to_binary(bin_b)),
        ("value from_binary", lambda b=ser.to_binary(bin_o): ser.from_binary(b),
         lambda b=base_ser.to_binary(bin_b): base_ser.from_binary(b)),
    ]]
    table = Table("a plain value (dict, lists, date-times, bytes, enums, a record)")
    for row in rows:
        table.row(*row)


if __name__ == "__main__":
    main()
