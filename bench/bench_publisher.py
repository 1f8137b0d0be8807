"""The step publisher's cost on the step path, publisher on against off in one run.

  steps    Step latency through ServerProxy served on 127.0.0.1 (a child process),
           driven over one Step stream by a raw grpc.aio client; the publisher posts
           to a sidecar stand-in (its own process) that answers at once.
           Prints mean and p99 per step and the on/off ratios (goals: mean <= 1.05,
           p99 <= 1.5), for a 4-float and an 84x84x3 uint8 image observation.
           "req" is the publisher on with the module's `requests` replaced by a
           forwarder, so posts take the Python path through requests.post.
  memory   Resident memory of the serving process after image steps with the
           publisher on and no sidecar listening, against off (goal: <= 32 MB above).

           With --base DIR, "base" is the publisher on as another build serves it
           (DIR holds its installed `kavrel` package, e.g. main's, copied from
           .venv's site-packages before a change): on/base compares the two builds
           in one run.

Each figure is the median of several repeats, sides interleaved; each ratio is
the median of the repeats' own ratios.
Usage: python bench/bench_publisher.py [steps] [repeats] [--base DIR]"""
import asyncio
import os
import statistics
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, TESTS)

from fakes import free_port  # noqa: E402

SERVER = r"""
import asyncio, sys
import grpc, numpy as np
from kavrel.grpc.server.simbase import ServerKavrel
from kavrel.grpc.server.simgateway import ServerProxy
from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc

kind, port, enabled = sys.argv[1], int(sys.argv[2]), sys.argv[3] != "off"
if sys.argv[3] == "req":
    import types, requests
    from kavrel.grpc.server import eventsink
    eventsink.requests = types.SimpleNamespace(post=requests.post)
obs = np.zeros(4, np.float32) if kind == "vector" else np.random.default_rng(0).integers(0, 255, (84, 84, 3), dtype=np.uint8)

class Sim(ServerKavrel):
    async def Make(self, env_id): return None
    async def ObservationSpaceInfo(self): return None
    async def ActionSpaceInfo(self): return None
    async def ActionSpaceSample(self): return 0
    async def Reset(self): return obs, {}
    async def Step(self, action): return obs, 1.0, False, False, {}
    async def Close(self): pass
    async def SetScenario(self, request): pass
    async def GetScenario(self): return None
    async def SetRewardFunc(self, request): pass

async def main():
    server = grpc.aio.server()
    pb_grpc.add_KavrelServicer_to_server(ServerProxy(Sim, enable_historian=enabled), server)
    server.add_insecure_port(f"127.0.0.1:{port}")
    await server.start()
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await server.stop(None)

asyncio.run(main())
"""

# The sidecar stand-in: answers every post with 204 as soon as its body has
# arrived, without parsing or keeping it (tests/fakes' Sidecar parses and keeps
# every body, which makes the poster wait and bills the bench for it).
SIDECAR = r"""
import os, socket, sys, threading

def serve(conn):
    try:
        answer(conn)
    except OSError:  # a server process that ended mid-post
        pass

def answer(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray(1 << 20)
    have = 0
    while True:
        end = buf.find(b"\r\n\r\n", 0, have)
        if end < 0:
            if have == len(buf):
                buf.extend(bytes(len(buf)))
            n = conn.recv_into(memoryview(buf)[have:])
            if not n:
                return
            have += n
            continue
        length = 0
        for line in bytes(buf[:end]).split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        total = end + 4 + length
        if total > len(buf):
            buf.extend(bytes(total - len(buf)))
        while have < total:
            n = conn.recv_into(memoryview(buf)[have:])
            if not n:
                return
            have += n
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
        buf[:have - total] = buf[total:have]
        have -= total

listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
print("ready", flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


def start(script, *args, env=None):
    proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], cwd=TESTS, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env={**os.environ, "KAVREL_LOG": "0", **(env or {})})
    assert proc.stdout.readline().strip() == "ready"
    return proc


def stop(proc):
    proc.stdin.close()
    proc.wait(timeout=30)


async def drive(port, steps):
    """Per-step seconds over one Step stream."""
    import time

    import grpc

    from kavrel.proto.kavrel.v1 import main_pb2 as pb
    from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc

    request = pb.StepRequest(action=pb.DataType(int32=1))
    async with grpc.aio.insecure_channel(f"127.0.0.1:{port}") as channel:
        call = pb_grpc.KavrelStub(channel).Step()
        times = []
        for _ in range(steps):
            t = time.perf_counter()
            await call.write(request)
            await call.read()
            times.append(time.perf_counter() - t)
        await call.done_writing()
    return times[steps // 10:]  # warm-up out


def run_steps(kind, publisher, steps, sidecar_port, base=None):
    port = free_port()
    env = {"DAPR_HTTP_PORT": str(sidecar_port)}
    if publisher == "base":
        publisher, env["PYTHONPATH"] = "on", base
    server = start(SERVER, kind, port, publisher, env=env)
    try:
        times = asyncio.run(drive(port, steps))
    finally:
        stop(server)
    times.sort()
    return statistics.fmean(times), times[int(len(times) * 0.99)]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) / 1024


def run_memory(publisher, steps):
    port, dead_port = free_port(), free_port()  # nothing listens on dead_port
    server = start(SERVER, "image", port, publisher, env={"DAPR_HTTP_PORT": str(dead_port)})
    try:
        asyncio.run(drive(port, steps))
        return rss_mb(server.pid)
    finally:
        stop(server)


def main(steps=3000, repeats=5, base=None):
    sidecar_port = free_port()
    sidecar = start(SIDECAR, sidecar_port)
    try:
        for kind in ("vector", "image"):
            figures = {"off": [], "on": [], "req": []}
            if base:
                figures["base"] = []
            for _ in range(repeats):
                for publisher in figures:
                    figures[publisher].append(run_steps(kind, publisher, steps, sidecar_port, base))
            mean = {k: statistics.median(m for m, _ in v) for k, v in figures.items()}
            p99 = {k: statistics.median(p for _, p in v) for k, v in figures.items()}

            # Each repeat's sides ran minutes apart at most: the ratios are taken
            # per repeat, then their median, so that drift on the host cancels.
            def ratio(side, i):
                return statistics.median(figures[side][r][i] / figures["off"][r][i] for r in range(repeats))
            print(f"{kind:6}  off: mean {mean['off'] * 1e6:7.1f} us  p99 {p99['off'] * 1e6:7.1f} us   "
                  f"on: mean {mean['on'] * 1e6:7.1f} us  p99 {p99['on'] * 1e6:7.1f} us   "
                  f"on/off: mean {ratio('on', 0):.3f}  p99 {ratio('on', 1):.3f}   "
                  f"req/off: mean {ratio('req', 0):.3f}  p99 {ratio('req', 1):.3f}")
            if base:
                def against_base(i):
                    return statistics.median(figures["on"][r][i] / figures["base"][r][i] for r in range(repeats))
                print(f"{kind:6}  base: mean {mean['base'] * 1e6:7.1f} us  p99 {p99['base'] * 1e6:7.1f} us   "
                      f"base/off: mean {ratio('base', 0):.3f}  p99 {ratio('base', 1):.3f}   "
                      f"on/base: mean {against_base(0):.3f}  p99 {against_base(1):.3f}")
    finally:
        stop(sidecar)
    memory = {"off": [], "on": []}
    for _ in range(max(1, repeats // 2)):
        for publisher in ("off", "on"):
            memory[publisher].append(run_memory(publisher, 2 * steps))
    off, on = statistics.median(memory["off"]), statistics.median(memory["on"])
    print(f"memory after {2 * steps} image steps, no sidecar: off {off:.0f} MB, on {on:.0f} MB, "
          f"on - off {on - off:+.0f} MB")


if __name__ == "__main__":
    args = sys.argv[1:]
    base = None
    if "--base" in args:
        at = args.index("--base")
        base = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    main(*map(int, args), base=base)
