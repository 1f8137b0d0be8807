"""Stand-ins, on 127.0.0.1, for the services that do not run on a test machine:
the Dapr sidecar, the Docker Engine API and the Kubernetes API server."""

from ._common import Call, LogFeed, free_port
from .docker_engine import DockerEngine, container_env, port_bindings
from .kube_api import KubeApi, make_tls_files, pod_env
from .sidecar import Post, Sidecar

__all__ = ["Call", "DockerEngine", "KubeApi", "LogFeed", "Post", "Sidecar", "container_env",
           "free_port", "make_tls_files", "pod_env", "port_bindings"]
