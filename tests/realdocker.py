"""A real Docker Engine for the tests: a private `dockerd` and a simulator image
made offline from this machine's own files.

    with Dockerd() as engine:              # root only; raises EngineUnavailable with the reason
        engine.docker_host                 # "unix://<own socket>"
        engine.client                      # a docker.DockerClient on it
        images = engine.import_simulator_images({"line": "sims.line:LineSim"})   # {"line": reference}

The engine keeps to itself: its own data root, exec root, socket and pid file
(under KAVREL_DOCKERD_DIR when set, for CI to clean up after a crash), no
iptables rules, and its bridge on a documentation address range. One engine
runs at a time on the machine (a lock file), since they share the bridge.
Containers reach nothing but what their published ports bring in.

The image holds the interpreter, the trimmed standard library, the shared
libraries the interpreter has loaded, and the packages of the project's
environment that the simulator side imports, all at their paths on this
machine, so the environment's own interpreter and entry program run as they
are. Nothing is pulled.
"""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time

import docker

TESTS = os.path.dirname(os.path.abspath(__file__))
BRIDGE_CIDR = "198.51.100.1/24"  # documentation range (TEST-NET-2)
LOCK_FILE = "/tmp/kavrel-dockerd.lock"
START_TIMEOUT_S = 60
SBIN = "/usr/local/sbin:/usr/sbin:/sbin"
IMAGE_REPO = "kavrel-test-sim"

# Standard-library parts a simulator never uses.
STDLIB_SKIP = {"site-packages", "test", "idlelib", "tkinter", "turtledemo", "ensurepip", "lib2to3",
               "__pycache__"}

# Imports what the entry program and a served simulator import, then reports
# the files of every loaded module and every mapped shared library.
PROBE = r"""
import importlib, json, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
files = [getattr(m, "__file__", None) for m in list(sys.modules.values())]
with open("/proc/self/maps") as maps:
    libs = {line.split()[-1] for line in maps if ".so" in line and line.split()[-1].startswith("/")}
print(json.dumps({"modules": [f for f in files if f], "libs": sorted(libs)}))
"""

SIMULATOR_SIDE = ["kavrel.grpc.server.simmain", "kavrel.grpc.server.simgateway",
                  "kavrel.grpc.server.interceptors.idlewatch", "kavrel.utils.servercrashhook",
                  "kavrel.proto.kavrel.v1.main_pb2_grpc", "kavrel.agent.scenario.Scenario"]


class EngineUnavailable(Exception):
    """dockerd cannot run here; the text says why."""


class Dockerd:
    def __init__(self):
        self.proc = None
        self.lock = None
        self.client = None

    def __enter__(self) -> "Dockerd":
        if os.geteuid() != 0:
            raise EngineUnavailable("dockerd needs root")
        # dockerd finds containerd, runc and docker-proxy on its PATH.
        self.path = os.pathsep.join([os.environ.get("PATH", ""), SBIN])
        self.dockerd = shutil.which("dockerd", path=self.path)
        if self.dockerd is None:
            raise EngineUnavailable("dockerd is not installed (Debian: apt-get install docker.io)")
        self.lock = open(LOCK_FILE, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self) -> None:
        base = os.environ.get("KAVREL_DOCKERD_DIR")
        if base:
            os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="kd-", dir=base or "/tmp")
        self.socket = os.path.join(self.dir, "docker.sock")
        self.pidfile = os.path.join(self.dir, "docker.pid")
        self.logfile = os.path.join(self.dir, "dockerd.log")
        self.docker_host = "unix://" + self.socket
        with open(self.logfile, "wb") as log:
            self.proc = subprocess.Popen(
                [self.dockerd, "--iptables=false", "--ip6tables=false", "--ip-forward=false",
                 "--ip-masq=false", "--bip", BRIDGE_CIDR,
                 "--data-root", os.path.join(self.dir, "data"), "--exec-root", os.path.join(self.dir, "exec"),
                 "-H", self.docker_host, "--pidfile", self.pidfile],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                env={**os.environ, "PATH": self.path})
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            if self.proc.poll() is not None:
                raise EngineUnavailable(f"dockerd ended with status {self.proc.returncode}: {self.log_tail()}")
            if os.path.exists(self.socket):
                try:
                    self.client = docker.DockerClient(base_url=self.docker_host)
                    self.client.ping()
                    return
                except docker.errors.DockerException:
                    self.client = None
            if time.monotonic() > deadline:
                raise EngineUnavailable(f"dockerd did not answer within {START_TIMEOUT_S}s: {self.log_tail()}")
            time.sleep(0.2)

    def log_tail(self, lines: int = 5) -> str:
        try:
            with open(self.logfile, errors="replace") as f:
                return " | ".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def __exit__(self, *exc) -> None:
        try:
            if self.client is not None:
                for container in self.client.containers.list(all=True):
                    container.remove(force=True)
                self.client.close()
        except docker.errors.DockerException:
            pass
        finally:
            if self.proc is not None:
                stop_process_group(self.proc)
                shutil.rmtree(self.dir, ignore_errors=True)
            if self.lock is not None:
                self.lock.close()  # releases the lock

    # -- the simulator image --

    def import_simulator_images(self, targets: dict[str, str], tag: str = "local") -> dict[str, str]:
        """Imports one image for each target (module:Class under tests/), all
        of the same files, and answers their references by the targets' keys."""
        files = simulator_files("sims.line")
        references = {}
        with tempfile.TemporaryFile(dir=self.dir) as tar_file:
            with OnceTar.open(fileobj=tar_file, mode="w") as tar:
                done = set()
                for path in files:
                    add_path(tar, path, done)
                add_dir(tar, "/tmp", mode=0o1777)
            for key, target in targets.items():
                tar_file.seek(0)
                entry = [sys.executable, "-c", "import sys; from kavrel.grpc.server.simmain import main; "
                         "sys.exit(main())", target, "--no-historian"]
                self.client.api.import_image_from_data(
                    tar_file, repository=f"{IMAGE_REPO}-{key}", tag=tag,
                    changes=[f"WORKDIR {TESTS}", "CMD " + json.dumps(entry)])
                references[key] = f"{IMAGE_REPO}-{key}:{tag}"
        return references


def stop_process_group(proc: subprocess.Popen, grace_s: float = 20) -> None:
    """SIGTERM to dockerd (it stops its containers and its containerd), then
    SIGKILL to its whole group if it lingers."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace_s)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def simulator_files(sim_module: str) -> list[str]:
    """Paths (files and directories) the image needs to run the entry program
    on `sim_module` with this interpreter."""
    out = subprocess.run([sys.executable, "-c", PROBE, *SIMULATOR_SIDE, sim_module], cwd=TESTS,
                         check=True, capture_output=True, text=True)
    probe = json.loads(out.stdout.splitlines()[-1])
    site = sysconfig.get_paths()["purelib"]
    stdlib = sysconfig.get_paths()["stdlib"]
    paths = {os.path.realpath(sys.executable), sys.executable, os.path.join(sys.prefix, "pyvenv.cfg"),
             "/etc/ld.so.cache", os.path.join(TESTS, "sims")}
    for name in os.listdir(stdlib):
        if name not in STDLIB_SKIP:
            paths.add(os.path.join(stdlib, name))
    for module_file in probe["modules"]:
        if module_file.startswith(site + os.sep):
            top = module_file[len(site) + 1:].split(os.sep)[0]
            paths.add(os.path.join(site, top))
            paths.update(os.path.join(site, name) for name in os.listdir(site)
                         if name.startswith(top.split(".")[0] + ".libs"))  # vendored libraries of wheels
    links: dict[str, list[str]] = {}  # the names (sonames) under which libraries are loaded
    for lib in probe["libs"]:
        if lib.startswith((site + os.sep, stdlib + os.sep, TESTS)):
            continue
        paths.add(lib)
        directory = os.path.dirname(lib)
        if directory not in links:
            links[directory] = [os.path.join(directory, n) for n in os.listdir(directory)
                                if os.path.islink(os.path.join(directory, n))]
        paths.update(link for link in links[directory] if os.path.realpath(link) == lib)
    # The program interpreter named in the executable.
    paths.add("/lib64/ld-linux-x86-64.so.2")
    return sorted(paths)


class OnceTar(tarfile.TarFile):
    """A tar that holds each path once: the engine refuses an image whose
    layer names a path twice, as when the clone lies below a directory the
    image also takes whole or with its own mode (/tmp)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.names = set()

    def addfile(self, tarinfo, fileobj=None):
        name = os.path.normpath(tarinfo.name)
        if name not in self.names:
            self.names.add(name)
            super().addfile(tarinfo, fileobj)


def add_dir(tar: tarfile.TarFile, path: str, mode: int = 0o755) -> None:
    info = tarfile.TarInfo(path.lstrip("/"))
    info.type, info.mode = tarfile.DIRTYPE, mode
    tar.addfile(info)


def add_path(tar: tarfile.TarFile, path: str, done: set, content: bool = True) -> None:
    """Adds `path` at the same place, every symbolic link on the way to it
    (a merged /usr: /lib -> usr/lib) and what each link points to; a directory
    with its content, or only as an entry when `content` is false."""
    path = os.path.normpath(path)
    if path == "/" or (path, True) in done or (path, content) in done:
        return
    done.add((path, content))
    parent = os.path.dirname(path)
    real_parent = os.path.realpath(parent)
    if real_parent != parent:  # entries go below the real directory
        add_path(tar, parent, done, content=False)
        add_path(tar, os.path.join(real_parent, os.path.basename(path)), done, content)
        return
    add_path(tar, parent, done, content=False)
    if not os.path.lexists(path):
        return
    arcname = path.lstrip("/")
    if os.path.islink(path):
        tar.add(path, arcname=arcname, recursive=False)
        add_path(tar, os.path.join(parent, os.readlink(path)), done, content)
    elif os.path.isdir(path) and not content:
        add_dir(tar, path, os.stat(path).st_mode & 0o7777)
    elif os.path.isdir(path):
        tar.add(path, arcname=arcname,
                filter=lambda info: None if os.path.basename(info.name) == "__pycache__" else info)
    else:
        tar.add(path, arcname=arcname)
