"""Indented JSON text of an attestation and of a revocation set against a plain-Python baseline.

The baselines are written here and in bench_revocation.py: the same dictionaries
built in Python (the content hash included), then json.dumps(d, indent=2)."""
import hashlib
import json
import os
import sys
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(__file__))
sys.argv[1:] = []  # bench_revocation reads its size from the command line
from _timing import ops_per_second, report  # noqa: E402
from bench_attestation import PyAttestation, PyLicenseStatus  # noqa: E402
from bench_revocation import PyEntry, PySet, make_entries  # noqa: E402

from corvane.core.revocation.attestation import Attestation, LicenseStatus  # noqa: E402
from corvane.core.revocation.denylist import Denylist, RevocationEntry, RevocationReason  # noqa: E402

UTC = timezone.utc
T0 = datetime(2026, 12, 1, 9, 30, tzinfo=UTC)


class PyAttestationText(PyAttestation):
    """The baseline attestation of bench_attestation.py with its text forms."""

    def get_canonical_bytes(self):
        obj = {"version": self.version, "type": "Attestation", "license_id": self.license_id,
               "status": getattr(self.status, "value", self.status),
               "checked_at": self.checked_at.isoformat(), "valid_until": self.valid_until.isoformat(),
               "revocation_epoch": self.revocation_epoch, "binding_hash": self.binding_hash,
               "entitlements": sorted(self.entitlements), "metadata": self.metadata,
               "issuer_kid": self.issuer_kid}
        return json.dumps(obj, sort_keys=True, separators=(",", ":")).encode("utf-8")

    def compute_hash(self):
        return hashlib.sha256(self.get_canonical_bytes()).hexdigest()

    def to_dict(self):
        return {"version": self.version, "type": "Attestation", "license_id": self.license_id,
                "status": getattr(self.status, "value", self.status),
                "checked_at": self.checked_at.isoformat(), "valid_until": self.valid_until.isoformat(),
                "revocation_epoch": self.revocation_epoch, "binding_hash": self.binding_hash,
                "entitlements": self.entitlements, "metadata": self.metadata,
                "signature": self.signature, "issuer_kid": self.issuer_kid, "hash": self.compute_hash()}

    def to_json(self):
        return json.dumps(self.to_dict(), indent=2)


def attestation_pair():
    fields = dict(license_id="lic-4711", checked_at=T0, valid_until=T0 + timedelta(hours=24),
                  revocation_epoch=12, binding_hash="9f2c" * 16,
                  entitlements=[f"feature:f{i}" for i in range(10)],
                  metadata={"region": "eu-west", "seats": 25, "tags": ["pro", "eu"]},
                  signature="S" * 344, issuer_kid="cv-att-2026")
    return (Attestation(status=LicenseStatus.VALID, **fields),
            PyAttestationText(status=PyLicenseStatus.VALID, **fields))


def main():
    rows = []
    ours, base = attestation_pair()
    assert ours.to_json() == base.to_json()
    rows.append(("Attestation.to_json", ops_per_second(ours.to_json), ops_per_second(base.to_json)))

    n = 1000
    ids = [f"lic-{i:06d}" for i in range(n)]
    reasons = list(RevocationReason)
    s = Denylist(7, make_entries(RevocationEntry, ids, T0, reasons), T0, issuer_kid="kid", signature="sig")
    ps = PySet(7, make_entries(PyEntry, ids, T0, reasons), T0, issuer_kid="kid", signature="sig")
    assert s.to_json() == json.dumps(ps.to_dict(), indent=2)
    rows.append((f"Denylist.to_json ({n:,} entries)", ops_per_second(s.to_json),
                 ops_per_second(lambda: json.dumps(ps.to_dict(), indent=2))))
    report(rows, "indented JSON text forms",
           "the same dictionaries built in Python, the content hash included, then json.dumps(d, indent=2)")


if __name__ == "__main__":
    main()
