"""Client SDK: the licence record and the revocation cache file against a
plain-Python baseline.

The baseline is the client's licence record and the two cache-file methods
written in plain Python in this file, doing the same work with identical
results: the same dictionary reads and date parsing, the same canonical
bytes, the same file text written through a temporary file renamed over the
old one. The cache file holds 1,000 revoked identifiers.

Run: .venv/bin/python bench/bench_client.py
"""
import json
import os
import sys
import tempfile
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Dict, List

sys.path.insert(0, os.path.dirname(__file__))
from _timing import ops_per_second, report  # noqa: E402

from corvane.sdk.edge_client import HybridConfig, HybridLicenseValidator, LicenseData  # noqa: E402

REVOKED = 1_000


# ---------------------------------------------------------------- baseline

@dataclass
class PyLicenseData:
    license_id: str
    customer_id: str
    customer_name: str
    product: str
    features: List[str]
    issued_at: datetime
    valid_from: datetime
    valid_until: datetime
    signature: str
    tessel_signature: str = ""
    metadata: Dict[str, Any] = field(default_factory=dict)

    @classmethod
    def from_dict(cls, data):
        def date(key):
            v = data.get(key)
            return datetime.fromisoformat(v) if v else datetime.now(timezone.utc)
        return cls(license_id=data.get("license_id", ""), customer_id=data.get("customer_id", ""),
                   customer_name=data.get("customer_name", ""), product=data.get("product", ""),
                   features=data.get("features", []), issued_at=date("issued_at"),
                   valid_from=date("valid_from"), valid_until=date("valid_until"),
                   signature=data.get("signature", ""),
                   tessel_signature=data.get("tessel_signature", ""),
                   metadata=data.get("metadata", {}))

    def to_dict(self):
        return {"license_id": self.license_id, "customer_id": self.customer_id,
                "customer_name": self.customer_name, "product": self.product,
                "features": self.features, "issued_at": self.issued_at.isoformat(),
                "valid_from": self.valid_from.isoformat(),
                "valid_until": self.valid_until.isoformat(), "signature": self.signature,
                "tessel_signature": self.tessel_signature, "metadata": self.metadata}

    def get_signable_data(self):
        d = {"license_id": self.license_id, "customer_id": self.customer_id,
             "customer_name": self.customer_name, "product": self.product,
             "features": self.features, "valid_from": self.valid_from.isoformat(),
             "valid_until": self.valid_until.isoformat()}
        return json.dumps(d, sort_keys=True, separators=(",", ":")).encode()


class PyClient:
    def __init__(self, cache_dir):
        self.cache_dir = cache_dir
        self._revocation_cache = set()
        self._last_online_check = None

    def _load_revocation_cache(self):
        path = Path(self.cache_dir) / "revocation_cache.json"
        if not path.exists():
            return
        try:
            data = json.loads(path.read_text())
            ids = data.get("revoked_ids", [])
            if not isinstance(ids, list):
                raise ValueError("not a list")
            self._revocation_cache = set(ids)
            last = data.get("last_check")
            if last:
                self._last_online_check = datetime.fromisoformat(last)
        except Exception:
            self._revocation_cache = set()

    def _save_revocation_cache(self):
        path = Path(self.cache_dir) / "revocation_cache.json"
        try:
            data = {"revoked_ids": list(self._revocation_cache),
                    "last_check": (self._last_online_check.isoformat()
                                   if self._last_online_check else None),
                    "updated_at": datetime.now(timezone.utc).isoformat()}
            text = json.dumps(data, indent=2)
            temp = path.with_name(f".revocation_cache.json.{os.urandom(8).hex()}.tmp")
            temp.write_text(text)
            temp.replace(path)
        except Exception:
            pass


# ---------------------------------------------------------------- workload

RECORD = {
    "license_id": "LIC-2026-000417", "customer_id": "cust-88", "customer_name": "Ada Lovelace Ltd",
    "product": "corvane-studio", "features": ["export", "sync", "pro", "api", "audit"],
    "issued_at": "2026-01-02T03:04:05+00:00", "valid_from": "2026-01-02T03:04:05+00:00",
    "valid_until": "2027-01-02T03:04:05.250000+00:00", "signature": "A" * 344,
    "tessel_signature": "B" * 88, "metadata": {"seats": 25, "region": "eu-west"},
}


def main():
    rows = []
    ours, base = LicenseData.from_dict(RECORD), PyLicenseData.from_dict(RECORD)
    assert ours.to_dict() == base.to_dict() == RECORD
    assert ours.get_signable_data() == base.get_signable_data()
    rows.append(("LicenseData.from_dict", ops_per_second(lambda: LicenseData.from_dict(RECORD)),
                 ops_per_second(lambda: PyLicenseData.from_dict(RECORD))))
    rows.append(("LicenseData.to_dict", ops_per_second(ours.to_dict),
                 ops_per_second(base.to_dict)))
    rows.append(("LicenseData.get_signable_data", ops_per_second(ours.get_signable_data),
                 ops_per_second(base.get_signable_data)))

    with tempfile.TemporaryDirectory() as ours_dir, tempfile.TemporaryDirectory() as base_dir:
        client = HybridLicenseValidator(HybridConfig(cache_dir=ours_dir))
        py_client = PyClient(base_dir)
        ids = {str(uuid.uuid4()) for _ in range(REVOKED)}
        last = datetime(2026, 12, 1, 9, 30, 0, 125000, tzinfo=timezone.utc)
        for c in (client, py_client):
            c._revocation_cache, c._last_online_check = set(ids), last
        client._save_revocation_cache()
        py_client._save_revocation_cache()
        ours_text = (Path(ours_dir) / "revocation_cache.json").read_text()
        base_text = (Path(base_dir) / "revocation_cache.json").read_text()
        assert ours_text.rsplit("updated_at", 1)[0] == base_text.rsplit("updated_at", 1)[0]
        rows.append((f"cache file save ({REVOKED:,} ids)",
                     ops_per_second(client._save_revocation_cache),
                     ops_per_second(py_client._save_revocation_cache)))
        for c in (client, py_client):
            c._revocation_cache, c._last_online_check = set(), None
            c._load_revocation_cache()
            assert c._revocation_cache == ids and c._last_online_check == last
        rows.append((f"cache file load ({REVOKED:,} ids)",
                     ops_per_second(client._load_revocation_cache),
                     ops_per_second(py_client._load_revocation_cache)))
    report(rows, "client SDK: licence record and revocation cache file",
           "the licence record and the two cache-file methods in plain Python (bench_client.py)")


if __name__ == "__main__":
    main()
