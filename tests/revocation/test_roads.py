"""The fast roads of the revocation module against its general road.

Each row puts the interpreter, or the inputs, in one state a caller can make,
then runs one operation three times, each time on inputs built afresh:

- "fast": as things stand, where a fast road may run;
- "general": with the general road forced by an equivalent change (the
  module's `json` as a module of another identity, an epoch of an int
  subclass, entries in a list subclass, an unused attribute on the
  enumeration);
- "python": the operation's definition written out here in Python, names
  looked up in the module's namespace as its code looks them up.

All three outcomes, results or errors (type and text), must be the same.
"""
import builtins
import enum
import functools
import hashlib
import json
import json.encoder
from datetime import datetime, timedelta, timezone

import pytest

from corvane.core.revocation import denylist as dl
from corvane.core.revocation.denylist import (
    Denylist, RevocationDelta, RevocationEntry, RevocationManager, RevocationReason)
from guard_helpers import module_proxy, python_calls

UTC = timezone.utc
T0 = datetime(2030, 1, 2, 3, 4, 5, 6, tzinfo=UTC)
ROADS = ("fast", "general", "python")


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return "error", type(exc), str(exc)


def name(n):
    """A name as the module's code finds it: its namespace, then the built-ins."""
    return vars(dl)[n] if n in vars(dl) else getattr(builtins, n)


def entry(lid, **kw):
    return RevocationEntry(lid, T0, **kw)


def tags(entries):
    """What a list of entries holds, read without running their code."""
    return [vars(e).get("tag", vars(e).get("license_id")) for e in entries]


# ---------------------------------------------------------------------------
# The definitions, in Python
# ---------------------------------------------------------------------------

def py_entry_dict(e):
    if type(e).to_dict is not RevocationEntry.to_dict:
        return e.to_dict()
    return {"license_id": e.license_id, "revoked_at": e.revoked_at.isoformat(),
            "reason": e.reason.value,
            "effective_until": e.effective_until.isoformat() if e.effective_until else None,
            "metadata": e.metadata}


def py_canonical(s):
    ordered = name("sorted")(s.entries, key=lambda e: e.license_id)
    expires = s.expires_at
    data = {"version": "1.0", "type": "Denylist", "epoch": s.epoch,
            "issued_at": s.issued_at.isoformat(),
            "expires_at": expires.isoformat() if expires else None,
            "entries": [py_entry_dict(e) for e in ordered]}
    return name("json").dumps(data, sort_keys=True, separators=(",", ":")).encode("utf-8")


def py_apply(d, revset):
    if revset.epoch != d.from_epoch:
        raise ValueError(f"Epoch mismatch: delta from {d.from_epoch}, but revset at {revset.epoch}")
    entries = [e for e in revset.entries if e.license_id not in d.removed]
    entries.extend(d.added)
    return name("Denylist")(epoch=d.to_epoch, entries=entries, issued_at=d.issued_at,
                            issuer_kid=revset.issuer_kid)


def py_delta(m, from_epoch):
    """The manager's delta by replay: the holder's licences at from_epoch, then
    each current entry once, a held licence revoked again also withdrawn."""
    held, taken = set(), []
    for record in m._history:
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
                e = m._entries.get(lid)
                if e is not None:
                    added.append(e)
        elif record["action"] == "remove":
            removed.append(lid)
            in_removed.add(lid)
    return RevocationDelta(from_epoch=from_epoch, to_epoch=m._current_epoch, added=added,
                           removed=removed)


# ---------------------------------------------------------------------------
# One operation on each road
# ---------------------------------------------------------------------------

def canonical(mp, road, s):
    if road == "python":
        return py_canonical(s)
    if road == "general":
        mp.setattr(dl, "json", module_proxy(name("json")))
    return s.get_canonical_bytes()


def delta(m, road, from_epoch):
    class Epoch(int):
        pass

    if road == "python":
        d = py_delta(m, from_epoch)
    else:
        d = m.get_delta(from_epoch if road == "fast" else Epoch(from_epoch))
    return d.from_epoch, d.to_epoch, tags(d.added), d.removed


def applied(mp, road, d, base):
    if road == "python":
        return tags(py_apply(d, base).entries)
    if road == "general":
        class Entries(list):
            pass

        base.entries = Entries(base.entries)
    return tags(d.apply_to(base).entries)


def enum_road(mp, road):
    """The general road of the enumeration: an unused class attribute."""
    if road == "general":
        mp.setattr(RevocationReason, "_unused", None, raising=False)


def reason_dict(mp, road, e):
    enum_road(mp, road)
    return py_entry_dict(e) if road == "python" else e.to_dict()


ROWS = {}


def row(fn):
    ROWS[fn.__name__] = fn
    return fn


# ---------------------------------------------------------------------------
# The manager's delta after changes of its history that keep its length
# ---------------------------------------------------------------------------

@row
def history_first_record_dropped_then_a_revocation(mp, road):
    m = RevocationManager()
    m.revoke("A")
    m.revoke("B")
    m.get_delta(0)
    m._history.pop(0)
    m.revoke("C")
    return delta(m, road, 2)


@row
def history_last_record_replaced_then_a_revocation(mp, road):
    m = RevocationManager()
    m.revoke("A")
    m.revoke("B")
    m.get_delta(0)
    m._history[-1] = dict(m._history[-1], license_id="C")
    m.revoke("C")
    return delta(m, road, 2)


@row
def history_first_record_replaced_then_a_revocation(mp, road):
    m = RevocationManager()
    for lid in "ABC":
        m.revoke(lid)
    m.get_delta(0)
    m._history[0] = dict(m._history[0], license_id="D")
    m.revoke("D")
    return delta(m, road, 3)


@row
def history_last_two_swapped_then_a_revocation(mp, road):
    m = RevocationManager()
    for lid in "ABC":
        m.revoke(lid)
    m.unrevoke("C")
    m.get_delta(0)
    m._history[-2:] = m._history[:-3:-1]
    m.revoke("C")
    return delta(m, road, 4)


@row
def history_front_record_inserted_last_dropped(mp, road):
    m = RevocationManager()
    for lid in "ABC":
        m.revoke(lid)
    m.get_delta(0)
    m._history.insert(0, {"epoch": 0, "action": "add", "license_id": "D"})
    m._history.pop()
    m.revoke("D")
    return delta(m, road, 3)


# ---------------------------------------------------------------------------
# Canonical bytes: code that runs while they are made, the JSON writer, names
# ---------------------------------------------------------------------------

class Renaming(datetime):
    """A date-time whose isoformat() renames the entries it is handed."""

    def isoformat(self, *args):
        for victim in self.victims:
            victim.license_id += "-renamed"
        return super().isoformat(*args)


@row
def set_issue_time_renames_entries(mp, road):
    entries = [entry("b"), entry("a"), entry("c")]
    issued = Renaming(2030, 1, 1, tzinfo=UTC)
    issued.victims = entries[:2]
    s = Denylist(1, list(entries), issued, expires_at=T0)
    return canonical(mp, road, s)


@row
def set_expiry_renames_entries(mp, road):
    entries = [entry("b"), entry("a")]
    expires = Renaming(2030, 1, 1, tzinfo=UTC)
    expires.victims = entries[1:]
    s = Denylist(1, list(entries), T0, expires)
    return canonical(mp, road, s)


@row
def set_epoch_read_renames_entries(mp, road):
    class Renaming(Denylist):
        @property
        def epoch(self):
            for victim in vars(self).get("victims", ()):
                victim.license_id += "-renamed"
            return self._epoch

        @epoch.setter
        def epoch(self, value):
            self._epoch = value

    entries = [entry("b"), entry("a")]
    s = Renaming(1, list(entries), T0)
    s.victims = entries
    return canonical(mp, road, s)


def plain_set():
    return Denylist(7, [entry("b", metadata={"n": [1, 2.5, None]}), entry("a")], T0)


@row
def json_dumps_replaced(mp, road):
    dumps = json.dumps
    mp.setattr(json, "dumps", lambda *a, **k: dumps(*a, **k).replace(",", ", "))
    return canonical(mp, road, plain_set())


@row
def module_json_rebound(mp, road):
    other = module_proxy(json)
    other.dumps = lambda obj, **k: json.dumps(obj, **k)[::-1]
    mp.setattr(dl, "json", other)
    return canonical(mp, road, plain_set())


@row
def json_encoder_encode_replaced(mp, road):
    mp.setattr(json.JSONEncoder, "encode", lambda self, o: f"encoded {len(o)}")
    return canonical(mp, road, plain_set())


@row
def json_encoder_default_replaced(mp, road):
    mp.setattr(json.JSONEncoder, "default", lambda self, o: f"<{type(o).__name__}>")
    s = Denylist(1, [entry("a", metadata={"when": T0})], T0)
    return canonical(mp, road, s)


@row
def json_encoder_class_rebound_to_a_subclass(mp, road):
    class Spaced(json.JSONEncoder):
        def encode(self, o):
            return " " + super().encode(o)

    mp.setattr(json, "JSONEncoder", Spaced)
    return canonical(mp, road, plain_set())


@row
def json_encoder_text_escaper_replaced(mp, road):
    mp.setattr(json.encoder, "encode_basestring_ascii", lambda s: '"' + s.upper() + '"')
    return canonical(mp, road, plain_set())


@row
def module_sorted_rebound(mp, road):
    mp.setattr(dl, "sorted", lambda it, key: builtins.sorted(it, key=key, reverse=True),
               raising=False)
    return canonical(mp, road, plain_set())


@row
def builtin_sorted_replaced(mp, road):
    real = builtins.sorted
    mp.setattr(builtins, "sorted", lambda it, key: real(it, key=key)[1:])
    return canonical(mp, road, plain_set())


@row
def numeric_identifiers_with_functools_partial_replaced(mp, road):
    mp.setattr(functools, "partial", lambda *a, **k: (lambda e: 0))
    s = Denylist(1, [entry(10), entry(9.5), entry(9)], T0)
    return canonical(mp, road, s)


@row
def reason_value_replaced_by_a_property_canonical(mp, road):
    mp.setattr(RevocationReason, "value", property(lambda self: self.name), raising=False)
    return canonical(mp, road, plain_set())


# ---------------------------------------------------------------------------
# Hash, dictionary and JSON text
# ---------------------------------------------------------------------------

@row
def hashlib_sha256_replaced(mp, road):
    sha256 = hashlib.sha256
    mp.setattr(hashlib, "sha256", lambda data: sha256(data + b"!"))
    s = plain_set()
    if road == "python":
        return name("hashlib").sha256(py_canonical(s)).hexdigest()
    if road == "general":
        mp.setattr(dl, "hashlib", module_proxy(hashlib))
    return s.compute_hash()


@row
def module_len_rebound(mp, road):
    mp.setattr(dl, "len", lambda x: -1, raising=False)
    s = plain_set()
    if road == "python":
        return name("len")(s.entries)
    if road == "general":
        mp.setattr(dl, "json", module_proxy(json))
    return s.to_dict()["count"]


@row
def to_json_with_encoder_encode_replaced(mp, road):
    encode = json.JSONEncoder.encode
    mp.setattr(json.JSONEncoder, "encode", lambda self, o: encode(self, o).upper())
    s = plain_set()
    if road == "python":
        return name("json").dumps(s.to_dict(), indent=2)
    if road == "general":
        mp.setattr(dl, "json", module_proxy(json))
    return s.to_json()


@row
def module_list_rebound(mp, road):
    mp.setattr(dl, "list", lambda it: builtins.list(it)[::-1], raising=False)
    m = RevocationManager()
    for lid in "abc":
        m.revoke(lid)
    if road == "python":
        return tags(name("list")(m._entries.values()))
    return tags(m.get_current_set().entries)


# ---------------------------------------------------------------------------
# Applying a delta: `removed` read anew for every entry
# ---------------------------------------------------------------------------

class Withdrawing(RevocationEntry):
    """An entry whose identifier, when read, withdraws another licence."""

    @property
    def license_id(self):
        if "delta" in vars(self):
            self.delta.removed.append(self.withdraws)
        return self.tag

    @license_id.setter
    def license_id(self, value):
        self.tag = value


@row
def identifier_read_extends_removed(mp, road):
    d = RevocationDelta(1, 2, [], ["x"], T0)
    middle = Withdrawing("b", T0)
    middle.withdraws = "c"
    base = Denylist(1, [entry("a"), middle, entry("c"), entry("x")], T0)
    middle.delta = d
    return applied(mp, road, d, base), list(d.removed)


@row
def removed_read_through_a_property(mp, road):
    class Counting(RevocationDelta):
        reads = 0

        @property
        def removed(self):
            type(self).reads += 1
            return ["b"] if type(self).reads > 1 else ["a"]

        @removed.setter
        def removed(self, value):
            pass

    d = Counting(1, 2, [], [], T0)
    return applied(mp, road, d, Denylist(1, [entry("a"), entry("b"), entry("c")], T0))


@row
def entries_with_their_own_iteration(mp, road):
    class Backwards(list):
        def __iter__(self):
            return reversed(self[:])

    base = Denylist(1, [entry("a"), entry("b"), entry("c")], T0)
    base.entries = Backwards(base.entries)
    d = RevocationDelta(1, 2, [], ["b"], T0)
    if road == "python":
        return tags(py_apply(d, base).entries)
    return tags(d.apply_to(base).entries)


@row
def removed_with_its_own_membership(mp, road):
    class Everything(list):
        def __contains__(self, item):
            return item != "b"

    d = RevocationDelta(1, 2, [], Everything(["a"]), T0)
    return applied(mp, road, d, Denylist(1, [entry("a"), entry("b"), entry("c")], T0))


@row
def removed_holding_a_text_subclass(mp, road):
    class Folded(str):
        def __eq__(self, other):
            return isinstance(other, str) and str.__eq__(self.lower(), other.lower())

        __hash__ = str.__hash__

    d = RevocationDelta(1, 2, [], ["x", Folded("B")], T0)
    return applied(mp, road, d, Denylist(1, [entry("a"), entry("b"), entry("B")], T0))


# ---------------------------------------------------------------------------
# Reasons
# ---------------------------------------------------------------------------

def without_unspecified():
    return {k: v for k, v in RevocationReason._value2member_map_.items() if k != "unspecified"}


@row
def value_map_replaced_revoke(mp, road):
    mp.setattr(RevocationReason, "_value2member_map_", without_unspecified())
    enum_road(mp, road)
    if road == "python":
        return name("RevocationReason")("unspecified").value
    return RevocationManager().revoke("x", "unspecified").reason.value


@row
def value_map_changed_in_place_from_dict(mp, road):
    mp.delitem(RevocationReason._value2member_map_, "unspecified")
    enum_road(mp, road)
    if road == "python":
        return name("RevocationReason")("unspecified").value
    return RevocationEntry.from_dict({"license_id": "x"}).reason.value


@row
def value_map_extended_in_place(mp, road):
    mp.setitem(RevocationReason._value2member_map_, "legacy", RevocationReason.SUPERSEDED)
    enum_road(mp, road)
    if road == "python":
        return name("RevocationReason")("legacy").name
    return RevocationEntry.from_dict({"license_id": "x", "reason": "legacy"}).reason.name


@row
def enumeration_call_replaced(mp, road):
    call = enum.EnumType.__call__

    def lenient(cls, value, *args, **kwargs):
        if isinstance(value, str) and not isinstance(value, cls):
            value = value.lower()
        elif isinstance(value, cls):
            value = cls.SUPERSEDED
        return call(cls, value, *args, **kwargs)

    mp.setattr(enum.EnumType, "__call__", lenient)
    enum_road(mp, road)
    reasons = ["PAYMENT_FAILURE", RevocationReason.KEY_COMPROMISE]
    if road == "python":
        return [name("RevocationReason")(r).name for r in reasons]
    m = RevocationManager()
    return [RevocationEntry.from_dict({"license_id": "x", "reason": reasons[0]}).reason.name,
            m.revoke("y", reasons[1]).reason.name]


@row
def reason_value_replaced_by_a_property(mp, road):
    mp.setattr(RevocationReason, "value", property(lambda self: self.name), raising=False)
    return reason_dict(mp, road, entry("a", reason=RevocationReason.SUPERSEDED))


@row
def reason_value_of_the_enum_base_replaced(mp, road):
    mp.setattr(enum.Enum, "value", property(lambda self: f"<{self._value_}>"), raising=False)
    return reason_dict(mp, road, entry("a"))


# ---------------------------------------------------------------------------
# Plain values are of exact types only
# ---------------------------------------------------------------------------

@row
def metadata_dict_with_its_own_items(mp, road):
    class Masked(dict):
        def items(self):
            return [(k, "***") for k in self]

    return canonical(mp, road, Denylist(1, [entry("a", metadata=Masked(pin=1234))], T0))


@row
def metadata_list_with_its_own_iteration(mp, road):
    class Backwards(list):
        def __iter__(self):
            return iter(builtins.list(reversed(self[:])))

    return canonical(mp, road, Denylist(1, [entry("a", metadata={"l": Backwards([1, 2])})], T0))


@row
def metadata_text_and_number_subclasses(mp, road):
    class Loud(str):
        def __str__(self):
            return self.upper()

    class Tenfold(int):
        def __repr__(self):
            return repr(int(self) * 10)

    class Rounded(float):
        def __repr__(self):
            return "1"

    meta = {"s": Loud("quiet"), "i": Tenfold(3), "f": Rounded(2.5), Loud("k"): 1}
    return canonical(mp, road, Denylist(1, [entry("a", metadata=meta)], T0))


@row
def identifiers_of_a_text_subclass_with_its_own_order(mp, road):
    class Backwards(str):
        def __lt__(self, other):
            return str.__gt__(self, other)

    s = Denylist(1, [entry(Backwards(x)) for x in "bca"], T0)
    return canonical(mp, road, s)


@row
def set_entries_with_their_own_iteration(mp, road):
    class Firsts(list):
        def __iter__(self):
            return iter(self[:1])

    s = Denylist(1, [], T0)
    s.entries = Firsts([entry("b"), entry("a")])
    return canonical(mp, road, s)


@row
def index_with_its_own_add(mp, road):
    class Upper(set):
        def add(self, x):
            set.add(self, x.upper())

        def discard(self, x):
            set.discard(self, x.upper())

    s = Denylist(1, [], T0)
    s._revoked_ids = Upper()
    e = entry("a")
    if road == "python":
        if e.license_id not in s._revoked_ids:
            active = e.is_active
            s.entries.append(e)
            if active:
                s._revoked_ids.add(e.license_id)
    else:
        s.add_revocation(e)
    added = sorted(s._revoked_ids)
    if road == "python":
        s.entries[:] = [x for x in s.entries if not x.license_id == "a"]
        s._revoked_ids.discard("a")
    else:
        s.remove_revocation("a")
    return added, sorted(s._revoked_ids), tags(s.entries)


@row
def entry_dictionary_with_its_own_get(mp, road):
    class Defaults(dict):
        def get(self, key, default=None):
            return {"reason": "superseded"}.get(key, dict.get(self, key, default))

    data = Defaults(license_id="a", revoked_at=T0.isoformat())
    enum_road(mp, road)
    if road == "python":
        return name("RevocationReason")(data.get("reason", "unspecified")).name
    return RevocationEntry.from_dict(data).reason.name


@row
def history_list_with_its_own_iteration(mp, road):
    class Evens(list):
        def __iter__(self):
            return iter(self[::2])

    m = RevocationManager()
    for lid in "ABCD":
        m.revoke(lid)
    m._history = Evens(m._history)
    return delta(m, road, 0)


# Rows whose operation fails on every road; every other row succeeds.
FAILING = {"value_map_replaced_revoke", "value_map_changed_in_place_from_dict"}


@pytest.mark.parametrize("case", sorted(ROWS))
def test_fast_road_agrees_with_the_general_road(case):
    results = {}
    for road in ROADS:
        with pytest.MonkeyPatch.context() as mp:
            results[road] = outcome(lambda: ROWS[case](mp, road))
    assert results["fast"] == results["general"] == results["python"], results
    assert results["fast"][0] == ("error" if case in FAILING else "ok")


def test_the_fast_roads_run_in_the_plain_state():
    # Nothing above may keep them off: in the state as loaded, no Python
    # function runs (the general road would run json's or enum's).
    s = plain_set()
    numeric = Denylist(1, [entry(9), entry(8)], T0)
    for op in (s.get_canonical_bytes, s.compute_hash, s.to_dict, s.to_json,
               s.entries[0].to_dict, numeric.get_canonical_bytes,
               functools.partial(RevocationEntry.from_dict,
                                 {"license_id": "x", "reason": "superseded"})):
        assert python_calls(op) == [], op


@pytest.mark.parametrize("op,name,method", [
    (lambda s: s.to_json(), "json", "to_dict"),
    (lambda s: s.compute_hash(), "hashlib", "get_canonical_bytes"),
    (lambda s: type(s).from_json("{}"), "json", None),
])
def test_the_callee_is_read_before_its_argument_is_made(monkeypatch, op, name, method):
    # As in json.dumps(self.to_dict(), ...): an unbound module name fails
    # before the argument's own failure could.
    class Failing(dl.Denylist):
        pass

    def fail(self):
        raise RuntimeError("argument made")

    if method:
        setattr(Failing, method, fail)
    monkeypatch.delattr(dl, name)
    with pytest.raises(NameError):
        op(Failing(epoch=1))
