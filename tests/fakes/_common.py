"""Plumbing shared by the stand-in servers: threaded HTTP server, call records,
scriptable log feeds and subprocess handling."""

from __future__ import annotations

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterator, Optional
from urllib.parse import parse_qs, urlsplit

HOST = "127.0.0.1"
WAIT_STEP_S = 0.1  # granularity of every wait loop, so stop() is noticed fast


@dataclass
class Call:
    """One request seen by a stand-in."""

    method: str
    path: str  # as sent, without the query string
    query: dict  # first value of every query parameter
    body: Any  # parsed JSON, raw bytes when not JSON, None when empty
    headers: dict
    time: float = field(default_factory=time.time)


class Server(ThreadingHTTPServer):
    """Threaded server on 127.0.0.1 that can drop every open connection on
    stop, so keep-alive clients see the server go away."""

    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, port: int, handler, owner, ssl_context: Optional[ssl.SSLContext] = None):
        super().__init__((HOST, port), handler, bind_and_activate=False)
        self.owner = owner
        self.ssl_context = ssl_context
        self.stopping = threading.Event()
        self._conns: set = set()
        self._conns_lock = threading.Lock()
        self.server_bind()

    def process_request(self, request, client_address):
        with self._conns_lock:
            self._conns.add(request)
        super().process_request(request, client_address)

    def finish_request(self, request, client_address):
        if self.ssl_context is None:
            self.RequestHandlerClass(request, client_address, self)
            return
        request.settimeout(10)  # bounds the handshake
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except OSError:  # ssl.SSLError included
            return
        with self._conns_lock:  # the plain socket is detached now: track the TLS one
            self._conns.discard(request)
            self._conns.add(tls)
        try:
            tls.settimeout(None)
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            self.shutdown_request(tls)

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):  # clients going away are routine
            super().handle_error(request, client_address)

    def shutdown_request(self, request):
        with self._conns_lock:
            self._conns.discard(request)
        super().shutdown_request(request)

    def drop_connections(self) -> None:
        with self._conns_lock:
            conns = list(self._conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class ServerRunner:
    """Start/stop of a `Server` on a fixed port, restartable on that port.

    The port is bound (reserved, refusing connections) from construction on;
    it listens only between start() and stop()."""

    handler_class: type = BaseHTTPRequestHandler

    def __init__(self, port: int = 0):
        self._server: Optional[Server] = self._make_server(port)
        self.port: int = self._server.server_address[1]
        self._thread: Optional[threading.Thread] = None
        self.calls: list[Call] = []
        self._calls_lock = threading.Lock()

    def _ssl_context(self) -> Optional[ssl.SSLContext]:
        return None

    def _make_server(self, port: int) -> Server:
        return Server(port, self.handler_class, self, self._ssl_context())

    @property
    def running(self) -> bool:
        return self._thread is not None

    @property
    def stopping(self) -> threading.Event:
        return self._server.stopping if self._server else _SET_EVENT

    def start(self):
        if self._thread is not None:
            return self
        if self._server is None:
            self._server = self._make_server(self.port)
        self._server.server_activate()
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": WAIT_STEP_S},
            name=f"{type(self).__name__}-{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        server, thread = self._server, self._thread
        self._server, self._thread = None, None
        if server is None:
            return
        server.stopping.set()
        if thread is not None:
            server.shutdown()
            thread.join(timeout=5)
        server.drop_connections()
        server.server_close()

    def restart(self):
        """Stop, then listen again on the same port."""
        self.stop()
        return self.start()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def record(self, call: Call) -> None:
        with self._calls_lock:
            self.calls.append(call)

    def calls_to(self, method: str, path_suffix: str = "") -> list[Call]:
        """Recorded calls with this method whose path ends with `path_suffix`."""
        with self._calls_lock:
            return [c for c in self.calls
                    if c.method == method and c.path.endswith(path_suffix)]


_SET_EVENT = threading.Event()
_SET_EVENT.set()


class Handler(BaseHTTPRequestHandler):
    """Request parsing, recording and reply helpers."""

    server: Server
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep test output quiet
        pass

    @property
    def owner(self):
        return self.server.owner

    def read_call(self) -> Call:
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body: Any = None
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        call = Call(self.command, parts.path, query, body, dict(self.headers.items()))
        self.owner.record(call)
        return call

    def reply(self, status: int, body: Any = None, content_type: str = "application/json",
              headers: Optional[dict] = None) -> None:
        if body is None or status in (204, 304):
            data = b""
        elif isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = json.dumps(body).encode()
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        if data:
            self.send_header("Content-Type", content_type)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def stream(self, chunks: Iterator[bytes], content_type: str) -> None:
        """Answer 200 with a chunked body, one HTTP chunk per item."""
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for chunk in chunks:
                if chunk:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:  # client went away
            self.close_connection = True


class LogFeed:
    """Append-only log of byte chunks that readers follow from the start.

    An item is bytes (or str, stored UTF-8) or a pair (stream number, bytes),
    1 for stdout and 2 for stderr."""

    def __init__(self, chunks=(), closed: bool = False):
        self._items: list[tuple[int, bytes]] = []
        self._closed = False
        self._cond = threading.Condition()
        for chunk in chunks:
            self.feed(chunk)
        if closed:
            self.close()

    def feed(self, chunk) -> None:
        stream_no, data = chunk if isinstance(chunk, tuple) else (1, chunk)
        if isinstance(data, str):
            data = data.encode()
        with self._cond:
            if not self._closed:
                self._items.append((stream_no, bytes(data)))
                self._cond.notify_all()

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    @property
    def closed(self) -> bool:
        return self._closed

    def items(self) -> list[tuple[int, bytes]]:
        with self._cond:
            return list(self._items)

    def follow(self, stop: threading.Event, follow: bool = True) -> Iterator[tuple[int, bytes]]:
        """Yield every item from the first; with `follow`, wait for more until
        the feed is closed or `stop` is set."""
        index = 0
        while True:
            with self._cond:
                while index >= len(self._items) and follow and not self._closed and not stop.is_set():
                    self._cond.wait(WAIT_STEP_S)
                if index >= len(self._items):
                    return
                item = self._items[index]
            index += 1
            yield item


def exit_status(proc: subprocess.Popen) -> int:
    code = proc.returncode
    return 128 - code if code is not None and code < 0 else (code or 0)


def watch_process(proc: subprocess.Popen, feed: LogFeed, on_exit: Callable[[int], None]) -> None:
    """Copy the process's stdout (when piped) into `feed`; once the process
    has ended, close the feed and call `on_exit(status)`. Runs on a daemon
    thread that ends with the process."""

    def run() -> None:
        if proc.stdout is not None:
            fd = proc.stdout.fileno()
            while True:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                feed.feed(data)
            proc.stdout.close()
        proc.wait()
        feed.close()
        on_exit(exit_status(proc))

    threading.Thread(target=run, name=f"watch-{proc.pid}", daemon=True).start()


def end_process(proc: Optional[subprocess.Popen], grace_s: float = 5.0) -> None:
    """SIGTERM, then SIGKILL after `grace_s`."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace_s)


def free_port() -> int:
    """A TCP port free on 127.0.0.1 right now (not reserved)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]
