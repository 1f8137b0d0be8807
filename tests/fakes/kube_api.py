"""Kubernetes API server stand-in over HTTPS on 127.0.0.1, reached by the real
`kubernetes` client through the in-cluster configuration.

    with KubeApi(phases=["Pending", "Pending", "Running"]) as kube:
        for key, value in kube.env().items():
            monkeypatch.setenv(key, value)
        # the kit is pointed at kube.token_file, kube.ca_file, kube.namespace_file
        ...
        kube.created[0]            # the pod manifest exactly as sent
"""

from __future__ import annotations

import copy
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
from datetime import datetime, timezone
from typing import Any, Callable, Iterable, Optional, Union

from ._common import Handler, LogFeed, ServerRunner, end_process, watch_process

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
PODS = re.compile(r"^/api/v1/namespaces/([^/]+)/pods(?:/([^/]+))?(/log)?$")
Step = Union[str, dict]
Runner = Callable[[dict], subprocess.Popen]

_SERVER_EXT = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""


def make_tls_files(directory: str) -> dict:
    """Self-signed CA and a server certificate for 127.0.0.1, made with the
    openssl command line. Answers the paths: ca, cert, key."""
    paths = {name: os.path.join(directory, name) for name in
             ("ca.crt", "ca.key", "server.crt", "server.key", "server.csr", "server.ext")}
    with open(paths["server.ext"], "w") as f:
        f.write(_SERVER_EXT)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    commands = [
        ["req", "-x509", *ec, "-keyout", paths["ca.key"], "-out", paths["ca.crt"], "-days", "2",
         "-subj", "/CN=kavrel test cluster CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", "-new", *ec, "-keyout", paths["server.key"], "-out", paths["server.csr"],
         "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", paths["server.csr"], "-CA", paths["ca.crt"],
         "-CAkey", paths["ca.key"], "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
         "-out", paths["server.crt"], "-days", "2", "-extfile", paths["server.ext"]],
    ]
    for args in commands:
        subprocess.run([OPENSSL, *args], check=True, capture_output=True, timeout=60)
    return {"ca": paths["ca.crt"], "cert": paths["server.crt"], "key": paths["server.key"]}


def pod_env(manifest: dict, container: int = 0) -> dict:
    """The env list of a container of a pod manifest as a dictionary."""
    spec = manifest["spec"]["containers"][container]
    return {item["name"]: item.get("value") for item in spec.get("env") or []}


def _now() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _status_error(code: int, reason: str, message: str) -> dict:
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": message, "reason": reason, "code": code}


class Pod:
    def __init__(self, manifest: dict, steps: list, pod_ip: str, log: LogFeed):
        self.manifest = manifest
        self.steps = list(steps) or ["Running"]
        self.reads = 0  # reads served so far; step `min(reads, len - 1)` is current
        self.pod_ip = pod_ip
        self.log = log
        self.proc: Optional[subprocess.Popen] = None
        self.created = _now()

    @property
    def name(self) -> str:
        return self.manifest["metadata"]["name"]

    def current_step(self) -> dict:
        step = self.steps[min(max(self.reads - 1, 0), len(self.steps) - 1)]
        return {"phase": step} if isinstance(step, str) else step

    def advance(self) -> None:
        self.reads += 1

    def record(self) -> dict:
        step = self.current_step()
        phase = step.get("phase")
        running = phase == "Running"
        ip = step.get("podIP", self.pod_ip if running else None)
        status: dict = {"phase": phase, "hostIP": "127.0.0.1", "startTime": self.created}
        if ip:
            status.update(podIP=ip, podIPs=[{"ip": ip}])
        containers = self.manifest.get("spec", {}).get("containers") or []
        if "containerStatuses" in step:
            status["containerStatuses"] = step["containerStatuses"]
        elif phase not in (None, "Pending") or "ready" in step:
            ready = step.get("ready", running)
            flags = ready if isinstance(ready, list) else [ready] * len(containers)
            state = ({"running": {"startedAt": self.created}} if running else
                     {"terminated": {"exitCode": 0 if phase == "Succeeded" else 1,
                                     "reason": "Completed" if phase == "Succeeded" else "Error"}})
            status["containerStatuses"] = [
                {"name": c.get("name", ""), "image": c.get("image") or "", "imageID": "",
                 "ready": bool(flag), "started": running, "restartCount": 0, "state": state}
                for c, flag in zip(containers, flags)]
        metadata = {**self.manifest.get("metadata", {}), "uid": f"uid-{self.name}",
                    "creationTimestamp": self.created}
        return {"apiVersion": "v1", "kind": "Pod", "metadata": metadata,
                "spec": self.manifest.get("spec", {}), "status": status}


class _KubeHandler(Handler):
    def _authorized(self, headers: dict) -> bool:
        auth = {k.lower(): v for k, v in headers.items()}.get("authorization", "")
        scheme, _, token = auth.partition(" ")
        if scheme.lower() == "bearer" and token.strip() == self.owner.token:
            return True
        self.reply(401, _status_error(401, "Unauthorized", "Unauthorized"))
        return False

    def _handle(self):
        call = self.read_call()
        if not self._authorized(call.headers):
            return
        m = PODS.match(call.path)
        if m is None:
            self.reply(404, _status_error(404, "NotFound", "the server could not find the requested resource"))
            return
        ns, name, log = m.groups()
        kube: KubeApi = self.owner
        if name is None and self.command == "POST":
            self.reply(*kube._create(ns, call.body))
        elif name is None and self.command == "GET":
            selector = [term.partition("=")[::2] for term in (call.query.get("labelSelector") or "").split(",") if term]
            pods = [p for p in kube.pods(ns) if all(
                (p.manifest.get("metadata", {}).get("labels") or {}).get(key) == value for key, value in selector)]
            self.reply(200, {"apiVersion": "v1", "kind": "PodList", "metadata": {},
                             "items": [p.record() for p in pods]})
        elif (pod := kube.pod(name, ns)) is None:
            self.reply(404, _status_error(404, "NotFound", f'pods "{name}" not found'))
        elif log and self.command == "GET":
            self._log(pod, call.query)
        elif self.command == "GET":
            with kube._lock:
                pod.advance()
                record = pod.record()
            self.reply(200, record)
        elif self.command == "DELETE":
            self.reply(200, kube._delete(pod))
        else:
            self.reply(405, _status_error(405, "MethodNotAllowed", "method not allowed"))

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = _handle

    def _log(self, pod: Pod, query: dict) -> None:
        containers = [c.get("name") for c in pod.manifest["spec"].get("containers") or []]
        container = query.get("container") or (containers[0] if len(containers) == 1 else None)
        if container not in containers:
            self.reply(400, _status_error(400, "BadRequest",
                                          f'container {container} is not valid for pod {pod.name}'))
            return
        if pod.current_step().get("phase") in (None, "Pending"):
            self.reply(400, _status_error(400, "BadRequest", f'container "{container}" in pod '
                                          f'"{pod.name}" is waiting to start: ContainerCreating'))
            return
        follow = query.get("follow") in ("1", "true")
        self.stream((data for _, data in pod.log.follow(self.server.stopping, follow)),
                    "text/plain")


class KubeApi(ServerRunner):
    """Kubernetes API server (core v1 pods) on 127.0.0.1 over HTTPS.

    phases     -- status script of every new pod: one step per read of the pod,
                  the last step repeating. A step is a phase text ("Pending",
                  "Running", "Failed", ...) or a dict with "phase" and any of
                  "podIP" (default `pod_ip` when Running, else none), "ready"
                  (bool or one bool per container; default: Running),
                  "containerStatuses" (sent as given). A Pending step has no
                  container statuses unless "ready" is given.
    log_chunks -- log script of every new pod (bytes or str items)
    end_logs   -- end the log stream after the script (else it stays open
                  until the pod is deleted or `end_logs()` is called)
    runner     -- optional callable(manifest) -> subprocess.Popen, called when
                  a pod is created; ended when it is deleted; its piped stdout
                  is appended to the pod's log
    workdir    -- where the TLS and service-account files go (a temp dir,
                  removed on stop, when not given)
    """

    handler_class = _KubeHandler

    def __init__(self, port: int = 0, phases: Iterable[Step] = ("Pending", "Running"),
                 pod_ip: str = "127.0.0.1", log_chunks: Iterable = (), end_logs: bool = False,
                 runner: Optional[Runner] = None, token: str = "test-token",
                 namespace: str = "default", workdir: Optional[str] = None):
        self._own_dir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="kube-api-")
        self.tls = make_tls_files(self.workdir)
        self.token = token
        self.ca_file = self.tls["ca"]
        self.token_file = self._write("token", token)
        self.namespace_file = self._write("namespace", namespace)
        super().__init__(port)
        self.phases = list(phases)
        self.pod_ip = pod_ip
        self.log_chunks = list(log_chunks)
        self.end_logs_after_script = end_logs
        self.runner = runner
        self._pods: dict[tuple[str, str], Pod] = {}
        self._phases_by_name: dict[str, list] = {}
        self._lock = threading.RLock()

    def _write(self, name: str, text: str) -> str:
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def _ssl_context(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.tls["cert"], self.tls["key"])
        return context

    def env(self) -> dict:
        """The service variables of the in-cluster configuration."""
        return {"KUBERNETES_SERVICE_HOST": "127.0.0.1", "KUBERNETES_SERVICE_PORT": str(self.port)}

    def load_config(self, client_configuration=None) -> None:
        """Configure the kubernetes client for this server, as the in-cluster
        loader does with our token and CA files."""
        from kubernetes.config.incluster_config import InClusterConfigLoader
        InClusterConfigLoader(token_filename=self.token_file, cert_filename=self.ca_file,
                              environ={**os.environ, **self.env()}).load_and_set(client_configuration)

    @property
    def created(self) -> list[Any]:
        """Bodies of every pod creation request, in order, exactly as sent."""
        return [c.body for c in self.calls_to("POST", "/pods")]

    def pods(self, namespace: Optional[str] = None) -> list[Pod]:
        with self._lock:
            return [p for (ns, _), p in self._pods.items() if namespace in (None, ns)]

    def pod(self, name: str, namespace: Optional[str] = None) -> Optional[Pod]:
        with self._lock:
            return next((p for (ns, n), p in self._pods.items()
                         if n == name and namespace in (None, ns)), None)

    def set_phases(self, name: str, steps: Iterable[Step]) -> None:
        """Status script for the pod of this name (existing or created later),
        restarting from its first step."""
        with self._lock:
            self._phases_by_name[name] = list(steps)
            pod = self.pod(name)
            if pod is not None:
                pod.steps, pod.reads = list(steps) or ["Running"], 0

    def feed_logs(self, name: str, chunk) -> None:
        self._need(name).log.feed(chunk)

    def end_logs(self, name: str) -> None:
        self._need(name).log.close()

    def _need(self, name: str) -> Pod:
        pod = self.pod(name)
        if pod is None:
            raise KeyError(f"no pod {name!r}")
        return pod

    def stop(self) -> None:
        super().stop()
        for pod in self.pods():
            end_process(pod.proc)
            pod.log.close()
        if self._own_dir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    # -- API operations --

    def _create(self, ns: str, body: Any):
        if not isinstance(body, dict) or not (body.get("metadata") or {}).get("name"):
            return 422, _status_error(422, "Invalid", "Pod is invalid: metadata.name: Required value")
        name = body["metadata"]["name"]
        if body["metadata"].get("namespace", ns) != ns:
            return 400, _status_error(400, "BadRequest", "the namespace of the provided object "
                                      "does not match the namespace sent on the request")
        containers = (body.get("spec") or {}).get("containers") or []
        for i, container in enumerate(containers):
            if not container.get("image"):
                return 422, _status_error(422, "Invalid", f'Pod "{name}" is invalid: '
                                          f"spec.containers[{i}].image: Required value")
        with self._lock:
            if (ns, name) in self._pods:
                return 409, _status_error(409, "AlreadyExists", f'pods "{name}" already exists')
            steps = self._phases_by_name.get(name, self.phases)
            log = LogFeed(self.log_chunks, closed=self.end_logs_after_script)
            pod = Pod(copy.deepcopy(body), steps, self.pod_ip, log)
            self._pods[(ns, name)] = pod
        if self.runner is not None:
            pod.proc = self.runner(pod.manifest)
            watch_process(pod.proc, pod.log, lambda code: None)
        return 201, pod.record()

    def _delete(self, pod: Pod) -> dict:
        with self._lock:
            self._pods = {k: p for k, p in self._pods.items() if p is not pod}
        end_process(pod.proc)
        pod.log.close()
        record = pod.record()
        record["metadata"]["deletionTimestamp"] = _now()
        return record
