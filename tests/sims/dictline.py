"""DictLineSim: LineSim with a Dict observation, {"goal": the goal cell as a
Discrete value, "pos": [position]}, for policies that read a structured
observation."""

import gymnasium as gym
import numpy as np

from sims.line import LineSim


class DictLineSim(LineSim):
    max_steps = 8

    async def ObservationSpaceInfo(self):
        self.calls.append(("ObservationSpaceInfo", None))
        return self.observation_space()

    @classmethod
    def observation_space(cls):
        return gym.spaces.Dict({
            "goal": gym.spaces.Discrete(cls.size),
            "pos": gym.spaces.Box(low=0.0, high=float(cls.size - 1), shape=(1,), dtype=np.float32),
        })

    def _obs(self):
        return {"goal": self.size - 1, "pos": np.array([self.pos], dtype=np.float32)}
