"""Idle-timeout interceptor: a real grpc.aio server in a child process, ended
by the watch; counting and the disabled watch checked here too."""

import json
import os
import re
import subprocess
import sys
import threading
import time

import grpc
import pytest

from kavrel.grpc.server.interceptors import idlewatch
from kavrel.proto.kavrel.v1 import main_pb2, main_pb2_grpc

# Child: serves the test servicer behind the interceptor, prints its port.
SERVER = r"""
import asyncio, json, sys
import grpc
from kavrel._testkit import EchoServicer
from kavrel.grpc.server.interceptors.idlewatch import TimeoutInterceptor
from kavrel.proto.kavrel.v1 import main_pb2_grpc

async def main():
    server = grpc.aio.server(interceptors=[TimeoutInterceptor(json.loads(sys.argv[1]))])
    main_pb2_grpc.add_KavrelServicer_to_server(EchoServicer(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    print(port, flush=True)
    await server.wait_for_termination()

asyncio.run(main())
"""

RECEIVED = re.compile(r"Received (\d+) calls in the last (\S+) seconds$")


class ServerProcess:
    def __init__(self, timeout, err_path):
        env = {k: v for k, v in os.environ.items() if k != "KAVREL_LOG"}
        self.err_path = err_path
        self._err = open(err_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, json.dumps(timeout)], env=env,
                                     stdout=subprocess.PIPE, stderr=self._err, text=True)

    def port(self):
        line = self.proc.stdout.readline()
        assert line, f"server ended before serving:\n{self.stderr()}"
        return int(line)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def messages(self):
        return [line.split(" kavrel.grpc.server.interceptors.idlewatch ", 1)[1]
                for line in self.stderr().splitlines() if " kavrel.grpc.server.interceptors.idlewatch " in line]

    def received(self):
        return [int(m.group(1)) for m in map(RECEIVED.search, self.messages()) if m]

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self._err.close()


@pytest.fixture
def serve(tmp_path):
    started = []

    def start(timeout):
        server = ServerProcess(timeout, tmp_path / f"server{len(started)}.err")
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.mark.parametrize("timeout", [0, 0.5, 1])
def test_idle_server_ends_with_status_1(serve, timeout):
    server = serve(timeout)
    assert server.wait() == 1
    messages = server.messages()
    assert messages[0] == f"TimeoutInterceptor initialized with timeout {timeout}"
    assert messages[-1] == f"No activity in the last {timeout} seconds, forcefully shutting down..."


def test_calls_keep_the_server_alive_and_each_is_counted(serve):
    server = serve(1)
    with grpc.insecure_channel(f"127.0.0.1:{server.port()}") as channel:
        stub = main_pb2_grpc.KavrelStub(channel)
        calls = 0
        # Calls go on until the watch has counted them over three whole periods,
        # however long those take on this machine.
        for _ in range(3000):
            if len(server.received()) >= 3:
                break
            assert stub.Make(main_pb2.MakeRequest(envId="idle")).spec.string == "idle"
            calls += 1
            time.sleep(0.05)
        assert len(server.received()) >= 3
        assert server.proc.poll() is None
    assert server.wait() == 1  # once the calls stop
    assert sum(server.received()) == calls
    assert all(m.group(2) == "1" for m in map(RECEIVED.search, server.messages()) if m)


def test_a_stream_counts_once_and_so_does_an_unknown_method(serve):
    server = serve(1)
    with grpc.insecure_channel(f"127.0.0.1:{server.port()}") as channel:
        stub = main_pb2_grpc.KavrelStub(channel)
        requests = [main_pb2.StepRequest(action=main_pb2.DataType(string=str(i))) for i in range(30)]
        assert [r.reward for r in stub.Step(iter(requests))] == [float(i) for i in range(1, 31)]
        unknown = channel.unary_unary("/kavrel.test.Nothing/Here")
        with pytest.raises(grpc.RpcError) as info:
            unknown(b"")
        assert info.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert server.wait() == 1
    assert sum(server.received()) == 2


def test_none_disables_the_watch(serve, capsys, monkeypatch):
    monkeypatch.delenv("KAVREL_LOG", raising=False)
    threads = threading.active_count()
    interceptor = idlewatch.TimeoutInterceptor(None)
    assert isinstance(interceptor, grpc.aio.ServerInterceptor)
    assert not hasattr(interceptor, "thread") and threading.active_count() == threads
    lines = capsys.readouterr().err.splitlines()
    assert [line.split(" kavrel.grpc.server.interceptors.idlewatch ", 1)[1] for line in lines] == [
        "TimeoutInterceptor initialized with timeout None",
        "TimeoutInterceptor disabled as timeout was not set, set it with --timeout or the TIMEOUT env variable"]

    # Still counts, and hands back what the continuation returns, unawaited.
    handler, seen = object(), []
    before = idlewatch.call_counter
    assert interceptor.intercept_service(lambda details: seen.append(details) or handler, "details") is handler
    with pytest.raises(ZeroDivisionError):
        interceptor.intercept_service(lambda details: 1 / 0, "details")
    assert seen == ["details"] and idlewatch.call_counter == before + 2

    # A server with the watch off outlives a watched one started after it.
    server = serve(None)
    server.port()
    watched = serve(1)
    watched.port()
    assert watched.wait(60) == 1
    assert server.proc.poll() is None


@pytest.mark.parametrize("timeout, error", [(-1, "ValueError"), ("15", "TypeError")])
def test_timeout_the_watch_cannot_sleep_on_leaves_the_process_running(timeout, error):
    script = (f"from kavrel.grpc.server.interceptors.idlewatch import TimeoutInterceptor\n"
              f"watch = TimeoutInterceptor({timeout!r})\n"
              f"watch.thread.join(10)\n"
              f"print('alive', watch.thread.is_alive())\n")
    env = {k: v for k, v in os.environ.items() if k != "KAVREL_LOG"}
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "alive False\n"
    assert f"TimeoutInterceptor initialized with timeout {timeout}" in proc.stderr
    assert error in proc.stderr
