"""Simulator launching: the registry, its probes and the launch strategies,
against real gRPC servers on 127.0.0.1 and the Docker and Kubernetes stand-ins."""

import os
import pickle
import re
import socket
import subprocess
import sys
import threading
import time
import warnings

import docker
import pytest
import realdocker
from kubernetes.client.rest import ApiException
from kubernetes.config.config_exception import ConfigException

from kavrel.ray import attachedsim, containersim, envhub, podsim, simregistry
from kavrel.ray.attachedsim import SimLocal
from kavrel.ray.containersim import SimDocker
from kavrel.ray.podsim import SimKubernetes
from kavrel.ray.simenv import EnvKavrel
from kavrel.ray.simlauncher import SimStrategy
from kavrel.ray.simregistry import SimManager
from kavrel.utils.actor import Actor

from conftest import TESTS, init_local_ray
from fakes import DockerEngine, KubeApi, container_env, free_port, pod_env
from simfixtures import ServedSim
from sims.line import LineSim

IMAGE = "registry.example/sim:1"


# -- helpers --

class LogRecorder:
    """Stands in for the module loggers; keeps (message, tags) in call order."""

    def __init__(self):
        self.lines = []

    def log(self, message, tags=None):
        self.lines.append((message, tags))

    def messages(self):
        return [m for m, _ in self.lines]


@pytest.fixture
def logs(monkeypatch):
    recorder = LogRecorder()
    for module in (attachedsim, containersim, podsim, simregistry):
        monkeypatch.setattr(module, "logger", recorder)
    return recorder


@pytest.fixture
def silent_listener():
    """Accepts TCP connections (the kernel does) and never says a word."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        yield f"127.0.0.1:{sock.getsockname()[1]}"


KAVREL_SIM = os.path.join(os.path.dirname(sys.executable), "kavrel-sim")


def spawn_sim(env: dict) -> subprocess.Popen:
    """The entry program serving the test simulator, as a container's or a
    pod's program would; on the loopback, where the image would take 0.0.0.0."""
    return subprocess.Popen([KAVREL_SIM, "sims.line:LineSim", "--no-historian"], cwd=TESTS,
                            stdout=subprocess.PIPE, env={**os.environ, **env, "HOST": "127.0.0.1"})


def test_entry_program_prints_the_cause_of_a_failed_start(tmp_path):
    """A launched simulator's output is often all there is to go on: a module of
    the kit that fails to initialise names the import that failed."""
    shadow = tmp_path / "requests"
    shadow.mkdir()
    (shadow / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'requests'\", name='requests')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}
    proc = subprocess.run([KAVREL_SIM, "sims.line:LineSim", "--port", "0"], cwd=TESTS, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    failed = lines.index("Unhandled exception occurred: <class 'ImportError'> initialization failed")
    assert lines[failed + 1:failed + 3] == ["Caused by: <class 'ImportError'> initialization failed",
                                            "Caused by: <class 'ModuleNotFoundError'> No module named 'requests'"]
    assert lines[failed + 3] == "Traceback (most recent call last):"
    assert lines[-1] == "ImportError: initialization failed"


def test_entry_program_shows_where_the_simulator_module_failed(tmp_path):
    """A module raising at import: today's line, then the traceback naming the
    file and line of the user's module."""
    (tmp_path / "brokensim.py").write_text("import math\n\nratio = 1 / 0\n")
    proc = subprocess.run([KAVREL_SIM, "brokensim:Sim", "--port", "0"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    failed = lines.index("Unhandled exception occurred: <class 'ZeroDivisionError'> division by zero")
    shown = lines[failed + 1:]
    assert shown[0] == "Traceback (most recent call last):"
    assert f'  File "{tmp_path / "brokensim.py"}", line 3, in <module>' in shown
    assert shown[-1] == "ZeroDivisionError: division by zero"


class FakeSim(SimStrategy):
    """A strategy that records what the registry does with it."""

    def __init__(self, id, config, port):
        self.id, self.config, self.port = id, config, port
        self.address = config.get("address")
        self.started = 0
        self.stops = []  # names of the threads that stopped it

    def get_id(self):
        return self.id

    def get_address(self):
        if isinstance(self.address, Exception):
            raise self.address
        return self.address

    def start(self):
        self.started += 1
        if self.config.get("fail_start"):
            raise RuntimeError("start refused")

    def stop(self):
        self.stops.append(threading.current_thread().name)
        if self.id in self.config.get("fail_stop", ()):
            raise RuntimeError("stop refused")

    def print_logs(self):
        pass


@pytest.fixture
def fake_registry(monkeypatch):
    """A registry of the strategy name "local" whose strategy is FakeSim."""
    monkeypatch.setattr(simregistry, "SimLocal", FakeSim)
    return lambda config=None: SimManager("local", {} if config is None else config)


# -- strategy interface and attached simulator --

def test_strategy_interface_is_abstract():
    operations = ["get_id", "get_address", "start", "stop", "print_logs"]
    assert SimStrategy.__abstractmethods__ == frozenset(operations)
    assert [SimStrategy.__dict__[op].__doc__ for op in operations] == [
        "Get the id of the sim", "Get the address of the sim", "Start the sim", "Stop the sim",
        "Print the logs of the sim"]
    with pytest.raises(TypeError):
        SimStrategy()

    class Partial(SimStrategy):
        def get_id(self):
            return super().get_id()

        def get_address(self):
            return None

    with pytest.raises(TypeError):
        Partial()

    class Full(Partial):
        def start(self):
            pass

        stop = print_logs = start

    with pytest.raises(NotImplementedError) as info:
        Full().get_id()
    assert info.value.args == ()


def test_attached_simulator_answers_the_given_address(logs):
    settings = {"address": "127.0.0.1:50051"}
    one, two = SimLocal("sim-1", settings, 1001), SimLocal(id="sim-2", config=settings, port=1002)
    assert vars(one) == {"id": "sim-1", "config": settings, "port": 1001}
    assert one.config is settings and one.get_id() == "sim-1"
    for _ in range(2):
        one.start(), one.stop(), one.print_logs()
    assert one.get_address() == two.get_address() == "127.0.0.1:50051"
    assert logs.lines == 2 * [("Local environment - not starting the simulator, start it manually", None),
                              ("Local environment - not stopping the simulator", None),
                              ("Local environment - not printing logs", None)]
    assert SimLocal("sim-3", {}, 1).get_address() is None
    assert SimLocal("sim-4", {"address": None}, 1).get_address() is None


# -- registry --

@pytest.mark.parametrize("name, cls", [("docker", SimDocker), ("kubernetes", SimKubernetes),
                                       ("local", SimLocal)])
def test_strategy_names_choose_the_class(name, cls):
    settings = {}
    registry = SimManager(name, settings)
    assert vars(registry) == {"strategy": name, "config": settings, "sims": {}, "sim_cls": cls}
    assert registry.config is settings


@pytest.mark.parametrize("name", ["Docker", "LOCAL", " docker", "", "kubernetes ", None])
def test_unknown_strategy_names_are_refused(name):
    with pytest.raises(Exception, match=re.escape(f"Unknown strategy: {name}")) as info:
        SimManager(name, {})
    assert type(info.value) is Exception


def test_ids_and_free_ports(fake_registry):
    registry = fake_registry()
    ids = {registry.generate_sim_id() for _ in range(500)}
    assert len(ids) == 500
    assert all(re.fullmatch(r"sim-[0-9a-f]{10}", sim_id) for sim_id in ids)

    port = registry._get_free_port()
    assert isinstance(port, int) and 0 < port < 65536
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", port))  # closed again: free to take


def test_create_registers_then_starts(fake_registry):
    settings = {"address": None}
    registry = fake_registry(settings)
    first, second = registry.create(), registry.create()
    assert isinstance(first, str) and first != second
    assert list(registry.sims) == [first, second]
    sim = registry.get_sim(first)
    assert (sim.id, sim.started) == (first, 1) and sim.config is settings
    assert isinstance(sim.port, int) and sim.port != registry.sims[second].port

    settings["fail_start"] = True
    with pytest.raises(RuntimeError, match="start refused"):
        registry.create()
    assert registry.sim_get_sims_active() == 3  # a failed start stays registered
    sims = list(registry.sims.values())
    registry.sim_stop_all()
    assert all(len(s.stops) == 1 for s in sims) and registry.sims == {}  # stopped ones are forgotten

    with pytest.raises(KeyError):
        registry.get_sim("sim-0000000000")


def test_unknown_ids_are_logged_and_answered_empty(fake_registry, logs):
    registry = fake_registry()
    assert registry._get_sim("sim-x") is False
    assert registry.sim_get_address("sim-x") is None
    assert registry.sim_is_port_opened("sim-x") is False
    assert registry.sim_is_grpc_available("sim-x") is False
    assert registry.sim_stop("sim-x") is None
    assert logs.lines == [("Sim sim-x not found", None),
                          ("Getting sim address", ["sim-x"]), ("Sim sim-x not found", None),
                          ("Sim sim-x not found", None), ("Sim sim-x not found", None),
                          ("Stopping sim", ["sim-x"]), ("Sim sim-x not found", None)]


@pytest.mark.parametrize("target, port_open, grpc_ready", [
    ("closed", False, False),
    ("silent", True, False),  # the gRPC probe gives up after its time limit
    ("served", True, True),
])
def test_probes(target, port_open, grpc_ready, request, logs):
    address = {"closed": lambda: f"127.0.0.1:{free_port()}",
               "silent": lambda: request.getfixturevalue("silent_listener"),
               "served": lambda: request.getfixturevalue("sim_process").address}[target]()
    registry = SimManager("local", {"address": address})
    sim_id = registry.create()
    assert registry.sim_get_address(sim_id) == address
    assert registry.sim_is_port_opened(sim_id) is port_open
    assert registry.sim_is_grpc_available(sim_id) is grpc_ready
    ready_lines = [(m, t) for m, t in logs.lines if m.startswith("Channel is ready")]
    assert ready_lines == ([(f"Channel is ready (address: {address})", [sim_id])] if grpc_ready else [])


def test_probe_marks_stick_after_the_server_is_gone(fake_registry):
    with ServedSim(LineSim) as served:
        registry = fake_registry({"address": served.address})
        sim_id = registry.create()
        assert registry.sim_is_port_opened(sim_id) and registry.sim_is_grpc_available(sim_id)
    sim = registry.get_sim(sim_id)
    assert sim.is_port_opened is True and sim.is_grpc_available is True
    sim.address = RuntimeError("not asked again")  # a mark answers without the strategy
    assert registry.sim_is_port_opened(sim_id) and registry.sim_is_grpc_available(sim_id)


@pytest.mark.parametrize("address", [None, "127.0.0.1:1:2", "127.0.0.1", "127.0.0.1:http", 7])
def test_port_probe_false_for_unusable_addresses(fake_registry, address):
    registry = fake_registry({"address": address})
    sim_id = registry.create()
    assert registry.sim_is_port_opened(sim_id) is False
    assert not hasattr(registry.get_sim(sim_id), "is_port_opened")
    if address is None:
        assert registry.sim_is_grpc_available(sim_id) is False


def test_strategy_errors_reach_the_caller(fake_registry):
    registry = fake_registry({"address": RuntimeError("API server down")})
    sim_id = registry.create()
    for query in (registry.sim_get_address, registry.sim_is_port_opened, registry.sim_is_grpc_available):
        with pytest.raises(RuntimeError, match="API server down"):
            query(sim_id)


def test_address_given_as_an_object_reference(fake_registry, ray_local):
    registry = fake_registry({"address": ray_local.put("127.0.0.1:7000")})
    assert registry.sim_get_address(registry.create()) == "127.0.0.1:7000"


def test_stop_all_stops_every_sim_although_one_fails(fake_registry, logs):
    settings = {}
    registry = fake_registry(settings)
    ids = [registry.create() for _ in range(12)]
    settings["fail_stop"] = {ids[3], ids[7]}
    sims = [registry.get_sim(sim_id) for sim_id in ids]
    registry.sim_stop(ids[0])
    logs.lines.clear()

    assert registry.sim_stop_all() is None
    stops = [sim.stops for sim in sims]
    assert [len(s) for s in stops] == [1] * 12  # a stopped one is not stopped again
    assert all(s[-1] != threading.current_thread().name for s in stops[1:])  # on the pool's threads
    assert logs.lines[0] == ("Stopping all sims", None)
    assert sorted(t[0] for m, t in logs.lines if m == "Stopping sim") == sorted(ids[1:])
    failures = [(m, t) for m, t in logs.lines if "stop refused" in m]
    assert sorted(failures, key=lambda x: x[1]) == sorted(
        [("Failed to stop sim: stop refused", [ids[3]]), ("Failed to stop sim: stop refused", [ids[7]])],
        key=lambda x: x[1])
    assert list(registry.sims) == [ids[3], ids[7]]  # kept for another try

    with pytest.raises(RuntimeError, match="stop refused"):  # a single stop passes it on
        registry.sim_stop(ids[3])
    logs.lines.clear()
    for sim_id in ids[:3]:  # stopping again (an environment's close after stop-all) is silent
        registry.sim_stop(sim_id)
    assert logs.lines == []


def test_stop_all_on_an_empty_registry(logs):
    SimManager("local", {}).sim_stop_all()
    assert logs.lines == [("Stopping all sims", None)]


def test_handle_exception_and_state(fake_registry):
    registry = fake_registry({"address": "127.0.0.1:1"})
    with pytest.raises(Exception) as info:
        registry.handle_exception(ValueError("boom"))
    assert str(info.value) == "[unknown] boom"

    sim_id = registry.create()
    state = registry.__getstate__()
    assert state is vars(registry)
    copy = pickle.loads(pickle.dumps(registry))
    assert list(copy.sims) == [sim_id] and copy.sim_cls is FakeSim
    copy.__setstate__({"strategy": "docker"})
    assert copy.strategy == "docker" and list(copy.sims) == [sim_id]


def test_registry_through_actor(ray_local, served_sim):
    registry = Actor(SimManager, "local", {"address": served_sim.address})
    sim_id = registry.create()
    assert re.fullmatch(r"sim-[0-9a-f]{10}", sim_id)
    assert registry.sim_get_address(sim_id) == served_sim.address
    assert registry.sim_is_port_opened(sim_id) and registry.sim_is_grpc_available(sim_id)
    assert registry.sim_stop_all() is None
    assert registry.sim_get_sims_active() == 0
    assert registry.sim_get_address("sim-0000000000") is None
    with pytest.raises(ray_local.exceptions.RayActorError, match="Unknown strategy: nope"):
        Actor(SimManager, "nope", {}).create()


# -- container strategy --

@pytest.fixture
def engine(monkeypatch):
    chunks = [b"caf\xc3", b"\xa9\r\n", b"\n", b"  two words \n", b"\xff\n", b"tail"]
    with DockerEngine(log_chunks=chunks, end_logs=True) as engine:
        monkeypatch.setenv("DOCKER_HOST", engine.docker_host)
        yield engine


def test_docker_start_sends_the_exact_create_request(engine):
    settings = {"image": IMAGE}
    sim = SimDocker("sim-00000000aa", settings, 7001)
    assert sim.config is settings and sim.container is None and sim.image == IMAGE
    assert sim.get_address() == "localhost:7001"
    assert sim.start() is None
    assert engine.calls_to("POST", "/containers/create")[0].query == {"name": "sim-00000000aa"}
    assert engine.created == [{
        "ExposedPorts": {"7001/tcp": {}},
        "Tty": True, "OpenStdin": False, "StdinOnce": False,
        "AttachStdin": False, "AttachStdout": False, "AttachStderr": False,
        "Env": ["HOST=0.0.0.0", "PORT=7001", "KAVREL_SIM_ID=sim-00000000aa"],
        "Image": IMAGE,
        "NetworkDisabled": False,
        "HostConfig": {
            "NetworkMode": "default",
            "RestartPolicy": {"Name": "no"},
            "PortBindings": {"7001/tcp": [{"HostIp": "127.0.0.1", "HostPort": "7001"}]},
        },  # no AutoRemove: an exited container keeps its logs until stop() removes it
        "Labels": {"kavrel.sim": "sim-00000000aa"},  # and kavrel.run, the run's id, when the registry has one
    }]
    assert engine.find("sim-00000000aa").status == "running"
    assert sim.container.name == "sim-00000000aa"
    assert sim.get_address() == "localhost:7001"


def test_launched_simulators_hold_the_runs_message_limit(engine, cluster, monkeypatch):
    monkeypatch.setenv("KAVREL_MAX_MESSAGE_MB", "256")
    SimDocker("sim-00000000ac", {"image": IMAGE}, 7003).start()
    assert engine.created[0]["Env"][-1] == "KAVREL_MAX_MESSAGE_MB=256"
    kube = cluster()
    SimKubernetes("sim-00000000ad", kube_settings(kube), 703).start()
    assert kube.created[0]["spec"]["containers"][0]["env"][-1] == {"name": "KAVREL_MAX_MESSAGE_MB", "value": "256"}


def test_docker_stop_removes_and_never_raises(engine, logs):
    sim = SimDocker("sim-00000000ab", {"image": IMAGE}, 7002)
    sim.stop()  # nothing started
    sim.start()
    sim.stop()
    assert engine.find("sim-00000000ab") is None  # stopped, then removed
    assert [c.path.rsplit("/", 1)[-1] for c in engine.calls_to("DELETE")] == [sim.container.id]
    sim.stop()  # already gone: nothing to say
    assert sim.get_address() == "localhost:7002"
    assert logs.lines == [
        ("Exception caught while stopping container: 'NoneType' object has no attribute 'stop'", None)]

    sim = SimDocker("sim-00000000af", {"image": IMAGE}, 7005)
    sim.start()
    engine.exit("sim-00000000af", 3)  # ended by itself: kept until stopped
    assert engine.find("sim-00000000af").status == "exited"
    sim.stop()
    assert engine.find("sim-00000000af") is None and len(logs.lines) == 1


def test_docker_without_image_fails_to_start(engine):
    sim = SimDocker("sim-00000000ac", {}, 7003)
    assert sim.image is None
    with pytest.raises(docker.errors.APIError):
        sim.start()
    assert sim.container is None


def test_docker_log_follower(engine, logs):
    sim = SimDocker("sim-00000000ad", {"image": IMAGE}, 7004)
    sim.start()
    followers = []
    for _ in range(2):  # two followers: every line twice
        sim.print_logs()
        followers.append(sim.container_logs_thread)
    for thread in followers:
        thread.join(10)
        assert not thread.is_alive()
    lines = ["café", "", "two words", "\ufffd"]  # the unfinished "tail" is not a line
    assert sorted(logs.lines) == sorted(2 * [(line, ["sim-00000000ad"]) for line in lines])
    assert followers[0] is not followers[1] and sim.container_logs_thread is followers[1]


def test_docker_needs_an_engine(monkeypatch):
    host = f"tcp://127.0.0.1:{free_port()}"
    monkeypatch.setenv("DOCKER_HOST", host)
    registry = SimManager("docker", {"image": IMAGE})
    with pytest.raises(docker.errors.DockerException) as info:
        registry.create()
    assert str(info.value).startswith(f"Cannot reach the Docker Engine at DOCKER_HOST={host}: ")
    assert isinstance(info.value.__cause__, docker.errors.DockerException)
    assert "Error while fetching server API version" in str(info.value.__cause__)
    assert registry.sims == {}


def exiting_at_once(*lines, status=1):
    """A container program that prints `lines` and ends with `status`."""
    code = f"import sys; print({chr(10).join(lines)!r}, flush=True); sys.exit({status})"
    return lambda body: subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)


def test_readiness_fails_at_once_with_the_last_output_of_an_exited_container(monkeypatch):
    error_line = "ModuleNotFoundError: No module named 'requests'"
    with DockerEngine(runner=exiting_at_once("Traceback (most recent call last):", error_line)) as engine:
        monkeypatch.setenv("DOCKER_HOST", engine.docker_host)
        registry = SimManager("docker", {"image": IMAGE})
        sim_id = registry.create()
        assert registry.sim_get_exit_report("sim-unknown") is None
        with pytest.raises(Exception) as info:
            EnvKavrel(registry, sim_id, {"id": "LineSim-v0"})
        assert str(info.value) == (f"Simulator {sim_id} ended before it was ready: container {sim_id} exited "
                                   f"with status 1, its last output:\nTraceback (most recent call last):\n"
                                   f"{error_line}")
        assert engine.find(sim_id) is None  # removed once its logs were read
        # A container removed behind the kit's back.
        sim_id = registry.create()
        engine.exit(sim_id, 0)
        engine.find(sim_id).removed = True
        assert registry.sim_get_exit_report(sim_id) == f"container {sim_id} is gone"


# -- pod strategy --

def expected_manifest(sim_id, port, image=IMAGE, ns="kavrel-sims", secret="kavrel-registry",
                      node_selector=None, tolerations=None):
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {
            "name": sim_id,
            "namespace": ns,
            "annotations": {"dapr.io/enabled": "true", "dapr.io/app-id": sim_id,
                            "dapr.io/app-port": str(port)},
            "labels": {"kavrel.sim": sim_id},  # and kavrel.run, the run's id, when the registry has one
        },
        "spec": {
            "nodeSelector": {"agentpool": "simulators"} if node_selector is None else node_selector,
            "containers": [{
                "image": image,
                "name": "simulator",
                "ports": [{"containerPort": port, "protocol": "TCP"}],
                "env": [{"name": "HOST", "value": "0.0.0.0"}, {"name": "PORT", "value": str(port)},
                        {"name": "KAVREL_SIM_ID", "value": sim_id}],
                "resources": {"requests": {"cpu": "500m", "memory": "256Mi"},
                              "limits": {"cpu": "500m", "memory": "256Mi"}},
                "terminationMessagePolicy": "FallbackToLogsOnError",
            }],
            "terminationGracePeriodSeconds": 10,
            "imagePullSecrets": [{"name": secret}],
            "tolerations": [{"key": "kubernetes.azure.com/scalesetpriority", "operator": "Equal",
                             "value": "spot", "effect": "NoSchedule"}] if tolerations is None else tolerations,
            "restartPolicy": "Never",
        },
    }


def kube_settings(kube, **extra):
    return {"image": IMAGE, "kube_token_file": kube.token_file, "kube_ca_file": kube.ca_file,
            "kube_namespace_file": kube.namespace_file, "kube_start_poll_s": 0.01, **extra}


@pytest.fixture
def cluster(monkeypatch):
    """Starts a Kubernetes stand-in with these options, in-cluster variables set."""
    started = []

    def start(**options):
        kube = KubeApi(**options).start()
        started.append(kube)
        for key, value in kube.env().items():
            monkeypatch.setenv(key, value)
        return kube

    yield start
    for kube in started:
        kube.stop()


def pod_reads(kube, sim_id):
    return len(kube.calls_to("GET", f"/pods/{sim_id}"))


def test_kube_manifest_as_sent(cluster, logs):
    kube = cluster(namespace="team-a")
    settings = kube_settings(kube)
    sim = SimKubernetes("sim-00000000ff", settings, 700)
    settings["image"] = "other:2"  # read once, at construction
    assert logs.lines == [("Connecting to the Kubernetes API", None),
                          ("Connected to the Kubernetes API (ns: team-a)", None)]
    assert (sim.kube_ns, sim.kube_ns_sims, sim.kube_registry_secret) == ("team-a", "kavrel-sims", "kavrel-registry")
    assert sim.kube_pod_manifest == expected_manifest("sim-00000000ff", 700)
    assert sim.start() is None
    assert kube.created == [expected_manifest("sim-00000000ff", 700)]
    assert kube.calls_to("POST")[0].path == "/api/v1/namespaces/kavrel-sims/pods"
    assert sim.kube_pod_address is None and len(logs.lines) == 2


def test_kube_cluster_names_are_settings(cluster):
    kube = cluster()
    toleration = {"key": "pool", "operator": "Exists", "effect": "NoSchedule"}
    settings = kube_settings(kube, kube_ns_sims="team-sims", kube_registry_secret="pull-me",
                             kube_node_selector={"pool": "gpu"}, kube_toleration=toleration)
    SimKubernetes("sim-0000000001", settings, 701).start()
    SimKubernetes("sim-0000000002", {**settings, "kube_toleration": [], "kube_node_selector": {}}, 702).start()
    assert kube.created == [
        expected_manifest("sim-0000000001", 701, ns="team-sims", secret="pull-me",
                          node_selector={"pool": "gpu"}, tolerations=[toleration]),
        expected_manifest("sim-0000000002", 702, ns="team-sims", secret="pull-me",
                          node_selector={}, tolerations=[])]
    assert kube.pod("sim-0000000001", "team-sims") is not None


def test_kube_manifest_builder():
    build = SimKubernetes._generate_kubernetes_manifest
    one = build(None, "kavrel-sims", "sim-00000000ff", 700, None, "kavrel-registry")
    two = build(None, ns="kavrel-sims", id="sim-00000000ff", port=700, image=None,
                registry_secret="kavrel-registry")
    assert one == two == expected_manifest("sim-00000000ff", 700, image=None)
    one["spec"]["containers"][0]["resources"]["limits"]["cpu"] = "1"
    one["spec"]["tolerations"][0]["value"] = "regular"
    one["spec"]["nodeSelector"]["agentpool"] = "x"
    assert two == expected_manifest("sim-00000000ff", 700, image=None)
    assert one["spec"]["containers"][0]["resources"]["requests"]["cpu"] == "500m"
    selector = {"pool": "a"}
    three = build(None, "ns", "sim-1", "701", IMAGE, "s", node_selector=selector)
    selector["pool"] = "b"
    assert three["spec"]["nodeSelector"] == {"pool": "a"}
    assert three["metadata"]["annotations"]["dapr.io/app-port"] == "701"
    assert three["spec"]["containers"][0]["ports"][0]["containerPort"] == 701


def test_kube_address_known_after_running_and_delete_on_stop(cluster):
    kube = cluster(phases=["Pending", "Running"], pod_ip="127.0.0.1")
    sim = SimKubernetes("sim-0000000003", kube_settings(kube), 703)
    sim.start()
    assert sim.get_address() is None and sim.kube_pod_address is None
    assert sim.get_address() == "127.0.0.1:703"
    assert pod_reads(kube, "sim-0000000003") == 2
    assert sim.stop() is None
    assert kube.calls_to("DELETE")[0].path == "/api/v1/namespaces/kavrel-sims/pods/sim-0000000003"
    assert kube.pod("sim-0000000003") is None
    assert sim.get_address() == "127.0.0.1:703"  # cached: no further read
    assert pod_reads(kube, "sim-0000000003") == 2
    with pytest.raises(ApiException) as info:
        sim.stop()
    assert info.value.status == 404


NOT_READY = {"phase": "Running", "ready": False}
NO_IP = {"phase": "Running", "podIP": ""}


@pytest.mark.parametrize("phases, max_polls, polls, error", [
    (["Running"], None, 1, None),
    (["Pending", NOT_READY, NO_IP, "Running"], None, 4, None),
    (["Failed"], None, 5, "Failed to start pod"),
    (["Succeeded"], None, 5, "Failed to start pod"),
    (["Pending"] * 3 + ["Failed"], None, 11, "Failed to start pod"),
    (["Pending"], 6, 6, "Timed out waiting for pod to start (status: Pending, polls: 6): sim-0000000004"),
    ([NOT_READY], 3, 3, "Timed out waiting for pod to start (status: Running, polls: 3): sim-0000000004"),
])
def test_kube_await_start(cluster, logs, phases, max_polls, polls, error):
    kube = cluster(phases=phases)
    extra = {} if max_polls is None else {"kube_start_max_polls": max_polls}
    sim = SimKubernetes("sim-0000000004", kube_settings(kube, **extra), 704)
    sim.start()
    if error is None:
        assert sim.await_start() is None
        assert sim.is_started is True and sim.sim.status.phase == "Running"
    else:
        with pytest.raises(Exception) as info:
            sim.await_start()
        assert str(info.value) == error and type(info.value) is Exception
        assert not hasattr(sim, "is_started")
    assert pod_reads(kube, "sim-0000000004") == polls
    waiting = [(m, t) for m, t in logs.lines if m.startswith("Waiting")]
    assert len(waiting) == polls and all(t == ["sim-0000000004"] for _, t in waiting)
    if phases[0] == "Pending":
        assert waiting[0][0] == "Waiting for pod to start (status: Pending, ready: 0/0)"


def test_kube_log_follower(cluster, logs):
    kube = cluster(phases=["Running"], log_chunks=["one\n", b"caf\xc3", b"\xa9\r\n", "\n", "last"],
                   end_logs=True)
    sim = SimKubernetes("sim-0000000005", kube_settings(kube), 705)
    sim.start()
    logs.lines.clear()
    lines = ["Opening logs for container 'simulator'", "one", "café", "", "last"]

    sim.print_logs()
    sim.thread_container_sim_logs.join(10)
    assert logs.lines == [(line, ["sim-0000000005", None, "simulator"]) for line in lines]

    logs.lines.clear()
    sim.get_address()
    sim.print_logs()
    sim.thread_container_sim_logs.join(10)
    assert logs.lines == [(line, ["sim-0000000005", "127.0.0.1:705", "simulator"]) for line in lines]


@pytest.mark.parametrize("phases, report", [
    (["Pending", "Failed"], "pod {id} ended (phase: Failed, exit code: 1), its last output:\n"
                            "Traceback (most recent call last):\nImportError: initialization failed"),
    (["Pending", {"phase": "Running", "containerStatuses": [
        {"name": "simulator", "image": IMAGE, "imageID": "", "ready": False, "restartCount": 0,
         "state": {"terminated": {"exitCode": 2, "reason": "Error"}}}]}],
     "pod {id} ended (phase: Running, exit code: 2), its last output:\n"
     "Traceback (most recent call last):\nImportError: initialization failed"),
])
def test_readiness_fails_at_once_with_the_last_output_of_an_ended_pod(cluster, phases, report):
    kube = cluster(phases=phases, end_logs=True,
                   log_chunks=["Traceback (most recent call last):\n", "ImportError: initialization failed\n"])
    registry = SimManager("kubernetes", kube_settings(kube))
    sim_id = registry.create()
    with pytest.raises(Exception) as info:
        EnvKavrel(registry, sim_id, {"id": "LineSim-v0"})
    assert str(info.value) == f"Simulator {sim_id} ended before it was ready: " + report.format(id=sim_id)
    assert kube.pod(sim_id) is None  # deleted once its log was read
    assert registry.sim_get_exit_report(sim_id) is None  # stopped after the failure, so forgotten


def test_kube_outside_a_cluster(monkeypatch, logs):
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    registry = SimManager("kubernetes", {"image": IMAGE})
    with pytest.raises(ConfigException):
        registry.create()
    assert registry.sims == {} and logs.messages() == ["Connecting to the Kubernetes API"]


# -- the registry in its own Ray, with the engine and the cluster in its environment --

@pytest.fixture(scope="module")
def platforms():
    engine = DockerEngine(runner=lambda body: spawn_sim(container_env(body))).start()
    kube = KubeApi(phases=["Pending", "Running"], runner=lambda manifest: spawn_sim(pod_env(manifest))).start()
    yield engine, kube
    engine.stop()
    kube.stop()


@pytest.fixture(scope="module")
def ray_platforms(ray_local, platforms):
    """Ray restarted with the stand-ins' variables, which the registry actor
    reads from its environment; the plain test Ray comes back afterwards."""
    engine, kube = platforms
    ray_local.shutdown()
    init_local_ray(num_cpus=2, runtime_env={"env_vars": {**engine.env(), **kube.env()}})
    yield engine, kube
    ray_local.shutdown()
    init_local_ray()


def wait_until(predicate, attempts=240, pause=0.25):
    for _ in range(attempts):
        if predicate():
            return True
        time.sleep(pause)
    return False


def launch_and_stop(strategy, settings):
    registry = Actor(SimManager, strategy, settings)
    sim_id = registry.create()
    assert wait_until(lambda: registry.sim_is_port_opened(sim_id) and registry.sim_is_grpc_available(sim_id))
    address = registry.sim_get_address(sim_id)
    registry.sim_stop_all()
    return sim_id, address


def test_registry_launches_containers(ray_platforms):
    engine, _ = ray_platforms
    sim_id, address = launch_and_stop("docker", {"image": IMAGE})
    body = engine.calls_to("POST", "/containers/create")[-1]
    assert body.query == {"name": sim_id}
    port = container_env(body.body)["PORT"]
    assert address == f"localhost:{port}"
    assert body.body["HostConfig"]["PortBindings"] == {f"{port}/tcp": [{"HostIp": "127.0.0.1", "HostPort": port}]}
    assert engine.find(sim_id) is None  # stopped and removed


def test_registry_launches_pods(ray_platforms):
    _, kube = ray_platforms
    sim_id, address = launch_and_stop("kubernetes", kube_settings(kube))
    manifest = kube.created[-1]
    assert manifest["metadata"]["name"] == sim_id
    assert address == f"127.0.0.1:{pod_env(manifest)['PORT']}"
    assert kube.pod(sim_id) is None  # deleted


@pytest.mark.parametrize("strategy", ["docker", "kubernetes"])
def test_image_serving_on_a_port_of_its_own_never_becomes_ready(strategy, monkeypatch):
    """The image's program ignores the PORT it is given: the readiness wait
    ends at its bound with an error that says what the image must do."""
    fixed = free_port()

    def runner(_):
        return spawn_sim({"PORT": str(fixed)})

    if strategy == "docker":
        platform = DockerEngine(runner=runner).start()
        settings = {"image": IMAGE}
    else:
        platform = KubeApi(phases=["Running"], runner=runner).start()
        settings = kube_settings(platform)
    try:
        for key, value in platform.env().items():
            monkeypatch.setenv(key, value)
        registry = SimManager(strategy, settings)
        sim_id = registry.create()
        address = registry.sim_get_address(sim_id)
        with pytest.raises(Exception) as info:
            EnvKavrel.__new__(EnvKavrel)._wait_sim_ready(registry, sim_id, timeout=1)
        registry.sim_stop_all()
    finally:
        platform.stop()
    port = address.rsplit(":", 1)[1]
    assert type(info.value) is Exception and str(info.value) == (
        f"Simulator {sim_id} at {address} never became ready within 1 s (port open: False, gRPC answered: False): "
        f"the image must serve on the HOST and PORT the kit sets in its environment (HOST=0.0.0.0, PORT={port})")


def test_simulator_that_never_answers_grpc_is_reported_never_ready(silent_listener):
    registry = SimManager("local", {"address": silent_listener})
    sim_id = registry.create()
    with pytest.raises(Exception) as info:
        EnvKavrel.__new__(EnvKavrel)._wait_sim_ready(registry, sim_id, timeout=1)
    assert str(info.value) == (f"Simulator {sim_id} at {silent_listener} never became ready within 1 s "
                               "(port open: True, gRPC answered: False)")


# -- settings --

KNOWN = "known: env, training; env: strategy, config, name; env.config with strategy "


@pytest.mark.parametrize("config, line", [
    ({"env": {"strategy": "docker", "config": {"image": IMAGE, "call_timeout": 5}, "name": "x"},
      "training": {"num_rollout_workers": 2}, "seed": 1},
     "Unknown settings, ignored: seed, env.config.call_timeout, training.num_rollout_workers (" + KNOWN +
     "docker: call_timeout_s, image; training: none, the kit reads no training setting)"),
    ({"env": {"config": {"address": "127.0.0.1:1", "image": IMAGE}, "nmae": "x"}},
     "Unknown settings, ignored: env.nmae, env.config.image (" + KNOWN +
     "local: call_timeout_s, address; training: none, the kit reads no training setting)"),
    ({"env": {"strategy": "kubernetes", "config": {"image": IMAGE, "kube_ns_sims": "a", "call_timeout_s": 9},
              "name": "x"}, "training": {}}, None),
    ({}, None),
    (None, None),
])
def test_unknown_settings_are_named_in_one_warning(config, line, monkeypatch, logs):
    monkeypatch.setattr(envhub, "logger", logs)
    envhub.warn_unknown_settings(config)
    assert logs.messages() == ([] if line is None else [line])


def test_agent_warns_of_unknown_settings_once(monkeypatch, logs):
    from kavrel.agent.agent import Agent

    monkeypatch.setattr(envhub, "logger", logs)
    config = {"env": {"config": {"call_timeout": 5}, "name": "x"}}
    agent = Agent(config)
    assert agent.config is config and config == {"env": {"config": {"call_timeout": 5}, "name": "x"}}
    assert [m.split(" (")[0] for m in logs.messages()] == ["Unknown settings, ignored: env.config.call_timeout"]


# -- a real Docker Engine (a private dockerd, started and stopped here) --

@pytest.fixture(scope="module")
def real_engine():
    """A private dockerd with images of the test simulator made offline from
    this machine's files; skips, saying why, where dockerd cannot run."""
    try:
        with realdocker.Dockerd() as engine:
            images = engine.import_simulator_images({"line": "sims.line:LineSim",
                                                     "missing": "sims.no_such_module:Sim"})
            yield engine, images
    except realdocker.EngineUnavailable as reason:
        warnings.warn(f"real Docker Engine tests skipped: {reason}")  # shown in the run's summary
        pytest.skip(f"no real Docker Engine: {reason}")


@pytest.mark.solo
def test_container_strategy_on_a_real_engine(real_engine, monkeypatch):
    engine, images = real_engine
    monkeypatch.setenv("DOCKER_HOST", engine.docker_host)
    registry = SimManager("docker", {"image": images["line"]})
    sim_id = registry.create()
    env = EnvKavrel(registry, sim_id, {"id": "LineSim-v0"})
    container = engine.client.containers.get(sim_id)
    port = registry.get_sim(sim_id).port
    assert container.attrs["HostConfig"]["PortBindings"] == {f"{port}/tcp": [{"HostIp": "127.0.0.1",
                                                                             "HostPort": str(port)}]}
    assert env.sim_address == f"localhost:{port}" and env.action_space.n == 2
    obs, _ = env.reset()
    assert obs.tolist() == [0.0]
    assert env.step(1)[0].tolist() == [1.0]
    env.close()
    assert engine.client.containers.list(all=True) == []  # stopped and removed

    # A simulator whose module is missing: the wait ends at once with the cause.
    registry = SimManager("docker", {"image": images["missing"]})
    sim_id = registry.create()
    with pytest.raises(Exception, match=f"Simulator {sim_id} ended before it was ready: container {sim_id} "
                                        "exited with status 1, its last output:\n(.|\n)*"
                                        "No module named 'sims.no_such_module'"):
        EnvKavrel(registry, sim_id, {"id": "LineSim-v0"})
    assert engine.client.containers.list(all=True) == []


@pytest.mark.parametrize("strategy", ["docker", "kubernetes", "local"])
def test_a_runs_simulators_are_found_by_its_label_and_stopped_without_the_registry(strategy, cluster, monkeypatch):
    """Every launch carries its run's label from its creation: the strategy's
    class finds that run's simulators (not another run's) without the
    registry and stops each; one stopped already stays stopped without error.
    The attached strategy launches nothing."""
    engine = None
    if strategy == "docker":
        engine = DockerEngine().start()
        monkeypatch.setenv("DOCKER_HOST", engine.docker_host)
        settings = {"image": IMAGE}
    elif strategy == "kubernetes":
        kube = cluster()
        settings = kube_settings(kube)
    else:
        settings = {"address": "127.0.0.1:1"}
    cls = simregistry.strategy_class(strategy)
    try:
        registry = SimManager(strategy, settings, run_id="run-0123456789")
        ids = [registry.create() for _ in range(2)]
        other = SimManager(strategy, settings, run_id="run-other").create()
        records = cls.find_labelled("run-0123456789", settings, 8)
        if strategy == "local":
            assert records == [] and cls.labelled_where("run-0123456789", settings) is None
            return
        assert sorted(record["id"] for record in records) == sorted(ids)
        if engine:
            where = "container {} (Docker Engine at DOCKER_HOST=" + engine.docker_host + ")"
            somewhere = f"containers labelled kavrel.run=run-x on the Docker Engine at DOCKER_HOST={engine.docker_host}"
        else:
            where, somewhere = "pod {} in namespace kavrel-sims", "pods labelled kavrel.run=run-x in namespace kavrel-sims"
        assert all(record["where"] == where.format(record["id"]) for record in records)
        assert cls.labelled_where("run-x", settings) == somewhere
        for record in records:
            cls.stop_recorded(record, 8)
        cls.stop_recorded(records[0], 8)  # gone already
        for sim_id in ids:
            assert (engine.find(sim_id) if engine else kube.pod(sim_id)) is None
        assert (engine.find(other) if engine else kube.pod(other)) is not None
        assert cls.find_labelled("run-0123456789", settings, 8) == []
    finally:
        if engine:
            engine.stop()
