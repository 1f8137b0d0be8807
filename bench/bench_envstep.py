"""What checking each observation against the observation space costs the
step path: EnvKavrel.step with the check (the default) against the same
environment with it off (simenv.CHECK_OBSERVATIONS = False), taking turns
step by step in one run.

  kavrel-sim    EnvKavrel.step against the entry program in a child process
                on 127.0.0.1 (step publisher off): the whole step path
  answered      the same environment with a client that answers every step
                at once with a decoded reply: the environment's own work,
                where the check's cost shows alone

Observations: a vector (Box of 8 float32), an image (Box 84x84x3 uint8) and
a Dict of three entries (Discrete, Box(4), Box(2x2)). Prints the median
microseconds per step (the median over repeats of each repeat's median step)
with the check off and on, their ratio and difference; the goal is at most
1.02 on the kavrel-sim rows. The answered rows' difference is the check's own
cost per step; the last column gives it as a share of a kavrel-sim step.
Usage: python bench/bench_envstep.py [steps per repeat] [repeats]"""
import asyncio
import os
import statistics
import sys
import time

import numpy as np

import simserver

OBSERVATIONS = {
    "vector 8 float": lambda: np.zeros(8, np.float32),
    "image 84x84x3 uint8": lambda: np.zeros((84, 84, 3), np.uint8),
    "dict of 3": lambda: {"goal": 3, "pos": np.zeros(4, np.float32), "grid": np.zeros((2, 2), np.float32)},
}

if __name__ != "__main__":  # imported by kavrel-sim: the simulators it serves
    from gymnasium import spaces
    from gymnasium.envs.registration import EnvSpec

    SPACES = {
        "vector 8 float": lambda: spaces.Box(-1.0, 1.0, (8,), np.float32),
        "image 84x84x3 uint8": lambda: spaces.Box(0, 255, (84, 84, 3), np.uint8),
        "dict of 3": lambda: spaces.Dict({"goal": spaces.Discrete(5), "pos": spaces.Box(-1.0, 1.0, (4,), np.float32),
                                          "grid": spaces.Box(0.0, 1.0, (2, 2), np.float32)}),
    }

    def make_sim(kind):
        class Sim(simserver.idle_base()):
            observation = OBSERVATIONS[kind]()

            async def Make(self, env_id):
                return EnvSpec(env_id, entry_point="bench:Nothing")

            async def ObservationSpaceInfo(self):
                return SPACES[kind]()

            async def ActionSpaceInfo(self):
                return spaces.Discrete(2)

            async def ActionSpaceSample(self):
                return 0

            async def Reset(self):
                return self.observation, {}

            async def Step(self, action):
                return self.observation, 1.0, False, False, {}


        return Sim

    VectorSim = make_sim("vector 8 float")
    ImageSim = make_sim("image 84x84x3 uint8")
    DictSim = make_sim("dict of 3")

TARGETS = {"vector 8 float": "VectorSim", "image 84x84x3 uint8": "ImageSim", "dict of 3": "DictSim"}


class AnsweringClient:
    """Answers every step at once with the reply the simulator gave."""

    def __init__(self, reply):
        self.reply = reply

    async def step(self, action):
        return self.reply


def time_steps(simenv, env, n, repeats):
    """Median microseconds per step with the check off and on. The two take
    turns step by step, so that a change in the machine's load (other
    processes share it) reaches both alike; each repeat gives the median of
    its steps, and the result is the median of the repeats."""
    modes = (False, True)
    for i in range(max(n // 10, 50)):
        simenv.CHECK_OBSERVATIONS = modes[i % 2]
        env.step(1)
    medians = {mode: [] for mode in modes}
    clock = time.perf_counter
    for _ in range(repeats):
        times = {mode: [] for mode in modes}
        for i in range(2 * n):
            mode = modes[i % 2]
            simenv.CHECK_OBSERVATIONS = mode
            t = clock()
            env.step(1)
            times[mode].append(clock() - t)
        for mode in modes:
            medians[mode].append(statistics.median(times[mode]))
    simenv.CHECK_OBSERVATIONS = True
    return statistics.median(medians[False]) * 1e6, statistics.median(medians[True]) * 1e6


def main(n, repeats):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from simfixtures import ReadyRegistry

    os.environ.setdefault("KAVREL_LOG", "0")
    from kavrel.ray import simenv
    from kavrel.ray.simenv import EnvKavrel

    print(f"{'EnvKavrel.step, observation':36} {'off us':>9} {'on us':>9} {'on/off':>8} {'on-off us':>9} "
          f"{'check/step':>10}  goal 1.02")
    for kind, target in TARGETS.items():
        proc, address = simserver.start("bench_envstep:" + target)
        try:
            env = EnvKavrel(ReadyRegistry(address), "sim-bench00001", {"id": "Bench-v0"})
            env.reset()
            off, on = time_steps(simenv, env, n, repeats)
            print(f"{kind + ', kavrel-sim':36} {off:9.2f} {on:9.2f} {on / off:8.3f} {on - off:9.2f}")
            step = off
            reply = env.step(1)
            env.client = AnsweringClient(reply)
            off, on = time_steps(simenv, env, n * 10, repeats)
            print(f"{kind + ', answered':36} {off:9.2f} {on:9.2f} {on / off:8.3f} {on - off:9.2f} "
                  f"{(on - off) / step:10.4f}")
            env.event_loop.close()
            asyncio.set_event_loop(None)
        finally:
            simserver.stop(proc)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000, int(sys.argv[2]) if len(sys.argv) > 2 else 9)
