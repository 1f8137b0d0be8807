"""Docker Engine API stand-in over TCP on 127.0.0.1, for the real `docker` SDK.

    with DockerEngine(log_chunks=[b"caf\\xc3", b"\\xa9\\n"], end_logs=True) as engine:
        monkeypatch.setenv("DOCKER_HOST", engine.docker_host)   # or engine.env()
        client = docker.from_env()
        ...
        engine.created[0]          # the exact JSON body of the first create
"""

from __future__ import annotations

import hashlib
import json
import re
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Callable, Iterable, Optional

from ._common import (Call, Handler, LogFeed, ServerRunner, end_process,
                      exit_status, watch_process)

API_VERSION = "1.45"
VERSION_PREFIX = re.compile(r"^/v\d+(?:\.\d+)*(?=/)")
Runner = Callable[[dict], subprocess.Popen]


def _now() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def container_env(body: dict) -> dict:
    """The "Env" list of a create body as a dictionary."""
    return dict(item.split("=", 1) for item in body.get("Env") or [])


def port_bindings(body: dict) -> dict:
    """Published ports of a create body: {"7000/tcp": [("127.0.0.1", "7000")], ...}."""
    bindings = (body.get("HostConfig") or {}).get("PortBindings") or {}
    return {port: [(b.get("HostIp", ""), b.get("HostPort", "")) for b in binds or []]
            for port, binds in bindings.items()}


@dataclass
class Container:
    id: str
    name: str
    body: dict  # create request body, as sent
    log: LogFeed
    status: str = "created"  # created, running, exited
    exit_code: int = 0
    removed: bool = False
    proc: Optional[subprocess.Popen] = None
    created: str = field(default_factory=_now)
    started: str = "0001-01-01T00:00:00Z"
    finished: str = "0001-01-01T00:00:00Z"

    def has_label(self, label: str) -> bool:
        """Whether the container carries `label`: "key" or "key=value", as the engine's filter."""
        key, _, value = label.partition("=")
        labels = self.body.get("Labels") or {}
        return key in labels and (not value or labels[key] == value)

    @property
    def tty(self) -> bool:
        return bool(self.body.get("Tty"))

    @property
    def host_config(self) -> dict:
        return self.body.get("HostConfig") or {}

    def inspect(self) -> dict:
        config = {key: self.body.get(key) for key in
                  ("Image", "Cmd", "Entrypoint", "ExposedPorts", "WorkingDir")}
        config.update(Hostname=self.id[:12], Env=self.body.get("Env") or [], Tty=self.tty,
                      Labels=self.body.get("Labels") or {})
        host_config = {"LogConfig": {"Type": "json-file", "Config": {}}, **self.host_config}
        running = self.status == "running"
        return {
            "Id": self.id, "Name": "/" + self.name, "Created": self.created,
            "Image": "sha256:" + hashlib.sha256(str(self.body.get("Image")).encode()).hexdigest(),
            "State": {"Status": self.status, "Running": running, "Paused": False,
                      "Restarting": False, "OOMKilled": False, "Dead": False,
                      "Pid": self.proc.pid if running and self.proc else 0,
                      "ExitCode": self.exit_code, "Error": "",
                      "StartedAt": self.started, "FinishedAt": self.finished},
            "Config": config, "HostConfig": host_config,
            "NetworkSettings": {"Ports": self.host_config.get("PortBindings") or {}},
        }


class _EngineHandler(Handler):
    def _route(self, call: Call) -> str:
        return VERSION_PREFIX.sub("", call.path)

    def do_HEAD(self):
        self.read_call()
        self.reply(200, headers={"Api-Version": API_VERSION})

    def do_GET(self):
        call = self.read_call()
        route = self._route(call)
        engine: DockerEngine = self.owner
        if route == "/_ping":
            self.reply(200, "OK", "text/plain", {"Api-Version": API_VERSION})
        elif route == "/version":
            self.reply(200, {"ApiVersion": API_VERSION, "MinAPIVersion": "1.24",
                             "Version": "26.1.0", "Os": "linux", "Arch": "amd64",
                             "KernelVersion": "test", "Components": []})
        elif route == "/containers/json":
            labels = json.loads(call.query.get("filters") or "{}").get("label") or []
            listed = [c for c in engine.containers()
                      if (c.status == "running" or call.query.get("all") in ("1", "true"))
                      and all(c.has_label(label) for label in labels)]
            self.reply(200, [{"Id": c.id, "Names": ["/" + c.name], "Image": c.body.get("Image"),
                              "Labels": c.body.get("Labels") or {},
                              "State": c.status, "Status": c.status} for c in listed])
        elif (m := re.fullmatch(r"/containers/([^/]+)/json", route)):
            container = self._find(m.group(1))
            if container:
                self.reply(200, container.inspect())
        elif (m := re.fullmatch(r"/containers/([^/]+)/logs", route)):
            container = self._find(m.group(1))
            if container:
                self._logs(container, call.query)
        else:
            self.reply(404, {"message": "page not found"})

    def do_POST(self):
        call = self.read_call()
        route = self._route(call)
        engine: DockerEngine = self.owner
        if route == "/containers/create":
            self.reply(*engine._create(call.query.get("name") or "", call.body or {}))
        elif route == "/images/create":
            image = call.query.get("fromImage", "")
            tag = call.query.get("tag")
            self.reply(*engine._pull(f"{image}:{tag}" if tag else image))
        elif (m := re.fullmatch(r"/containers/([^/]+)/(start|stop|kill|wait)", route)):
            container = self._find(m.group(1))
            if container and m.group(2) == "stop":  # t: seconds the process has after SIGTERM (Docker's 10)
                self.reply(*engine._stop(container, grace_s=float(call.query.get("t") or 10)))
            elif container:
                self.reply(*getattr(engine, "_" + m.group(2))(container))
        else:
            self.reply(404, {"message": "page not found"})

    def do_DELETE(self):
        call = self.read_call()
        m = re.fullmatch(r"/containers/([^/]+)", self._route(call))
        container = self._find(m.group(1)) if m else None
        if container:
            self.reply(*self.owner._remove(container, call.query.get("force") in ("1", "true")))
        elif not m:
            self.reply(404, {"message": "page not found"})

    def _find(self, ref: str) -> Optional[Container]:
        container = self.owner.find(ref)
        if container is None:
            self.reply(404, {"message": f"No such container: {ref}"})
        return container

    def _logs(self, container: Container, query: dict) -> None:
        wanted = {1} if query.get("stdout") in ("1", "true") else set()
        if query.get("stderr") in ("1", "true"):
            wanted.add(2)
        follow = query.get("follow") in ("1", "true")
        items = container.log.follow(self.server.stopping, follow)
        if container.tty:  # raw output, no framing
            self.stream((data for _, data in items), "application/vnd.docker.raw-stream")
        else:
            self.stream((struct.pack(">BxxxL", no, len(data)) + data
                         for no, data in items if no in wanted),
                        "application/vnd.docker.multiplexed-stream")


class DockerEngine(ServerRunner):
    """Docker Engine HTTP API on 127.0.0.1 (plain TCP).

    log_chunks -- log script given to every new container: bytes/str items
                  (stdout) or (2, bytes) for stderr; each item is sent as one
                  piece (one frame for containers without a TTY)
    end_logs   -- end the log stream after the script (else it stays open
                  until the container stops or `end_logs()` is called)
    runner     -- optional callable(create_body) -> subprocess.Popen, called
                  at start; the process is ended on stop/kill/remove, its
                  piped stdout is appended to the container's log, and the
                  container exits when it does
    images     -- None: every image exists; else the set of present image
                  references (create of another gives 404, its pull fails)
    """

    handler_class = _EngineHandler

    def __init__(self, port: int = 0, log_chunks: Iterable = (), end_logs: bool = False,
                 runner: Optional[Runner] = None, images: Optional[set] = None):
        super().__init__(port)
        self.log_chunks = list(log_chunks)
        self.end_logs_after_script = end_logs
        self.runner = runner
        self.images = images
        self._containers: dict[str, Container] = {}
        self._lock = threading.RLock()
        self._exited = threading.Condition(self._lock)
        self._seq = 0

    @property
    def docker_host(self) -> str:
        return f"tcp://127.0.0.1:{self.port}"

    def env(self) -> dict:
        """Environment under which `docker.from_env()` reaches this engine."""
        return {"DOCKER_HOST": self.docker_host}

    @property
    def created(self) -> list[dict]:
        """Bodies of every create request, in order, exactly as sent."""
        return [c.body for c in self.calls_to("POST", "/containers/create")]

    def containers(self) -> list[Container]:
        """Containers not yet removed."""
        with self._lock:
            return [c for c in self._containers.values() if not c.removed]

    def find(self, ref: str) -> Optional[Container]:
        """A container not yet removed, by name, id or id prefix."""
        with self._lock:
            for c in self.containers():
                if ref in (c.name, c.id) or (len(ref) >= 4 and c.id.startswith(ref)):
                    return c
        return None

    def feed_logs(self, ref: str, chunk) -> None:
        self._need(ref).log.feed(chunk)

    def end_logs(self, ref: str) -> None:
        """End the log stream of a container (it keeps running)."""
        self._need(ref).log.close()

    def exit(self, ref: str, code: int = 0) -> None:
        """Make a running container end by itself with `code`."""
        self._finish(self._need(ref), code)

    def _need(self, ref: str) -> Container:
        container = self.find(ref)
        if container is None:
            raise KeyError(f"no container {ref!r}")
        return container

    def stop(self) -> None:
        super().stop()
        for container in self.containers():
            end_process(container.proc)
            container.log.close()

    # -- engine operations, each answering (status, body) --

    def _create(self, name: str, body: dict):
        image = body.get("Image")
        if not image:
            return 400, {"message": "invalid reference format"}
        if self.images is not None and image not in self.images:
            return 404, {"message": f"No such image: {image}"}
        with self._lock:
            if name and self.find(name):
                return 409, {"message": f'Conflict. The container name "/{name}" is already in use.'}
            self._seq += 1
            cid = hashlib.sha256(f"{self.port}-{self._seq}-{time.time()}".encode()).hexdigest()
            log = LogFeed(self.log_chunks, closed=self.end_logs_after_script)
            self._containers[cid] = Container(cid, name or f"c{self._seq}", body, log)
        return 201, {"Id": cid, "Warnings": []}

    def _pull(self, image: str):
        if self.images is None or image in self.images:
            return 200, {"status": f"Status: Image is up to date for {image}"}
        return 404, {"message": f"pull access denied for {image}, repository does not exist"}

    def _start(self, container: Container):
        with self._lock:
            if container.status == "running":
                return 304, None
            container.status, container.started = "running", _now()
        if self.runner is not None:
            proc = self.runner(container.body)
            container.proc = proc
            watch_process(proc, container.log, lambda code: self._finish(container, code))
        return 204, None

    def _stop(self, container: Container, code: Optional[int] = None, grace_s: float = 5.0):
        if container.status != "running":
            return 304, None
        end_process(container.proc, grace_s)
        if code is None:
            code = exit_status(container.proc) if container.proc else 0
        self._finish(container, code)
        return 204, None

    def _kill(self, container: Container):
        if container.status != "running":
            return 409, {"message": f"Container {container.id} is not running"}
        return self._stop(container, 137)

    def _finish(self, container: Container, code: int) -> None:
        with self._lock:
            if container.status == "running":
                container.status, container.exit_code, container.finished = "exited", code, _now()
                container.removed = bool(container.host_config.get("AutoRemove"))
                self._exited.notify_all()
        container.log.close()

    def _wait(self, container: Container):
        with self._exited:
            while container.status != "exited" and not self.stopping.is_set():
                self._exited.wait(0.1)
        return 200, {"StatusCode": container.exit_code, "Error": None}

    def _remove(self, container: Container, force: bool):
        if container.status == "running":
            if not force:
                return 409, {"message": "cannot remove container: container is running"}
            self._stop(container, 137)
        with self._lock:
            container.removed = True
        return 204, None
