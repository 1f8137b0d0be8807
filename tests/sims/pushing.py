"""PushSim: LineSim with a continuous action: a push in Box(0, 10) moves the
walker right by push / 5 cells, minus one (so a push under 5 moves it left).
An action outside the bounds is refused: Step raises ValueError naming it."""

import gymnasium as gym
import numpy as np

from sims.line import LineSim


class PushSim(LineSim):
    action_space = gym.spaces.Box(0.0, 10.0, (1,), np.float32)

    async def ActionSpaceInfo(self):
        self.calls.append(("ActionSpaceInfo", None))
        return self.action_space

    async def ActionSpaceSample(self):
        return self.action_space.sample()

    async def Step(self, action):
        push = np.asarray(action, dtype=np.float32).reshape(1)
        if not self.action_space.contains(push):
            raise ValueError(f"push {push.tolist()} outside {self.action_space}")
        self.steps += 1
        self.pos = float(np.clip(self.pos + push[0] / 5.0 - 1.0, 0.0, self.size - 1))
        terminated = self.pos >= self.size - 1
        truncated = not terminated and self.steps >= self.max_steps
        return self._obs(), (1.0 if terminated else -0.01), terminated, truncated, {}
