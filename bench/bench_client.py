"""Environment steps per second through ClientImpl.step, against the floor
measured in the same run: a raw grpc.aio bidirectional stream per step carrying
the same request bytes and answered with the same response bytes, no kit code
on either side. The servers run in child processes on 127.0.0.1.

  raw server    answers every Step request with one prebuilt StepResponse
  kavrel-sim    the entry program (step publisher off) serving `Trivial` below

Prints steps per second (median of several rounds) and each client's time per
step as a ratio of the floor's (goal for ClientImpl -> kavrel-sim: at most 1.05).
Usage: python bench/bench_client.py [steps]"""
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

    from kavrel.grpc.server.simbase import ServerKavrel

    class Trivial(ServerKavrel):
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

        async def Close(self):
            pass

        async def SetScenario(self, scenario):
            pass

        async def GetScenario(self):
            return None

        async def SetRewardFunc(self, reward_func):
            pass


def serve(kind):
    import grpc

    from kavrel.proto.kavrel.v1 import main_pb2 as pb
    from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc

    if kind == "raw":  # the only kind
        response = pb.StepResponse(observation=pb.DataType.FromString(bytes.fromhex(sys.argv[3])),
                                   reward=1.0, info=pb.DataType.FromString(bytes.fromhex(sys.argv[4])))

        class Raw(pb_grpc.KavrelServicer):
            async def Step(self, request_iterator, _):
                async for _request in request_iterator:
                    yield response

        servicer = Raw()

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


# ---------------------------------------------------------------- clients


async def raw_steps(stub, request, n):
    for _ in range(n):
        await stub.Step(iter([request])).read()


async def client_steps(client, action, n):
    for _ in range(n):
        await client.step(action)


def median_rates(loop, runs, n, rounds=9):
    """Steps per second of each named run, median of `rounds`; the runs take
    turns so that a change in the machine's load reaches all of them."""
    for make_coro in runs.values():
        loop.run_until_complete(make_coro(max(n // 10, 50)))  # warm up
    times = {name: [] for name in runs}
    for _ in range(rounds):
        for name, make_coro in runs.items():
            start = time.perf_counter()
            loop.run_until_complete(make_coro(n))
            times[name].append(time.perf_counter() - start)
    return {name: n / statistics.median(seconds) for name, seconds in times.items()}


def main(n):
    import grpc

    from kavrel.grpc.client.simclient import ClientImpl
    from kavrel.proto.kavrel.v1 import main_pb2 as pb
    from kavrel.proto.kavrel.v1 import main_pb2_grpc as pb_grpc
    from kavrel.utils.serializer import Serializer

    os.environ.setdefault("KAVREL_LOG", "0")
    action = action_value()
    request = pb.StepRequest(action=Serializer.serialize(action))
    observation = Serializer.serialize(observation_value())
    info = Serializer.serialize({})
    servers = [start_server("raw", observation.SerializeToString().hex(), info.SerializeToString().hex()),
               simserver.start("bench_client:Trivial")]

    loop = asyncio.new_event_loop()
    channels = []
    try:
        raw_address = servers[0][1]
        channel = loop.run_until_complete(_channel(grpc, raw_address))
        channels.append(channel)
        stub = pb_grpc.KavrelStub(channel)
        floor_label = "raw grpc.aio stream, raw server (floor)"
        runs = {floor_label: lambda k: raw_steps(stub, request, k)}
        for label, (_proc, address) in zip(["ClientImpl.step, raw server", "ClientImpl.step, kavrel-sim + simulator"],
                                           servers):
            client = ClientImpl("sim-bench", "Bench-v0", address)
            client.channel = loop.run_until_complete(_channel(grpc, address))
            client.client = pb_grpc.KavrelStub(client.channel)
            channels.append(client.channel)
            runs[label] = lambda k, client=client: client_steps(client, action, k)
        rates = median_rates(loop, runs, n)
        floor = rates[floor_label]
        for label, rate in rates.items():
            print(f"{label:44s} {rate:9.0f} steps/s  {1e6 / rate:7.1f} us/step  time/floor {floor / rate:.2f}")
    finally:
        for channel in channels:
            loop.run_until_complete(channel.close())
        loop.close()
        raw_server = servers[0][0]
        raw_server.stdin.close()  # it ends when its parent goes
        try:
            raw_server.wait(10)
        except subprocess.TimeoutExpired:
            raw_server.kill()
        simserver.stop(servers[1][0])


async def _channel(grpc, address):
    channel = grpc.aio.insecure_channel(address)
    await channel.channel_ready()
    return channel


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000)
