"""RefusingSim: RecorderSim that refuses what a trainer hands it, as
KAVREL_TEST_REFUSE says:

  scenario:N   SetScenario raises ValueError("target out of range") for a
               starting cell of N or more (and keeps its scenario)
  scenario@K   the same for its K-th call and every later one
  reward       SetRewardFunc raises ValueError("reward terms unknown: goal")
  outside      every observation lies outside the observation space's bounds
               (a cell of 15 on a line of 5): its shape fits, RLlib refuses it
"""

import os

import numpy as np

from sims.line import _start_cell
from sims.recorder import RecorderSim


class RefusingSim(RecorderSim):
    def __init__(self):
        super().__init__()
        self.refuse = os.environ.get("KAVREL_TEST_REFUSE", "")
        self.scenarios_set = 0

    def _refused(self, scenario):
        self.scenarios_set += 1
        if self.refuse.startswith("scenario:"):
            return _start_cell(scenario, 0) >= int(self.refuse.split(":")[1])
        return self.refuse.startswith("scenario@") and self.scenarios_set >= int(self.refuse.split("@")[1])

    async def SetScenario(self, scenario):
        if self._refused(scenario):
            raise ValueError("target out of range")
        await super().SetScenario(scenario)

    async def SetRewardFunc(self, reward_func):
        if self.refuse == "reward":
            raise ValueError("reward terms unknown: goal")
        await super().SetRewardFunc(reward_func)

    def _obs(self):
        if self.refuse == "outside":
            return np.array([15.0], dtype=np.float32)
        return super()._obs()
