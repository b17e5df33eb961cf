"""Revocation-list synchronisation and heartbeats against a real HTTP server on loopback."""
import json
import os
import time
from datetime import datetime, timedelta, timezone

import pytest

from corvane.sdk import edge_client
from corvane.sdk.edge_client import LicenseData

from sdk_helpers import HEARTBEAT, REVOCATIONS, Reply, refused_url, write_cache

UTC = timezone.utc
SEEDED = {"revoked_ids": ["old"], "last_check": "2024-01-01T00:00:00+00:00"}


@pytest.fixture
def seeded(make_client, tmp_path):
    """A client whose cache file and state hold one earlier identifier."""
    def make(**overrides):
        path = write_cache(str(tmp_path / "cache"), SEEDED)
        client = make_client(**overrides)
        assert client._revocation_cache == {"old"}
        return client, path
    return make


def file_text(path):
    with open(path) as f:
        return f.read()


def test_sync_success(service, seeded):
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["a", "a", "b"],
                                                  "other": 1}))
    client, path = seeded()
    old_set = client._revocation_cache
    before = datetime.now(UTC)
    assert client._sync_revocation_list() is None
    assert client._revocation_cache == {"a", "b"} and client._revocation_cache is not old_set
    assert before <= client._last_online_check <= datetime.now(UTC)
    data = json.loads(file_text(path))
    assert sorted(data["revoked_ids"]) == ["a", "b"]
    assert data["last_check"] == client._last_online_check.isoformat()
    [req] = service.requests
    assert (req["method"], req["path"], req["body"]) == ("GET", REVOCATIONS, b"")
    assert service.header(req, "Authorization") == "Bearer k-123"


def test_sync_empty_object_empties(service, seeded):
    service.reply("GET", REVOCATIONS, Reply(200, {}))
    client, path = seeded()
    client._sync_revocation_list()
    assert client._revocation_cache == set() and client._last_online_check.year > 2024
    assert json.loads(file_text(path))["revoked_ids"] == []


@pytest.mark.parametrize("reply", [
    Reply(200, {"revoked_license_ids": None}),
    Reply(200, {"revoked_license_ids": 5}),
    # A text or an object is not a list of identifiers: its characters or keys
    # must not replace the real list.
    Reply(200, {"revoked_license_ids": "abc"}),
    Reply(200, {"revoked_license_ids": {"a": 1}}),
    Reply(200, {"revoked_license_ids": ["a", 7]}),
    Reply(200, {"revoked_license_ids": [["x"]]}),
    Reply(200, b"not json"),
    Reply(200, ["a", "b"]),
    Reply(204, b""),
    Reply(304, b""),
    Reply(302, b"", headers=[("Location", "/moved")]),
    Reply(401, {"revoked_license_ids": ["a"]}),
    Reply(404, b""),
    Reply(500, {"revoked_license_ids": ["a"]}),
    Reply(200, b"", close=True),
], ids=lambda r: f"{r.status}-{r.body[:20]!r}-{r.close}")
def test_sync_unusable_replies_change_nothing(service, seeded, reply):
    service.reply("GET", REVOCATIONS, reply)
    service.reply("GET", "/moved", Reply(200, {"revoked_license_ids": ["moved"]}))
    client, path = seeded()
    text = file_text(path)
    assert client._sync_revocation_list() is None
    assert client._revocation_cache == {"old"}
    assert client._last_online_check == datetime(2024, 1, 1, tzinfo=UTC)
    assert file_text(path) == text
    assert [r["path"] for r in service.requests] == [REVOCATIONS]  # redirects not followed


def test_sync_timeout(service, seeded):
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["late"]}, delay=5))
    client, _ = seeded(api_timeout_seconds=0.3)
    start = time.monotonic()
    client._sync_revocation_list()
    assert time.monotonic() - start < 3
    assert client._revocation_cache == {"old"}


@pytest.mark.parametrize("trickle", ["body", "headers"])
def test_sync_deadline_bounds_the_whole_request(service, seeded, trickle):
    """A service that sends one byte every 0.1 s, each within the per-read time-out,
    is cut off once api_timeout_seconds have passed in all."""
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["slow"]},
                                            trickle=trickle, every=0.1))
    client, path = seeded(api_timeout_seconds=0.4)
    text = file_text(path)
    start = time.monotonic()
    assert client._sync_revocation_list() is None
    assert time.monotonic() - start < 1.5  # trickled to the end: 3 s and more
    assert client._revocation_cache == {"old"} and file_text(path) == text


def test_sync_deadline_over_tls(tmp_path, make_client, monkeypatch):
    import shutil
    import subprocess
    from sdk_helpers import Service

    if not shutil.which("openssl"):
        pytest.skip("openssl CLI not available")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))  # the client trusts this service
    service = Service(tls=(str(cert), str(key)))
    try:
        service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["tls"]}))
        client = make_client(api_url=service.url, api_timeout_seconds=1.0)
        client._sync_revocation_list()
        assert client._revocation_cache == {"tls"}
        service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["slow"]},
                                                trickle="headers", every=0.1))
        client.config.api_timeout_seconds = 0.4
        start = time.monotonic()
        client._sync_revocation_list()
        assert time.monotonic() - start < 1.5 and client._revocation_cache == {"tls"}
    finally:
        service.close()


def gzip_reply(size):
    """A gzip body of a few hundred KiB that holds `size` bytes of JSON."""
    import zlib
    doc = b'{"revoked_license_ids": ["big"]}'
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [z.compress(doc)]
    block = b" " * (1 << 20)
    left = size - len(doc)
    while left > 0:
        parts.append(z.compress(block[:min(left, len(block))]))
        left -= len(block)
    parts.append(z.flush())
    return Reply(200, b"".join(parts), headers=[("Content-Encoding", "gzip")])


def test_sync_reply_size_cap(service, seeded):
    cap = 128 * 1024 * 1024
    # Small compressed, over the cap decompressed: an unusable reply.
    service.reply("GET", REVOCATIONS, gzip_reply(cap + 1))
    client, path = seeded()
    text = file_text(path)
    client._sync_revocation_list()
    assert client._revocation_cache == {"old"} and file_text(path) == text
    # A compressed reply within the cap is read as any other.
    service.reply("GET", REVOCATIONS, gzip_reply(1000))
    client._sync_revocation_list()
    assert client._revocation_cache == {"big"}


def test_heartbeat_deadline_bounds_the_whole_request(service, make_client):
    service.reply("POST", HEARTBEAT, Reply(200, b"{}", trickle="headers"))
    client = make_client(api_timeout_seconds=30.0)
    client._license_data = LicenseData.from_dict({})
    start = time.monotonic()
    assert client._send_telemetry() is None
    assert 1.5 < time.monotonic() - start < 3.5


def test_heartbeat_reply_body_is_not_read(service, make_client):
    service.reply("POST", HEARTBEAT, Reply(200, b"x" * 100, trickle="body", every=0.1))
    client = make_client()
    client._license_data = LicenseData.from_dict({})
    start = time.monotonic()
    client._send_telemetry()
    assert time.monotonic() - start < 1.0


@pytest.mark.parametrize("url", [refused_url(), "", "not a url", "http://[::1"])
def test_sync_unreachable_or_bad_url(seeded, url):
    client, _ = seeded(api_url=url)
    assert client._sync_revocation_list() is None
    assert client._revocation_cache == {"old"}


@pytest.mark.parametrize("timeout", ["soon", -1])
def test_sync_bad_timeout(service, seeded, timeout):
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["a"]}))
    client, _ = seeded(api_timeout_seconds=timeout)
    assert client._sync_revocation_list() is None
    assert client._revocation_cache == {"old"} and service.requests == []


@pytest.mark.parametrize("key, header", [("", ""), ("abc", "Bearer abc"), ("t0k.en_~+/=", "Bearer t0k.en_~+/=")])
def test_authorization_header(service, make_client, key, header):
    service.reply("GET", REVOCATIONS, Reply(200, {}))
    service.reply("POST", HEARTBEAT, Reply(200, b""))
    client = make_client(api_key=key)
    client._license_data = LicenseData.from_dict({"license_id": "L"})
    client._sync_revocation_list()
    client._send_telemetry()
    get, post = service.wait_for(2)
    assert service.header(get, "Authorization") == header
    assert service.header(post, "Authorization") == header


def test_trailing_slash_doubles(service, make_client):
    client = make_client(api_url=service.url + "/")
    client._license_data = LicenseData.from_dict({})
    client._sync_revocation_list()
    client._send_telemetry()
    assert [r["path"] for r in service.wait_for(2)] == ["/" + REVOCATIONS, "/" + HEARTBEAT]


def test_sync_without_httpx(service, seeded, monkeypatch):
    monkeypatch.setattr(edge_client, "HTTPX_AVAILABLE", False)
    client, _ = seeded()
    client._license_data = LicenseData.from_dict({})
    assert client._sync_revocation_list() is None and client._send_telemetry() is None
    assert service.requests == [] and client._revocation_cache == {"old"}


def test_sync_cache_dir_removed(service, seeded, tmp_path):
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["n"]}))
    client, path = seeded()
    os.remove(path)
    os.rmdir(tmp_path / "cache")
    client._sync_revocation_list()
    assert client._revocation_cache == {"n"} and client._last_online_check.year > 2024


def test_sync_holds_lock_only_for_the_update(service, make_client):
    """The request runs without the lock; the replacement and the write run under it."""
    held = []

    class Spy(edge_client.HybridLicenseValidator):
        def _save_revocation_cache(self):
            held.append(self._lock._is_owned())
            super()._save_revocation_cache()

    def reply():
        held.append(("during request", client._lock.acquire(blocking=False)))
        client._lock.release()
        return Reply(200, {"revoked_license_ids": ["z"]})

    service.reply("GET", REVOCATIONS, reply)
    client = Spy(edge_client.HybridConfig(api_url=service.url, cache_dir=os.getcwd()))
    client._sync_revocation_list()
    assert held == [("during request", True), True]
    assert client._lock.acquire(blocking=False)
    client._lock.release()


def test_sync_interrupt_passes_and_releases(service, make_client, monkeypatch):
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["a"]}))
    client = make_client()

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(client, "_save_revocation_cache", interrupted)
    with pytest.raises(KeyboardInterrupt):
        client._sync_revocation_list()
    # The lock was released on the way out.
    assert client._lock.acquire(blocking=False)
    client._lock.release()


# --- Heartbeat --------------------------------------------------------------

def test_heartbeat_body(service, make_client):
    service.reply("POST", HEARTBEAT, Reply(200, b""))
    client = make_client(telemetry_enabled=False)
    client._license_data = LicenseData.from_dict({"license_id": "L-7", "product": "tessel",
                                                  "customer_name": "secret"})
    assert client._send_telemetry() is None
    client._send_telemetry()
    first, second = service.wait_for(2)
    pairs = json.loads(first["body"], object_pairs_hook=list)
    assert [k for k, _ in pairs] == ["license_id", "product", "timestamp"]
    body = dict(pairs)
    assert (body["license_id"], body["product"]) == ("L-7", "tessel")
    assert body["timestamp"].endswith("+00:00")
    stamp = datetime.fromisoformat(body["timestamp"])
    assert abs(datetime.now(UTC) - stamp) < timedelta(seconds=30)
    assert service.header(first, "Content-Type") == "application/json"
    other = json.loads(second["body"])
    assert other["timestamp"] >= body["timestamp"]
    assert {k: v for k, v in other.items() if k != "timestamp"} == {
        "license_id": "L-7", "product": "tessel"}


def test_heartbeat_needs_record(service, make_client):
    client = make_client()
    assert client._send_telemetry() is None
    assert service.requests == []


@pytest.mark.parametrize("reply", [Reply(500, b"boom"), Reply(200, b"", close=True)])
def test_heartbeat_failures(service, make_client, reply):
    service.reply("POST", HEARTBEAT, reply)
    client = make_client()
    client._license_data = LicenseData.from_dict({})
    assert client._send_telemetry() is None
    client.config.api_url = refused_url()
    assert client._send_telemetry() is None


def test_heartbeat_fixed_timeout(service, make_client):
    service.reply("POST", HEARTBEAT, Reply(200, b"", delay=2.5))
    client = make_client(api_timeout_seconds=30.0)
    client._license_data = LicenseData.from_dict({})
    start = time.monotonic()
    client._send_telemetry()
    took = time.monotonic() - start
    assert 1.5 < took < 2.45


def test_heartbeat_record_error_swallowed(service, make_client):
    client = make_client()

    class Broken:
        @property
        def license_id(self):
            raise ValueError("no id")

    client._license_data = Broken()
    assert client._send_telemetry() is None
    assert service.requests == []


# --- The HTTP client as a context; clock and key handling -------------------

class FakeHttpx:
    """Stands in for the module's `httpx`; records how its client is used."""

    def __init__(self, status=200, payload=None, raise_in_get=None, exit_result=None):
        self.events = []
        outer = self

        class Reply:
            status_code = status

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                outer.events.append(("reply closed",))

            def iter_bytes(self):
                yield json.dumps(payload).encode()

        class Client:
            def __init__(self, **kwargs):
                outer.events.append(("init", kwargs))

            def __enter__(self):
                outer.events.append(("enter",))
                return self

            def __exit__(self, t, v, tb):
                outer.events.append(("exit", t, v, tb is not None if v else tb))
                return exit_result

            def stream(self, method, url, extensions, **kwargs):
                assert callable(extensions["trace"])
                outer.events.append(("stream", method, url, kwargs))
                if raise_in_get:
                    raise raise_in_get
                return Reply()

        self.Client = Client


def test_client_context_on_success(make_client, monkeypatch):
    at = datetime(2031, 2, 3, 4, 5, 6, tzinfo=UTC)

    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return at

    fake = FakeHttpx(payload={"revoked_license_ids": ["q"]})
    monkeypatch.setattr(edge_client, "httpx", fake)
    monkeypatch.setattr(edge_client, "datetime", Clock)
    client = make_client(api_url="https://svc.example", api_key="", api_timeout_seconds=1.5)
    client._sync_revocation_list()
    assert fake.events == [("init", {"timeout": 1.5}), ("enter",),
                           ("stream", "GET", "https://svc.example" + REVOCATIONS,
                            {"headers": {"Authorization": ""}}),
                           ("reply closed",), ("exit", None, None, None)]
    assert client._last_online_check == at and client._revocation_cache == {"q"}
    fake.events.clear()
    client._license_data = LicenseData.from_dict({"license_id": "L", "product": "P"})
    client._send_telemetry()
    assert fake.events == [("init", {"timeout": 2.0}), ("enter",),
                           ("stream", "POST", "https://svc.example" + HEARTBEAT,
                            {"json": {"license_id": "L", "product": "P",
                                      "timestamp": "2031-02-03T04:05:06+00:00"},
                             "headers": {"Authorization": ""}}),
                           ("reply closed",), ("exit", None, None, None)]


@pytest.mark.parametrize("error, suppress, raises", [
    (ValueError("v"), None, None),
    (KeyboardInterrupt(), None, KeyboardInterrupt),
    (KeyboardInterrupt(), True, None),  # a true __exit__ result suppresses, as `with` does
    (SystemExit(3), 1, None),
])
def test_client_context_on_error(make_client, monkeypatch, error, suppress, raises):
    fake = FakeHttpx(raise_in_get=error, exit_result=suppress)
    monkeypatch.setattr(edge_client, "httpx", fake)
    client = make_client()
    if raises:
        with pytest.raises(raises):
            client._sync_revocation_list()
    else:
        assert client._sync_revocation_list() is None
    assert fake.events[-1] == ("exit", type(error), error, True)


def test_exit_error_chains_body_error(make_client, monkeypatch):
    fake = FakeHttpx(raise_in_get=KeyboardInterrupt())

    def bad_exit(self, t, v, tb):
        raise SystemExit("from exit")

    monkeypatch.setattr(fake.Client, "__exit__", bad_exit)
    monkeypatch.setattr(edge_client, "httpx", fake)
    with pytest.raises(SystemExit) as info:
        make_client()._sync_revocation_list()
    assert isinstance(info.value.__context__, KeyboardInterrupt)


def test_key_stays_out_of_files_and_reprs(service, make_client, tmp_path):
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["a"]}))
    client = make_client(api_key="very-secret-key")
    client._sync_revocation_list()
    assert service.header(service.requests[0], "Authorization") == "Bearer very-secret-key"
    text = (tmp_path / "cache" / "revocation_cache.json").read_text()
    assert "very-secret-key" not in text
    assert "very-secret-key" not in repr(client.config) + repr(client) + repr(vars(client))


def test_tls_verification_failure_is_swallowed(tmp_path, seeded):
    """A service with a certificate nobody vouches for gets no request and changes nothing."""
    import shutil
    import ssl
    import subprocess
    import threading
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    if not shutil.which("openssl"):
        pytest.skip("openssl CLI not available")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    seen = []

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.headers.get("Authorization"))
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b'{"revoked_license_ids": ["tls"]}')

        def log_message(self, *a):
            pass

    class Quiet(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass

    server = Quiet(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    try:
        client, _ = seeded(api_url=f"https://127.0.0.1:{server.server_address[1]}")
        assert client._sync_revocation_list() is None
        assert client._revocation_cache == {"old"} and seen == []
    finally:
        server.shutdown()
        server.server_close()
