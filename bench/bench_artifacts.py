"""Licence artifact: operations per second against a plain-Python baseline.

The artifact has 20 entitlements, a binding and full metadata. The baseline
does the same work in plain Python from the dictionary forms (json.dumps,
hashlib, base64)."""
import base64
import hashlib
import json
import os
import sys
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from enum import Enum
from typing import Any, Dict, List, Optional

sys.path.insert(0, os.path.dirname(__file__))
from _timing import ops_per_second, report  # noqa: E402

from corvane.core.artifacts.artifact_schema import (  # noqa: E402
    BindingType, EntitlementType, LicenseArtifact, LicenseBinding, LicenseEntitlement,
    LicenseMetadata)

UTC = timezone.utc
T0 = datetime(2026, 12, 1, 9, 30, tzinfo=UTC)


# ---------------------------------------------------------------- baseline

class PyEntitlementType(str, Enum):
    FEATURE = "feature"
    MODULE = "module"
    QUANTITY = "quantity"
    TIER = "tier"
    API_QUOTA = "api_quota"
    STORAGE = "storage"
    CUSTOM = "custom"


class PyBindingType(str, Enum):
    HARDWARE = "hardware"
    DOMAIN = "domain"
    USER = "user"
    ORG = "org"
    FLOATING = "floating"
    NODE_LOCKED = "node_locked"


@dataclass
class PyEntitlement:
    id: str
    type: PyEntitlementType = PyEntitlementType.FEATURE
    name: str = ""
    value: Any = True
    expires_at: Optional[datetime] = None
    metadata: Dict[str, Any] = field(default_factory=dict)

    def to_dict(self):
        t = self.type.value if isinstance(self.type, PyEntitlementType) else self.type
        d = {"id": self.id, "type": t, "name": self.name, "value": self.value}
        if self.expires_at:
            d["expires_at"] = self.expires_at.isoformat()
        if self.metadata:
            d["metadata"] = self.metadata
        return d

    @classmethod
    def from_dict(cls, d):
        exp = d.get("expires_at")
        return cls(id=d["id"], type=PyEntitlementType(d.get("type", "feature")),
                   name=d.get("name", ""),
                   value=d.get("value", True),
                   expires_at=datetime.fromisoformat(exp) if exp else None,
                   metadata=d.get("metadata", {}))


@dataclass
class PyBinding:
    type: PyBindingType = PyBindingType.HARDWARE
    value: str = ""
    algorithm: str = "SHA-256"
    salt: str = ""
    properties: List[str] = field(default_factory=list)

    def to_dict(self):
        t = self.type.value if isinstance(self.type, PyBindingType) else self.type
        return {"type": t, "value": self.value, "algorithm": self.algorithm,
                "salt": self.salt, "properties": self.properties}

    @classmethod
    def from_dict(cls, d):
        return cls(type=PyBindingType(d.get("type", "hardware")), value=d.get("value", ""),
                   algorithm=d.get("algorithm", "SHA-256"), salt=d.get("salt", ""),
                   properties=d.get("properties", []))


META_FIELDS = ("product_name", "product_version", "customer_name", "customer_email", "customer_id",
               "order_id", "notes", "tags", "custom", "qrng_seed")


@dataclass
class PyMetadata:
    product_name: str = ""
    product_version: str = ""
    customer_name: str = ""
    customer_email: str = ""
    customer_id: str = ""
    order_id: str = ""
    notes: str = ""
    tags: List[str] = field(default_factory=list)
    custom: Dict[str, Any] = field(default_factory=dict)
    qrng_seed: str = ""

    def to_dict(self):
        return {k: getattr(self, k) for k in META_FIELDS if getattr(self, k)}

    @classmethod
    def from_dict(cls, d):
        return cls(**{k: d.get(k, [] if k == "tags" else {} if k == "custom" else "")
                      for k in META_FIELDS})


def now():
    return datetime.now(UTC)


@dataclass
class PyArtifact:
    jti: str = field(default_factory=lambda: str(uuid.uuid4()))
    version: str = "1.0"
    sub: str = ""
    iss: str = "license.corvane.example"
    iat: datetime = field(default_factory=now)
    nbf: datetime = field(default_factory=now)
    exp: datetime = field(default_factory=lambda: now() + timedelta(days=365))
    grace_until: Optional[datetime] = None
    kid: str = ""
    alg: str = "RSA-PSS-SHA256"
    alg_pqc: str = "ML-DSA-65"
    binding: Optional[PyBinding] = None
    entitlements: List[PyEntitlement] = field(default_factory=list)
    metadata: PyMetadata = field(default_factory=PyMetadata)
    revocation_epoch: int = 0
    sig_classic: str = ""
    sig_pqc: str = ""

    def __post_init__(self):
        if self.grace_until is None:
            self.grace_until = self.exp + timedelta(days=7)

    def get_header(self):
        return {"typ": "CV-LICENSE", "ver": self.version, "alg": self.alg,
                "alg_pqc": self.alg_pqc, "kid": self.kid}

    def get_payload(self):
        p = {"jti": self.jti, "sub": self.sub, "iss": self.iss,
             "iat": int(self.iat.timestamp()), "nbf": int(self.nbf.timestamp()),
             "exp": int(self.exp.timestamp()),
             "grace_until": int(self.grace_until.timestamp()) if self.grace_until else None,
             "revocation_epoch": self.revocation_epoch,
             "entitlements": [e.to_dict() for e in self.entitlements]}
        if self.binding:
            p["binding"] = self.binding.to_dict()
        if self.metadata:
            md = self.metadata.to_dict()
            if md:
                p["metadata"] = md
        return p

    def get_canonical_bytes(self):
        obj = {"header": self.get_header(), "payload": self.get_payload()}
        return json.dumps(obj, sort_keys=True, separators=(",", ":"), default=str).encode("utf-8")

    def compute_hash(self):
        return hashlib.sha256(self.get_canonical_bytes()).hexdigest()

    def to_dict(self):
        return {"header": self.get_header(), "payload": self.get_payload(),
                "signatures": {"classic": self.sig_classic, "pqc": self.sig_pqc},
                "hash": self.compute_hash()}

    @classmethod
    def from_dict(cls, data):
        h, p, s = data.get("header", {}), data.get("payload", {}), data.get("signatures", {})
        ts = lambda k: datetime.fromtimestamp(p[k], UTC) if p.get(k) else None
        md = p.get("metadata")
        b = p.get("binding")
        return cls(jti=p.get("jti", str(uuid.uuid4())), version=h.get("ver", "1.0"),
                   sub=p.get("sub", ""), iss=p.get("iss", "license.corvane.example"),
                   iat=ts("iat") or now(), nbf=ts("nbf") or now(),
                   exp=ts("exp") or now() + timedelta(days=365), grace_until=ts("grace_until"),
                   kid=h.get("kid", ""), alg=h.get("alg", "RSA-PSS-SHA256"),
                   alg_pqc=h.get("alg_pqc", "ML-DSA-65"),
                   binding=PyBinding.from_dict(b) if b else None,
                   entitlements=[PyEntitlement.from_dict(e) for e in p.get("entitlements", [])],
                   metadata=PyMetadata.from_dict(md) if md else PyMetadata(),
                   revocation_epoch=p.get("revocation_epoch", 0),
                   sig_classic=s.get("classic", ""), sig_pqc=s.get("pqc", ""))

    def to_json(self, indent=2):
        return json.dumps(self.to_dict(), indent=indent, default=str)

    @classmethod
    def from_json(cls, text):
        return cls.from_dict(json.loads(text))

    def to_compact(self):
        enc = lambda b: base64.urlsafe_b64encode(b).decode("ascii").rstrip("=")
        parts = [enc(json.dumps(self.get_header()).encode()),
                 enc(json.dumps(self.get_payload(), default=str).encode())]
        if self.sig_pqc:
            parts += [self.sig_classic or "", self.sig_pqc]
        elif self.sig_classic:
            parts.append(self.sig_classic)
        return ".".join(parts)

    @classmethod
    def from_compact(cls, text):
        parts = text.split(".")
        if len(parts) < 2:
            raise ValueError("Invalid compact format")
        dec = lambda t: base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
        sigs = {}
        if len(parts) > 2:
            sigs["classic"] = parts[2]
        if len(parts) > 3:
            sigs["pqc"] = parts[3]
        return cls.from_dict({"header": json.loads(dec(parts[0])),
                              "payload": json.loads(dec(parts[1])), "signatures": sigs})


# ---------------------------------------------------------------- workload

def build(art, ent, binding, meta, kinds):
    ents = []
    for i in range(20):
        kind = i % 3
        if kind == 0:
            ents.append(ent(f"feature:f{i}", kinds.FEATURE, f"f{i}", True))
        elif kind == 1:
            ents.append(ent(f"quantity:q{i}", kinds.QUANTITY, f"q{i}", i * 10,
                            datetime(2031, 1, 1, tzinfo=UTC), {"unit": "seats"}))
        else:
            ents.append(ent(f"module:m{i}", kinds.MODULE, f"m{i}", True))
    return lambda: art(
        jti="5b0e6f9e-8a54-4a43-9d4e-1f9f3a3c2b11", sub="customer-4711", kid="cv-key-2026",
        iat=T0, nbf=T0, exp=T0 + timedelta(days=365),
        binding=binding(value="9f2c" * 16, salt="s4lt", properties=["cpu", "mac", "disk"]),
        entitlements=list(ents),
        metadata=meta(product_name="Corvane Studio", product_version="4.2", customer_name="Ada",
                      customer_email="ada@example.org", customer_id="c-1", order_id="o-9",
                      notes="renewal", tags=["pro", "eu"], custom={"region": "eu-west", "seats": 25},
                      qrng_seed="7f00"),
        revocation_epoch=12, sig_classic="A" * 684, sig_pqc="B" * 4392)


def main():
    rows = []
    ours_make = build(LicenseArtifact, LicenseEntitlement, LicenseBinding, LicenseMetadata,
                      EntitlementType)
    base_make = build(PyArtifact, PyEntitlement, PyBinding, PyMetadata, PyEntitlementType)
    ours, base = ours_make(), base_make()
    assert ours.get_canonical_bytes() == base.get_canonical_bytes()
    assert ours.to_compact() == base.to_compact()
    d_ours, d_base = ours.to_dict(), base.to_dict()
    j_ours, j_base = ours.to_json(), base.to_json()
    c_ours, c_base = ours.to_compact(), base.to_compact()
    cases = [
        ("construction", ours_make, base_make),
        ("get_canonical_bytes", ours.get_canonical_bytes, base.get_canonical_bytes),
        ("compute_hash (canonical + hash)", ours.compute_hash, base.compute_hash),
        ("to_dict", ours.to_dict, base.to_dict),
        ("from_dict", lambda: LicenseArtifact.from_dict(d_ours), lambda: PyArtifact.from_dict(d_base)),
        ("to_json", ours.to_json, base.to_json),
        ("from_json", lambda: LicenseArtifact.from_json(j_ours), lambda: PyArtifact.from_json(j_base)),
        ("to_json + from_json", lambda: LicenseArtifact.from_json(ours.to_json()),
         lambda: PyArtifact.from_json(base.to_json())),
        ("to_compact", ours.to_compact, base.to_compact),
        ("from_compact", lambda: LicenseArtifact.from_compact(c_ours),
         lambda: PyArtifact.from_compact(c_base)),
        ("to_compact + from_compact", lambda: LicenseArtifact.from_compact(ours.to_compact()),
         lambda: PyArtifact.from_compact(base.to_compact())),
    ]
    for name, f_ours, f_base in cases:
        rows.append((name, ops_per_second(f_ours), ops_per_second(f_base)))
    report(rows, "licence artifact (20 entitlements, binding, full metadata)",
           "the same artifact in plain Python (bench_artifacts.py), working from its dictionary "
           "forms with json.dumps, hashlib and base64")


if __name__ == "__main__":
    main()
