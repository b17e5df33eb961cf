"""The background synchronisation thread."""
import threading
import time

import pytest

from corvane.sdk import edge_client
from corvane.sdk.edge_client import LicenseData

from sdk_helpers import HEARTBEAT, REVOCATIONS, Reply


def sync_threads():
    return [t for t in threading.enumerate() if t.name == "corvane-sync" and t.is_alive()]


@pytest.fixture
def answering(service):
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": ["r"]}))
    service.reply("POST", HEARTBEAT, Reply(200, b""))
    return service


def test_first_cycle_at_once_and_one_thread(answering, make_client):
    client = make_client()
    assert client._background_thread is None
    client._start_background_sync()
    thread = client._background_thread
    assert thread.daemon and thread.name == "corvane-sync"
    [req] = answering.wait_for(1)
    assert req["path"] == REVOCATIONS  # no licence held: no heartbeat
    client._start_background_sync()
    assert client._background_thread is thread and sync_threads() == [thread]
    start = time.monotonic()
    client.stop_background_sync()
    assert time.monotonic() - start < 0.9 and not thread.is_alive()
    assert client._background_thread is thread and client._shutdown.is_set()
    assert client._revocation_cache == {"r"}


def test_stop_without_start_then_start(answering, make_client):
    client = make_client()
    assert client.stop_background_sync() is None and client.stop_background_sync() is None
    assert client._shutdown.is_set()
    client._start_background_sync()
    assert not client._shutdown.is_set()
    answering.wait_for(1)
    client.stop_background_sync()
    first = client._background_thread
    client._start_background_sync()
    assert client._background_thread is not first
    answering.wait_for(2)
    client.stop_background_sync()


class QuickEvent(threading.Event):
    """A stop event that records each wait's time-out and waits at most 20 ms."""

    def __init__(self):
        super().__init__()
        self.timeouts = []

    def wait(self, timeout=None):
        self.timeouts.append(timeout)
        return super().wait(0.02)


def quick_client(make_client, **overrides):
    client = make_client(**overrides)
    client._shutdown = QuickEvent()
    return client


@pytest.mark.parametrize("hours, wait", [
    (0, 60), (-3, 60), (0.0001, 60), (1 / 120, 60),  # never below a minute
    (0.5, 1800.0), (1, 3600), (24, 86400),
])
def test_wait_between_cycles(answering, make_client, hours, wait):
    client = quick_client(make_client, sync_interval_hours=hours)
    client._start_background_sync()
    answering.wait_for(3)
    # Fixed when the thread begins: a later change of the interval is not seen.
    client.config.sync_interval_hours = 1000
    answering.wait_for(6)
    client.stop_background_sync()
    timeouts = client._shutdown.timeouts
    assert len(timeouts) >= 5 and set(timeouts) == {wait}
    assert type(timeouts[0]) is type(wait)


def test_zero_interval_does_not_run_back_to_back(answering, make_client):
    client = make_client(sync_interval_hours=0)
    client._start_background_sync()
    answering.wait_for(1)
    time.sleep(0.3)
    client.stop_background_sync()
    assert len(answering.requests) == 1 and not client._background_thread.is_alive()


def test_cycles_repeat_and_follow_telemetry(answering, make_client):
    client = quick_client(make_client, telemetry_enabled=True)
    client._start_background_sync()
    answering.wait_for(1)
    client._license_data = LicenseData.from_dict({"license_id": "L"})
    # The loaded licence brings heartbeats, each right after its cycle's refresh.
    paths = [r["path"] for r in answering.wait_for(5)]
    assert paths[0] == REVOCATIONS and HEARTBEAT in paths[:4]
    assert all(paths[i - 1] == REVOCATIONS for i, p in enumerate(paths) if p == HEARTBEAT)
    client.config.telemetry_enabled = False
    n = len(answering.wait_for(3))
    later = answering.wait_for(n + 2)
    client.stop_background_sync()
    # Once telemetry is off, a cycle sends no heartbeat (at most the one in flight).
    assert [r["path"] for r in later[n + 1:]].count(HEARTBEAT) == 0


def test_cycle_errors_are_dropped(answering, make_client, monkeypatch):
    client = quick_client(make_client)
    calls = []

    def failing():
        calls.append(1)
        if len(calls) >= 3:
            done.set()
        raise ValueError("cycle failed")

    done = threading.Event()
    monkeypatch.setattr(client, "_sync_revocation_list", failing)
    client._start_background_sync()
    assert done.wait(5)
    client.stop_background_sync()
    assert len(calls) >= 3


def test_error_outside_cycle_ends_thread(answering, make_client):
    client = make_client(sync_interval_hours="x")  # "x" * 3600 is a text: max() cannot compare it
    errors = []
    old_hook = threading.excepthook
    threading.excepthook = lambda args: errors.append(args.exc_type)
    try:
        client._start_background_sync()
        client._background_thread.join(5)
    finally:
        threading.excepthook = old_hook
    assert not client._background_thread.is_alive() and errors == [TypeError]
    assert not client._shutdown.is_set()
    client.config.sync_interval_hours = 1
    client._start_background_sync()
    assert client._background_thread.is_alive()
    client.stop_background_sync()


def test_stop_waits_at_most_a_second(service, make_client):
    service.reply("GET", REVOCATIONS, Reply(200, {}, delay=3))
    client = make_client()
    client._start_background_sync()
    service.wait_for(1)
    start = time.monotonic()
    client.stop_background_sync()
    took = time.monotonic() - start
    assert 0.9 < took < 1.5 and client._background_thread.is_alive()
    # Stopping: a start now changes nothing, the event stays set.
    thread = client._background_thread
    client._start_background_sync()
    assert client._background_thread is thread and client._shutdown.is_set()
    service.release.set()
    thread.join(5)
    assert not thread.is_alive() and len(service.requests) == 1


@pytest.mark.parametrize("args", [(None, None, None), (ValueError, ValueError("x"), None)])
def test_exit_stops_and_returns_false(answering, make_client, args):
    client = make_client()
    client._start_background_sync()
    answering.wait_for(1)
    assert client.__exit__(*args) is False
    assert not client._background_thread.is_alive()


def test_exit_propagates_stop_error(monkeypatch):
    client = edge_client.HybridLicenseValidator()

    def broken():
        raise OSError("stop failed")

    monkeypatch.setattr(client, "stop_background_sync", broken)
    with pytest.raises(OSError):
        client.__exit__(None, None, None)


def test_daemon_threads_at_interpreter_exit(tmp_path):
    """Clients left running when the interpreter exits do not crash it.

    The stand-in HTTP client's request outlasts the one second that the exit
    handler gives running threads, releasing and retaking the GIL inside this
    module's frames all along, so the interpreter ends the threads mid-call
    during finalization.
    """
    import subprocess
    import sys
    code = """
import time
from corvane.sdk import edge_client
class Reply:
    status_code = 200
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        return None
    def iter_bytes(self):
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            time.sleep(0.001)
            yield b" "
        yield b'{"revoked_license_ids": ["a", "b"]}'
class Client:
    def __init__(self, timeout):
        pass
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        return None
    def stream(self, method, url, **kwargs):
        time.sleep(0.001)
        return Reply()
class Httpx:
    Client = Client
edge_client.httpx = Httpx
for i in range(4):
    c = edge_client.HybridLicenseValidator(edge_client.HybridConfig(
        cache_dir="c%d" % i, sync_interval_hours=0))
    c._license_data = edge_client.LicenseData.from_dict({"license_id": "x"})
    c._start_background_sync()
time.sleep(0.05)
print("started", flush=True)
"""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    for run in range(3):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60, env=env, cwd=str(tmp_path))
        assert (r.returncode, r.stdout) == (0, "started\n"), r.stderr


def test_exit_stops_running_clients(tmp_path):
    """Clients mid-cycle at exit are stopped first: the real HTTP client is not cut off
    inside its TLS set-up while the process runs its exit handlers."""
    import subprocess
    import sys
    code = """
import threading, http.server, time
from corvane.sdk import edge_client
class H(http.server.BaseHTTPRequestHandler):
    def _reply(self):
        time.sleep(0.2)  # the clients are mid-cycle when the interpreter exits
        body = b'{"revoked_license_ids": ["a"]}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = _reply
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
threading.Thread(target=srv.serve_forever, daemon=True).start()
clients = []
for i in range(4):
    c = edge_client.HybridLicenseValidator(edge_client.HybridConfig(
        api_url="http://127.0.0.1:%d" % srv.server_address[1], cache_dir="c%d" % i,
        sync_interval_hours=0))
    c._license_data = edge_client.LicenseData.from_dict({"license_id": "x"})
    c._start_background_sync()
    clients.append(c)
time.sleep(0.1)
"""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    for run in range(8):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60, env=env, cwd=str(tmp_path))
        assert r.returncode == 0, r.stderr


def test_unhashable_subclass_starts(answering, tmp_path):
    class Unhashable(edge_client.HybridLicenseValidator):
        __hash__ = None  # as a dataclass subclass with generated equality has it

    client = Unhashable(edge_client.HybridConfig(api_url=answering.url, cache_dir=str(tmp_path)))
    client._start_background_sync()
    answering.wait_for(1)
    client.stop_background_sync()
    assert not client._background_thread.is_alive()
