"""The servicer's own work per step, no network: ServerProxy.Step (step
publisher off) against a plain-Python servicer doing the same decode, call,
update of the record and encode (bench/plain_codec.py's fair codec), both
driven on one event loop, by one request stream and by one stream per step
(as the client drives it). Vector (4 float) and image (84x84x3 uint8)
observations. The kit hands each request and response to its publisher,
which is off (what `kavrel-sim --no-historian` does); the plain servicer has
no publisher. Also times State.update against a Python class.
Prints median microseconds per step of several repeats and the ratio
kit/python (goal: at most 1.3).
Usage: python bench/bench_servicer.py [steps per repeat]"""
import asyncio
import os
import statistics
import sys
import time

import numpy as np

import plain_codec
from kavrel.grpc.server.simbase import ServerKavrel
from kavrel.grpc.server.simgateway import ServerProxy
from kavrel.grpc.server.stepstate import State
from kavrel.proto.kavrel.v1 import main_pb2 as pb

OBSERVATIONS = {
    "vector 4 float": np.zeros(4, np.float32),
    "image 84x84x3 uint8": np.random.default_rng(0).integers(0, 255, (84, 84, 3), dtype=np.uint8),
}


def make_sim(observation):
    class Trivial(ServerKavrel):
        async def Make(self, env_id):
            pass

        async def ObservationSpaceInfo(self):
            pass

        async def ActionSpaceInfo(self):
            pass

        async def ActionSpaceSample(self):
            pass

        async def Reset(self):
            return observation, {}

        async def Step(self, action):
            return observation, 1.0, False, False, {}

        async def Close(self):
            pass

        async def SetScenario(self, scenario):
            pass

        async def GetScenario(self):
            pass

        async def SetRewardFunc(self, reward_func):
            pass

    return Trivial


class PyState:
    def __init__(self, state=None, action=None, reward=None, action_next=None, state_next=None):
        self.state, self.action, self.reward = state, action, reward
        self.action_next, self.state_next = action_next, state_next

    def update(self, state, action, reward):
        self.state = self.state_next
        self.action = self.action_next
        self.reward = reward
        self.action_next = action
        self.state_next = state


class PlainServicer:
    def __init__(self, sim_class):
        self._server_impl = sim_class()
        self._state = PyState()

    async def Step(self, request_iterator, _):
        async for req in request_iterator:
            action = plain_codec.deserialize(req.action)
            observation, reward, terminated, truncated, info = await self._server_impl.Step(action)
            self._state.update(observation, action, reward)
            yield pb.StepResponse(observation=plain_codec.serialize(observation), reward=reward,
                                  terminated=terminated, truncated=truncated, info=plain_codec.serialize(info))


def kit_servicer(sim_class):
    os.environ.setdefault("KAVREL_LOG", "0")
    return ServerProxy(sim_class, False)


async def requests(req, n):
    for _ in range(n):
        yield req


async def drive(servicer, req, n):
    async for _ in servicer.Step(requests(req, n), None):
        pass


async def drive_streams(servicer, req, n):
    for _ in range(n):
        async for _ in servicer.Step(requests(req, 1), None):
            pass


def compare_steps(loop, plain, kit, req, n, run=drive, repeats=9):
    """Median microseconds per step of each, repeats taking turns so that a
    change in the machine's load reaches both."""
    times = {plain: [], kit: []}
    for servicer in times:
        loop.run_until_complete(run(servicer, req, max(n // 10, 100)))
    for _ in range(repeats):
        for servicer in times:
            t = time.perf_counter()
            loop.run_until_complete(run(servicer, req, n))
            times[servicer].append((time.perf_counter() - t) / n)
    return statistics.median(times[plain]) * 1e6, statistics.median(times[kit]) * 1e6


def compare_calls(base, kit, n, repeats=9):
    times = {base: [], kit: []}
    for _ in range(repeats):
        for fn in times:
            t = time.perf_counter()
            for _ in range(n):
                fn()
            times[fn].append((time.perf_counter() - t) / n)
    return statistics.median(times[base]) * 1e6, statistics.median(times[kit]) * 1e6


def main(n):
    loop = asyncio.new_event_loop()
    req = pb.StepRequest(action=plain_codec.serialize(np.arange(4, dtype=np.float32)))
    print(f"{'step, observation':40} {'python us':>10} {'kit us':>10} {'kit/python':>10}  goal 1.3")
    for name, obs in OBSERVATIONS.items():
        sim = make_sim(obs)
        for label, run in (("one stream", drive), ("a stream per step", drive_streams)):
            t_py, t_kit = compare_steps(loop, PlainServicer(sim), kit_servicer(sim), req, n, run)
            print(f"{name + ', ' + label:40} {t_py:10.2f} {t_kit:10.2f} {t_kit / t_py:10.2f}")
    loop.close()

    obs, action = OBSERVATIONS["vector 4 float"], np.zeros(4, np.float32)
    kit_state, py_state = State(), PyState()
    t_py, t_kit = compare_calls(lambda: py_state.update(obs, action, 1.0),
                                lambda: kit_state.update(obs, action, 1.0), n * 5)
    print(f"{'State.update':40} {t_py:10.2f} {t_kit:10.2f} {t_kit / t_py:10.2f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5000)
