"""The stand-in servers work with the real client libraries."""

import os
import socket
import subprocess
import sys
import time

import docker
import pytest
import requests
from kubernetes import client as kclient
from kubernetes import watch
from kubernetes.client.rest import ApiException

from fakes import DockerEngine, KubeApi, Sidecar, container_env, pod_env, port_bindings

BULK = "/v1.0-alpha1/publish/bulk/historian/sim/unknown"

# Listens on 127.0.0.1:$PORT, says so on stdout, then idles until ended.
SERVE = ("import os, socket, time\n"
         "s = socket.socket()\n"
         "s.bind(('127.0.0.1', int(os.environ['PORT'])))\n"
         "s.listen()\n"
         "print('listening on', os.environ['PORT'], flush=True)\n"
         "time.sleep(120)\n")


def _spawn(env: dict) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", SERVE], stdout=subprocess.PIPE,
                            env={**os.environ, **env, "HOST": "127.0.0.1"})


def _wait_listening(port: int, timeout: float = 60.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as sock:
            if sock.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# -- sidecar --

def test_sidecar_records_posts_and_can_fail():
    with Sidecar() as sidecar:
        url = sidecar.url + BULK
        entries = [{"entryId": "a", "event": "{}", "contentType": "application/json"}]
        assert requests.post(url, json=entries, timeout=5).status_code == 204
        sidecar.fail = True
        assert requests.post(url, json=[], timeout=5).status_code == 500
        sidecar.fail = False
        assert requests.post(sidecar.url + "/elsewhere", json=[], timeout=5).status_code == 404

        posts = sidecar.posts
        assert [(p.pubsub, p.topic, p.status) for p in posts] == [
            ("historian", "sim/unknown", 204), ("historian", "sim/unknown", 500)]
        assert posts[0].body == entries and posts[0].path == BULK
        assert sidecar.entries() == entries
        assert sidecar.env() == {"DAPR_HTTP_PORT": str(sidecar.port)}


def test_sidecar_goes_away_and_comes_back_on_the_same_port():
    sidecar = Sidecar()  # port held but not listening yet: a sidecar that starts late
    url = sidecar.url + BULK
    try:
        with pytest.raises(requests.ConnectionError):
            requests.post(url, json=[1], timeout=5)
        sidecar.start()
        with requests.Session() as session:  # a kept-alive connection must not outlive the stop
            assert session.post(url, json=[2], timeout=5).ok
            sidecar.stop()
            with pytest.raises(requests.ConnectionError):
                session.post(url, json=[3], timeout=5)
            sidecar.start()
            assert session.post(url, json=[4], timeout=5).ok
        assert [p.body for p in sidecar.wait_for_posts(2)] == [[2], [4]]
    finally:
        sidecar.stop()


def test_sidecar_slow_answer_times_out_the_client():
    with Sidecar(delay=30) as sidecar:
        with pytest.raises(requests.Timeout):
            requests.post(sidecar.url + BULK, json=[], timeout=0.5)


# -- docker engine --

@pytest.fixture
def engine_env(monkeypatch):
    def use(engine):
        for key, value in engine.env().items():
            monkeypatch.setenv(key, value)
        return docker.from_env()
    return use


SPLIT_UTF8 = [b"caf\xc3", b"\xa9\r\n", b"\n", b"tail"]


@pytest.mark.parametrize("tty", [True, False])
def test_docker_run_logs_stop(engine_env, tty):
    with DockerEngine(log_chunks=SPLIT_UTF8, end_logs=True) as engine:
        api = engine_env(engine)
        container = api.containers.run(
            "sim:1", name="sim-0000000001", detach=True, auto_remove=True, tty=tty,
            ports={"7001": ("127.0.0.1", 7001)}, environment={"HOST": "0.0.0.0", "PORT": "7001"},
            restart_policy={"Name": "no"})
        assert container.name == "sim-0000000001"

        body = engine.created[0]
        assert body["Image"] == "sim:1" and body["Tty"] is tty
        assert container_env(body) == {"HOST": "0.0.0.0", "PORT": "7001"}
        assert port_bindings(body) == {"7001/tcp": [("127.0.0.1", "7001")]}
        assert body["HostConfig"]["AutoRemove"] is True
        assert body["HostConfig"]["RestartPolicy"] == {"Name": "no"}
        assert engine.calls_to("POST", "/containers/create")[0].query == {"name": "sim-0000000001"}

        items = list(container.logs(stream=True))
        assert b"".join(items) == b"".join(SPLIT_UTF8)
        # with a TTY the SDK hands out single bytes, without one the frames as sent
        assert items == ([bytes([b]) for b in b"".join(SPLIT_UTF8)] if tty else SPLIT_UTF8)

        container.stop()
        assert engine.find("sim-0000000001") is None  # auto-removed
        with pytest.raises(docker.errors.NotFound):
            container.stop()


def test_docker_follow_waits_for_output_until_stop(engine_env):
    with DockerEngine() as engine:
        api = engine_env(engine)
        container = api.containers.run("sim:1", name="sim-a", detach=True, tty=True)
        stream = container.logs(stream=True, follow=True)
        engine.feed_logs("sim-a", "é\n")
        assert [next(stream) for _ in range(3)] == [b"\xc3", b"\xa9", b"\n"]
        container.stop()
        assert list(stream) == []
        assert api.containers.get("sim-a").status == "exited"  # no auto-remove


def test_docker_runner_serves_on_the_published_port(engine_env):
    port = _free_port()
    with DockerEngine(runner=lambda body: _spawn(container_env(body))) as engine:
        api = engine_env(engine)
        container = api.containers.run("sim:1", name="sim-b", detach=True, tty=True,
                                       ports={str(port): ("127.0.0.1", port)},
                                       environment={"PORT": str(port)})
        assert _wait_listening(port)
        assert next(container.logs(stream=True, follow=True)) == b"l"
        proc = engine.find("sim-b").proc
        container.stop()
        assert proc.poll() is not None


def test_docker_unknown_image_and_name_conflict(engine_env):
    with DockerEngine(images={"sim:1"}) as engine:
        api = engine_env(engine)
        with pytest.raises(docker.errors.NotFound):
            api.containers.run("other:1", detach=True)
        api.containers.run("sim:1", name="sim-c", detach=True)
        with pytest.raises(docker.errors.APIError) as info:
            api.containers.run("sim:1", name="sim-c", detach=True)
        assert info.value.status_code == 409


# -- kubernetes API server --

NS = "kavrel-sims"


def _manifest(name: str, port: int = 700) -> dict:
    return {"apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": name, "namespace": NS, "annotations": {"dapr.io/enabled": "true"}},
            "spec": {"containers": [{"image": "sim:1", "name": "simulator",
                                     "env": [{"name": "HOST", "value": "0.0.0.0"},
                                             {"name": "PORT", "value": str(port)}]}],
                     "restartPolicy": "Never"}}


@pytest.fixture
def kube_client(monkeypatch):
    def use(kube):
        for key, value in kube.env().items():
            monkeypatch.setenv(key, value)
        configuration = kclient.Configuration()
        kube.load_config(configuration)
        return kclient.CoreV1Api(kclient.ApiClient(configuration))
    return use


def test_kube_pod_lifecycle(kube_client):
    with KubeApi(phases=["Pending", "Pending", "Running"], log_chunks=["one\n", b"caf\xc3", b"\xa9\n"],
                 end_logs=True, namespace="team-a") as kube:
        with open(kube.namespace_file) as f:
            assert f.read() == "team-a"
        api = kube_client(kube)
        api.create_namespaced_pod(body=_manifest("sim-1"), namespace=NS)
        assert kube.created == [_manifest("sim-1")]

        with pytest.raises(ApiException) as info:  # no log while the container waits
            api.read_namespaced_pod_log(name="sim-1", namespace=NS, container="simulator", follow=True)
        assert info.value.status == 400

        seen = [api.read_namespaced_pod(name="sim-1", namespace=NS).status for _ in range(4)]
        assert [(s.phase, s.pod_ip) for s in seen] == [
            ("Pending", None), ("Pending", None), ("Running", "127.0.0.1"), ("Running", "127.0.0.1")]
        assert seen[0].container_statuses is None and seen[2].container_statuses[0].ready

        lines = watch.Watch().stream(api.read_namespaced_pod_log, name="sim-1", namespace=NS,
                                     container="simulator", follow=True)
        assert list(lines) == ["one", "café"]
        raw = api.read_namespaced_pod_log(name="sim-1", namespace=NS, container="simulator",
                                          follow=True, _preload_content=False)
        assert b"".join(raw.stream()) == "one\ncafé\n".encode()

        with pytest.raises(ApiException) as info:
            api.create_namespaced_pod(body=_manifest("sim-1"), namespace=NS)
        assert info.value.status == 409
        api.delete_namespaced_pod(name="sim-1", namespace=NS)
        for call in (api.read_namespaced_pod, api.delete_namespaced_pod):
            with pytest.raises(ApiException) as info:
                call(name="sim-1", namespace=NS)
            assert info.value.status == 404


def test_kube_rejects_a_wrong_token_and_an_imageless_pod(kube_client):
    with KubeApi(phases=["Pending"]) as kube:
        api = kube_client(kube)
        manifest = _manifest("sim-2")
        manifest["spec"]["containers"][0]["image"] = None
        with pytest.raises(ApiException) as info:
            api.create_namespaced_pod(body=manifest, namespace=NS)
        assert info.value.status == 422
        # the client validates the body as a V1Pod and leaves the None image out
        assert "image" not in kube.created[0]["spec"]["containers"][0]

        bad = kclient.Configuration()
        bad.host = f"https://127.0.0.1:{kube.port}"
        bad.ssl_ca_cert = kube.ca_file
        bad.api_key["BearerToken"] = "bearer wrong"
        with pytest.raises(ApiException) as info:
            kclient.CoreV1Api(kclient.ApiClient(bad)).read_namespaced_pod(name="x", namespace=NS)
        assert info.value.status == 401


def test_kube_follow_and_runner(kube_client):
    port = _free_port()
    with KubeApi(phases=["Running"], runner=lambda m: _spawn(pod_env(m))) as kube:
        api = kube_client(kube)
        api.create_namespaced_pod(body=_manifest("sim-3", port), namespace=NS)
        assert _wait_listening(port)
        resp = api.read_namespaced_pod_log(name="sim-3", namespace=NS, container="simulator",
                                           follow=True, _preload_content=False)
        chunks = resp.stream(amt=None, decode_content=False)

        def read_until(text):
            # Chunk boundaries are the transport's business: read until the text is in.
            got = b""
            while text not in got:
                got += next(chunks)
            return got

        assert read_until(f"listening on {port}\n".encode()) == f"listening on {port}\n".encode()
        kube.feed_logs("sim-3", "more\n")
        assert read_until(b"more\n") == b"more\n"
        proc = kube.pod("sim-3").proc
        api.delete_namespaced_pod(name="sim-3", namespace=NS)
        assert list(chunks) == [] and proc.poll() is not None
