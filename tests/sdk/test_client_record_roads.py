"""The client's licence record and cache file: the native road against the
general one (a replaced json.dumps / json.loads, a subclass record), same
bytes, same records, same errors."""
import json
from datetime import datetime, timedelta, timezone

from hypothesis import given, settings, strategies as st

from corvane.sdk import edge_client
from corvane.sdk.edge_client import HybridConfig, HybridLicenseValidator, LicenseData

UTC = timezone.utc


class JsonThrough:
    """The module's `json` replaced by one that calls the real functions: the
    general road, with the standard results."""
    dumps = staticmethod(lambda *a, **kw: json.dumps(*a, **kw))
    loads = staticmethod(lambda *a, **kw: json.loads(*a, **kw))


def outcome(f):
    try:
        return "ok", f()
    except Exception as e:  # noqa: BLE001 - compared by type and text
        return type(e), str(e)


texts = st.text(max_size=6)
values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | texts | st.just({1, 2}),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
        st.one_of(texts, st.integers(), st.none()), inner, max_size=3),
    max_leaves=6)
moments = st.sampled_from([
    datetime(2026, 1, 2, 3, 4, 5, tzinfo=UTC), datetime(2026, 1, 2, 3, 4, 5, 500),
    datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(hours=-2))), "no date"])


@settings(max_examples=200, deadline=None)
@given(st.tuples(values, values, values, values, values), moments, moments)
def test_signable_data_matches_json_dumps(fields, valid_from, valid_until):
    record = LicenseData(*fields[:4], fields[4], datetime(2026, 1, 1), valid_from, valid_until,
                         "sig")
    fast = outcome(record.get_signable_data)
    edge_client.json = JsonThrough
    try:
        general = outcome(record.get_signable_data)
    finally:
        edge_client.json = json
    assert fast == general


def test_signable_data_of_a_circular_feature_list():
    features = ["a"]
    features.append(features)
    record = LicenseData("L", "C", "N", "P", features, *[datetime(2026, 1, 1, tzinfo=UTC)] * 3,
                         "s")
    assert outcome(record.get_signable_data) == (ValueError, "Circular reference detected")


def test_from_dict_builds_the_class_in_force(monkeypatch):
    data = {"license_id": "L", "issued_at": "2026-01-02T03:04:05+00:00", "features": ["x"]}
    record = LicenseData.from_dict(data)
    assert type(record) is LicenseData and record.features is data["features"]
    assert record == LicenseData("L", "", "", "", ["x"], datetime(2026, 1, 2, 3, 4, 5, tzinfo=UTC),
                                 record.valid_from, record.valid_until, "")
    made = []

    class Checked(LicenseData):
        def __init__(self, **kw):
            made.append(kw["license_id"])
            super().__init__(**kw)

    assert type(Checked.from_dict(data)) is Checked and made == ["L"]
    monkeypatch.setattr(LicenseData, "__init__", lambda self, **kw: made.append(sorted(kw)))
    LicenseData.from_dict(data)
    assert made[-1] == sorted(f.name for f in LicenseData.__dataclass_fields__.values())


def test_cache_file_roads_agree(tmp_path, monkeypatch):
    ids = {"a", "é", "b\"q", "x" * 40}
    last = datetime(2026, 12, 1, 9, 30, 0, 125000, tzinfo=UTC)
    written = {}
    for road in ("fast", "general"):
        if road == "general":
            monkeypatch.setattr(edge_client, "json", JsonThrough)
        client = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp_path / road)))
        client._revocation_cache, client._last_online_check = set(ids), last
        client._save_revocation_cache()
        text = (tmp_path / road / "revocation_cache.json").read_text()
        written[road] = text.rpartition('"updated_at": ')[0]
        assert text.isascii() and not text.endswith("\n")
        assert datetime.fromisoformat(json.loads(text)["updated_at"]).tzinfo is UTC
        again = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp_path / road)))
        assert again._revocation_cache == ids and again._last_online_check == last
    # Two copies of one set iterate alike: the texts agree up to the time stamp.
    assert written["fast"] == written["general"]
