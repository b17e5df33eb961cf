"""Status attestations: operations per second against a plain-Python baseline.

The baseline is the attestation record and cache written in plain Python in
this file (a dataclass with the same fields and factories, the same cache
methods), doing the same work with identical results. The cache holds
100,000 licences; each get or put is one operation on it.

Run: .venv/bin/python bench/bench_attestation.py [licences]
"""
import os
import sys
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from enum import Enum
from typing import Any, Dict, List

sys.path.insert(0, os.path.dirname(__file__))
from _timing import ops_per_second, report  # noqa: E402

from corvane.core.revocation.attestation import (  # noqa: E402
    Attestation, AttestationCache, LicenseStatus)

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
UTC = timezone.utc


# ---------------------------------------------------------------- baseline

class PyLicenseStatus(str, Enum):
    VALID = "valid"
    EXPIRED = "expired"
    REVOKED = "revoked"


@dataclass
class PyAttestation:
    version: str = "1.0"
    license_id: str = ""
    status: PyLicenseStatus = PyLicenseStatus.VALID
    checked_at: datetime = field(default_factory=lambda: datetime.now(timezone.utc))
    valid_until: datetime = field(
        default_factory=lambda: datetime.now(timezone.utc) + timedelta(hours=24))
    revocation_epoch: int = 0
    binding_hash: str = ""
    entitlements: List[str] = field(default_factory=list)
    metadata: Dict[str, Any] = field(default_factory=dict)
    signature: str = ""
    issuer_kid: str = ""

    @property
    def is_valid(self):
        return datetime.now(timezone.utc) < self.valid_until


class PyAttestationCache:
    def __init__(self, max_entries=1000):
        self._cache = {}
        self._max_entries = max_entries

    def get(self, license_id):
        proof = self._cache.get(license_id)
        if proof and proof.is_valid:
            return proof
        if proof:
            del self._cache[license_id]
        return None

    def put(self, proof):
        if len(self._cache) >= self._max_entries:
            self._evict_expired()
        self._cache[proof.license_id] = proof

    def _evict_expired(self):
        now = datetime.now(timezone.utc)
        expired = [k for k, v in self._cache.items() if now >= v.valid_until]
        for k in expired:
            del self._cache[k]

    def get_valid_count(self):
        now = datetime.now(timezone.utc)
        return sum(1 for v in self._cache.values() if now < v.valid_until)


# ---------------------------------------------------------------- workload

def filled(cache_cls, record_cls, max_entries):
    """A cache of N licences, all valid for a day; the records in put order."""
    start = datetime.now(UTC)
    records = [record_cls(license_id=f"LIC-{i:06d}", checked_at=start,
                          valid_until=start + timedelta(days=1)) for i in range(N)]
    cache = cache_cls(max_entries=max_entries)
    for r in records:
        cache.put(r)
    return cache, records


def per_item(op, items):
    """Calls per second of op over all the items, one pass per timed run."""
    def run():
        for x in items:
            op(x)
    return ops_per_second(run, repeat=3) * len(items)


def main():
    rows = []
    assert Attestation().status == PyAttestation().status == "valid"
    rows.append(("Attestation() construction", ops_per_second(Attestation),
                 ops_per_second(PyAttestation)))

    # Below the threshold: put replaces one entry, get finds a valid one.
    ours, ours_records = filled(AttestationCache, Attestation, 2 * N)
    base, base_records = filled(PyAttestationCache, PyAttestation, 2 * N)
    ids = [r.license_id for r in ours_records]
    assert all(ours.get(i) is r for i, r in zip(ids, ours_records))
    assert all(base.get(i) is r for i, r in zip(ids, base_records))
    assert ours.get("absent") is None and base.get("absent") is None
    rows.append((f"put ({N:,} stored)", per_item(ours.put, ours_records),
                 per_item(base.put, base_records)))
    rows.append((f"get ({N:,} stored)", per_item(ours.get, ids), per_item(base.get, ids)))

    def put_get(cache):
        def both(record):
            cache.put(record)
            cache.get(record.license_id)
        return both
    rows.append(("put + get", per_item(put_get(ours), ours_records),
                 per_item(put_get(base), base_records)))
    rows.append(("get (absent)", ops_per_second(lambda: ours.get("absent")),
                 ops_per_second(lambda: base.get("absent"))))
    assert ours.get_valid_count() == base.get_valid_count() == N
    rows.append((f"get_valid_count ({N:,})", ops_per_second(ours.get_valid_count),
                 ops_per_second(base.get_valid_count)))

    # At the threshold with nothing expired: every put walks the whole cache.
    ours, ours_records = filled(AttestationCache, Attestation, N)
    base, base_records = filled(PyAttestationCache, PyAttestation, N)
    rows.append((f"put at threshold ({N:,}, purge)", ops_per_second(lambda: ours.put(ours_records[0])),
                 ops_per_second(lambda: base.put(base_records[0]))))
    assert len(ours._cache) == len(base._cache) == N
    report(rows, f"status attestations (cache of {N:,} licences)",
           "the attestation record and cache in plain Python (bench_attestation.py): a dataclass "
           "with the same fields, the same cache methods")


if __name__ == "__main__":
    main()
