"""The attestation cache and clock: the native road against the general one.

An exact dict in `_cache`, the module's own record with its own `is_valid`
and plain date-times take the native road; a dict subclass, another record
class, a replaced property and unusual date-times take the general one. Both
must give the same results and the same errors."""
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import given, settings, strategies as st

from corvane.core.revocation import attestation
from corvane.core.revocation.attestation import Attestation, AttestationCache

UTC = timezone.utc
PLUS_ONE = timezone(timedelta(hours=1))


class Later(datetime):
    """A date-time subclass: compared through its own class."""


class Dict(dict):
    """A dict subclass in `_cache` sends the cache down the general road."""


class Record(Attestation):
    """Another record class: the general road reads its `is_valid`."""


def until_of(kind, seconds):
    base = datetime.now(UTC) + timedelta(seconds=seconds)
    if kind == "utc":
        return base
    if kind == "plus_one":
        return base.astimezone(PLUS_ONE)
    if kind == "naive":
        return base.replace(tzinfo=None)
    if kind == "subclass":
        return Later.fromtimestamp(base.timestamp(), UTC)
    return None  # not comparable at all


def outcome(f):
    try:
        return "ok", f()
    except Exception as e:  # noqa: BLE001 - compared by type and text
        return type(e), str(e)


entries = st.lists(
    st.tuples(st.sampled_from(["utc", "utc", "plus_one", "naive", "subclass", "none"]),
              st.sampled_from([-3600, -1, 0.25, 1, 3600]), st.booleans()),
    max_size=8)


@settings(max_examples=150, deadline=None)
@given(entries, st.integers(0, 9))
def test_purge_count_and_get_match_the_general_road(spec, probe):
    def build(container, record):
        cache = AttestationCache(max_entries=len(spec))
        cache._cache = container()
        for i, (kind, seconds, own) in enumerate(spec):
            cls = record(own)
            cache._cache[f"L{i}"] = cls(license_id=f"L{i}", valid_until=until_of(kind, seconds))
        return cache

    fast = build(dict, lambda own: Attestation if own else Record)
    general = build(Dict, lambda own: Record)
    key = f"L{probe}"
    for op in (lambda c: c.get_valid_count(), lambda c: c._evict_expired(),
               lambda c: c.get(key) is not None, lambda c: c.put(Attestation(license_id="new"))):
        assert outcome(lambda: op(fast)) == outcome(lambda: op(general))
        assert list(fast._cache) == list(general._cache)


def test_get_follows_the_record_and_property_in_force(monkeypatch):
    cache = AttestationCache()
    stale = Attestation(license_id="A", valid_until=datetime.now(UTC) - timedelta(seconds=1))
    fresh = Attestation(license_id="B")

    class AlwaysValid(Attestation):
        @property
        def is_valid(self):
            return True

    cache.put(AlwaysValid(license_id="C", valid_until=stale.valid_until))
    cache.put(stale)
    cache.put(fresh)
    assert cache.get("C") is not None and cache.get("B") is fresh
    assert cache.get("A") is None and "A" not in cache._cache

    monkeypatch.setattr(Attestation, "is_valid", property(lambda self: False))
    assert cache.get("B") is None and "B" not in cache._cache


def test_put_reads_the_attributes_in_force(monkeypatch):
    cache = AttestationCache(max_entries=1)
    cache.put(Attestation(license_id="A"))
    seen = []
    monkeypatch.setattr(AttestationCache, "_max_entries", property(lambda self: seen.append(1) or 5),
                        raising=False)
    cache.put(Attestation(license_id="B"))  # the property wins over the instance entry
    assert seen and list(cache._cache) == ["A", "B"]
    monkeypatch.undo()
    purged = []
    monkeypatch.setattr(cache, "_evict_expired", lambda: purged.append(1))
    cache.put(Attestation(license_id="C"))
    assert purged == [1]


def test_clock_reads_the_module_names(monkeypatch):
    before = datetime.now(UTC)
    made = Attestation()
    after = datetime.now(UTC)
    assert type(made.checked_at) is datetime and made.checked_at.tzinfo is UTC
    assert before <= made.checked_at <= after
    assert made.valid_until - made.checked_at >= timedelta(hours=24)
    assert made.valid_until - made.checked_at < timedelta(hours=24, seconds=1)

    class Zones:
        utc = PLUS_ONE

    monkeypatch.setattr(attestation, "timezone", Zones)
    assert Attestation().checked_at.tzinfo is PLUS_ONE
    monkeypatch.undo()
    monkeypatch.setattr(attestation, "timedelta", lambda hours: timedelta(minutes=hours))
    made = Attestation()
    assert timedelta(minutes=24) <= made.valid_until - made.checked_at < timedelta(minutes=25)
    monkeypatch.delattr(attestation, "datetime")
    with pytest.raises(NameError, match="'datetime'"):
        Attestation()


class Broken:
    """A proof whose license_id cannot be read: the property fails inside the lookup."""

    @property
    def license_id(self):
        raise AttributeError("inner")


@pytest.mark.parametrize("proof", [Broken(), object()], ids=["property", "absent"])
def test_failed_reads_raise_what_getattr_raises(proof):
    with pytest.raises(AttributeError) as expected:
        getattr(proof, "license_id")
    with pytest.raises(AttributeError) as got:
        AttestationCache().put(proof)
    assert (type(got.value), str(got.value)) == (type(expected.value), str(expected.value))
    assert got.value.name == expected.value.name == "license_id"
    assert got.value.obj is expected.value.obj is proof


@pytest.mark.parametrize("limit", [0, 1, 2, 3, -1, 2**30 - 1, 2**30, -2**30, 2**70, -2**70,
                                   True, 2.5, None])
def test_put_purges_as_the_length_compares_with_the_limit(limit):
    cache = AttestationCache(max_entries=limit)
    cache._cache.update(A=Attestation(license_id="A"), B=Attestation(license_id="B"))
    purged = []
    cache._evict_expired = lambda: purged.append(1)
    expected = outcome(lambda: 2 >= limit)
    got = outcome(lambda: cache.put(Attestation(license_id="C")))
    if expected[0] == "ok":
        assert got == ("ok", None) and purged == ([1] if expected[1] else [])
        assert list(cache._cache) == ["A", "B", "C"]
    else:
        assert got == expected and not purged and list(cache._cache) == ["A", "B"]
