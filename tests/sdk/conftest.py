"""A licence-service stand-in on 127.0.0.1 and a clean environment for the client."""
import threading

import pytest

from corvane.sdk import edge_client
from sdk_helpers import Service

ENV_NAMES = ["CORVANE_API_URL", "CORVANE_API_KEY", "CORVANE_LICENSE_PATH", "CORVANE_SYNC_HOURS",
             "CORVANE_API_TIMEOUT", "CORVANE_CACHE_DIR", "CORVANE_TELEMETRY"]
PROXY_NAMES = ["HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"]


@pytest.fixture(autouse=True)
def clean_env(tmp_path, monkeypatch):
    """No CORVANE_* variables, no proxies, HOME and cwd in tmp, a tmp cache dir."""
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    for name in PROXY_NAMES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    monkeypatch.setenv("CORVANE_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setattr(edge_client, "_default_validator", None)
    yield
    # No test may leave a synchronisation thread behind.
    for t in threading.enumerate():
        if t.name == "corvane-sync":
            t.join(timeout=5)
    assert not [t for t in threading.enumerate() if t.name == "corvane-sync" and t.is_alive()]


@pytest.fixture
def service():
    s = Service()
    yield s
    s.close()


@pytest.fixture
def make_client(service, tmp_path):
    """Clients talking to the stand-in; stopped at teardown."""
    made = []

    def make(**overrides):
        options = dict(api_url=service.url, api_key="k-123", cache_dir=str(tmp_path / "cache"),
                       api_timeout_seconds=5.0)
        options.update(overrides)
        client = edge_client.HybridLicenseValidator(edge_client.HybridConfig(**options))
        made.append(client)
        return client

    yield make
    for c in made:
        c.stop_background_sync()


