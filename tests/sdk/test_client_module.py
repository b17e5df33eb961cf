"""Module edge_client: namespace, definitions, optional httpx, the shared client."""
import dataclasses
import inspect
import subprocess
import sys
import threading
import typing

import pytest

from corvane.sdk import edge_client
from corvane.sdk.edge_client import HybridConfig, HybridLicenseValidator, LicenseData


def test_namespace():
    own = [k for k in vars(edge_client)
           if k not in {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                        "__file__", "__cached__", "__builtins__", "__annotations__"}]
    assert own == ["os", "json", "threading", "Path", "datetime", "timezone", "dataclass",
                   "field", "Optional", "List", "Dict", "Any", "httpx", "HTTPX_AVAILABLE",
                   "HybridConfig", "LicenseData", "HybridLicenseValidator", "_default_validator",
                   "get_validator"]
    import httpx
    assert edge_client.httpx is httpx and edge_client.HTTPX_AVAILABLE is True
    assert edge_client.__doc__
    assert edge_client.__annotations__ == {
        "_default_validator": typing.Optional[HybridLicenseValidator]}


def test_definitions():
    for cls in (HybridConfig, LicenseData, HybridLicenseValidator):
        assert cls.__module__ == edge_client.__name__ and cls.__bases__ == (object,)
    assert [f.name for f in dataclasses.fields(LicenseData)] == [
        "license_id", "customer_id", "customer_name", "product", "features", "issued_at",
        "valid_from", "valid_until", "signature", "tessel_signature", "metadata"]
    assert LicenseData.__annotations__["features"] == typing.List[str]
    assert LicenseData.__annotations__["metadata"] == typing.Dict[str, typing.Any]
    members = [k for k in vars(HybridLicenseValidator)
               if k not in {"__module__", "__doc__", "__dict__", "__weakref__"}]
    assert members == ["__init__", "_ensure_cache_dir", "_load_revocation_cache",
                       "_save_revocation_cache", "load_license", "_sync_revocation_list",
                       "_background_sync_worker", "_send_telemetry", "_start_background_sync",
                       "stop_background_sync", "get_license_info", "__exit__"]
    init = HybridLicenseValidator.__init__
    assert init.__defaults__ == (None, None) and init.__kwdefaults__ is None
    assert init.__annotations__ == {"config": typing.Optional[HybridConfig],
                                    "license_path": typing.Optional[str]}
    load = HybridLicenseValidator.load_license
    assert load.__defaults__ == (None,)
    assert load.__annotations__ == {"path": typing.Optional[str],
                                    "return": typing.Optional[LicenseData]}
    assert HybridLicenseValidator.get_license_info.__annotations__ == {
        "return": typing.Optional[typing.Dict[str, typing.Any]]}
    assert HybridLicenseValidator._sync_revocation_list.__annotations__ == {}
    assert str(inspect.signature(HybridLicenseValidator.__exit__)) == (
        "(self, exc_type, exc_val, exc_tb)")
    assert inspect.signature(HybridConfig.from_env).return_annotation == "HybridConfig"
    assert inspect.signature(LicenseData.from_dict).return_annotation == "LicenseData"
    assert str(inspect.signature(LicenseData.from_dict)) == "(data: dict) -> 'LicenseData'"
    assert isinstance(vars(LicenseData)["from_dict"], classmethod)
    assert edge_client.get_validator.__annotations__ == {"return": HybridLicenseValidator}
    assert HybridLicenseValidator.load_license.__qualname__ == "HybridLicenseValidator.load_license"


def test_without_httpx():
    code = ("import sys; sys.modules['httpx'] = None\n"
            "from corvane.sdk import edge_client as e\n"
            "print(e.HTTPX_AVAILABLE, hasattr(e, 'httpx'))\n"
            "v = e.HybridLicenseValidator(e.HybridConfig(cache_dir='c'))\n"
            "v._license_data = e.LicenseData.from_dict({})\n"
            "print(v._sync_revocation_list(), v._send_telemetry())\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False False\nNone None\n"


def test_httpx_import_other_error_fails_import():
    code = ("import sys, types\n"
            "class Finder:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name == 'httpx': raise RuntimeError('broken install')\n"
            "sys.meta_path.insert(0, Finder())\n"
            "try:\n"
            "    from corvane.sdk import edge_client\n"
            "except RuntimeError as e: print('raised', e)\n"
            "print('corvane.sdk.edge_client' in sys.modules)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout == "raised broken install\nFalse\n", r.stderr


def test_shared_client(monkeypatch, tmp_path):
    first = edge_client.get_validator()
    monkeypatch.setenv("CORVANE_CACHE_DIR", str(tmp_path / "other"))
    assert edge_client.get_validator() is first and edge_client._default_validator is first
    assert first.config.cache_dir == str(tmp_path / "cache")
    assert first.get_license_info() is None and first._background_thread is None
    edge_client._default_validator = None
    second = edge_client.get_validator()
    assert second is not first and second.config.cache_dir == str(tmp_path / "other")
    marker = object()
    edge_client._default_validator = marker
    assert edge_client.get_validator() is marker
    edge_client._default_validator = 0
    assert edge_client.get_validator() == 0  # identity test with None, not a truth test


def test_shared_client_errors(monkeypatch):
    monkeypatch.setenv("CORVANE_SYNC_HOURS", "abc")
    with pytest.raises(ValueError):
        edge_client.get_validator()
    assert edge_client._default_validator is None
    monkeypatch.setenv("CORVANE_SYNC_HOURS", "3")
    assert edge_client.get_validator().config.sync_interval_hours == 3
    monkeypatch.delattr(edge_client, "_default_validator")
    with pytest.raises(NameError, match="_default_validator"):
        edge_client.get_validator()


def test_shared_client_first_calls_race(monkeypatch):
    made = []
    gate = threading.Barrier(4)

    class Slow(HybridLicenseValidator):
        def __init__(self):
            made.append(self)
            super().__init__()

    monkeypatch.setattr(edge_client, "HybridLicenseValidator", Slow)
    got = []

    def call():
        gate.wait()
        got.append(edge_client.get_validator())

    threads = [threading.Thread(target=call) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(made) == 1 and len(got) == 4 and all(g is made[0] for g in got)


def test_call_time_lookup_of_classes(monkeypatch):
    seen = []

    class Cfg(HybridConfig):
        @classmethod
        def from_env(cls):
            seen.append("from_env")
            return HybridConfig(cache_dir="c")

    monkeypatch.setattr(edge_client, "HybridConfig", Cfg)
    HybridLicenseValidator()
    assert seen == ["from_env"]
