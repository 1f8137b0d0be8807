"""Dapr sidecar stand-in: records bulk-publish posts.

    with Sidecar() as sidecar:
        env = sidecar.env()          # {"DAPR_HTTP_PORT": "..."}
        ...
        sidecar.wait_for_posts(3, timeout=10)
        sidecar.posts[0].body        # the JSON array as posted
"""

from __future__ import annotations

import json
import re
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Any, Callable, Optional, Union

from ._common import Handler, ServerRunner

BULK_PATH = re.compile(r"^/v1\.0-alpha1/publish/bulk/([^/]+)/(.+)$")


@dataclass
class Post:
    """One bulk-publish request."""

    path: str
    pubsub: str
    topic: str
    body: Any  # parsed JSON (raw bytes if the body was no JSON)
    status: int  # what the stand-in answered
    time: float = field(default_factory=time.time)


class _SidecarHandler(Handler):
    protocol_version = "HTTP/1.0"  # one request per connection, as a fresh client would see

    def do_POST(self):
        call = self.read_call()
        owner: Sidecar = self.owner
        match = BULK_PATH.match(call.path)
        if match is None:
            self.reply(404, {"errorCode": "ERR_NOT_FOUND", "message": "not found"})
            return
        delay = owner.delay
        if delay and self.server.stopping.wait(delay):
            return  # stopped while holding the request: the client sees the connection drop
        fail = owner.fail
        status = (fail if isinstance(fail, int) and fail > 1 else 500) if fail else 204
        owner._add_post(Post(call.path, match.group(1), match.group(2), call.body, status, call.time))
        if status == 204:
            self.reply(204)
        else:
            entries = call.body if isinstance(call.body, list) else []
            self.reply(status, {
                "failedEntries": [{"entryId": e.get("entryId"), "error": "publish failed"}
                                  for e in entries if isinstance(e, dict)],
                "errorCode": "ERR_PUBSUB_PUBLISH_MESSAGE",
            })

    def do_GET(self):
        call = self.read_call()
        if call.path == "/v1.0/healthz":
            self.reply(204)
        else:
            self.reply(404, {"errorCode": "ERR_NOT_FOUND", "message": "not found"})


class Sidecar(ServerRunner):
    """HTTP server on 127.0.0.1 that records every POST to
    "/v1.0-alpha1/publish/bulk/{pubsub}/{topic}".

    `port=0` takes a free port at construction; the port is held (connections
    refused) until start(), and again between stop() and the next start().

    Knobs, changeable at any time:
      fail  -- False: answer 204; True: answer 500; an int >= 400: that status
      delay -- seconds to hold each post before answering (0: none)
    Failed posts are recorded too, with their status.
    """

    handler_class = _SidecarHandler

    def __init__(self, port: int = 0, fail: Union[bool, int] = False, delay: float = 0.0):
        super().__init__(port)
        self.fail = fail
        self.delay = delay
        self._posts: list[Post] = []
        self._posts_cond = threading.Condition()

    def env(self) -> dict:
        """Environment under which the step publisher posts here."""
        return {"DAPR_HTTP_PORT": str(self.port)}

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def _add_post(self, post: Post) -> None:
        with self._posts_cond:
            self._posts.append(post)
            self._posts_cond.notify_all()

    @property
    def posts(self) -> list[Post]:
        """Copy of the posts received so far, in order of arrival."""
        with self._posts_cond:
            return list(self._posts)

    def entries(self, only_ok: bool = True) -> list[Any]:
        """All bulk-publish entries posted, flattened in order (by default
        only those of posts answered with success)."""
        return [entry for post in self.posts if post.status < 300 or not only_ok
                for entry in (post.body if isinstance(post.body, list) else [])]

    def clear(self) -> None:
        with self._posts_cond:
            self._posts.clear()
        with self._calls_lock:
            self.calls.clear()

    def wait_for_posts(self, count: int = 1, timeout: float = 10.0,
                       where: Optional[Callable[[Post], bool]] = None) -> list[Post]:
        """Wait until at least `count` posts (matching `where`) have arrived,
        at most `timeout` seconds; returns the matching posts either way."""
        deadline = time.monotonic() + timeout
        with self._posts_cond:
            while True:
                found = [p for p in self._posts if where is None or where(p)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self._posts_cond.wait(min(left, 0.1))

    def wait_for_entries(self, count: int, timeout: float = 10.0) -> list[Any]:
        """Wait until at least `count` entries were posted with success, at
        most `timeout` seconds; returns the entries either way."""
        deadline = time.monotonic() + timeout
        with self._posts_cond:
            while True:
                found = self.entries()
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self._posts_cond.wait(min(left, 0.1))


class RawSidecar:
    """Bulk-publish stand-in on a bare socket, so that its replies can be
    anything a hostile sidecar sends. Knobs, changeable at any time:

      answer -- "ok": 204, connection kept open;
                "silent": the post read, never answered;
                "trickle": a 204 reply with a long header, one byte every
                    `trickle_s` seconds (the connection drops when `answer`
                    changes meanwhile);
                "leftover": 204, then the start of a second reply nobody asked for;
                "close": no reply, the connection closed;
                an int: a reply with that status and `body`, connection kept open
                (recorded as answered before the reply goes out: a client may
                stop reading a large one).
      script -- answers for the next posts, one each, taken before `answer`.
      mark  -- (status, marker): a post whose body holds `marker` is answered
                with that status, before `script` and `answer`.
      max_body -- a post whose Content-Length is over this many bytes is
                answered 413 as soon as its head has arrived, and the
                connection is closed with the body unread, as Dapr's HTTP
                server does (None: no limit);
      read_first -- ... unless this is true: then the body is read first and
                the connection kept.

    Every post body is kept as bytes: `attempts` those received, `delivered`
    those whose 2xx reply went out whole; `statuses` the status answered to
    each attempt (None: no whole reply). `refused` holds the Content-Length of
    each post answered 413 for its size (its body is not in `attempts`).
    """

    def __init__(self, answer: Union[str, int] = "ok", trickle_s: float = 0.2, script: Optional[list] = None,
                 body: bytes = b"", max_body: Optional[int] = None, read_first: bool = False,
                 mark: Optional[tuple] = None):
        import socket

        self.answer = answer
        self.mark = mark
        self.trickle_s = trickle_s
        self.script = list(script or [])
        self.body = body
        self.max_body = max_body
        self.read_first = read_first
        self.refused: list[int] = []
        self.statuses: list[Optional[int]] = []
        self.attempts: list[bytes] = []
        self.delivered: list[bytes] = []
        self.connections = 0
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._conns: list = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True, name="raw-sidecar").start()

    def env(self) -> dict:
        return {"DAPR_HTTP_PORT": str(self.port)}

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            with self._cond:
                self.connections += 1
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read_post(self, conn, buf: bytes):
        """(body, rest of buf), or None when the client closed; (None, length)
        for a body over `max_body`, answered and closed unread."""
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return None
            buf += data
        head, buf = buf.split(b"\r\n\r\n", 1)
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        max_body = self.max_body
        if max_body is not None and length > max_body and not self.read_first:
            conn.sendall(b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: 31\r\nConnection: close\r\n\r\nRequest body too large: 413 hit")
            return None, length
        while len(buf) < length:
            data = conn.recv(1 << 20)
            if not data:
                return None
            buf += data
        return buf[:length], buf[length:]

    def _serve(self, conn) -> None:
        buf = b""
        try:
            while not self._stopping.is_set():
                got = self._read_post(conn, buf)
                if got is None:
                    return
                body, buf = got
                if body is None:  # over max_body: answered, and closed with the body unread
                    with self._cond:
                        self.refused.append(buf)
                        self._cond.notify_all()
                    return
                if self.max_body is not None and len(body) > self.max_body:
                    with self._cond:
                        self.refused.append(len(body))
                        self._cond.notify_all()
                    conn.sendall(b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n")
                    continue
                with self._cond:
                    self.attempts.append(body)
                    self.statuses.append(None)
                    attempt = len(self.attempts) - 1
                    mark = self.mark
                    if mark is not None and mark[1] in body:
                        answer = mark[0]
                    else:
                        answer = self.script.pop(0) if self.script else self.answer
                    self._cond.notify_all()
                status = 204
                reply = b"HTTP/1.1 204 No Content\r\n\r\n"
                if answer == "close":
                    return
                if answer == "silent":
                    self._stopping.wait()
                    return
                if isinstance(answer, int):
                    status = answer
                    with self._cond:
                        self.statuses[attempt] = status
                        if 200 <= status < 300:
                            self.delivered.append(body)
                        self._cond.notify_all()
                    phrase = HTTPStatus(status).phrase.encode()
                    conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n%s"
                                 % (status, phrase, len(self.body), self.body))
                    continue
                elif answer == "trickle":
                    reply = b"HTTP/1.1 204 No Content\r\nX-Pad: " + b"a" * 1000 + b"\r\n\r\n"
                    for i in range(len(reply)):
                        if self.answer != "trickle" or self._stopping.wait(self.trickle_s):
                            return
                        conn.sendall(reply[i:i + 1])
                elif answer == "leftover":
                    conn.sendall(reply + b"HTTP/1.1 500 Stale\r\nContent-Length: 0\r\n\r\n")
                else:
                    conn.sendall(reply)
                with self._cond:
                    self.statuses[attempt] = status
                    if 200 <= status < 300:
                        self.delivered.append(body)
                    self._cond.notify_all()
        except OSError:
            pass
        finally:
            conn.close()

    def entries(self) -> list:
        """Entries of the posts answered whole, flattened in order."""
        with self._cond:
            return [entry for body in self.delivered for entry in json.loads(body)]

    def wait_for(self, predicate: Callable[["RawSidecar"], bool], timeout: float = 20.0) -> bool:
        """Waits until predicate(self) holds, at most `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.1))
            return True

    def stop(self) -> None:
        import socket

        self._stopping.set()
        self._listener.close()
        with self._cond:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
