"""Revocation sets at a million entries.

Each figure is printed beside a plain-Python baseline written in this file
(the same operation on Python dataclasses, a set look-up, json.dumps) and the
ratio corvane : baseline (above 1 means corvane is faster). The
cheap operations are timed best of three; the slow dictionary and canonical
forms once each, the baselines' alike. Memory is what tracemalloc counts for
a set read from its dictionary form, divided by the number of entries.

The manager's delta of the last 100 changes is timed after 110,000 and after
1,000,000 changes (revocations, re-revocations and withdrawals), best of
five, beside a plain-Python manager that replays its history.

Run: .venv/bin/python bench/bench_revocation.py [entries]
"""
import gc
import hashlib
import json
import random
import sys
import time
import tracemalloc
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, List, Optional, Set

from _timing import Seconds, Table, header
from corvane.core.revocation.denylist import (
    Denylist,
    RevocationDelta,
    RevocationEntry,
    RevocationManager,
    RevocationReason,
)

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
CHANGES = 10_000
LOOKUPS = min(500_000, N)
UTC = timezone.utc


# ---------------------------------------------------------------------------
# Plain-Python baseline: the same records and operations on Python dataclasses
# ---------------------------------------------------------------------------

@dataclass
class PyEntry:
    license_id: str
    revoked_at: datetime = field(default_factory=lambda: datetime.now(UTC))
    reason: RevocationReason = RevocationReason.UNSPECIFIED
    effective_until: Optional[datetime] = None
    metadata: Dict[str, Any] = field(default_factory=dict)

    @property
    def is_active(self):
        if self.effective_until is None:
            return True
        return datetime.now(UTC) < self.effective_until

    def to_dict(self):
        return {"license_id": self.license_id, "revoked_at": self.revoked_at.isoformat(),
                "reason": self.reason.value,
                "effective_until": self.effective_until.isoformat() if self.effective_until else None,
                "metadata": self.metadata}

    @classmethod
    def from_dict(cls, d):
        return cls(license_id=d["license_id"],
                   revoked_at=datetime.fromisoformat(d["revoked_at"]) if d.get("revoked_at")
                   else datetime.now(UTC),
                   reason=RevocationReason(d.get("reason", "unspecified")),
                   effective_until=datetime.fromisoformat(d["effective_until"])
                   if d.get("effective_until") else None,
                   metadata=d.get("metadata", {}))


@dataclass
class PySet:
    epoch: int
    entries: List[PyEntry] = field(default_factory=list)
    issued_at: datetime = field(default_factory=lambda: datetime.now(UTC))
    expires_at: Optional[datetime] = None
    issuer_kid: str = ""
    signature: str = ""
    _revoked_ids: Set[str] = field(default_factory=set, repr=False)

    def __post_init__(self):
        self._revoked_ids = {e.license_id for e in self.entries if e.is_active}
        if self.expires_at is None:
            self.expires_at = self.issued_at + timedelta(hours=24)

    def is_revoked(self, license_id):
        return license_id in self._revoked_ids

    def get_canonical_bytes(self):
        ordered = sorted(self.entries, key=lambda e: e.license_id)
        data = {"version": "1.0", "type": "Denylist", "epoch": self.epoch,
                "issued_at": self.issued_at.isoformat(),
                "expires_at": self.expires_at.isoformat() if self.expires_at else None,
                "entries": [e.to_dict() for e in ordered]}
        return json.dumps(data, sort_keys=True, separators=(",", ":")).encode("utf-8")

    def compute_hash(self):
        return hashlib.sha256(self.get_canonical_bytes()).hexdigest()

    def to_dict(self):
        return {"version": "1.0", "type": "Denylist", "epoch": self.epoch,
                "issued_at": self.issued_at.isoformat(),
                "expires_at": self.expires_at.isoformat() if self.expires_at else None,
                "issuer_kid": self.issuer_kid, "signature": self.signature,
                "entries": [e.to_dict() for e in self.entries], "count": len(self.entries),
                "hash": self.compute_hash()}

    @classmethod
    def from_dict(cls, data):
        entries = [PyEntry.from_dict(e) for e in data.get("entries", [])]
        return cls(epoch=data["epoch"], entries=entries,
                   issued_at=datetime.fromisoformat(data["issued_at"]) if data.get("issued_at")
                   else datetime.now(UTC),
                   expires_at=datetime.fromisoformat(data["expires_at"])
                   if data.get("expires_at") else None,
                   issuer_kid=data.get("issuer_kid", ""), signature=data.get("signature", ""))


def py_apply(from_epoch, to_epoch, added, removed, issued_at, base):
    # With a set for `removed`: a list scan here would make 10^10 comparisons.
    if base.epoch != from_epoch:
        raise ValueError("epoch mismatch")
    gone = set(removed)
    entries = [e for e in base.entries if e.license_id not in gone]
    entries.extend(added)
    return PySet(epoch=to_epoch, entries=entries, issued_at=issued_at, issuer_kid=base.issuer_kid)


@dataclass
class PyDelta:
    from_epoch: int
    to_epoch: int
    added: List[PyEntry] = field(default_factory=list)
    removed: List[str] = field(default_factory=list)
    issued_at: datetime = field(default_factory=lambda: datetime.now(UTC))
    signature: str = ""


class PyManager:
    """The manager, its delta made by replaying the whole history."""

    def __init__(self, issuer_kid=""):
        self._current_epoch = 0
        self._entries = {}
        self._history = []
        self._issuer_kid = issuer_kid

    def revoke(self, license_id, reason=RevocationReason.UNSPECIFIED, effective_until=None,
               **metadata):
        entry = PyEntry(license_id=license_id, reason=reason, effective_until=effective_until,
                        metadata=metadata)
        self._record_change("add", license_id)
        self._entries[license_id] = entry
        self._current_epoch += 1
        return entry

    def unrevoke(self, license_id):
        if license_id not in self._entries:
            return False
        self._record_change("remove", license_id)
        del self._entries[license_id]
        self._current_epoch += 1
        return True

    def _record_change(self, action, license_id):
        self._history.append({"epoch": self._current_epoch, "action": action,
                              "license_id": license_id,
                              "timestamp": datetime.now(UTC).isoformat()})

    def get_delta(self, from_epoch):
        held, taken = set(), []
        for record in self._history:
            if record["epoch"] >= from_epoch:
                taken.append(record)
            elif record["action"] == "add":
                held.add(record["license_id"])
            elif record["action"] == "remove":
                held.discard(record["license_id"])
        added, removed, in_added, in_removed = [], [], set(), set()
        for record in taken:
            lid = record["license_id"]
            if record["action"] == "add":
                if lid in held and lid not in in_removed:
                    removed.append(lid)
                    in_removed.add(lid)
                if lid not in in_added:
                    in_added.add(lid)
                    entry = self._entries.get(lid)
                    if entry is not None:
                        added.append(entry)
            elif record["action"] == "remove":
                removed.append(lid)
                in_removed.add(lid)
        return PyDelta(from_epoch=from_epoch, to_epoch=self._current_epoch, added=added,
                       removed=removed)


def make_changes(manager, count, ids):
    """count changes over a pool of identifiers: every 7th a withdrawal."""
    pool = len(ids)
    for i in range(count):
        if i % 7 == 3:
            manager.unrevoke(ids[(i - 3) % pool])
        else:
            manager.revoke(ids[i % pool])


# ---------------------------------------------------------------------------
# Measuring
# ---------------------------------------------------------------------------

def timed(fn):
    gc.collect()
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def pair(native_fn, py_fn, repeat):
    """Best times of the native and the baseline operation, run in turn
    (each goes first in every other round, so neither always inherits the
    other's heap)."""
    best = {"native": float("inf"), "py": float("inf")}
    results = {}
    fns = {"native": native_fn, "py": py_fn}
    for i in range(repeat):
        results.clear()
        for name in (("native", "py") if i % 2 == 0 else ("py", "native")):
            t, results[name] = timed(fns[name])
            best[name] = min(best[name], t)
    return best["native"], results["native"], best["py"], results["py"]


def make_entries(cls, ids, now, reasons):
    later = now + timedelta(days=30)
    return [cls(lid, now, reasons[i % len(reasons)], later if i % 10 == 0 else None,
                {"ticket": i} if i % 100 == 0 else {})
            for i, lid in enumerate(ids)]


def lookups_native(s, keys):
    for k in keys:
        s.is_revoked(k)


def lookups_method(ps, keys):
    for k in keys:
        ps.is_revoked(k)


def lookups_set(ids, keys):
    for k in keys:
        k in ids  # noqa: B015


def per_second(loop, obj, keys):
    return len(keys) / min(timed(lambda: loop(obj, keys))[0] for _ in range(3))


def main():
    t_start = time.perf_counter()
    rng = random.Random(20260101)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(N)]
    now = datetime.now(UTC).replace(microsecond=123456)
    reasons = list(RevocationReason)
    native_entries = make_entries(RevocationEntry, ids, now, reasons)
    py_entries = make_entries(PyEntry, ids, now, reasons)
    header(f"revocation set of {N:,} entries (10% suspended, 1% with metadata)",
           "plain Python written in bench_revocation.py, named beside each row (dataclasses, "
           "a set, json.dumps, a manager that replays its history)")
    table = Table()
    # The inputs live for the whole run: keep the collector from walking
    # them again at every collection, for both sides alike.
    gc.collect()
    gc.freeze()

    # Building the set (index of active identifiers, expiry).
    t_native, s, t_py, ps = pair(lambda: Denylist(1, native_entries, now, issuer_kid="kid"),
                                 lambda: PySet(1, py_entries, now, issuer_kid="kid"), 3)
    table.row("build Denylist(entries)", Seconds(t_native), Seconds(t_py), "Python dataclass")

    # Look-ups: half hits, half misses.
    hits = rng.sample(ids, LOOKUPS // 2)
    misses = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(LOOKUPS // 2)]
    plain = set(ids)
    for label, keys in (("hits", hits), ("misses", misses)):
        native = per_second(lookups_native, s, keys)
        bare = per_second(lookups_set, plain, keys)
        method = per_second(lookups_method, ps, keys)
        table.row(f"is_revoked {label}", native, [(bare, "`in` a set"), (method, "Python method")])

    # Canonical bytes and hash (compute_hash is exactly that).
    def py_bytes_and_hash():
        data = ps.get_canonical_bytes()
        return len(data), hashlib.sha256(data).hexdigest()

    t_native, h, t_py, (size, ph) = pair(s.compute_hash, py_bytes_and_hash, 1)
    assert h == ph, "canonical bytes differ from the baseline's"
    table.row("canonical bytes + sha256", Seconds(t_native), Seconds(t_py), "json.dumps")

    # Dictionary forms.
    t_native, d, t_py, pd = pair(s.to_dict, ps.to_dict, 1)
    assert d["hash"] == pd["hash"]
    table.row("to_dict (with hash)", Seconds(t_native), Seconds(t_py), "Python dataclass")
    del pd
    gc.collect()
    gc.freeze()
    t_native, s2, t_py, ps2 = pair(lambda: Denylist.from_dict(d), lambda: PySet.from_dict(d), 1)
    assert len(s2.entries) == len(ps2.entries) == N
    table.row("from_dict", Seconds(t_native), Seconds(t_py), "Python dataclass")
    del s2, ps2

    # A delta of 10,000 changes: 5,000 withdrawals and 5,000 new revocations.
    removed = rng.sample(ids, CHANGES // 2)
    added_ids = [str(uuid.uuid4()) for _ in range(CHANGES // 2)]
    delta = RevocationDelta(1, 2, [RevocationEntry(x, now) for x in added_ids], removed, now)
    py_added = [PyEntry(x, now) for x in added_ids]
    t_native, s3, t_py, ps3 = pair(lambda: delta.apply_to(s),
                                   lambda: py_apply(1, 2, py_added, removed, now, ps), 3)
    assert len(s3.entries) == len(ps3.entries) == N
    table.row("apply_to (10,000 changes)", Seconds(t_native), Seconds(t_py), "Python, set of removed")
    table.note(f"canonical bytes: {size / N:.0f} bytes per entry")
    del s3, ps3

    # Memory of a set read from its dictionary form, per entry.
    del s, ps
    gc.collect()
    for label, reader in (("Denylist.from_dict", Denylist.from_dict), ("Python from_dict", PySet.from_dict)):
        gc.collect()
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        obj = reader(d)
        used = tracemalloc.get_traced_memory()[0] - base
        index = sys.getsizeof(obj._revoked_ids)
        tracemalloc.stop()
        table.note(f"memory, {label}: {used / N:.0f} B/entry (index alone {index / N:.0f} B/entry)")
        del obj

    # The manager's delta of the last 100 changes.
    del d
    gc.collect()
    pool = ids[:50_000]
    table = Table("the manager's delta of the last 100 changes")
    for changes in (110_000, 1_000_000):
        m, pm = RevocationManager("kid"), PyManager("kid")
        make_changes(m, changes, pool)
        make_changes(pm, changes, pool)
        since = m.current_epoch - 100
        t_native, dn, t_py, dp = pair(lambda: m.get_delta(since), lambda: pm.get_delta(since), 5)
        assert [e.license_id for e in dn.added] == [e.license_id for e in dp.added]
        assert dn.removed == dp.removed and len(dn.added) + len(dn.removed) > 0
        table.row(f"get_delta, last 100 of {changes:,}", Seconds(t_native), Seconds(t_py), "Python, replay")
        del m, pm, dn, dp
        gc.collect()
    print(f"\ntotal {time.perf_counter() - t_start:.0f} s")


if __name__ == "__main__":
    main()
