"""LineSim: a walk along a line of cells, small enough to train on in seconds.

The agent starts at cell `start` (default 0) and moves left (action 0) or right
(action 1) until it reaches the last cell (`size - 1`). Observation: a float32
array [position]; reward 1.0 on reaching the goal, -0.01 per other step;
truncated after `max_steps` steps.

Scenario: a variable "start" (a fixed value, or a range whose low bound is
taken) sets the starting cell of the following episodes. The reward function
sent by the trainer is kept, decoded, in `reward_func`.

Every operation is appended to `calls` as (name, argument) for tests that
serve it in-process.
"""

import json

import gymnasium as gym
import numpy as np
from gymnasium.envs.registration import EnvSpec

from kavrel.agent.scenario.Scenario import Scenario
from kavrel.grpc.server.simbase import ServerKavrel


def _start_cell(request, default):
    """The "start" variable of a SetScenarioRequest, read from the wire message."""
    space = request.scenario.spaces.get("start")
    if space is None:
        return default
    kind = space.WhichOneof("kind")
    if kind == "constant":
        value = space.constant.constant
        member = value.WhichOneof("kind")
        return int(getattr(value, member)) if member else default
    if kind == "box" and space.box.low.values:
        return int(space.box.low.values[0])
    if kind == "discrete":
        return int(space.discrete.start)
    return default


class LineSim(ServerKavrel):
    size = 5
    max_steps = 20

    def __init__(self):
        self.start = 0
        self.pos = 0
        self.steps = 0
        self.calls = []
        self.scenario = None  # a Scenario object, once one was set
        self.scenario_request = None
        self.reward_func = None
        self.reward_func_message = None
        self.closed = False

    async def Make(self, env_id):
        self.calls.append(("Make", env_id))
        return EnvSpec(id=env_id or "LineSim-v0", max_episode_steps=self.max_steps)

    async def ObservationSpaceInfo(self):
        self.calls.append(("ObservationSpaceInfo", None))
        return gym.spaces.Box(low=0.0, high=float(self.size - 1), shape=(1,), dtype=np.float32)

    async def ActionSpaceInfo(self):
        self.calls.append(("ActionSpaceInfo", None))
        return gym.spaces.Discrete(2)

    async def ActionSpaceSample(self):
        self.calls.append(("ActionSpaceSample", None))
        return int(np.random.randint(2))

    def _obs(self):
        return np.array([self.pos], dtype=np.float32)

    async def Reset(self):
        self.calls.append(("Reset", None))
        self.pos = self.start
        self.steps = 0
        return self._obs(), {"start": self.start}

    async def Step(self, action):
        self.calls.append(("Step", action))
        self.steps += 1
        self.pos = min(self.size - 1, max(0, self.pos + (1 if int(action) == 1 else -1)))
        terminated = self.pos == self.size - 1
        truncated = not terminated and self.steps >= self.max_steps
        reward = 1.0 if terminated else -0.01
        return self._obs(), reward, terminated, truncated, {"steps": self.steps}

    async def Close(self):
        self.calls.append(("Close", None))
        self.closed = True

    async def SetScenario(self, scenario):
        self.calls.append(("SetScenario", scenario))
        read = Scenario.from_proto(scenario)  # an unusable scenario fails the call and changes nothing
        self.scenario_request = scenario
        self.start = min(self.size - 1, max(0, _start_cell(scenario, self.start)))
        self.scenario = read

    async def GetScenario(self):
        self.calls.append(("GetScenario", None))
        return self.scenario

    async def SetRewardFunc(self, reward_func):
        self.calls.append(("SetRewardFunc", reward_func))
        self.reward_func_message = reward_func.value
        self.reward_func = json.loads(reward_func.value.value)

    async def GetRewardFunc(self):
        self.calls.append(("GetRewardFunc", None))
        if self.reward_func_message is None:
            from kavrel.proto.kavrel.v1 import main_pb2

            return main_pb2.Stringified(value="null")
        return self.reward_func_message
