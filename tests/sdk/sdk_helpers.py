"""The licence-service stand-in and file helpers of the client tests."""
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REVOCATIONS = "/api/v1/revocations/list"
HEARTBEAT = "/api/v1/telemetry/heartbeat"


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early (time-outs) are part of the tests


class Reply:
    def __init__(self, status=200, body=b"", headers=(), delay=0.0, close=False, trickle=None,
                 every=0.5):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.headers = list(headers)
        self.delay = delay
        self.close = close
        # "body" or "headers": from there on one byte every `every` seconds.
        self.trickle = trickle
        self.every = every


class Service:
    """Per-path replies; records every request (method, path, headers, body, time)."""

    def __init__(self, tls=None):
        """tls: (certificate file, key file) to serve HTTPS."""
        self.routes = {}
        self.requests = []
        self.cond = threading.Condition()
        self.release = threading.Event()  # ends delayed replies early at teardown
        handler = self._handler()
        self.server = QuietServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        scheme = "http"
        if tls:
            import ssl
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def _handler(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with service.cond:
                    service.requests.append({
                        "method": self.command, "path": self.requestline.split(" ")[1],
                        "headers": list(self.headers.items()), "body": body,
                        "time": time.monotonic()})
                    service.cond.notify_all()
                reply = service.routes.get((self.command, self.requestline.split(" ")[1]),
                                            Reply(404, b"{}"))
                if callable(reply):
                    reply = reply()
                if reply.delay:
                    service.release.wait(reply.delay)
                if reply.close:
                    self.close_connection = True
                    return
                if reply.trickle:
                    self._trickle(reply)
                    return
                self.send_response(reply.status)
                for k, v in reply.headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            def _trickle(self, reply):
                head = (f"HTTP/1.1 {reply.status} OK\r\nContent-Length: {len(reply.body)}\r\n"
                        "\r\n").encode()
                at = len(head) if reply.trickle == "body" else 12
                self.wfile.write(head[:at])
                self.wfile.flush()
                rest = head[at:] + reply.body
                for i in range(len(rest)):
                    if service.release.wait(reply.every):
                        return
                    try:
                        self.wfile.write(rest[i:i + 1])
                        self.wfile.flush()
                    except OSError:
                        return

            do_GET = _serve
            do_POST = _serve

        return Handler

    def reply(self, method, path, reply):
        self.routes[(method, path)] = reply

    def wait_for(self, n, timeout=10.0):
        """Waits until at least n requests have arrived; returns them."""
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.requests) >= n, timeout), self.requests
            return list(self.requests)

    def header(self, request, name):
        values = [v for k, v in request["headers"] if k.lower() == name.lower()]
        assert len(values) == 1, request["headers"]
        return values[0]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def refused_url():
    """A loopback URL on which nothing listens."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


def write_cache(directory, data):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "revocation_cache.json")
    with open(path, "w") as f:
        f.write(data if isinstance(data, str) else json.dumps(data))
    return path
