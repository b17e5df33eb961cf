"""HybridConfig from the caller and the environment; the client's licence record."""
import dataclasses
import json
from datetime import datetime, timedelta, timezone

import pytest

from corvane.sdk import edge_client
from corvane.sdk.edge_client import HybridConfig, LicenseData

UTC = timezone.utc
DEFAULT_URL = "https://license.corvane.example"


def test_config_defaults_and_repr():
    c = HybridConfig()
    assert dataclasses.astuple(c) == (DEFAULT_URL, "", "license.cvlicense", 24, 5.0,
                                      "/var/lib/corvane", True)
    assert [f.name for f in dataclasses.fields(HybridConfig)] == [
        "api_url", "api_key", "license_path", "sync_interval_hours", "api_timeout_seconds",
        "cache_dir", "telemetry_enabled"]
    assert HybridConfig.api_key == "" and HybridConfig.sync_interval_hours == 24
    secret = HybridConfig(api_key="s3cr3t-key")
    assert "s3cr3t-key" not in repr(secret) and "api_key" not in repr(secret)
    assert secret != c and secret == HybridConfig(api_key="s3cr3t-key")
    with pytest.raises(TypeError):
        hash(c)
    # No conversion, no validation.
    assert HybridConfig(sync_interval_hours="x").sync_interval_hours == "x"


def test_from_env_unset_gives_defaults(monkeypatch):
    monkeypatch.delenv("CORVANE_CACHE_DIR")
    assert HybridConfig.from_env() == HybridConfig()


@pytest.mark.parametrize("name, text, field, value", [
    ("CORVANE_API_URL", "http://h:1/", "api_url", "http://h:1/"),
    ("CORVANE_API_URL", "", "api_url", ""),
    ("CORVANE_API_KEY", " k ", "api_key", " k "),
    ("CORVANE_LICENSE_PATH", "/x/l.json", "license_path", "/x/l.json"),
    ("CORVANE_CACHE_DIR", "", "cache_dir", ""),
    ("CORVANE_SYNC_HOURS", " 12 ", "sync_interval_hours", 12),
    ("CORVANE_SYNC_HOURS", "1_000", "sync_interval_hours", 1000),
    ("CORVANE_SYNC_HOURS", "-3", "sync_interval_hours", -3),
    ("CORVANE_SYNC_HOURS", "0", "sync_interval_hours", 0),
    ("CORVANE_API_TIMEOUT", "2", "api_timeout_seconds", 2.0),
    ("CORVANE_API_TIMEOUT", "1e1", "api_timeout_seconds", 10.0),
    ("CORVANE_API_TIMEOUT", " inf ", "api_timeout_seconds", float("inf")),
    ("CORVANE_TELEMETRY", "TRUE", "telemetry_enabled", True),
    ("CORVANE_TELEMETRY", "True", "telemetry_enabled", True),
    ("CORVANE_TELEMETRY", "1", "telemetry_enabled", False),
    ("CORVANE_TELEMETRY", "yes", "telemetry_enabled", False),
    ("CORVANE_TELEMETRY", "", "telemetry_enabled", False),
    ("CORVANE_TELEMETRY", " true", "telemetry_enabled", False),
])
def test_from_env_variables(monkeypatch, name, text, field, value):
    monkeypatch.setenv(name, text)
    got = getattr(HybridConfig.from_env(), field)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("hours, timeout, message", [
    ("12.5", "1", "invalid literal for int() with base 10: '12.5'"),
    ("", "1", "invalid literal for int() with base 10: ''"),
    ("abc", "nope", "invalid literal for int() with base 10: 'abc'"),  # hours reported first
    ("1", "", "could not convert string to float: ''"),
])
def test_from_env_bad_numbers(monkeypatch, hours, timeout, message):
    monkeypatch.setenv("CORVANE_SYNC_HOURS", hours)
    monkeypatch.setenv("CORVANE_API_TIMEOUT", timeout)
    with pytest.raises(ValueError) as info:
        HybridConfig.from_env()
    assert str(info.value) == message


def test_from_env_subclass_defaults(monkeypatch):
    @dataclasses.dataclass
    class Mine(HybridConfig):
        api_url: str = "https://other.example"
        api_key: str = "class-key"
        sync_interval_hours: int = 7
        api_timeout_seconds: float = 0.5
        telemetry_enabled: bool = False

    monkeypatch.delenv("CORVANE_CACHE_DIR")
    c = Mine.from_env()
    assert type(c) is Mine
    # URL and numbers follow the subclass; key and telemetry have fixed fallbacks.
    assert (c.api_url, c.api_key, c.sync_interval_hours, c.api_timeout_seconds,
            c.telemetry_enabled) == ("https://other.example", "", 7, 0.5, True)


def test_from_env_reads_module_os_at_call(monkeypatch):
    seen = []

    class FakeOs:
        @staticmethod
        def getenv(name, fallback=None):
            seen.append((name, fallback))
            return fallback

    monkeypatch.setattr(edge_client, "os", FakeOs)
    HybridConfig.from_env()
    assert seen == [("CORVANE_API_URL", DEFAULT_URL), ("CORVANE_API_KEY", ""),
                    ("CORVANE_LICENSE_PATH", "license.cvlicense"), ("CORVANE_SYNC_HOURS", "24"),
                    ("CORVANE_API_TIMEOUT", "5.0"), ("CORVANE_CACHE_DIR", "/var/lib/corvane"),
                    ("CORVANE_TELEMETRY", "true")]


# --- LicenseData -----------------------------------------------------------

FULL = {
    "license_id": "L-1", "customer_id": "C-9", "customer_name": "Zoë Ångström",
    "product": "tessel", "features": ["b", "a"], "issued_at": "2025-01-01T00:00:00Z",
    "valid_from": "2025-01-02T03:04:05.000006+00:00", "valid_until": "2026-01-01",
    "signature": "sig", "tessel_signature": "tsig", "metadata": {"seats": 3}, "extra": 1,
}


def test_from_dict_full_and_to_dict():
    r = LicenseData.from_dict(FULL)
    assert r.issued_at == datetime(2025, 1, 1, tzinfo=UTC)
    assert r.valid_until == datetime(2026, 1, 1) and r.valid_until.tzinfo is None
    d = r.to_dict()
    assert list(d) == ["license_id", "customer_id", "customer_name", "product", "features",
                       "issued_at", "valid_from", "valid_until", "signature", "tessel_signature",
                       "metadata"]
    assert (d["issued_at"], d["valid_from"], d["valid_until"]) == (
        "2025-01-01T00:00:00+00:00", "2025-01-02T03:04:05.000006+00:00", "2026-01-01T00:00:00")
    assert d["features"] is r.features and d["metadata"] is r.metadata
    assert LicenseData.from_dict(d) == r


def test_from_dict_empty_and_false_dates():
    before = datetime.now(UTC)
    r = LicenseData.from_dict({"issued_at": "", "valid_from": None, "valid_until": 0})
    after = datetime.now(UTC)
    assert (r.license_id, r.customer_id, r.customer_name, r.product, r.features, r.signature,
            r.tessel_signature, r.metadata) == ("", "", "", "", [], "", "", {})
    for t in (r.issued_at, r.valid_from, r.valid_until):
        assert before <= t <= after and t.tzinfo is UTC
    assert LicenseData.from_dict({"product": None}).product is None
    a, b = LicenseData.from_dict({}), LicenseData.from_dict({})
    assert a.features is not b.features and a.metadata is not b.metadata


@pytest.mark.parametrize("data, error", [
    ({"issued_at": "yesterday"}, ValueError),
    ({"valid_from": 5}, TypeError),
    ({"valid_until": ["2025-01-01"]}, TypeError),
    (["a"], AttributeError),
    ("text", AttributeError),
])
def test_from_dict_errors(data, error):
    with pytest.raises(error):
        LicenseData.from_dict(data)


def test_signable_data():
    r = LicenseData.from_dict(FULL)
    b = r.get_signable_data()
    expected = json.dumps({
        "license_id": "L-1", "customer_id": "C-9", "customer_name": "Zoë Ångström",
        "product": "tessel", "features": ["b", "a"],
        "valid_from": "2025-01-02T03:04:05.000006+00:00", "valid_until": "2026-01-01T00:00:00",
    }, sort_keys=True, separators=(",", ":")).encode()
    assert b == expected and b.isascii() and b"\\u00eb" in b
    changed = dataclasses.replace(r, issued_at=r.issued_at + timedelta(days=1), signature="x",
                                  tessel_signature="y", metadata={"z": 1})
    assert changed.get_signable_data() == b
    assert dataclasses.replace(r, features=["a", "b"]).get_signable_data() != b
    with pytest.raises(TypeError):
        dataclasses.replace(r, features=[object()]).get_signable_data()


def test_record_uses_module_datetime_at_call(monkeypatch):
    at = datetime(2030, 1, 2, 3, 4, 5, tzinfo=UTC)

    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return at

    monkeypatch.setattr(edge_client, "datetime", Clock)
    r = LicenseData.from_dict({})
    assert r.issued_at == r.valid_from == r.valid_until == at
