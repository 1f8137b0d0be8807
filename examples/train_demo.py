"""The demo: train a two-skill agent with a fixed-order selector against the
demo simulator (examples/demo_sim.py), locally, then compare each trained
skill's policy, loaded from its checkpoint in a new process after training,
with a random one.

    make demo                       (or: .venv/bin/python examples/train_demo.py --iters 5)

The simulator is started here with the kit's entry program and attached by
address ("local" strategy); Ray runs on this machine.
"""
import argparse
import asyncio
import json
import logging
import os
import socket
import subprocess
import sys
import time
import warnings

import numpy as np
import ray
import torch

from kavrel.agent.agent import Agent
from kavrel.agent.scenario.Scenario import Scenario
from kavrel.agent.skill import Skill
from kavrel.grpc.client.client import make

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_simulator(port):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    cmd = [sys.executable, "-c", "from kavrel.grpc.server.simmain import main; main()",
           "demo_sim:BalanceSim", "--host", "127.0.0.1", "--port", str(port), "--no-historian"]
    proc = subprocess.Popen(cmd, env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"the demo simulator exited with status {proc.returncode}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc
        time.sleep(0.2)
    proc.kill()
    raise SystemExit("the demo simulator did not start within 60 s")


def declare_skills():
    balance = Skill("balance", {"kind": "upright"})
    balance.add_scenario(Scenario({"pole_angle": [-0.02, 0.02], "cart_position": 0.0}, reward_threshold=60))
    balance.add_scenario(Scenario({"pole_angle": [-0.1, 0.1], "cart_position": [-0.5, 0.5]}, reward_threshold=120))

    center = Skill("center", {"kind": "centered"})
    center.add_scenario(Scenario({"cart_position": [-0.3, 0.3]}, reward_threshold=40))
    center.add_scenario(Scenario({"cart_position": [-1.0, 1.0]}, reward_threshold=80))
    return balance, center


def declare_agent(address):
    balance, center = declare_skills()
    switch = Skill("balance_then_center", {"kind": "upright"})
    switch.add_scenario(Scenario({"pole_angle": [-0.05, 0.05], "cart_position": [-0.5, 0.5]}, reward_threshold=100))

    config = {
        "env": {"strategy": "local", "config": {"address": address}, "name": "Balance-v0"},
        "training": {},
    }
    agent = Agent(config)
    agent.add_skill(balance)
    agent.add_skill(center)
    agent.add_skillswitch(switch, [balance, center], fixed_order=True)
    return agent


async def run_episodes(client, policy, skill, episodes, rng):
    await client.set_reward_func(skill.get_reward_func())
    await client.set_scenario(skill.scenarios[-1])
    returns = []
    for _ in range(episodes):
        obs, _ = await client.reset()
        total, done = 0.0, False
        while not done:
            if policy is None:
                action = int(rng.integers(2))
            else:
                action = int(policy.compute_single_action(np.asarray(obs), explore=False)[0])
            obs, reward, terminated, truncated, _ = await client.step(action)
            total += reward
            done = terminated or truncated
        returns.append(total)
    return float(np.mean(returns))


def evaluate(checkpoints, address, episodes=5):
    """Runs in a process of its own, after training has ended and Ray is gone:
    each skill's policy is loaded from its checkpoint, as the README shows."""
    print("\nEvaluation on the hardest scenario of each skill, in a new process "
          f"(mean return over {episodes} episodes, trained policy vs random):")
    loop = asyncio.new_event_loop()
    client = make("sim-demo-eval", "Balance-v0", address)
    loop.run_until_complete(client.init())
    rng = np.random.default_rng(0)
    for skill in declare_skills():
        skill.load_model(checkpoints[skill.get_id()])
        trained = loop.run_until_complete(run_episodes(client, skill.get_policy(), skill, episodes, rng))
        random = loop.run_until_complete(run_episodes(client, None, skill, episodes, rng))
        print(f"  {skill.get_id():<8} trained {trained:7.1f}   random {random:7.1f}")
    loop.run_until_complete(client.channel.close())
    loop.close()


def quiet():
    os.environ.setdefault("KAVREL_LOG", "0")  # inherited by the simulator and Ray's workers
    warnings.filterwarnings("ignore")  # RLlib's deprecation notices about its old API stack
    logging.getLogger("ray.rllib.utils.deprecation").setLevel(logging.ERROR)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iters", type=int, default=5, help="training iterations per skill (default 5)")
    parser.add_argument("--port", type=int, default=0, help="port of the demo simulator (default: a free one)")
    parser.add_argument("--verbose", action="store_true", help="show the kit's log lines too")
    parser.add_argument("--evaluate", metavar="JSON", help=argparse.SUPPRESS)  # the evaluation process
    args = parser.parse_args()
    if not args.verbose:
        quiet()
    if args.evaluate:
        evaluate(json.loads(args.evaluate), f"127.0.0.1:{args.port}")
        return

    # The learner runs in this process; one thread keeps its small updates quick
    # (many threads on a busy machine mostly wait for each other).
    torch.set_num_threads(1)
    port = args.port or free_port()
    address = f"127.0.0.1:{port}"
    sim = start_simulator(port)
    try:
        ray.init(num_cpus=4, include_dashboard=False, configure_logging=False)
        agent = declare_agent(address)
        agent.train(args.iters)
        # Each skill's checkpoint, read from the agent's graph.
        checkpoints = {node.get_id(): node.get_policy_checkpoint_dir() for node in agent.graph.nodes}
        print("\nCheckpoints:")
        for skill_id, checkpoint in checkpoints.items():
            print(f"  {skill_id}: {checkpoint}")
        ray.shutdown()
        command = [sys.executable, os.path.abspath(__file__), "--evaluate", json.dumps(checkpoints),
                   "--port", str(port)] + (["--verbose"] if args.verbose else [])
        if subprocess.run(command).returncode != 0:
            raise SystemExit("the evaluation failed")
    finally:
        ray.shutdown()
        sim.terminate()
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()


if __name__ == "__main__":
    main()
