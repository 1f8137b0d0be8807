"""Serving test simulators on 127.0.0.1, in this process or through the entry program.

In this process (a grpc.aio server on its own thread and event loop):

    with ServedSim(LineSim) as served:        # ServedSim(cls, enable_historian=False, sink=None)
        served.address                        # "127.0.0.1:<port>"
        served.stub                           # a blocking KavrelStub on the server
        served.servicer, served.sim           # the ServerProxy and the simulator object
        served.run(coro)                      # runs a coroutine on the server's loop, returns its result

`sink`, when given, replaces the step publisher class while the servicer is
built (called as sink(is_enabled=...)), through sink_in_place(sink): a servicer
built in that block gets that class, and the module's own is back afterwards.

Through the entry program in a subprocess (tests/ on its PYTHONPATH, so
simulators under tests/sims are found by module:Class):

    with SimProcess("sims.line:LineSim", "--timeout", "3", env={...}) as proc:
        proc.address, proc.port               # what the program announced (port 0 = a free one)
        proc.stdout_lines, proc.stderr_lines  # output so far
        proc.wait_for_line(r"regex", timeout) # the first stdout line matching (count=n: the n-th)
        proc.stop()                           # SIGTERM; returns the exit status
        proc.wait(timeout)                    # exit status once it ends by itself

SimProcess(target, *args, env=None, historian=False, port=0, ready=True):
without `historian` the program gets --no-historian; with ready=False the
constructor does not wait for the serving line.

A test that signals a child starts it through default_signals(cmd), so the
signal acts as it would from a terminal whatever the test run ignores.
"""

import asyncio
import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time

import grpc

TESTS = os.path.dirname(os.path.abspath(__file__))
SERVING = re.compile(r"serving \S+ on (\S+):(\d+)$")
ENTRY = "from kavrel.grpc.server.simmain import main; main()"
# The signals tests send to children.
SENT_SIGNALS = "INT,TERM,HUP"


def default_signals(cmd):
    """`cmd` started with SIGINT and SIGTERM at their default disposition. A
    child inherits an ignored signal across exec (a background job of a
    non-interactive shell ignores SIGINT), and a Python child then installs no
    KeyboardInterrupt handler. coreutils' env resets them and execs `cmd`, so
    the child keeps its process id and nothing runs between fork and exec here."""
    return ["env", f"--default-signal={SENT_SIGNALS}", "--", *cmd]


@contextlib.contextmanager
def sink_in_place(sink):
    """Within the block, simgateway builds its step publisher from `sink` (None:
    its own class); afterwards the class in place before is back."""
    from kavrel.grpc.server import simgateway

    saved = simgateway.HistorianSink
    if sink is not None:
        simgateway.HistorianSink = sink
    try:
        yield
    finally:
        simgateway.HistorianSink = saved


class ServedSim:
    def __init__(self, sim_class, enable_historian=False, sink=None):
        self.sim_class = sim_class
        self.enable_historian = enable_historian
        self.sink = sink
        self.loop = None
        self.server = None

    def __enter__(self):
        from kavrel.grpc.server import simgateway
        from kavrel.proto.kavrel.v1 import main_pb2_grpc

        with sink_in_place(self.sink):
            self.servicer = simgateway.ServerProxy(self.sim_class, self.enable_historian)
        self.sim = self.servicer._server_impl

        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="served-sim", daemon=True)
        self.thread.start()

        async def start():
            server = grpc.aio.server()
            main_pb2_grpc.add_KavrelServicer_to_server(self.servicer, server)
            port = server.add_insecure_port("127.0.0.1:0")
            await server.start()
            return server, port

        self.server, self.port = self.run(start())
        self.address = f"127.0.0.1:{self.port}"
        self.channel = grpc.insecure_channel(self.address)
        self.stub = main_pb2_grpc.KavrelStub(self.channel)
        return self

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def __exit__(self, *exc):
        self.channel.close()
        if self.server is not None:
            self.run(self.server.stop(None))
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


class SimProcess:
    def __init__(self, target="sims.line:LineSim", *args, env=None, historian=False, port=0, ready=True,
                 ready_timeout=60):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, full_env.get("PYTHONPATH")) if p)
        full_env.update(env or {})
        cmd = [sys.executable, "-c", ENTRY, target, "--host", "127.0.0.1"]
        if port is not None:
            cmd += ["--port", str(port)]
        if not historian:
            cmd.append("--no-historian")
        cmd += list(args)
        self.stdout_lines = []
        self.stderr_lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(default_signals(cmd), env=full_env, cwd=TESTS, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines), daemon=True)]
        for t in self._readers:
            t.start()
        self.address = self.port = None
        if ready:
            match = self.wait_for_line(SERVING, ready_timeout)
            self.port = int(match.group(2))
            self.address = f"{match.group(1)}:{self.port}"

    def _read(self, stream, lines):
        for line in stream:
            with self._cond:
                lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        return "stdout:\n" + "\n".join(self.stdout_lines) + "\nstderr:\n" + "\n".join(self.stderr_lines)

    def wait_for_line(self, pattern, timeout=30, count=1):
        pattern = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.stdout_lines[seen:]:
                    match = pattern.search(line)
                    if match:
                        count -= 1
                        if count == 0:
                            return match
                seen = len(self.stdout_lines)
                if self.proc.poll() is not None and not self._readers[0].is_alive():
                    raise RuntimeError(f"simulator ended with {self.proc.returncode} before {pattern.pattern!r}\n"
                                       + self.output())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no line {pattern.pattern!r} within {timeout}s\n" + self.output())
                self._cond.wait(min(left, 0.5))

    def wait(self, timeout=60):
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(10)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


def recording_double(calls, name, real):
    """Stands in for a module's collaborator `real`: appends "name.attr" to
    `calls` for each attribute read and "name" for each call, then forwards."""

    class Double:
        def __getattr__(self, attr):
            calls.append(f"{name}.{attr}")
            return getattr(real, attr)

        def __call__(self, *args):
            calls.append(name)
            return real(*args)

    return Double()


class ReadyRegistry:
    """A registry whose simulator is ready at `address` from the first attempt."""

    def __init__(self, address):
        self.address = address

    def sim_get_address(self, sim_id):
        return self.address

    def sim_is_port_opened(self, sim_id):
        return True

    def sim_is_grpc_available(self, sim_id):
        return True

    def sim_get_exit_report(self, sim_id):
        return None

    def sim_stop(self, sim_id):
        pass
