"""MistakenSim: LineSim with one of its author's mistakes, as KAVREL_TEST_MISTAKE
says ("<operation>:<mistake>"):

  <operation>:raise   the operation raises RuntimeError("sensor table not loaded")
  Make:none           Make returns None (a forgotten return)
  Make:dict           Make returns a dict of the spec's fields
  Make:space          Make returns the observation space
  Reset:long          the observation is one element longer than the space says
  Step:long           likewise for the observations of Step
  Step:float32        the info carries a NumPy float32 ({"dist": np.float32(...)})
"""

import os

import gymnasium as gym
import numpy as np

from sims.line import LineSim


class MistakenSim(LineSim):
    def __init__(self):
        super().__init__()
        self.operation, _, self.mistake = os.environ.get("KAVREL_TEST_MISTAKE", ":").partition(":")

    def _mistaken(self, operation):
        if self.operation != operation:
            return False
        if self.mistake == "raise":
            raise RuntimeError("sensor table not loaded")
        return True

    async def Make(self, env_id):
        spec = await super().Make(env_id)
        if not self._mistaken("Make"):
            return spec
        return {"none": None, "dict": {"id": spec.id}, "space": gym.spaces.Discrete(2)}[self.mistake]

    async def ObservationSpaceInfo(self):
        self._mistaken("ObservationSpaceInfo")
        return await super().ObservationSpaceInfo()

    async def ActionSpaceInfo(self):
        self._mistaken("ActionSpaceInfo")
        return await super().ActionSpaceInfo()

    async def Reset(self):
        observation, info = await super().Reset()
        if self._mistaken("Reset"):
            observation = np.append(observation, 0.0).astype(np.float32)
        return observation, info

    async def Step(self, action):
        observation, *rest = await super().Step(action)
        if self._mistaken("Step"):
            if self.mistake == "float32":
                rest[-1] = {"dist": np.float32(4.0) - observation[0]}
            else:
                observation = np.append(observation, 0.0).astype(np.float32)
        return (observation, *rest)
