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

With "learner": the time of a whole PPO training iteration of the skill
trainer (PPO's default model and SGD, a train batch of 1000 steps, BenchLine
over gRPC), each setting in a
fresh process, on the machine as it is ("quiet") and beside one busy process
per core ("load"):

  kit         no thread setting of the user's: the kit fits the learner's torch
              threads to the CPUs the algorithm gave it
  omp1        OMP_NUM_THREADS=1
  all         OMP_NUM_THREADS=<cores>: torch's own default, the learner before
              the kit fitted it (quiet only: under load an iteration takes minutes)

Prints the median iteration time (the first iteration left out) and learning
time of each, and the ratios kit / omp1 under load and kit / all on the quiet
machine.
Usage: python bench/bench_training.py [samples]
       python bench/bench_training.py learner [iterations] [repeats]"""
import asyncio
import json
import multiprocessing
import os
import statistics
import subprocess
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

    class BenchLine(simserver.idle_base()):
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


LEARNER_RUN = """
import json, sys, time
import ray
from ray.rllib.algorithms.algorithm import Algorithm
import simserver
from kavrel.agent.scenario.Scenario import Scenario
from kavrel.agent.skill.skill import Skill
from kavrel.ray.coach import SkillTrainer
from kavrel.utils.actor import Actor

import ray.rllib.algorithms.ppo as ppo


class BenchPPOConfig(ppo.PPOConfig):
    # PPO's model and SGD settings, a quarter of its train batch: an iteration
    # stays short on a busy machine, and learning is a fair part of it.
    def __init__(self, algo_class=None):
        super().__init__(algo_class=algo_class)
        self.training(train_batch_size=1000)


ppo.PPOConfig = BenchPPOConfig
times, learn = [], []
train = Algorithm.train


def timed(self):
    start = time.perf_counter()
    result = train(self)
    times.append(time.perf_counter() - start)
    learn.append(result["timers"]["learn_time_ms"] / 1000)
    return result


Algorithm.train = timed
ray.init(num_cpus=3, include_dashboard=False, configure_logging=False, log_to_driver=False)
proc, address = simserver.start("bench_training:BenchLine")
try:
    skill = Actor(Skill, "bench", {}, True)
    skill.add_scenario(Scenario({}, reward_threshold=1e9))
    SkillTrainer(skill, {"env": {"config": {"address": address}, "name": "BenchLine-v0"}}).train(int(sys.argv[1]))
finally:
    simserver.stop(proc)
    ray.shutdown()
print("TIMES", json.dumps({"iteration": times[1:], "learn": learn[1:]}))
"""


def busy():
    while True:
        pass


def learner_run(threads, iterations):
    """Median iteration and learning time of one training run in a fresh process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (BENCH, os.environ.get("PYTHONPATH")) if p))
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    run = subprocess.run([sys.executable, "-c", LEARNER_RUN, str(iterations)], env=env, cwd=BENCH,
                         capture_output=True, text=True)
    lines = [line for line in run.stdout.splitlines() if line.startswith("TIMES ")]
    if run.returncode != 0 or not lines:
        raise RuntimeError("learner run failed:\n" + run.stderr[-3000:])
    found = json.loads(lines[0][len("TIMES "):])
    return statistics.median(found["iteration"]), statistics.median(found["learn"])


def learner(iterations, repeats=1):
    """Each phase runs its settings in turn, `repeats` times over (A B C A B C
    ...), so a drift of the machine's speed falls on every setting alike; the
    ratios are medians of each repeat's own ratio."""
    cores = os.cpu_count()
    settings = {"kit": None, "omp1": 1, "all": cores}
    figures = {}
    for load in ("quiet", "load"):
        hogs = []
        if load == "load":
            hogs = [multiprocessing.Process(target=busy, daemon=True) for _ in range(cores)]
            for hog in hogs:
                hog.start()
        try:
            for repeat in range(repeats):
                for name, threads in settings.items():
                    if load == "load" and name == "all":
                        continue  # minutes an iteration: the case the kit's setting mends
                    it, le = learner_run(threads, iterations)
                    figures.setdefault((load, name), []).append((it, le))
                    print(f"{load:6} {name:5} iteration {it:7.2f} s   learning {le:7.2f} s", flush=True)
        finally:
            for hog in hogs:
                hog.kill()
                hog.join()

    def ratio(load, a, b):
        return statistics.median(x[0] / y[0] for x, y in zip(figures[load, a], figures[load, b]))

    print(f"under load, kit / OMP_NUM_THREADS=1: {ratio('load', 'kit', 'omp1'):.3f} (at most 1.1)")
    print(f"quiet, kit / all threads (before):   {ratio('quiet', 'kit', 'all'):.3f} (at most 1.0 and noise)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "learner":
        learner(int(sys.argv[2]) if len(sys.argv) > 2 else 3, int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    else:
        main()
