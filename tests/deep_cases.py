"""Every writer and reader of every module, given one deeply nested value.

Run as `python deep_cases.py SHAPE DEPTH`: SHAPE is "list" ([[...]]), "dict" ({"x": {"x": ...}})
or "record" (objects whose to_dict() returns {"x": <the next one>}). Each case prints a "start"
line before it runs and an "end" line with its outcome (JSON) after it, so a case that kills the
process is the one whose "start" has no "end".
"""
import base64
import dataclasses
import hashlib
import json
import os
import sys
from datetime import datetime, timezone
from enum import Enum

import msgpack
from cryptography.fernet import Fernet

from corvane.core.artifacts.artifact_schema import LicenseArtifact, LicenseMetadata
from corvane.core.revocation.attestation import Attestation
from corvane.core.revocation.denylist import Denylist, RevocationDelta, RevocationEntry
from corvane.sdk.edge_client import LicenseData
from corvane.serialization import serialization as ser

T0 = datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
HOLE = "@@"


class Node:
    def __init__(self, nxt):
        self.nxt = nxt

    def to_dict(self):
        return {"x": self.nxt}


def deep_value(shape, depth):
    v = None
    for _ in range(depth):
        v = [v] if shape == "list" else {"x": v} if shape == "dict" else Node(v)
    return v


def deep_text(shape, depth):
    if shape == "list":
        return "[" * depth + "null" + "]" * depth
    return '{"x":' * depth + "null" + "}" * depth


def deep_msgpack(shape, depth):
    # fixarray or fixmap of one element, nested
    head = b"\x91" if shape == "list" else b"\x81\xa1x"
    return head * depth + b"\xc0"


def fill(text, deep):
    return text.replace(json.dumps(HOLE), deep)


def fill_compact(compact, deep):
    """Puts `deep` in place of the hole inside every base64url part of a compact text."""
    parts = []
    for part in compact.split("."):
        try:
            raw = base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)).decode()
        except (ValueError, UnicodeDecodeError):
            parts.append(part)
            continue
        if json.dumps(HOLE) in raw:
            part = base64.urlsafe_b64encode(fill(raw, deep).encode()).decode().rstrip("=")
        parts.append(part)
    return ".".join(parts)


# The serializer's JSON rules written in Python: the road its forms must match.
class PyEncoder(json.JSONEncoder):
    def default(self, obj):
        if isinstance(obj, datetime):
            return {"$datetime": obj.isoformat()}
        if isinstance(obj, bytes):
            return {"$bytes": base64.b64encode(obj).decode("ascii")}
        if isinstance(obj, Enum):
            return obj.value
        if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
            return dataclasses.asdict(obj)
        if hasattr(obj, "to_dict"):
            return obj.to_dict()
        return super().default(obj)


def py_hook(obj):
    if "$datetime" in obj:
        return datetime.fromisoformat(obj["$datetime"])
    if "$bytes" in obj:
        return base64.b64decode(obj["$bytes"])
    return obj


def py_data(v):
    if hasattr(v, "to_dict"):
        return v.to_dict()
    if dataclasses.is_dataclass(v):
        return dataclasses.asdict(v)
    return v


def py_binary_default(obj):
    if isinstance(obj, datetime):
        return {"$datetime": obj.isoformat()}
    raise TypeError(f"Cannot serialize {type(obj)}")


def py_binary_hook(obj):
    if isinstance(obj, dict) and "$datetime" in obj:
        return datetime.fromisoformat(obj["$datetime"])
    return obj


def canonical(obj, **kw):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), **kw).encode()


def cases(shape, depth):
    """name -> (run, reference or None). Without a reference the outcome must be a result or
    the interpreter's RecursionError."""
    v = deep_value(shape, depth)
    key = b"k-" * 16
    s = ser.ArtifactSerializer(encryption_key=key)

    artifact = LicenseArtifact(jti="j", iat=T0, nbf=T0, exp=T0, metadata=LicenseMetadata(custom={"v": v}))
    entry = RevocationEntry("a", T0, metadata={"v": v})
    denylist = Denylist(epoch=1, entries=[entry], issued_at=T0, expires_at=T0)
    delta = RevocationDelta(1, 2, added=[entry], issued_at=T0)
    att = Attestation(license_id="a", checked_at=T0, valid_until=T0, metadata={"v": v})
    licence = LicenseData("a", "c", "n", "p", [v], T0, T0, T0, "s")

    def artifact_canonical():
        return canonical({"header": artifact.get_header(), "payload": artifact.get_payload()},
                         default=str)

    c = {
        "artifact.get_canonical_bytes": (artifact.get_canonical_bytes, artifact_canonical),
        "artifact.compute_hash": (artifact.compute_hash,
                                  lambda: hashlib.sha256(artifact_canonical()).hexdigest()),
        "artifact.to_dict": (artifact.to_dict, None),
        "artifact.to_json": (artifact.to_json, None),
        "artifact.to_compact": (artifact.to_compact, None),
        "denylist.get_canonical_bytes": (denylist.get_canonical_bytes, None),
        "denylist.compute_hash": (denylist.compute_hash, None),
        "denylist.to_dict": (denylist.to_dict, None),
        "denylist.to_json": (denylist.to_json, None),
        "entry.to_dict": (entry.to_dict, None),
        "delta.to_dict": (delta.to_dict, None),
        "attestation.get_canonical_bytes": (att.get_canonical_bytes, None),
        "attestation.compute_hash": (att.compute_hash, None),
        "attestation.to_dict": (att.to_dict, None),
        "attestation.to_json": (att.to_json, None),
        "attestation.to_compact": (att.to_compact, None),
        "licence.get_signable_data": (licence.get_signable_data, None),
    }
    for indent in (None, 2):
        c[f"serializer.to_json(indent={indent})"] = (
            lambda indent=indent: s.to_json(v, indent=indent),
            lambda indent=indent: json.dumps(py_data(v), cls=PyEncoder, indent=indent,
                                             sort_keys=False))
    c["module.to_json"] = (lambda: ser.to_json(v, indent=None),
                           lambda: json.dumps(py_data(v), cls=PyEncoder, indent=None))
    single = lambda: json.dumps(py_data(v), cls=PyEncoder, indent=None, sort_keys=True)  # noqa: E731
    c["serializer.to_compact"] = (
        lambda: s.to_compact(v),
        lambda: base64.urlsafe_b64encode(single().encode()).decode().rstrip("="))
    c["module.to_compact"] = (lambda: ser.to_compact(v), c["serializer.to_compact"][1])
    c["serializer.compute_checksum"] = (
        lambda: s.compute_checksum(v), lambda: hashlib.sha256(single().encode()).hexdigest())
    c["serializer.to_binary"] = (
        lambda: s.to_binary(v), lambda: msgpack.packb(py_data(v), default=py_binary_default))
    c["serializer.to_encrypted"] = (lambda: s.to_encrypted(v) and None,
                                    lambda: single() and None)
    for name, record in (("artifact", artifact), ("attestation", att)):
        c[f"serializer.to_json({name})"] = (lambda r=record: s.to_json(r, indent=None), None)
        c[f"serializer.to_binary({name})"] = (lambda r=record: s.to_binary(r), None)

    if shape == "record":
        return c

    # Readers, given the deep value as text, compact text, bytes or a dictionary.
    deep = deep_text(shape, depth)
    hole_artifact = LicenseArtifact(jti="j", iat=T0, nbf=T0, exp=T0,
                                    metadata=LicenseMetadata(custom={"v": HOLE}))
    hole_entry = RevocationEntry("a", T0, metadata={"v": HOLE})
    hole_att = Attestation(license_id="a", checked_at=T0, valid_until=T0, metadata={"v": HOLE})
    artifact_json = fill(hole_artifact.to_json(), deep)
    denylist_json = fill(Denylist(epoch=1, entries=[hole_entry], issued_at=T0).to_json(), deep)
    att_json = fill(hole_att.to_json(), deep)
    delta_dict = RevocationDelta(1, 2, added=[hole_entry], issued_at=T0).to_dict()
    delta_dict["added"][0]["metadata"]["v"] = v
    artifact_dict = hole_artifact.to_dict()
    artifact_dict["payload"]["metadata"]["custom"]["v"] = v
    compact = base64.urlsafe_b64encode(deep.encode()).decode().rstrip("=")
    packed = deep_msgpack(shape, depth)
    fernet = Fernet(base64.urlsafe_b64encode(hashlib.sha256(key).digest()))
    token = base64.urlsafe_b64encode(fernet.encrypt(deep.encode())).decode()
    loads = lambda text: json.loads(text, object_hook=py_hook)  # noqa: E731
    c.update({
        "artifact.from_dict": (lambda: LicenseArtifact.from_dict(artifact_dict), None),
        "artifact.from_json": (lambda: LicenseArtifact.from_json(artifact_json), None),
        "artifact.from_compact": (
            lambda: LicenseArtifact.from_compact(fill_compact(hole_artifact.to_compact(), deep)),
            None),
        "denylist.from_json": (lambda: Denylist.from_json(denylist_json), None),
        "denylist.from_dict": (lambda: Denylist.from_dict(
            {"epoch": 1, "entries": [{"license_id": "a", "revoked_at": T0.isoformat(),
                                      "metadata": {"v": v}}]}), None),
        "entry.from_dict": (lambda: RevocationEntry.from_dict(delta_dict["added"][0]), None),
        "delta.from_dict": (lambda: RevocationDelta.from_dict(delta_dict), None),
        "attestation.from_json": (lambda: Attestation.from_json(att_json), None),
        "attestation.from_compact": (
            lambda: Attestation.from_compact(fill_compact(hole_att.to_compact(), deep)), None),
        "attestation.from_dict": (lambda: Attestation.from_dict(json.loads(
            fill(hole_att.to_json(), "null")) | {"metadata": {"v": v}}), None),
        "licence.from_dict": (lambda: LicenseData.from_dict(
            {"license_id": "a", "customer_id": "c", "customer_name": "n", "product": "p",
             "features": [v], "issued_at": T0.isoformat(), "valid_from": T0.isoformat(),
             "valid_until": T0.isoformat(), "signature": "s", "metadata": {"v": v}}), None),
        "serializer.from_json": (lambda: s.from_json(deep), lambda: loads(deep)),
        "module.from_json": (lambda: ser.from_json(deep), lambda: loads(deep)),
        "serializer.from_json(cls)": (lambda: s.from_json(artifact_json, LicenseArtifact), None),
        "serializer.from_compact": (lambda: s.from_compact(compact), lambda: loads(deep)),
        "module.from_compact": (lambda: ser.from_compact(compact), lambda: loads(deep)),
        "serializer.from_binary": (
            lambda: s.from_binary(packed),
            lambda: msgpack.unpackb(packed, object_hook=py_binary_hook, raw=False)),
        "serializer.from_encrypted": (lambda: s.from_encrypted(token), lambda: loads(deep)),
    })
    return c


def outcome(f):
    try:
        r = f()
    except RecursionError:
        return ["RecursionError"]
    except BaseException as e:  # noqa: BLE001 - every outcome is reported
        return [type(e).__name__, str(e)[:300]]
    # Deep results are compared by kind only: comparing them would recurse.
    return ["result", r if isinstance(r, (str, bytes)) else type(r).__name__]


def main():
    """Each case runs in a fork of this process made before any case is built, so it meets
    the runtime as a fresh interpreter would; the cases run one after another."""
    shape, depth = sys.argv[1], int(sys.argv[2])
    names = list(cases(shape, 3))
    for name in names:
        print("start", name, flush=True)
        pid = os.fork()
        if pid == 0:
            try:
                run, reference = cases(shape, depth)[name]
                got = outcome(run)
                want = outcome(reference) if reference else None
                for o in (got, want):
                    if o and isinstance(o[-1], bytes):
                        o[-1] = o[-1].decode("latin-1")
                print("end", json.dumps([name, got, want]), flush=True)
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        if status:
            print("died", json.dumps([name, status]), flush=True)


if __name__ == "__main__":
    main()
