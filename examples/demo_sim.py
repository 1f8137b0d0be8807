"""The demo simulator: keep a pole balanced on a cart (the dynamics of the
classic cart-pole task), served over gRPC by the kit's entry program:

    kavrel-sim demo_sim:BalanceSim --port 50051      (with examples/ on PYTHONPATH)

The trainer sets the starting conditions through scenarios (variables
"pole_angle" and "cart_position") and chooses what is rewarded through the
skill's reward function, a small JSON object {"kind": "upright" | "centered"}.
"""
import json
import math

import gymnasium as gym
import numpy as np
from gymnasium.envs.registration import EnvSpec

from kavrel.agent.scenario.Scenario import Scenario
from kavrel.grpc.server.simbase import ServerKavrel

GRAVITY, CART_MASS, POLE_MASS, POLE_HALF_LENGTH, FORCE, DT = 9.8, 1.0, 0.1, 0.5, 10.0, 0.02
ANGLE_LIMIT, POSITION_LIMIT, MAX_STEPS = 12 * 2 * math.pi / 360, 2.4, 200
HIGH = np.array([POSITION_LIMIT * 2, 10.0, ANGLE_LIMIT * 2, 10.0], dtype=np.float32)


class BalanceSim(ServerKavrel):
    def __init__(self):
        self.rng = np.random.default_rng()
        self.scenario = None
        self.reward_kind = "upright"
        self.state = np.zeros(4, dtype=np.float64)
        self.steps = 0

    async def Make(self, env_id):
        return EnvSpec(id=env_id, entry_point="demo_sim:BalanceSim", max_episode_steps=MAX_STEPS)

    async def ObservationSpaceInfo(self):
        return gym.spaces.Box(-HIGH, HIGH, dtype=np.float32)

    async def ActionSpaceInfo(self):
        return gym.spaces.Discrete(2)

    async def ActionSpaceSample(self):
        return int(self.rng.integers(2))

    async def Reset(self):
        start = self.scenario.sample() if self.scenario is not None else {}
        self.state = self.rng.uniform(-0.05, 0.05, size=4)
        self.state[0] = float(start.get("cart_position", self.state[0]))
        self.state[2] = float(start.get("pole_angle", self.state[2]))
        self.steps = 0
        return self.observation(), {}

    async def Step(self, action):
        x, x_dot, theta, theta_dot = self.state
        force = FORCE if int(action) == 1 else -FORCE
        cos, sin = math.cos(theta), math.sin(theta)
        total = CART_MASS + POLE_MASS
        temp = (force + POLE_MASS * POLE_HALF_LENGTH * theta_dot**2 * sin) / total
        theta_acc = (GRAVITY * sin - cos * temp) / (
            POLE_HALF_LENGTH * (4.0 / 3.0 - POLE_MASS * cos**2 / total)
        )
        x_acc = temp - POLE_MASS * POLE_HALF_LENGTH * theta_acc * cos / total
        self.state = np.array(
            [x + DT * x_dot, x_dot + DT * x_acc, theta + DT * theta_dot, theta_dot + DT * theta_acc]
        )
        self.steps += 1
        fallen = abs(self.state[0]) > POSITION_LIMIT or abs(self.state[2]) > ANGLE_LIMIT
        truncated = self.steps >= MAX_STEPS
        return self.observation(), self.reward(fallen), bool(fallen), bool(truncated and not fallen), {}

    async def Close(self):
        return None

    async def SetScenario(self, scenario):
        self.scenario = Scenario.from_proto(scenario)

    async def GetScenario(self):
        return self.scenario

    async def SetRewardFunc(self, reward_func):
        self.reward_kind = json.loads(reward_func.value.value).get("kind", "upright")

    def observation(self):
        return np.clip(self.state, -HIGH, HIGH).astype(np.float32)

    def reward(self, fallen):
        if fallen:
            return 0.0
        if self.reward_kind == "centered":
            return float(1.0 - min(abs(self.state[0]) / POSITION_LIMIT, 1.0))
        return 1.0
