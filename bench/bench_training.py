"""PPO sampling throughput (environment steps per second) of one RLlib rollout
worker, with the simulator behind gRPC beside the same environment run
in-process by RLlib, in one run on a local Ray.

  grpc        the environment "kavrel" of an EnvManager (attached strategy):
              EnvKavrel driving the simulator served by the kit's entry
              program in a child process on 127.0.0.1
  in-process  a gymnasium environment that runs the same simulator class's
              coroutines directly, no gRPC and no codec

Both use PPO's rollout worker with its torch policy; only sampling is timed
(the worker's sample() calls, each one rollout fragment), not learning.
Prints steps per second of each and the ratio grpc / in-process.
Usage: python bench/bench_training.py [samples]"""
import asyncio
import os
import sys
import time

import gymnasium as gym
import numpy as np

import simserver

BENCH = os.path.dirname(os.path.abspath(__file__))
SIZE = 5
MAX_STEPS = 20


def _simulator_class():
    from gymnasium.envs.registration import EnvSpec

    from kavrel.grpc.server.simbase import ServerKavrel

    class BenchLine(ServerKavrel):
        """A walk along a line of cells: reward 1 at the last cell, -0.01 per other step."""

        def __init__(self):
            self.pos = 0
            self.steps = 0

        async def Make(self, env_id):
            return EnvSpec(id=env_id or "BenchLine-v0", max_episode_steps=MAX_STEPS)

        async def ObservationSpaceInfo(self):
            return gym.spaces.Box(0.0, float(SIZE - 1), (1,), np.float32)

        async def ActionSpaceInfo(self):
            return gym.spaces.Discrete(2)

        async def ActionSpaceSample(self):
            return int(np.random.randint(2))

        async def Reset(self):
            self.pos = self.steps = 0
            return np.array([self.pos], np.float32), {}

        async def Step(self, action):
            self.steps += 1
            self.pos = min(SIZE - 1, max(0, self.pos + (1 if int(action) == 1 else -1)))
            terminated = self.pos == SIZE - 1
            truncated = not terminated and self.steps >= MAX_STEPS
            return (np.array([self.pos], np.float32), 1.0 if terminated else -0.01, terminated, truncated, {})

        async def Close(self):
            pass

        async def SetScenario(self, scenario):
            pass

        async def GetScenario(self):
            return None

        async def SetRewardFunc(self, reward_func):
            pass

        async def GetRewardFunc(self):
            return None

    return BenchLine


class InProcessLine(gym.Env):
    """The simulator class run in the rollout worker itself."""

    def __init__(self, config=None):
        self.sim = _simulator_class()()
        self.loop = asyncio.new_event_loop()
        self.observation_space = self.loop.run_until_complete(self.sim.ObservationSpaceInfo())
        self.action_space = self.loop.run_until_complete(self.sim.ActionSpaceInfo())

    def reset(self, *, seed=None, options=None):
        return self.loop.run_until_complete(self.sim.Reset())

    def step(self, action):
        return self.loop.run_until_complete(self.sim.Step(action))


def __getattr__(name):
    # The entry program loads "bench_training:BenchLine".
    if name == "BenchLine":
        return _simulator_class()
    raise AttributeError(name)


def sampling_rate(env, env_config, samples):
    from ray.rllib.algorithms.ppo import PPOConfig

    algo = (PPOConfig().rollouts(num_rollout_workers=1).resources(num_gpus=0)
            .environment(env=env, env_config=env_config).build())
    try:
        def sample(worker):
            return worker.sample().env_steps()

        algo.workers.foreach_worker(sample, local_worker=False)  # warm-up
        steps = 0
        start = time.perf_counter()
        for _ in range(samples):
            steps += sum(algo.workers.foreach_worker(sample, local_worker=False))
        return steps / (time.perf_counter() - start), steps
    finally:
        algo.stop()


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (BENCH, os.environ.get("PYTHONPATH")) if p)
    os.environ.setdefault("KAVREL_LOG", "0")
    import ray
    from ray.tune.registry import register_env

    from kavrel.ray.envhub import EnvManager

    ray.init(num_cpus=3, include_dashboard=False, configure_logging=False, log_to_driver=False)
    proc, address = simserver.start("bench_training:BenchLine")
    try:
        EnvManager("local", {"address": address})
        register_env("bench_in_process", lambda config: InProcessLine(config))
        grpc_rate, grpc_steps = sampling_rate("kavrel", {"kavrel": {"id": "BenchLine-v0"}}, samples)
        local_rate, local_steps = sampling_rate("bench_in_process", {}, samples)
    finally:
        simserver.stop(proc)
        ray.shutdown()
    print(f"grpc simulator      {grpc_rate:10.0f} env steps/s  ({grpc_steps} steps)")
    print(f"in-process env      {local_rate:10.0f} env steps/s  ({local_steps} steps)")
    print(f"ratio grpc / in-process: {grpc_rate / local_rate:.3f}")


if __name__ == "__main__":
    main()
