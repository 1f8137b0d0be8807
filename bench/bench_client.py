"""Environment steps per second through ClientImpl.step, against the floor
measured in the same run: a raw grpc.aio bidirectional stream per step carrying
the same request bytes, no kit code on either side. The servers run in child
processes on 127.0.0.1.

  raw stream     sends one prebuilt request per stream, decodes nothing
  plain client   a client written on grpc.aio without the kit: encodes the
                 action (bench/plain_codec.py), the same deadline as
                 ClientImpl, decodes the reply's observation and info
  raw server     answers every Step request with one prebuilt StepResponse
  plain servicer a grpc.aio servicer written without the kit: decodes the
                 action, awaits the same simulator's Step, encodes the reply
                 (bench/plain_codec.py) and keeps the record, as ServerProxy does
  kavrel-sim     the entry program (step publisher off) serving `Trivial` below

Each kind of server runs as several processes, and the client and the servers
are pinned to separate processors where there are four or more, so that where
the scheduler puts one process does not decide a ratio. Prints steps per
second (median over rounds and processes) and each row's time per step as a
ratio of the floor's; the goal (ClientImpl -> kavrel-sim at most 1.05) is
printed against the plain client and servicer, which do the kit's work
without the kit, and against the floor and the plain servicer alone.
Usage: python bench/bench_client.py [steps] [processes per kind]"""
import asyncio
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import simserver

OBS_SIZE = 8


def action_value():
    return np.arange(4, dtype=np.float32)


def observation_value():
    return np.zeros(OBS_SIZE, np.float32)


# ---------------------------------------------------------------- servers (child processes)

if __name__ != "__main__":  # imported by kavrel-sim: the simulator it serves
    from gymnasium import spaces
    from gymnasium.envs.registration import EnvSpec

    class Trivial(simserver.idle_base()):
        async def Make(self, env_id):
            return EnvSpec(env_id, entry_point="bench:Nothing")

        async def ObservationSpaceInfo(self):
            return spaces.Box(-1.0, 1.0, (OBS_SIZE,), np.float32)

        async def ActionSpaceInfo(self):
            return spaces.Box(-1.0, 1.0, (4,), np.float32)

        async def ActionSpaceSample(self):
            return action_value()

        async def Reset(self):
            return observation_value(), {}

        async def Step(self, action):
            return observation_value(), 1.0, False, False, {}



def serve(kind):
    import grpc

    from kavrel.proto.kavrel.v1 import main_pb2 as pb
    from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc

    if kind == "raw":
        response = pb.StepResponse(observation=pb.DataType.FromString(bytes.fromhex(sys.argv[3])),
                                   reward=1.0, info=pb.DataType.FromString(bytes.fromhex(sys.argv[4])))

        class Raw(pb_grpc.KavrelServicer):
            async def Step(self, request_iterator, _):
                async for _request in request_iterator:
                    yield response

        servicer = Raw()
    else:  # "plain"
        import bench_client
        import bench_servicer

        class Plain(bench_servicer.PlainServicer, pb_grpc.KavrelServicer):
            pass

        servicer = Plain(bench_client.Trivial)

    async def main():
        server = grpc.aio.server()
        pb_grpc.add_KavrelServicer_to_server(servicer, server)
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
        print(port, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the parent goes
        await server.stop(None)

    asyncio.run(main())


def start_server(kind, *args):
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind, *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.strip():
        proc.kill()
        raise RuntimeError(kind + " server did not start")
    return proc, "127.0.0.1:" + line.strip()


def stop_server(proc):
    if proc.stdin:
        proc.stdin.close()  # it ends when its parent goes
    else:
        proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def processor_sets():
    """(client, servers) processor sets, or None where there are too few to split."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return None
    half = len(cpus) // 2  # two of each half, away from the first processor, which takes most interrupts
    return set(cpus[max(half - 2, 1):half]), set(cpus[-2:])


# ---------------------------------------------------------------- clients


async def raw_steps(stub, request, n):
    for _ in range(n):
        await stub.Step(iter([request])).read()


async def plain_steps(stub, pb, action, timeout, n):
    """A client written on grpc.aio without the kit, doing what ClientImpl.step
    does: encodes the action, opens a stream with the same deadline, decodes
    the reply's members."""
    import plain_codec

    for _ in range(n):
        request = pb.StepRequest(action=plain_codec.serialize(action))
        reply = await stub.Step(iter([request]), timeout=timeout).read()
        (plain_codec.deserialize(reply.observation), reply.reward, reply.terminated, reply.truncated,
         plain_codec.deserialize(reply.info))


async def client_steps(client, action, n):
    for _ in range(n):
        await client.step(action)


def median_rates(loop, runs, n, rounds=7):
    """Steps per second of each named row, the median over rounds and over the
    row's servers; the rows and their servers take turns so that a change in
    the machine's load reaches all of them."""
    for makers in runs.values():
        for make_coro in makers:
            loop.run_until_complete(make_coro(max(n // 10, 50)))  # warm up
    times = {name: [] for name in runs}
    for _ in range(rounds):
        for name, makers in runs.items():
            for make_coro in makers:
                start = time.perf_counter()
                loop.run_until_complete(make_coro(n))
                times[name].append(time.perf_counter() - start)
    return {name: n / statistics.median(seconds) for name, seconds in times.items()}


def main(n, per_kind):
    import grpc

    from kavrel.grpc.client.simclient import ClientImpl
    from kavrel.proto.kavrel.v1 import main_pb2 as pb
    from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc
    from kavrel.utils.serializer import Serializer

    os.environ.setdefault("KAVREL_LOG", "0")
    action = action_value()
    request = pb.StepRequest(action=Serializer.serialize(action))
    observation = Serializer.serialize(observation_value()).SerializeToString().hex()
    info = Serializer.serialize({}).SerializeToString().hex()

    pinned = processor_sets()
    if pinned:
        os.sched_setaffinity(0, pinned[1])  # the servers inherit it
    servers = {"raw": [], "plain": [], "kavrel-sim": []}
    loop = asyncio.new_event_loop()
    channels = []
    try:
        for _ in range(per_kind):
            servers["raw"].append(start_server("raw", observation, info))
            servers["plain"].append(start_server("plain"))
            servers["kavrel-sim"].append(simserver.start("bench_client:Trivial"))
        if pinned:
            os.sched_setaffinity(0, pinned[0])
            print(f"client on processors {sorted(pinned[0])}, servers on {sorted(pinned[1])}")

        def channel_to(address):
            channel = loop.run_until_complete(_channel(grpc, address))
            channels.append(channel)
            return channel

        def raw_row(kind):
            stubs = [pb_grpc.KavrelStub(channel_to(address)) for _proc, address in servers[kind]]
            return [lambda k, stub=stub: raw_steps(stub, request, k) for stub in stubs]

        def client_row(kind):
            makers = []
            for _proc, address in servers[kind]:
                client = ClientImpl("sim-bench", "Bench-v0", address)
                client.channel = channel_to(address)
                client.client = pb_grpc.KavrelStub(client.channel)
                makers.append(lambda k, client=client: client_steps(client, action, k))
            return makers

        def plain_row(kind):
            timeout = ClientImpl("sim-bench", "Bench-v0", "").timeout
            stubs = [pb_grpc.KavrelStub(channel_to(address)) for _proc, address in servers[kind]]
            return [lambda k, stub=stub: plain_steps(stub, pb, action, timeout, k) for stub in stubs]

        floor_label = "raw grpc.aio stream, raw server (floor)"
        plain_label = "raw grpc.aio stream, plain servicer"
        both_label = "plain client, plain servicer"
        kit_label = "ClientImpl.step, kavrel-sim + simulator"
        runs = {floor_label: raw_row("raw"), plain_label: raw_row("plain"), both_label: plain_row("plain"),
                "ClientImpl.step, raw server": client_row("raw"), kit_label: client_row("kavrel-sim")}
        rates = median_rates(loop, runs, n)
        floor = rates[floor_label]
        for label, rate in rates.items():
            print(f"{label:44s} {rate:9.0f} steps/s  {1e6 / rate:7.1f} us/step  time/floor {floor / rate:.2f}")
        print(f"goal <= 1.05: ClientImpl -> kavrel-sim over plain client -> plain servicer "
              f"{rates[both_label] / rates[kit_label]:.2f}; over the floor {floor / rates[kit_label]:.2f}, "
              f"over raw stream -> plain servicer {rates[plain_label] / rates[kit_label]:.2f}")
    finally:
        loop.run_until_complete(asyncio.sleep(0.1))  # the last calls' status handlers end
        for channel in channels:
            loop.run_until_complete(channel.close())
        loop.close()
        for proc, _address in servers["raw"] + servers["plain"]:
            stop_server(proc)
        for proc, _address in servers["kavrel-sim"]:
            simserver.stop(proc)


async def _channel(grpc, address):
    channel = grpc.aio.insecure_channel(address)
    await channel.channel_ready()
    return channel


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 600, int(sys.argv[2]) if len(sys.argv) > 2 else 3)
