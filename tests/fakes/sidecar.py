"""Dapr sidecar stand-in: records bulk-publish posts.

    with Sidecar() as sidecar:
        env = sidecar.env()          # {"DAPR_HTTP_PORT": "..."}
        ...
        sidecar.wait_for_posts(3, timeout=10)
        sidecar.posts[0].body        # the JSON array as posted
"""

from __future__ import annotations

import re
import threading
import time
from dataclasses import dataclass, field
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
